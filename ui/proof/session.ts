// Writing sessions: the counters of the open session and its local_sessions row.
// (Interface in place; the counting and row writes are filled in with the proof core.)
import { type Totals, zeroTotals } from '../shell/state';

/** Starts a session for the open document when none runs. */
export async function startSession(): Promise<void> {}

/** Writes the running session's absolute counters; `ending` also sets ended_at. */
export async function writeSessionRow(_ending = false): Promise<void> {}

/** Ends the running session (writes it with an end time). */
export async function endSession(): Promise<void> {}

/** Sums of a document's sessions, optionally leaving one session out. */
export async function documentTotals(_documentId: string, _leaveOutSessionId?: string): Promise<Totals> {
  return zeroTotals();
}

/** Writes the running session, then returns the open document's totals. */
export async function currentTotals(): Promise<Totals> {
  return zeroTotals();
}

/** priorTotals plus the in-memory counters, field by field. */
export function displayTotals(): Totals {
  return zeroTotals();
}

/** Counting rule for one input event of the editor surface. */
export function countInput(_inputType: string, _data: string | null, _now = Date.now()): void {}

/** Counting rule for a Backspace or Delete key press. */
export function countDeleteKey(): void {}

/** Counting rule for a paste of plain text. */
export function countPaste(_text: string, _now = Date.now()): void {}

/** The 10-second tick: active time when focused and recently active, then the row write. */
export async function activeTick(_hasFocus: boolean, _now = Date.now()): Promise<void> {}
