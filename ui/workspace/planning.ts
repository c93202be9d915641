// Planning views (corkboard, outliner, continuous text) and the delayed write of planning
// metadata. (Interface in place; the views arrive with the planning module. The scope label is
// drawn here so that the tab bar reads correctly already.)
import { setText } from '../shell/dom';
import { t } from '../shell/i18n';
import { type DocumentRow, state } from '../shell/state';
import { sanitizeEditorHtml } from '../proof/sanitize';

/** The planning scope's name: the selected folder's, or "Manuscript" for the root. */
export function planningScopeName(): string {
  const folder = state.folders.find((f) => f.id === state.selectedFolderId);
  return folder ? folder.name : t('manuscript');
}

function showScope(): void {
  setText('planningScope', planningScopeName());
}

/** Fills the corkboard and the outliner for the current scope; nothing in the editor view. */
export function renderPlanning(): void {
  if (state.workspaceView === 'editor') {
    return;
  }
  showScope();
}

/** Fills the continuous text of the current scope. */
export function renderScrivenings(): void {
  showScope();
}

/** Writes every pending metadata change now. */
export async function flushMetadataSaves(): Promise<void> {}

/** Keeps a metadata change in memory and schedules its write. */
export function updateDocumentMetadata(
  _documentId: string,
  _fields: Partial<DocumentRow>,
  _redraw = false,
): void {}

/** Words of a document that is not open, counted from its stored content. */
export function storedWordCount(row: Pick<DocumentRow, 'content'>): number {
  if (!row.content) {
    return 0;
  }
  const holder = document.createElement('template');
  holder.innerHTML = sanitizeEditorHtml(row.content).replace(
    /<(br|\/p|\/div|\/li|\/h[1-3]|\/blockquote)>/gi,
    ' $&',
  );
  const text = (holder.content.textContent ?? '').replace(/\s+/gu, ' ').trim();
  return text === '' ? 0 : text.split(' ').length;
}
