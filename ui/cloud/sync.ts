// The sync engine: the outbox (`sync_queue`, one pending change per entity with the revision
// it was made on), the catch-up scan, the run that sends a batch and applies what comes back,
// the retry schedule and the status line. Everything the author writes is local first; a run
// only moves what the outbox and the cloud hold, and never overwrites an entity that has a
// queued local change or an open conflict.
import { errorText, showToast } from '../shell/helpers';
import { maybeById } from '../shell/dom';
import { t, tf } from '../shell/i18n';
import { state, type CardRow, type DocumentRow, type FolderRow, type ProjectRow } from '../shell/state';
import type { Database, SqlValue } from '../shell/database';
import { nowIso, uuidv4 } from '../shell/util';
import { sendAuthDiagnostic } from './account';
import { refreshConflictCount } from './conflictCount';
import {
  cardPayload,
  DOCUMENT_PAYLOAD_SQL,
  documentPayload,
  type EntityType,
  folderPayload,
  projectPayload,
} from './payloads';
import {
  applyRemoteDeletion,
  applyRemoteDocument,
  applyRemoteUpsert,
  cascadeMembersSql,
  hasUnpushedWork,
  readLocalPayload,
  reloadOpenDocument,
  type RemotePayload,
} from './syncApply';
import { syncHost } from './syncHost';

export type SyncStatus = 'pending' | 'syncing' | 'synced' | null;

export const SYNC_BATCH_SIZE = 100;
/** Answers one run reads at most: the cloud sends its changes in pages (`hasMore`). */
export const SYNC_MAX_PAGES = 50;
export const SYNC_INTERVAL_MS = 30_000;
const REASON_MAX = 180;
const ENTITY_TYPES: readonly EntityType[] = ['project', 'folder', 'document', 'card'];
const ID_SHAPE = /^[0-9A-Za-z-]{1,64}$/;

export function entityKey(type: EntityType, id: string): string {
  return `${type}:${id}`;
}

function isEntityType(value: unknown): value is EntityType {
  return typeof value === 'string' && (ENTITY_TYPES as readonly string[]).includes(value);
}

function isRevision(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

function cut(text: string): string {
  return text.slice(0, REASON_MAX);
}

/**
 * The database and the revision a change of an entity is made on, or null when it is not put
 * into the outbox: while the database is closed, while a conflict resolution guards the entity,
 * and for entities that stay local for good.
 */
async function outboxRevision(
  type: EntityType,
  id: string,
): Promise<{ db: Database; revision: number } | null> {
  const db = state.db;
  const key = entityKey(type, id);
  if (!db || state.syncResolutionGuards.has(key)) {
    return null;
  }
  const excluded = await db.select('SELECT key FROM sync_meta WHERE key=$1', [`excluded:${key}`]);
  if (excluded.length > 0) {
    return null;
  }
  const known = await db.select<{ remote_revision: unknown }>(
    'SELECT remote_revision FROM sync_state WHERE entity_type=$1 AND entity_id=$2',
    [type, id],
  );
  return { db, revision: Number(known[0]?.remote_revision ?? 0) || 0 };
}

const QUEUE_INSERT =
  'INSERT OR REPLACE INTO sync_queue (id,entity_type,entity_id,operation,payload_json,base_revision,created_at,attempts,last_error)';

/** Puts one change of an entity into the outbox, replacing an older change of the same entity. */
export async function queueSyncChange(
  type: EntityType,
  id: string,
  payload: unknown,
  operation: 'upsert' | 'delete' = 'upsert',
): Promise<void> {
  const outbox = await outboxRevision(type, id);
  if (outbox === null) {
    return;
  }
  await outbox.db.execute(`${QUEUE_INSERT} VALUES ($1,$2,$3,$4,$5,$6,$7,0,NULL)`, [
    entityKey(type, id),
    type,
    id,
    operation,
    JSON.stringify(payload ?? {}),
    outbox.revision,
    nowIso(),
  ]);
  showSyncStatus('pending');
}

/**
 * Puts an upsert of a document as it is stored now into the outbox, its payload composed by
 * SQLite from the row (`documentPayload` of it): the page never reads the text for it.
 */
export async function queueStoredDocument(id: string): Promise<void> {
  const outbox = await outboxRevision('document', id);
  if (outbox === null) {
    return;
  }
  const { rowsAffected } = await outbox.db.execute(
    `${QUEUE_INSERT} SELECT $1,'document',$2,'upsert',${DOCUMENT_PAYLOAD_SQL},$3,$4,0,NULL FROM documents d WHERE d.id=$2`,
    [entityKey('document', id), id, outbox.revision, nowIso()],
  );
  if (rowsAffected > 0) {
    showSyncStatus('pending');
  }
}

// The catch-up scan: every record that no queue row, state row or exclusion knows is queued.

const UNKNOWN = (type: EntityType, table: string) =>
  `NOT EXISTS (SELECT 1 FROM sync_state s WHERE s.entity_type='${type}' AND s.entity_id=${table}.id) AND NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.id='${type}:'||${table}.id) AND NOT EXISTS (SELECT 1 FROM sync_meta m WHERE m.key='excluded:${type}:'||${table}.id)`;

const SCANS: { type: EntityType; query: string; payload: (row: never) => unknown }[] = [
  {
    type: 'project',
    query: `SELECT * FROM projects WHERE ${UNKNOWN('project', 'projects')} ORDER BY created_at,id`,
    payload: (row: ProjectRow) => projectPayload(row),
  },
  {
    type: 'folder',
    query: `SELECT * FROM folders WHERE ${UNKNOWN('folder', 'folders')} ORDER BY created_at,id`,
    payload: (row: FolderRow) => folderPayload(row),
  },
  {
    type: 'document',
    query: `SELECT * FROM documents WHERE ${UNKNOWN('document', 'documents')} ORDER BY created_at,id`,
    payload: (row: DocumentRow & { content: string }) => documentPayload(row),
  },
  {
    type: 'card',
    query: `SELECT * FROM cards WHERE ${UNKNOWN('card', 'cards')} ORDER BY created_at,id`,
    payload: (row: CardRow) => cardPayload(row),
  },
];

/** Rows of one multi-row insert (9 values each, well under the statement's parameter limit). */
const QUEUE_INSERT_CHUNK = 100;

/** Queues, as upserts on revision 0, every record the cloud has never seen. Returns how many. */
export async function queueUnsyncedEntities(): Promise<number> {
  const db = state.db;
  if (!db) {
    return 0;
  }
  let queued = 0;
  for (const scan of SCANS) {
    const rows = await db.select<{ id: string }>(scan.query);
    const values: SqlValue[][] = [];
    const now = nowIso();
    for (const row of rows) {
      const key = entityKey(scan.type, String(row.id));
      if (state.syncResolutionGuards.has(key)) {
        continue;
      }
      values.push([
        key,
        scan.type,
        String(row.id),
        'upsert',
        JSON.stringify(scan.payload(row as never)),
        0,
        now,
        0,
      ]);
    }
    for (let i = 0; i < values.length; i += QUEUE_INSERT_CHUNK) {
      const chunk = values.slice(i, i + QUEUE_INSERT_CHUNK);
      const placeholders = chunk
        .map((_, r) => `(${Array.from({ length: 8 }, (_, c) => `$${r * 8 + c + 1}`).join(',')},NULL)`)
        .join(',');
      await db.execute(`${QUEUE_INSERT} VALUES ${placeholders}`, chunk.flat());
    }
    queued += values.length;
  }
  return queued;
}

// The run

interface QueueRow {
  id: string;
  entity_type: EntityType;
  entity_id: string;
  operation: string;
  payload_json: string;
  base_revision: number;
  created_at: string;
  attempts: number;
  last_error: string | null;
}

interface RemoteChange {
  entityType: EntityType;
  entityId: string;
  deleted: boolean;
  payload: RemotePayload;
  revision: number;
  updatedAt: string;
}

interface SyncAnswer {
  applied: { entityType: EntityType; entityId: string; revision: number }[];
  conflicts: {
    entityType: EntityType;
    entityId: string;
    remote: RemotePayload | null;
    remoteRevision: number;
  }[];
  rejected: { entityType: EntityType; entityId: string; error: string }[];
  changes: RemoteChange[];
  cursor: unknown;
  /** Another page of changes follows this answer (a service that pages says so). */
  hasMore: boolean;
  /** What was refused from the answer, for the diagnostic. */
  refused: string[];
}

function asObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function items(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.map(asObject).filter((item) => item !== null) : [];
}

/**
 * Reads an answer's arrays, refusing items that name no entity of ours (unknown type, an id of
 * the wrong shape), carry a revision that is not a safe integer, or repeat an entity of the same
 * array. What is refused is named in `refused`; nothing local is touched for it.
 */
export function readSyncAnswer(body: Record<string, unknown>): SyncAnswer {
  const refused: string[] = [];
  const entity = (item: Record<string, unknown>, where: string, seen: Set<string>) => {
    const { entityType, entityId } = item;
    if (!isEntityType(entityType)) {
      refused.push(`${where}: unknown entity type`);
      return null;
    }
    if (typeof entityId !== 'string' || !ID_SHAPE.test(entityId)) {
      refused.push(`${where}: invalid entity id`);
      return null;
    }
    const key = entityKey(entityType, entityId);
    if (seen.has(key)) {
      refused.push(`${where}: duplicate ${key}`);
      return null;
    }
    seen.add(key);
    return { entityType, entityId };
  };
  const answer: SyncAnswer = {
    applied: [],
    conflicts: [],
    rejected: [],
    changes: [],
    cursor: body.cursor,
    hasMore: body.hasMore === true,
    refused,
  };
  let seen = new Set<string>();
  for (const item of items(body.applied)) {
    const named = entity(item, 'applied', seen);
    if (named && isRevision(item.revision) && item.revision >= 1) {
      answer.applied.push({ ...named, revision: item.revision });
    } else if (named) {
      refused.push(`applied: invalid revision for ${entityKey(named.entityType, named.entityId)}`);
    }
  }
  seen = new Set();
  for (const item of items(body.conflicts)) {
    const named = entity(item, 'conflicts', seen);
    const remote = asObject(item.remote);
    if (named && item.remote !== null && !remote) {
      // Only null says "deleted in the cloud"; anything else that is not a payload is refused,
      // so a malformed answer can never offer a deletion for the author to apply.
      refused.push(`conflicts: no payload for ${entityKey(named.entityType, named.entityId)}`);
    } else if (named && isRevision(item.remoteRevision)) {
      answer.conflicts.push({ ...named, remote, remoteRevision: item.remoteRevision });
    } else if (named) {
      refused.push(`conflicts: invalid revision for ${entityKey(named.entityType, named.entityId)}`);
    }
  }
  seen = new Set();
  for (const item of items(body.rejected)) {
    const named = entity(item, 'rejected', seen);
    if (named) {
      answer.rejected.push({
        ...named,
        error: cut(typeof item.error === 'string' && item.error !== '' ? item.error : 'sync_change_rejected'),
      });
    }
  }
  seen = new Set();
  for (const item of items(body.changes)) {
    const named = entity(item, 'changes', seen);
    if (!named) {
      continue;
    }
    const payload = asObject(item.payload);
    if (!isRevision(item.revision) || item.revision < 1) {
      refused.push(`changes: invalid revision for ${entityKey(named.entityType, named.entityId)}`);
    } else if (item.deleted !== true && !payload) {
      refused.push(`changes: no payload for ${entityKey(named.entityType, named.entityId)}`);
    } else {
      answer.changes.push({
        ...named,
        deleted: item.deleted === true,
        payload: payload ?? {},
        revision: item.revision,
        updatedAt: typeof item.updatedAt === 'string' && item.updatedAt !== '' ? item.updatedAt : nowIso(),
      });
    }
  }
  return answer;
}

async function queueRowOf(type: EntityType, id: string): Promise<QueueRow | undefined> {
  const [row] = await state.db!.select<QueueRow & Record<string, unknown>>(
    'SELECT * FROM sync_queue WHERE id=$1',
    [entityKey(type, id)],
  );
  return row;
}

/** The waits of the retry schedule: 30, 60, 120, 240 s, then 300 s for every further failure. */
export function retryDelayMs(failures: number): number {
  return Math.min(300_000, 30_000 * 2 ** Math.min(Math.max(failures, 1) - 1, 8));
}

export function scheduleSyncRetry(reason: string | null): void {
  state.syncFailureCount += 1;
  state.syncRetryAt = syncHost().now() + retryDelayMs(state.syncFailureCount);
  state.syncLastError = cut(reason || 'sync_retry_scheduled');
}

export function resetSyncRetry(): void {
  state.syncFailureCount = 0;
  state.syncRetryAt = 0;
  state.syncLastError = null;
}

async function recordConflict(
  type: EntityType,
  id: string,
  local: { operation: string; payload_json: string } | undefined,
  remote: RemotePayload | null,
  remoteRevision: number,
): Promise<void> {
  const db = state.db!;
  const now = nowIso();
  const localPayload = local?.payload_json ?? '{}';
  const localOperation = local?.operation === 'delete' ? 'delete' : 'upsert';
  const [open] = await db.select<{ id: string }>(
    'SELECT id FROM sync_conflicts WHERE entity_type=$1 AND entity_id=$2 AND resolved_at IS NULL ORDER BY created_at DESC LIMIT 1',
    [type, id],
  );
  if (open) {
    await db.execute(
      'UPDATE sync_conflicts SET local_payload_json=$1,remote_payload_json=$2,remote_revision=$3,created_at=$4,local_operation=$5 WHERE id=$6',
      [localPayload, JSON.stringify(remote), remoteRevision, now, localOperation, open.id],
    );
  } else {
    await db.execute(
      'INSERT INTO sync_conflicts (id,entity_type,entity_id,local_payload_json,remote_payload_json,remote_revision,created_at,local_operation) VALUES ($1,$2,$3,$4,$5,$6,$7,$8)',
      [uuidv4(), type, id, localPayload, JSON.stringify(remote), remoteRevision, now, localOperation],
    );
  }
  await db.execute('DELETE FROM sync_queue WHERE entity_type=$1 AND entity_id=$2', [type, id]);
}

/**
 * Whether the open document is among the records a deletion of the record removes; when it is,
 * a save waiting for its delay (or under way) is completed first, so its text is in the outbox.
 */
async function settleOpenDocumentUnder(type: EntityType, id: string): Promise<boolean> {
  const open = state.documentId;
  if (open === null) {
    return false;
  }
  const [hit] = await state.db!.select(
    `${cascadeMembersSql(type)} SELECT 1 FROM members WHERE entity_type='document' AND entity_id=$2`,
    [id, open],
  );
  if (!hit) {
    return false;
  }
  await syncHost().flushPendingSaves();
  return true;
}

/**
 * A remote deletion, unless it would take local work with it (a queued change or an open
 * conflict of the record or of anything under it, or a change of them the same run sent, which
 * the deletion was made without): then it becomes a conflict of the record for the writer to
 * review, and nothing is removed. Returns whether it became one.
 */
async function applyOrHoldDeletion(change: RemoteChange, sentAlong: readonly string[]): Promise<boolean> {
  const { entityType: type, entityId: id } = change;
  for (let round = 1; ; round++) {
    const touchesOpen = await settleOpenDocumentUnder(type, id);
    const edits = state.editRevision;
    const unpushed = await hasUnpushedWork(type, id, sentAlong);
    // Typing since the save was completed is stored and looked at again first; with no await
    // between this test and the deletion, no key comes between them. Typing that keeps coming
    // without reaching the outbox (a save held by a resolution's guard) holds the deletion too.
    const typed = touchesOpen && (state.editRevision !== edits || state.saveTimer !== null);
    if (unpushed || (typed && round >= 3)) {
      const local = (await queueRowOf(type, id)) ?? {
        operation: 'upsert',
        payload_json: JSON.stringify((await readLocalPayload(type, id)) ?? {}),
      };
      await recordConflict(type, id, local, null, change.revision);
      return true;
    }
    if (!typed) {
      await applyRemoteDeletion(type, id);
      return false;
    }
  }
}

/**
 * Applies the cloud's changes in the order received. An entity with a queued local change or an
 * open conflict is not overwritten (an open conflict's cloud side is updated instead); a change
 * older than the revision this device already holds is skipped; a deletion that would take
 * unpushed local work with it becomes a conflict (`sentAlong`: the entity keys of the changes the
 * cloud took in the run that brought these). When the open document was removed, the editor
 * opens another one.
 */
export async function applyRemoteChanges(
  changes: readonly RemoteChange[],
  sentAlong: readonly string[] = [],
): Promise<void> {
  const db = state.db!;
  let openChanged = false;
  let deletedAny = false;
  let held = 0;
  for (const change of changes) {
    const { entityType: type, entityId: id } = change;
    if (type === 'document' && id === state.documentId && state.saveTimer !== null) {
      // Text typed into the open document meanwhile reaches the outbox first, so it is not overwritten.
      await syncHost().flushPendingSaves();
    }
    const conflicts = await db.select<{ id: string }>(
      'SELECT id FROM sync_conflicts WHERE entity_type=$1 AND entity_id=$2 AND resolved_at IS NULL',
      [type, id],
    );
    if (conflicts.length > 0) {
      await db.execute(
        'UPDATE sync_conflicts SET remote_payload_json=$1,remote_revision=$2 WHERE entity_type=$3 AND entity_id=$4 AND resolved_at IS NULL',
        [change.deleted ? 'null' : JSON.stringify(change.payload), change.revision, type, id],
      );
      continue;
    }
    const [known] = await db.select<{ remote_revision: number }>(
      'SELECT remote_revision FROM sync_state WHERE entity_type=$1 AND entity_id=$2',
      [type, id],
    );
    if (known && Number(known.remote_revision) >= change.revision) {
      // Already here (an answer that arrives again, or a cursor that went back).
      continue;
    }
    if (change.deleted) {
      if (await applyOrHoldDeletion(change, sentAlong)) {
        held += 1;
        continue;
      }
      deletedAny = true;
    } else {
      const [queued] = await db.select('SELECT id FROM sync_queue WHERE id=$1', [entityKey(type, id)]);
      if (queued) {
        continue;
      }
      if (type === 'document') {
        await applyRemoteDocument(id, change.payload, change.revision);
      } else {
        await applyRemoteUpsert(type, id, change.payload);
      }
    }
    await db.execute(
      'INSERT OR REPLACE INTO sync_state (entity_type,entity_id,remote_revision,synced_at) VALUES ($1,$2,$3,$4)',
      [type, id, change.revision, change.updatedAt],
    );
    if (type === 'document' && id === state.documentId) {
      openChanged = true;
    }
  }
  if (held > 0) {
    await refreshConflictCount();
    showToast(t('syncConflict'));
  }
  if (changes.length === 0) {
    return;
  }
  await syncHost().reloadWorkspaceLists();
  const open = state.documentId;
  const openGone =
    open !== null &&
    deletedAny &&
    (await db.select('SELECT id FROM documents WHERE id=$1', [open])).length === 0;
  if (openGone) {
    // Removed here with nothing of it unpushed: the editor leaves it.
    await syncHost().openDocument(state.documents.find((doc) => doc.id !== open)?.id ?? null);
  } else if (openChanged && open) {
    await reloadOpenDocument(open);
  }
}

async function sendBatch(batch: QueueRow[], cursor: string | null): Promise<Record<string, unknown>> {
  const changes = batch.map((row) => {
    let payload: unknown = {};
    try {
      payload = JSON.parse(row.payload_json);
    } catch {
      payload = {};
    }
    return {
      entityType: row.entity_type,
      entityId: row.entity_id,
      operation: row.operation,
      baseRevision: Number(row.base_revision) || 0,
      payload: payload ?? {},
    };
  });
  const response = await syncHost().request('/api/desktop/sync', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ device: state.device, cursor, changes }),
  });
  let body: unknown = {};
  try {
    body = JSON.parse(await response.text());
  } catch {
    body = {};
  }
  const object = asObject(body) ?? {};
  if (!response.ok || object.ok !== true) {
    throw new Error(
      typeof object.error === 'string' && object.error !== '' ? object.error : `HTTP ${response.status}`,
    );
  }
  return object;
}

/**
 * Records the changes the cloud accepted, in three statements for the whole answer: a queue row
 * leaves only when it still holds exactly what was sent (an edit queued meanwhile survives), the
 * revision is stored, and a surviving newer edit is rebased on it.
 */
async function recordApplied(
  applied: SyncAnswer['applied'],
  sentRow: (type: EntityType, id: string) => QueueRow | undefined,
  now: string,
): Promise<void> {
  if (applied.length === 0) {
    return;
  }
  const db = state.db!;
  const accepted = applied.map((item) => {
    const sent = sentRow(item.entityType, item.entityId);
    return {
      key: entityKey(item.entityType, item.entityId),
      type: item.entityType,
      id: item.entityId,
      revision: item.revision,
      sent: sent
        ? { op: sent.operation, payload: sent.payload_json, base: Number(sent.base_revision) }
        : null,
    };
  });
  const sent = accepted.filter((item) => item.sent !== null);
  if (sent.length > 0) {
    await db.execute(
      "DELETE FROM sync_queue WHERE (id,operation,payload_json,base_revision) IN (SELECT json_extract(value,'$.key'),json_extract(value,'$.sent.op'),json_extract(value,'$.sent.payload'),json_extract(value,'$.sent.base') FROM json_each($1))",
      [JSON.stringify(sent)],
    );
  }
  await db.execute(
    "INSERT OR REPLACE INTO sync_state (entity_type,entity_id,remote_revision,synced_at) SELECT json_extract(value,'$.type'),json_extract(value,'$.id'),json_extract(value,'$.revision'),$2 FROM json_each($1)",
    [JSON.stringify(accepted.map(({ type, id, revision }) => ({ type, id, revision }))), now],
  );
  if (sent.length > 0) {
    const rebase = JSON.stringify(
      sent.map((item) => ({ key: item.key, base: item.sent!.base, revision: item.revision })),
    );
    await db.execute(
      "UPDATE sync_queue SET base_revision=(SELECT json_extract(value,'$.revision') FROM json_each($1) WHERE json_extract(value,'$.key')=sync_queue.id) WHERE (id,base_revision) IN (SELECT json_extract(value,'$.key'),json_extract(value,'$.base') FROM json_each($1))",
      [rebase],
    );
  }
}

function reportRefused(answer: SyncAnswer): void {
  if (answer.refused.length > 0) {
    const detail = `sync_answer_refused: ${answer.refused.slice(0, 5).join('; ')}`;
    console.warn(detail);
    void sendAuthDiagnostic('sync_answer_refused', cut(detail)).catch(() => undefined);
  }
}

/** Applies one answer's remote changes, then keeps its cursor: the next pull starts there. */
async function applyPage(answer: SyncAnswer, sentAlong: readonly string[]): Promise<void> {
  await applyRemoteChanges(answer.changes, sentAlong);
  if (typeof answer.cursor !== 'string' || answer.cursor === '') {
    throw new Error('invalid_sync_cursor');
  }
  await state.db!.execute("INSERT OR REPLACE INTO sync_meta (key,value) VALUES ('cursor',$1)", [
    answer.cursor,
  ]);
}

/**
 * One sync run: push a batch of the outbox, record what came back, apply the cloud's changes
 * (following its pages, at most `SYNC_MAX_PAGES` answers; the rest comes with the next run).
 */
export async function runSync(): Promise<void> {
  const db = state.db;
  if (!db || state.syncRunning || !syncHost().signedIn()) {
    return;
  }
  if (syncHost().now() < state.syncRetryAt) {
    showSyncStatus('pending');
    return;
  }
  state.syncRunning = true;
  try {
    showSyncStatus('syncing');
    await syncHost().flushPendingSaves();
    await queueUnsyncedEntities();
    const batch = await db.select<QueueRow & Record<string, unknown>>(
      `SELECT * FROM sync_queue ORDER BY CASE entity_type WHEN 'project' THEN 0 WHEN 'folder' THEN 1 WHEN 'document' THEN 2 WHEN 'card' THEN 3 ELSE 4 END, created_at, entity_id LIMIT ${SYNC_BATCH_SIZE}`,
    );
    const [cursorRow] = await db.select<{ value: string }>("SELECT value FROM sync_meta WHERE key='cursor'");
    const body = await sendBatch(batch, cursorRow ? String(cursorRow.value) : null);
    await syncHost().flushPendingSaves();
    const answer = readSyncAnswer(body);
    reportRefused(answer);
    const sentRow = (type: EntityType, id: string) =>
      batch.find((row) => row.entity_type === type && row.entity_id === id);

    const now = nowIso();
    await recordApplied(answer.applied, sentRow, now);
    for (const item of answer.conflicts) {
      const local =
        (await queueRowOf(item.entityType, item.entityId)) ?? sentRow(item.entityType, item.entityId);
      await recordConflict(item.entityType, item.entityId, local, item.remote, item.remoteRevision);
      showToast(t('syncConflict'));
    }
    let retryReason: string | null = null;
    for (const item of answer.rejected) {
      if (item.error === 'entity_id_collision') {
        const key = entityKey(item.entityType, item.entityId);
        await db.execute('INSERT OR REPLACE INTO sync_meta (key,value) VALUES ($1,$2)', [
          `excluded:${key}`,
          'entity_id_collision',
        ]);
        await db.execute('DELETE FROM sync_queue WHERE entity_type=$1 AND entity_id=$2', [
          item.entityType,
          item.entityId,
        ]);
        showToast(t('syncAccountBoundary'));
        continue;
      }
      retryReason ??= item.error;
      const sent = sentRow(item.entityType, item.entityId);
      if (sent) {
        await db.execute(
          'UPDATE sync_queue SET attempts=attempts+1,last_error=$1 WHERE id=$2 AND operation=$3 AND payload_json=$4 AND base_revision=$5',
          [item.error, sent.id, sent.operation, sent.payload_json, sent.base_revision],
        );
      }
    }
    await refreshConflictCount();
    await refreshExcludedCount();
    // Every page of this run was made before the cloud took this batch: a deletion on them was
    // made without the changes it took.
    const sentAlong = answer.applied
      .filter((item) => sentRow(item.entityType, item.entityId) !== undefined)
      .map((item) => entityKey(item.entityType, item.entityId));
    let page = answer;
    await applyPage(page, sentAlong);
    // The rest of the cloud's changes, page after page, each stored with its cursor.
    for (let pages = 1; page.hasMore && pages < SYNC_MAX_PAGES; pages++) {
      const next = await sendBatch([], String(page.cursor));
      await syncHost().flushPendingSaves();
      page = readSyncAnswer(next);
      reportRefused(page);
      await applyPage(page, sentAlong);
    }
    await syncHost().reloadConflictsIfOpen();
    const [left] = await db.select<{ count: number }>('SELECT COUNT(*) count FROM sync_queue');
    const remaining = Number(left?.count ?? 0);
    if (remaining > 0 && retryReason !== null) {
      scheduleSyncRetry(retryReason);
    } else {
      resetSyncRetry();
    }
    showSyncStatus(remaining > 0 ? 'pending' : 'synced');
  } catch (error) {
    const reason = cut(errorText(error));
    scheduleSyncRetry(reason);
    await db
      .execute('UPDATE sync_queue SET attempts=attempts+1,last_error=$1', [reason])
      .catch(() => undefined);
    void sendAuthDiagnostic('sync_error', reason).catch(() => undefined);
    showSyncStatus('pending');
  } finally {
    state.syncRunning = false;
  }
}

/** Renders the status line in the workspace panel's footer. */
export function showSyncStatus(status: SyncStatus): void {
  const line = maybeById('syncStatus');
  if (!line) {
    return;
  }
  line.dataset.state = syncHost().signedIn() ? (status ?? 'pending') : 'local';
  if (!syncHost().signedIn()) {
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
    if (state.syncRetryAt > syncHost().now()) {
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
  // A run that started meanwhile (the account starts alongside) shows its own status.
  if (!state.syncRunning) {
    showSyncStatus(Number(rows[0]?.count ?? 0) > 0 ? 'pending' : 'synced');
  }
}

export async function refreshExcludedCount(): Promise<void> {
  const rows = await (state.db?.select<{ count: unknown }>(
    "SELECT COUNT(*) count FROM sync_meta WHERE key LIKE 'excluded:%'",
  ) ?? Promise.resolve([]));
  state.syncExcludedCount = Number(rows[0]?.count ?? 0) || 0;
}
