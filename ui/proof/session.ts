// Writing sessions: the counters of the open session and its local_sessions row. Rows always
// receive absolute values, so overlapping writes (interval, checkpoint, export) never lose or
// double a count: the last write wins.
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

async function storeSessionRow(ending: boolean): Promise<void> {
  const db = state.db;
  const id = state.sessionId;
  if (!db || !id || !state.sessionDocumentId || !state.sessionStartedAt) {
    return;
  }
  const { typed, deleted, pasted, pastes, pauses } = state.stats;
  await db.execute(
    'INSERT INTO local_sessions (id,document_id,started_at,ended_at,active_seconds,typed,deleted,pasted,paste_events,pause_events) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) ON CONFLICT(id) DO UPDATE SET ended_at=excluded.ended_at,active_seconds=excluded.active_seconds,typed=excluded.typed,deleted=excluded.deleted,pasted=excluded.pasted,paste_events=excluded.paste_events,pause_events=excluded.pause_events',
    [
      id,
      state.sessionDocumentId,
      state.sessionStartedAt,
      ending ? nowIso() : null,
      state.activeSeconds,
      typed,
      deleted,
      pasted,
      pastes,
      pauses,
    ],
  );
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
  await storeSessionRow(ending);
}

/** Makes sure the running session has its row: a disclosure or ledger entry is about to name it. */
export async function ensureSessionStored(): Promise<void> {
  if (state.sessionId && !state.sessionStored) {
    await storeSessionRow(false);
  }
}

/** Ends the running session (writes it with an end time, when it is stored at all). */
export async function endSession(): Promise<void> {
  if (!state.sessionId) {
    return;
  }
  await writeSessionRow(true);
  dropSession();
}

/**
 * Forgets the running session without writing it: its document was removed (a sync or a
 * resolution took it), and its rows went with it.
 */
export function dropSession(): void {
  state.sessionId = null;
  state.sessionStartedAt = null;
  state.sessionDocumentId = null;
  state.sessionStored = false;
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

/** Writes the running session, then returns the open document's totals. */
export async function currentTotals(): Promise<Totals> {
  await writeSessionRow();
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
