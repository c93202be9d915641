// The signed checkpoint chain. Each link fixes a fingerprint of the text (never the text), its
// length, the document's cumulative writing totals and ledger head, and the previous link's
// hash; the device key signs the link's hash as 64 hex characters of text, not raw bytes.
import { emit } from '../shell/events';
import { invoke } from '../shell/host';
import { type CheckpointRecord, type DeviceIdentity, type Stats, type Totals, state } from '../shell/state';
import { digestHex, GENESIS, nowIso, stableJson, uuidv4 } from '../shell/util';
import { currentTotals, documentTotals } from './session';
import { logProofFailure, proofSurface } from './surface';

export type CheckpointKind =
  'baseline' | 'activity' | 'timer' | 'document_switch' | 'export' | 'transformation';

/** Edit events after which an "activity" checkpoint is taken. */
export const ACTIVITY_THRESHOLD = 200;
export const TIMER_PERIOD_MS = 60_000;

/** The version-2 payload whose stableJson is hashed and signed. */
export interface CheckpointPayload {
  version: 2;
  documentId: string;
  sequence: number;
  createdAt: string;
  previousHash: string;
  contentHash: string;
  characterCount: number;
  stats: Stats;
  activeSeconds: number;
  operationHead?: string;
  /** An export's link: digest of the declarations the exported proof lists. */
  declarationsDigest?: string;
  /** An export's link: digest of the sessions the exported proof lists. */
  sessionsDigest?: string;
  /** An export's link (format 4): digest of the exported title. */
  titleDigest?: string;
  /** An export's link (format 4): the exported proof's `exportedAt`. */
  exportedAt?: string;
}

/**
 * What an "export" link signs besides the text and the totals: the writer's declarations and
 * sessions as the exported proof lists them, so that none can be relabelled, resized or left out.
 */
export interface ExportStatement {
  totals: Totals;
  declarationsDigest: string;
  sessionsDigest: string;
  /** The digest of the title the proof exports, and its export time (signed from format 4). */
  titleDigest: string;
  exportedAt: string;
}

export interface SignedReply extends DeviceIdentity {
  signature: string;
}

/** Stats in the key order rows and exports use, from any record holding the five counts. */
export function orderedStats(source: Partial<Record<keyof Stats, unknown>> | null | undefined): Stats {
  const n = (v: unknown) => {
    const x = Number(v ?? 0);
    return Number.isFinite(x) ? x : 0;
  };
  return {
    typed: n(source?.typed),
    deleted: n(source?.deleted),
    pasted: n(source?.pasted),
    pastes: n(source?.pastes),
    pauses: n(source?.pauses),
  };
}

/** Parses stats_json; all five counts 0 when it cannot be read. */
export function parseStats(statsJson: unknown): Stats {
  try {
    const parsed = JSON.parse(String(statsJson)) as unknown;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      return orderedStats(parsed as Record<string, unknown>);
    }
  } catch {
    // unreadable: zeros below
  }
  return orderedStats(null);
}

export function buildCheckpointPayload(fields: {
  documentId: string;
  sequence: number;
  createdAt: string;
  previousHash: string;
  contentHash: string;
  characterCount: number;
  totals: Totals;
  operationHead: string | null | undefined;
  declarationsDigest?: string | null | undefined;
  sessionsDigest?: string | null | undefined;
  titleDigest?: string | null | undefined;
  exportedAt?: string | null | undefined;
}): CheckpointPayload {
  const payload: CheckpointPayload = {
    version: 2,
    documentId: fields.documentId,
    sequence: fields.sequence,
    createdAt: fields.createdAt,
    previousHash: fields.previousHash,
    contentHash: fields.contentHash,
    characterCount: fields.characterCount,
    stats: orderedStats(fields.totals.stats),
    activeSeconds: fields.totals.activeSeconds,
  };
  // The key is left out, not null, while the document has no ledger entry.
  if (fields.operationHead && fields.operationHead !== GENESIS) {
    payload.operationHead = fields.operationHead;
  }
  // Only export links carry the digests; every other link hashes exactly as before.
  if (fields.declarationsDigest) {
    payload.declarationsDigest = fields.declarationsDigest;
  }
  if (fields.sessionsDigest) {
    payload.sessionsDigest = fields.sessionsDigest;
  }
  if (fields.titleDigest) {
    payload.titleDigest = fields.titleDigest;
  }
  if (fields.exportedAt) {
    payload.exportedAt = fields.exportedAt;
  }
  return payload;
}

export function checkpointHash(payload: CheckpointPayload): Promise<string> {
  return digestHex(stableJson(payload));
}

/** Recomputes a stored row's hash from its own columns (document id from the row or given). */
export function recomputeRowHash(row: CheckpointRecord, documentId = row.document_id): Promise<string> {
  return checkpointHash(
    buildCheckpointPayload({
      documentId,
      sequence: Number(row.sequence_no),
      createdAt: row.created_at,
      previousHash: row.previous_hash,
      contentHash: row.content_hash,
      characterCount: Number(row.character_count ?? 0),
      totals: { activeSeconds: Number(row.active_seconds ?? 0), stats: parseStats(row.stats_json) },
      operationHead: (row.operation_head as string | null | undefined) ?? null,
      declarationsDigest: (row.declarations_digest as string | null | undefined) ?? null,
      sessionsDigest: (row.sessions_digest as string | null | undefined) ?? null,
      titleDigest: (row.title_digest as string | null | undefined) ?? null,
      exportedAt: (row.exported_at as string | null | undefined) ?? null,
    }),
  );
}

const CHAIN_COLUMNS =
  'id,sequence_no,previous_hash,hash,content_hash,character_count,stats_json,created_at,device_key_id,device_signature,operation_head,declarations_digest,sessions_digest,title_digest,exported_at';

/** Loads the open document's version-2 chain into the app state. */
export async function loadCheckpoints(documentId: string): Promise<void> {
  state.checkpoints = [];
  state.previousHash = GENESIS;
  state.eventsSinceCheckpoint = 0;
  const db = state.db;
  if (!db) {
    return;
  }
  const rows = await db.select<CheckpointRecord>(
    `SELECT ${CHAIN_COLUMNS} FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2 ORDER BY sequence_no`,
    [documentId],
  );
  if (state.documentId !== null && state.documentId !== documentId) {
    return; // another document was opened meanwhile; its own load fills the chain
  }
  state.checkpoints = rows.map((row) => ({ ...row, document_id: documentId }));
  state.previousHash = rows.at(-1)?.hash ?? GENESIS;
}

// Key ids whose public key the database keeps (device_keys): links they signed can be verified
// in an exported proof. A key used before that table existed was never kept.
const keptKeyIds = new Set<string>();

/**
 * Keeps a device key's public key (not secret) so that every proof carrying a link it signed can
 * carry the key too, also after the keyring was reset. Idempotent; the first use is kept.
 */
export async function keepDeviceKey(identity: Pick<DeviceIdentity, 'keyId' | 'publicKey'>): Promise<void> {
  const db = state.db;
  if (!db || keptKeyIds.has(identity.keyId)) {
    return;
  }
  if (typeof identity.keyId !== 'string' || typeof identity.publicKey !== 'string' || !identity.publicKey) {
    throw new Error('device_identity_invalid');
  }
  await db.execute(
    'INSERT INTO device_keys (key_id,public_key,first_used_at) VALUES ($1,$2,$3) ON CONFLICT(key_id) DO NOTHING',
    [identity.keyId, identity.publicKey, nowIso()],
  );
  keptKeyIds.add(identity.keyId);
}

/** Loads the ids of the kept device keys (at start, once the database is open). */
export async function loadKeptDeviceKeys(): Promise<void> {
  const db = state.db;
  if (!db) {
    return;
  }
  const rows = await db.select<{ key_id: string }>('SELECT key_id FROM device_keys');
  for (const row of rows) {
    keptKeyIds.add(String(row.key_id));
  }
}

async function signHash(hash: string): Promise<SignedReply> {
  const reply = await invoke<SignedReply>('device_sign', { hash });
  if (!reply || typeof reply.keyId !== 'string' || typeof reply.signature !== 'string') {
    throw new Error('device_sign_invalid_reply');
  }
  // The key is kept before the link it signed is stored: no link without its key.
  await keepDeviceKey(reply);
  return reply;
}

async function insertRow(row: CheckpointRecord): Promise<void> {
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  await db.execute(
    'INSERT INTO checkpoints (id,document_id,sequence_no,previous_hash,hash,content_hash,stats_json,created_at,character_count,checkpoint_version,device_key_id,device_signature,active_seconds,operation_head,declarations_digest,sessions_digest,title_digest,exported_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,2,$10,$11,$12,$13,$14,$15,$16,$17)',
    [
      row.id,
      row.document_id,
      row.sequence_no,
      row.previous_hash,
      row.hash,
      row.content_hash,
      row.stats_json,
      row.created_at,
      row.character_count as number,
      row.device_key_id as string,
      row.device_signature as string,
      row.active_seconds as number,
      (row.operation_head as string | null) ?? null,
      (row.declarations_digest as string | null) ?? null,
      (row.sessions_digest as string | null) ?? null,
      (row.title_digest as string | null) ?? null,
      (row.exported_at as string | null) ?? null,
    ],
  );
}

/** Hashes, signs and stores one link; returns the stored row. Nothing is kept in memory here. */
async function sealLink(fields: {
  documentId: string;
  sequence: number;
  previousHash: string;
  text: string;
  totals: Totals;
  operationHead: string | null;
  statement?: ExportStatement | undefined;
}): Promise<CheckpointRecord> {
  const createdAt = nowIso();
  const contentHash = await digestHex(fields.text);
  const payload = buildCheckpointPayload({
    documentId: fields.documentId,
    sequence: fields.sequence,
    createdAt,
    previousHash: fields.previousHash,
    contentHash,
    // UTF-16 code units, unlike the code points of sessions and the ledger.
    characterCount: fields.text.length,
    totals: fields.totals,
    operationHead: fields.operationHead,
    declarationsDigest: fields.statement?.declarationsDigest,
    sessionsDigest: fields.statement?.sessionsDigest,
    titleDigest: fields.statement?.titleDigest,
    exportedAt: fields.statement?.exportedAt,
  });
  const hash = await checkpointHash(payload);
  const signed = await signHash(hash);
  const row: CheckpointRecord = {
    id: uuidv4(),
    document_id: fields.documentId,
    sequence_no: payload.sequence,
    previous_hash: payload.previousHash,
    hash,
    content_hash: contentHash,
    stats_json: JSON.stringify(payload.stats),
    created_at: createdAt,
    character_count: payload.characterCount,
    device_key_id: signed.keyId,
    device_signature: signed.signature,
    active_seconds: payload.activeSeconds,
    operation_head: payload.operationHead ?? null,
    declarations_digest: payload.declarationsDigest ?? null,
    sessions_digest: payload.sessionsDigest ?? null,
    title_digest: payload.titleDigest ?? null,
    exported_at: payload.exportedAt ?? null,
  };
  await insertRow(row);
  return row;
}

/** Whether a checkpoint of this kind is due now (cheap: no text is read). */
function isDue(kind: CheckpointKind): boolean {
  const events = state.eventsSinceCheckpoint;
  if (!state.documentId || !state.device) {
    return false;
  }
  if (kind === 'baseline' && state.checkpoints.length > 0) {
    return false;
  }
  if (kind !== 'export' && kind !== 'baseline' && events === 0) {
    return false;
  }
  return !(kind === 'activity' && events < ACTIVITY_THRESHOLD);
}

// Links are appended one at a time: two appends under way together would both take the next
// sequence number, and the second would fail (a transformation's seal with it).
let appendTail: Promise<unknown> = Promise.resolve();
let appendsUnderWay = 0;

/**
 * Appends a checkpoint of the given kind to the open document's chain. Resolves with the new
 * row, or null when the kind's condition says no checkpoint is due; rejects when hashing,
 * signing or the insert fails, in which case nothing is appended and the next trigger retries.
 * An "activity" or "timer" request while a link is being appended is dropped: that link takes
 * the events counted so far, and the rest count towards the next one.
 */
export function appendCheckpoint(
  kind: CheckpointKind,
  statement?: ExportStatement,
): Promise<CheckpointRecord | null> {
  // These tests run before anything else, so the per-keystroke "activity" request costs only
  // a comparison until the threshold is reached.
  if (!isDue(kind) || ((kind === 'activity' || kind === 'timer') && appendsUnderWay > 0)) {
    return Promise.resolve(null);
  }
  appendsUnderWay += 1;
  const run = (
    appendsUnderWay === 1
      ? appendNow(kind, statement)
      : appendTail.catch(() => undefined).then(() => appendNow(kind, statement))
  ).finally(() => {
    appendsUnderWay -= 1;
  });
  appendTail = run;
  return run;
}

async function appendNow(
  kind: CheckpointKind,
  statement?: ExportStatement,
): Promise<CheckpointRecord | null> {
  if (!isDue(kind)) {
    return null;
  }
  const events = state.eventsSinceCheckpoint;
  const documentId = state.documentId!;
  const text = proofSurface().plainText();
  if (kind === 'baseline' && text === '') {
    return null;
  }
  // An export signs the totals of the sessions its proof lists, read together with them.
  const totals = statement?.totals ?? (await currentTotals());
  if (state.documentId !== documentId) {
    return null; // the document was switched while the totals were read
  }
  const row = await sealLink({
    documentId,
    sequence: state.checkpoints.length + 1,
    previousHash: state.previousHash,
    text,
    totals,
    operationHead: state.operationHead,
    statement,
  });
  if (state.documentId === documentId) {
    state.checkpoints.push(row);
    state.previousHash = row.hash;
    // Events that arrived while this link was being signed stay counted for the next one.
    state.eventsSinceCheckpoint = Math.max(0, state.eventsSinceCheckpoint - events);
    emit('proof-changed');
  }
  return row;
}

/** A checkpoint request whose failure is not reported to the author ("activity", "timer"). */
export function requestCheckpoint(kind: CheckpointKind): Promise<CheckpointRecord | null> {
  return appendCheckpoint(kind).catch((error: unknown) => {
    logProofFailure(`${kind} checkpoint`, error);
    return null;
  });
}

/**
 * Counts edit events (an input, a toolbar action; a paste of many lines counts the engine's
 * input events for all of its lines). The input handler then asks for an "activity"
 * checkpoint, which is taken once enough events have been counted.
 */
export function noteEditEvent(events = 1): void {
  state.eventsSinceCheckpoint += events;
}

/**
 * Sequence numbers of the open document's checkpoints signed by a device key whose public key
 * was never kept (a keyring reset, or a data folder copied from another computer, before the app
 * kept its keys). They stay in the chain as they are; an export cannot carry their key, so they
 * cannot be verified.
 */
export function foreignKeyCheckpoints(): number[] {
  const keyId = state.device?.keyId;
  if (!keyId) {
    return [];
  }
  return state.checkpoints
    .filter(
      (row) =>
        typeof row.device_key_id === 'string' &&
        row.device_key_id !== keyId &&
        !keptKeyIds.has(row.device_key_id),
    )
    .map((row) => Number(row.sequence_no));
}

/** Numbers as short ranges: [1, 2, 3, 5] → "1–3, 5". */
export function numberRanges(numbers: readonly number[]): string {
  const sorted = [...numbers].sort((a, b) => a - b);
  const parts: string[] = [];
  for (let i = 0; i < sorted.length;) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j]! + 1) {
      j++;
    }
    parts.push(i === j ? String(sorted[i]) : `${sorted[i]}–${sorted[j]}`);
    i = j + 1;
  }
  return parts.join(', ');
}

/** The 60-second timer's request. */
export function timerCheckpoint(): Promise<CheckpointRecord | null> {
  return requestCheckpoint('timer');
}

/**
 * Extends the chain of a document that need not be open, from text the caller gives (a remote
 * apply). Does not touch the in-memory chain; returns the new hash.
 */
export async function appendStoredCheckpoint(
  documentId: string,
  text: string,
  previousHash: string,
  ledgerHead: string,
): Promise<string> {
  if (!state.device) {
    throw new Error('device_identity_unavailable');
  }
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  const totals = await documentTotals(documentId);
  const [row] = await db.select<{ sequence: number }>(
    'SELECT COALESCE(MAX(sequence_no),0) sequence FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2',
    [documentId],
  );
  const stored = await sealLink({
    documentId,
    sequence: 1 + Number(row?.sequence ?? 0),
    previousHash,
    text,
    totals,
    operationHead: ledgerHead,
  });
  return stored.hash;
}

/** The recurring proof work: the 10 s tick is the session's, the 60 s one the chain's. */
export function startCheckpointTimer(): () => void {
  const handle = setInterval(() => void timerCheckpoint(), TIMER_PERIOD_MS);
  return () => clearInterval(handle);
}
