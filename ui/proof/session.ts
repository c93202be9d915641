// Writing sessions: the counters of the open session and its local_sessions row. Rows always
// receive absolute values, so overlapping writes (interval, checkpoint, export) never lose or
// double a count: the last write wins. The paste counters of a row are counted from its stored
// disclosures, so the two never disagree.
import type { SqlValue } from '../shell/database';
import { emit } from '../shell/events';
import { type Totals, state, zeroTotals } from '../shell/state';
import { codePointLength, nowIso, uuidv4 } from '../shell/util';
import { proofSurface } from './surface';

/** A pause is a gap between two input events strictly longer than this. */
export const PAUSE_MS = 30_000;
/** Active time counts while the last activity is strictly younger than this. */
export const ACTIVE_WINDOW_MS = 45_000;
/** The active-time tick's period and step. */
export const TICK_SECONDS = 10;

/**
 * Starts a session for the open document when none runs. The session is kept in memory until
 * something happens in it: opening a text to read it is not a writing session, so a session
 * with no active time and nothing typed, deleted or pasted is never stored.
 */
export async function startSession(): Promise<void> {
  const documentId = state.documentId;
  if (!state.db || !documentId || state.sessionId) {
    return;
  }
  state.sessionId = uuidv4();
  state.sessionStartedAt = nowIso();
  state.sessionDocumentId = documentId;
  state.sessionStored = false;
}

/** Whether the running session has counted anything. */
export function sessionHasActivity(): boolean {
  const { typed, deleted, pasted, pastes, pauses } = state.stats;
  return state.activeSeconds > 0 || typed + deleted + pasted + pastes + pauses > 0;
}

/** When the running session last counted something (an activity or active time), or null. */
function lastActiveAt(): string | null {
  const at = Math.max(state.lastActivity, state.lastActiveTick);
  return at > 0 ? nowIso(new Date(at)) : null;
}

// The session row. Its paste counters are the number and length of the session's stored
// disclosures, counted by the statement itself: a paste is in the stored counters exactly when
// its disclosure is stored, however writes overlap or the process ends between them. The other
// counters are the absolute values held in memory. An end, once stored, is never taken back
// (a write issued before the end may land after it). $1–$9 are its values.
const SESSION_ROW_SQL =
  'INSERT INTO local_sessions (id,document_id,started_at,ended_at,active_seconds,typed,deleted,pasted,paste_events,pause_events,last_active_at) VALUES ($1,$2,$3,$4,$5,$6,$7,(SELECT COALESCE(SUM(character_count),0) FROM paste_disclosures WHERE session_id=$1),(SELECT COUNT(*) FROM paste_disclosures WHERE session_id=$1),$8,$9) ON CONFLICT(id) DO UPDATE SET ended_at=COALESCE(local_sessions.ended_at,excluded.ended_at),active_seconds=excluded.active_seconds,typed=excluded.typed,deleted=excluded.deleted,pasted=excluded.pasted,paste_events=excluded.paste_events,pause_events=excluded.pause_events,last_active_at=excluded.last_active_at';

/** Sets the paste counters of the session that `param` names from its stored disclosures. */
export function pasteCountersSql(param: string): string {
  return `UPDATE local_sessions SET pasted=(SELECT COALESCE(SUM(character_count),0) FROM paste_disclosures WHERE session_id=${param}),paste_events=(SELECT COUNT(*) FROM paste_disclosures WHERE session_id=${param}) WHERE id=${param}`;
}

// The session's first row, when it has none yet: the row write's values, nothing replaced.
const SESSION_INSERT_SQL =
  'INSERT INTO local_sessions (id,document_id,started_at,ended_at,active_seconds,typed,deleted,pause_events,last_active_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT(id) DO NOTHING';

/** How many values the session row takes; a statement stored with it numbers its own after them. */
export const SESSION_ROW_VALUES = 9;

function sessionRowValues(endedAt: string | null): SqlValue[] | null {
  const id = state.sessionId;
  if (!state.db || !id || !state.sessionDocumentId || !state.sessionStartedAt) {
    return null;
  }
  const { typed, deleted, pauses } = state.stats;
  return [
    id,
    state.sessionDocumentId,
    state.sessionStartedAt,
    endedAt,
    state.activeSeconds,
    typed,
    deleted,
    pauses,
    lastActiveAt(),
  ];
}

async function storeSessionRow(endedAt: string | null): Promise<void> {
  const db = state.db;
  const values = sessionRowValues(endedAt);
  if (!db || !values) {
    return;
  }
  const id = state.sessionId;
  await db.execute(SESSION_ROW_SQL, values);
  if (state.sessionId === id) {
    state.sessionStored = true;
  }
}

/**
 * Runs `statement` (its values numbered from $10) in one transaction with the running session's
 * paste counters, counted again from its disclosures after it: a disclosure and the counters
 * that include it are stored together or not at all. The session's row is made first if it has
 * none yet; its other counters are left as the last row write stored them, so that what a
 * checkpoint signs is still the state of one moment. Fails with "no_open_session" when no
 * session runs.
 */
export async function storeWithSessionRow(statement: string, values: SqlValue[]): Promise<void> {
  const db = state.db;
  const row = sessionRowValues(null);
  if (!db || !row) {
    throw new Error('no_open_session');
  }
  const id = state.sessionId;
  // The bridge runs the statements of one call in order on one connection, and rolls back a
  // transaction that a failing statement left open: all of it is stored, or none of it.
  await db.execute(`BEGIN IMMEDIATE;${SESSION_INSERT_SQL};${statement};${pasteCountersSql('$1')};COMMIT`, [
    ...row,
    ...values,
  ]);
  if (state.sessionId === id) {
    state.sessionStored = true;
  }
}

/**
 * Writes the running session's absolute counters; `ending` also sets ended_at. A session with
 * nothing in it is not written (unless a disclosure or ledger entry already needed its row).
 */
export async function writeSessionRow(ending = false): Promise<void> {
  if (!state.sessionId || (!state.sessionStored && !sessionHasActivity())) {
    return;
  }
  await storeSessionRow(ending ? nowIso() : null);
}

/** Makes sure the running session has its row: a disclosure or ledger entry is about to name it. */
export async function ensureSessionStored(): Promise<void> {
  if (state.sessionId && !state.sessionStored) {
    await storeSessionRow(null);
  }
}

function clearSession(): void {
  state.sessionId = null;
  state.sessionStartedAt = null;
  state.sessionDocumentId = null;
  state.sessionStored = false;
}

/**
 * Ends the running session because the application closes: it ends at its last activity (the
 * latest input, paste, transformation or active-time tick), not at the close, since the window
 * may have stood open long after the writing stopped.
 */
export async function endSessionAtClose(): Promise<void> {
  if (!state.sessionId) {
    return;
  }
  if (state.sessionStored || sessionHasActivity()) {
    await storeSessionRow(lastActiveAt() ?? state.sessionStartedAt);
  }
  clearSession();
}

/**
 * At start: sessions that no close ended (the process was killed, or the machine stopped) end
 * at their last activity, and a session whose stored paste counters fell short of its stored
 * disclosures (the process ended between the two writes, before they were written together)
 * has them raised to what its disclosures hold. Totals only grow, so every later checkpoint
 * signs the pastes that were declared. Run before any session of this start is stored.
 */
export async function endAbandonedSessions(): Promise<void> {
  await state.db?.execute(ABANDONED_SESSIONS_SQL);
}

// A session written before last_active_at existed ends at its newest disclosure or ledger
// entry, or else at its start: nothing later about it is known.
const ABANDONED_SESSIONS_SQL = [
  'BEGIN IMMEDIATE',
  'UPDATE local_sessions SET pasted=MAX(local_sessions.pasted,d.characters),paste_events=MAX(local_sessions.paste_events,d.pastes) FROM (SELECT session_id,COUNT(*) pastes,COALESCE(SUM(character_count),0) characters FROM paste_disclosures GROUP BY session_id) d WHERE d.session_id=local_sessions.id AND local_sessions.ended_at IS NULL AND (local_sessions.paste_events<d.pastes OR local_sessions.pasted<d.characters)',
  "UPDATE local_sessions SET ended_at=MAX(started_at,COALESCE(last_active_at,''),COALESCE((SELECT MAX(created_at) FROM paste_disclosures WHERE session_id=local_sessions.id),''),COALESCE((SELECT MAX(created_at) FROM content_operations WHERE session_id=local_sessions.id),'')) WHERE ended_at IS NULL",
  'COMMIT',
].join(';');

/** Ends the running session (writes it with an end time, when it is stored at all). */
export async function endSession(): Promise<void> {
  if (!state.sessionId) {
    return;
  }
  await writeSessionRow(true);
  clearSession();
}

/**
 * Forgets the running session without writing it: its document was removed (a sync or a
 * resolution took it), and its rows went with it.
 */
export function dropSession(): void {
  clearSession();
}

function count(value: unknown): number {
  const n = Number(value ?? 0);
  return Number.isFinite(n) ? n : 0;
}

/** Sums of a document's sessions, optionally leaving one session out. */
export async function documentTotals(documentId: string, leaveOutSessionId?: string): Promise<Totals> {
  const db = state.db;
  if (!db) {
    return zeroTotals();
  }
  let query =
    'SELECT COALESCE(SUM(active_seconds),0) active,COALESCE(SUM(typed),0) typed,COALESCE(SUM(deleted),0) deleted,COALESCE(SUM(pasted),0) pasted,COALESCE(SUM(paste_events),0) pastes,COALESCE(SUM(pause_events),0) pauses FROM local_sessions WHERE document_id=$1';
  const values: string[] = [documentId];
  if (leaveOutSessionId) {
    query += ' AND id<>$2';
    values.push(leaveOutSessionId);
  }
  const [row] = await db.select(query, values);
  return {
    activeSeconds: count(row?.active),
    stats: {
      typed: count(row?.typed),
      deleted: count(row?.deleted),
      pasted: count(row?.pasted),
      pastes: count(row?.pastes),
      pauses: count(row?.pauses),
    },
  };
}

// Paste disclosures still being written. Their pastes are counted in memory at once but reach
// the stored counters only with their disclosure, so a reader of the stored totals waits for
// the ones under way.
const pasteWrites = new Set<Promise<unknown>>();

/** Registers the write of a paste's disclosure until it settles. */
export function trackPasteWrite(write: Promise<unknown>): void {
  pasteWrites.add(write);
  write.finally(() => pasteWrites.delete(write)).catch(() => undefined);
}

/** Waits for the disclosure writes under way now (not for later ones). */
export async function settlePasteWrites(): Promise<void> {
  await Promise.allSettled([...pasteWrites]);
}

/**
 * Writes the running session, then returns the open document's totals: the counters of this
 * moment, with the pastes made before it once their disclosures are stored.
 */
export async function currentTotals(): Promise<Totals> {
  const written = writeSessionRow(); // takes the counters now, before anything is awaited
  await settlePasteWrites();
  await written;
  return state.documentId ? documentTotals(state.documentId) : zeroTotals();
}

/** priorTotals plus the in-memory counters, field by field. */
export function displayTotals(): Totals {
  const prior = state.priorTotals;
  const live = state.stats;
  return {
    activeSeconds: prior.activeSeconds + state.activeSeconds,
    stats: {
      typed: prior.stats.typed + live.typed,
      deleted: prior.stats.deleted + live.deleted,
      pasted: prior.stats.pasted + live.pasted,
      pastes: prior.stats.pastes + live.pastes,
      pauses: prior.stats.pauses + live.pauses,
    },
  };
}

/**
 * The session part of opening a document, once its counters are at their starting values: sum
 * the stored sessions into priorTotals (before the new session exists, so it is never
 * included), then start the session.
 */
export async function beginDocumentSession(): Promise<void> {
  state.priorTotals = state.documentId ? await documentTotals(state.documentId) : zeroTotals();
  await startSession();
}

/** Recomputes priorTotals while a session runs (after a remote apply): the running one is left out. */
export async function refreshPriorTotals(): Promise<void> {
  if (!state.documentId) {
    state.priorTotals = zeroTotals();
    return;
  }
  state.priorTotals = await documentTotals(state.documentId, state.sessionId ?? undefined);
}

/** Counting rule for one input event of the editor surface. */
export function countInput(inputType: string, data: string | null, now = Date.now()): void {
  if (state.lastInputAt !== 0 && now - state.lastInputAt > PAUSE_MS) {
    state.stats.pauses += 1;
  }
  state.lastInputAt = now;
  const type = inputType ?? '';
  if (!state.isPasting && !type.startsWith('delete') && !type.includes('Paste')) {
    state.stats.typed += Math.max(1, data ? codePointLength(data) : 0);
  }
  state.lastActivity = now;
}

/** Counting rule for a Backspace or Delete key press. */
export function countDeleteKey(): void {
  state.stats.deleted += 1;
}

/** Whether a key-down event's key is one of the two counted deletion keys. */
export function isDeleteKey(key: string): boolean {
  return key === 'Backspace' || key === 'Delete';
}

/** Counting rule for a paste of plain text. */
export function countPaste(text: string, now = Date.now()): void {
  if (!text) {
    return;
  }
  state.stats.pasted += codePointLength(text);
  state.stats.pastes += 1;
  state.lastActivity = now;
}

/** The 10-second tick: active time when focused and recently active, then the row write. */
export async function activeTick(
  hasFocus: boolean = proofSurface().windowHasFocus(),
  now = Date.now(),
): Promise<void> {
  if (hasFocus && now - state.lastActivity < ACTIVE_WINDOW_MS) {
    state.activeSeconds += TICK_SECONDS;
    state.lastActiveTick = now;
    emit('proof-changed');
  }
  await writeSessionRow();
}

/**
 * An instant session (start equal to end, all counters 0) that owns a remote apply's
 * "cloud_apply" ledger entry. Returns its id; the caller deletes it if the apply fails.
 */
export async function insertInstantSession(documentId: string, at = nowIso()): Promise<string> {
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  const id = uuidv4();
  await db.execute('INSERT INTO local_sessions (id,document_id,started_at,ended_at) VALUES ($1,$2,$3,$3)', [
    id,
    documentId,
    at,
  ]);
  return id;
}

/** Removes a session row (the rollback of an instant session). */
export async function deleteSession(sessionId: string): Promise<void> {
  await state.db?.execute('DELETE FROM local_sessions WHERE id=$1', [sessionId]);
}
