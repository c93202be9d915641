// The sync engine's outbox and status line. Queueing is complete here, so every local write
// is remembered for the cloud; sending and receiving (`runSync`) belong to the sync engine and
// do nothing yet.
import { maybeById } from '../shell/dom';
import { t, tf } from '../shell/i18n';
import { state } from '../shell/state';
import { nowIso } from '../shell/util';
import { accountState } from './account';
import type { EntityType } from './payloads';

export type SyncStatus = 'pending' | 'syncing' | 'synced' | null;

export function entityKey(type: EntityType, id: string): string {
  return `${type}:${id}`;
}

/**
 * Puts one change of an entity into the outbox, replacing an older change of the same entity.
 * Skipped while the database is closed, while a conflict resolution guards the entity, and
 * for entities that stay local for good.
 */
export async function queueSyncChange(
  type: EntityType,
  id: string,
  payload: unknown,
  operation: 'upsert' | 'delete' = 'upsert',
): Promise<void> {
  const db = state.db;
  const key = entityKey(type, id);
  if (!db || state.syncResolutionGuards.has(key)) {
    return;
  }
  const excluded = await db.select('SELECT key FROM sync_meta WHERE key=$1', [`excluded:${key}`]);
  if (excluded.length > 0) {
    return;
  }
  const known = await db.select<{ remote_revision: unknown }>(
    'SELECT remote_revision FROM sync_state WHERE entity_type=$1 AND entity_id=$2',
    [type, id],
  );
  const baseRevision = Number(known[0]?.remote_revision ?? 0) || 0;
  await db.execute(
    'INSERT OR REPLACE INTO sync_queue (id,entity_type,entity_id,operation,payload_json,base_revision,created_at,attempts,last_error) VALUES ($1,$2,$3,$4,$5,$6,$7,0,NULL)',
    [key, type, id, operation, JSON.stringify(payload ?? {}), baseRevision, nowIso()],
  );
  showSyncStatus('pending');
}

/** A sync run. (Sending and receiving arrive with the sync engine; nothing is sent yet.) */
export async function runSync(): Promise<void> {}

export function resetSyncRetry(): void {
  state.syncFailureCount = 0;
  state.syncRetryAt = 0;
  state.syncLastError = null;
}

/** Renders the status line in the workspace panel's footer. */
export function showSyncStatus(status: SyncStatus): void {
  const line = maybeById('syncStatus');
  if (!line) {
    return;
  }
  line.dataset.state = accountState().authenticated ? (status ?? 'pending') : 'local';
  if (!accountState().authenticated) {
    line.textContent = t('syncLocal');
  } else if (state.syncConflictCount > 0) {
    line.textContent = tf('syncReview', state.syncConflictCount);
  } else if (status === 'syncing') {
    line.textContent = t('syncing');
  } else if (status === 'synced' && state.syncExcludedCount > 0) {
    line.textContent = tf('syncLocalItems', state.syncExcludedCount);
  } else if (status === 'synced') {
    line.textContent = t('synced');
  } else {
    line.textContent = t('syncPending');
  }
  let tooltip = '';
  if (state.syncLastError) {
    tooltip = `Sync diagnostic: ${state.syncLastError}`;
    if (state.syncRetryAt > Date.now()) {
      tooltip += ` · retry ${new Date(state.syncRetryAt).toLocaleTimeString()}`;
    }
  }
  line.title = tooltip;
}

/** At boot: "syncing" during a run, else "pending" with queued changes, else "synced". */
export async function initialSyncStatus(): Promise<void> {
  if (state.syncRunning) {
    showSyncStatus('syncing');
    return;
  }
  const rows = await (state.db?.select<{ count: unknown }>('SELECT COUNT(*) count FROM sync_queue') ??
    Promise.resolve([]));
  showSyncStatus(Number(rows[0]?.count ?? 0) > 0 ? 'pending' : 'synced');
}

export async function refreshExcludedCount(): Promise<void> {
  const rows = await (state.db?.select<{ count: unknown }>(
    "SELECT COUNT(*) count FROM sync_meta WHERE key LIKE 'excluded:%'",
  ) ?? Promise.resolve([]));
  state.syncExcludedCount = Number(rows[0]?.count ?? 0) || 0;
}
