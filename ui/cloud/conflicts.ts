// Sync conflicts: the count in the workspace footer and the review dialog. (The count is
// read here; reviewing and resolving arrive with the conflicts module.)
import { state } from '../shell/state';

/** Reads the number of open conflicts and shows or hides the footer button. */
export async function refreshConflictCount(): Promise<void> {
  const rows = await (state.db?.select<{ count: unknown }>(
    'SELECT COUNT(*) count FROM sync_conflicts WHERE resolved_at IS NULL',
  ) ?? Promise.resolve([]));
  state.syncConflictCount = Number(rows[0]?.count ?? 0) || 0;
  const button = document.getElementById('openSyncConflicts');
  const count = document.getElementById('syncConflictCount');
  if (count) {
    count.textContent = String(state.syncConflictCount);
  }
  if (button) {
    button.hidden = state.syncConflictCount === 0;
  }
}

/** Opens the review dialog. */
export async function openConflictDialog(): Promise<void> {
  const dialog = document.getElementById('syncConflictDialog') as HTMLDialogElement | null;
  if (dialog && !dialog.open) {
    dialog.showModal();
  }
}

/** Wires the dialog's buttons (choices and confirmation arrive with the conflicts module). */
export function wireConflictDialog(): void {
  const dialog = document.getElementById('syncConflictDialog') as HTMLDialogElement | null;
  document.getElementById('openSyncConflicts')?.addEventListener('click', () => void openConflictDialog());
  for (const id of ['closeSyncConflicts', 'cancelSyncConflict']) {
    document.getElementById(id)?.addEventListener('click', () => dialog?.close());
  }
}

/**
 * Puts the stored title and content of a document back into the editor after a remote apply
 * or a resolution. (Filled in with the conflicts module.)
 */
export async function reloadOpenDocument(_documentId: string): Promise<void> {}
