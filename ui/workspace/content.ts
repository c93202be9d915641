// Document content is read when it is needed (opening a document, a sync payload), not with
// the project's list.
import { type DocumentRow, state } from '../shell/state';
import { sanitizeEditorHtml } from '../proof/sanitize';

/** Stored HTML, sanitised, parsed into an inert fragment (nothing in it runs or loads). */
export function parseStoredHtml(html: unknown): DocumentFragment {
  const template = document.createElement('template');
  template.innerHTML = sanitizeEditorHtml(html);
  return template.content;
}

/** A document's row with its stored content (read now unless it is already in memory). */
export async function withContent(row: DocumentRow): Promise<DocumentRow & { content: string }> {
  if (typeof row.content !== 'string') {
    const db = state.db;
    if (!db) {
      throw new Error('database_unavailable');
    }
    const [stored] = await db.select<{ content: unknown }>('SELECT content FROM documents WHERE id=$1', [
      row.id,
    ]);
    row.content = typeof stored?.content === 'string' ? stored.content : '';
  }
  return row as DocumentRow & { content: string };
}

/**
 * Gives a document's row the content a save stored, as pieces joined only when something reads
 * it: a save of a long text sends only what changed, and nothing else needs the whole text
 * then. Reading the row's `content` gives the joined text; setting it replaces the pieces.
 */
export function setStoredContent(row: DocumentRow, pieces: readonly string[]): void {
  let joined: string | undefined;
  Object.defineProperty(row, 'content', {
    configurable: true,
    enumerable: true,
    get: () => (joined ??= pieces.join('')),
    set: (value: unknown) => {
      Object.defineProperty(row, 'content', { value, writable: true, configurable: true, enumerable: true });
    },
  });
}
