// The number of open sync conflicts, read by the sync engine after each run and by the
// conflicts dialog after each reload; the footer button shows it.
import { setShown, setText } from '../shell/dom';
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
