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
