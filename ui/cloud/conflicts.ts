// Sync conflicts: the count in the workspace footer and the review dialog. (The count is
// read here; reviewing and resolving arrive with the conflicts module.)
import { closeModal, maybeById, openModal, setShown, setText } from '../shell/dom';
import { state } from '../shell/state';

/** Reads the number of open conflicts and shows or hides the footer button. */
export async function refreshConflictCount(): Promise<void> {
  const rows = await (state.db?.select<{ count: unknown }>(
    'SELECT COUNT(*) count FROM sync_conflicts WHERE resolved_at IS NULL',
  ) ?? Promise.resolve([]));
  state.syncConflictCount = Number(rows[0]?.count ?? 0) || 0;
  setText('syncConflictCount', String(state.syncConflictCount));
  setShown('openSyncConflicts', state.syncConflictCount > 0);
}

/** Opens the review dialog. */
export async function openConflictDialog(): Promise<void> {
  openModal('syncConflictDialog');
}

/** Wires the dialog's buttons (choices and confirmation arrive with the conflicts module). */
export function wireConflictDialog(): void {
  maybeById('openSyncConflicts')?.addEventListener('click', () => void openConflictDialog());
  for (const id of ['closeSyncConflicts', 'cancelSyncConflict']) {
    maybeById(id)?.addEventListener('click', () => closeModal('syncConflictDialog'));
  }
}

/**
 * Puts the stored title and content of a document back into the editor after a remote apply
 * or a resolution. (Filled in with the conflicts module.)
 */
export async function reloadOpenDocument(_documentId: string): Promise<void> {}
