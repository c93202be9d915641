// Writing sessions: the counting rules with a controllable clock, the active-time tick, and the
// session rows against the real SQL bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createDocumentState, state, zeroStats } from '../shell/state';
import {
  activeTick,
  countDeleteKey,
  countInput,
  countPaste,
  currentTotals,
  displayTotals,
  documentTotals,
  endAbandonedSessions,
  endSession,
  endSessionAtClose,
  insertInstantSession,
  refreshPriorTotals,
  writeSessionRow,
} from '../proof/session';
import { notePaste, recordPasteDisclosure } from '../proof/disclosures';
import { nowIso, uuidv4 } from '../shell/util';
import { openDocument, openNewDocument, useProofFixture } from './proofFixture';
import { hostSql } from './bridge';

function fresh(): void {
  Object.assign(state, createDocumentState());
}

test('counting rules of input events', () => {
  // [inputType, data, ms since the previous input (null = first input), typed added, pauses added]
  const table: [string, string | null, number | null, number, number][] = [
    ['insertText', 'a', null, 1, 0],
    ['insertText', 'ab', 1000, 2, 0], // a composed two-letter insertion
    ['insertParagraph', null, 1000, 1, 0], // Enter
    ['formatBold', null, 1000, 1, 0],
    ['historyUndo', null, 1000, 1, 0],
    ['insertText', '😀', 1000, 1, 0], // astral character: one code point
    ['insertCompositionText', 'città', 1000, 5, 0],
    ['deleteContentBackward', null, 1000, 0, 0],
    ['insertFromPaste', 'hello', 1000, 0, 0],
    ['insertText', 'x', 30_000, 1, 0], // exactly 30 s: no pause
    ['insertText', 'x', 30_001, 1, 1], // strictly more: a pause
    ['deleteByCut', null, 45_000, 0, 1], // deletions still count pauses
  ];
  fresh();
  let now = 1_000_000;
  for (const [inputType, data, gap, typed, pauses] of table) {
    if (gap !== null) {
      now += gap;
    }
    const before = { ...state.stats };
    countInput(inputType, data, now);
    assert.equal(state.stats.typed - before.typed, typed, `${inputType} ${data} typed`);
    assert.equal(state.stats.pauses - before.pauses, pauses, `${inputType} gap ${gap} pauses`);
    assert.equal(state.lastInputAt, now);
    assert.equal(state.lastActivity, now);
  }
});

test('an input while a paste is being inserted counts a pause but no typing', () => {
  fresh();
  countInput('insertText', 'a', 1000);
  state.isPasting = true;
  countInput('insertText', 'pasted text', 40_000);
  assert.deepEqual(state.stats, { ...zeroStats(), typed: 1, pauses: 1 });
});

test('deletion keys and pastes', () => {
  fresh();
  countDeleteKey();
  countDeleteKey();
  countDeleteKey();
  assert.deepEqual(state.stats, { ...zeroStats(), deleted: 3 });
  const table: [string, number, number][] = [
    ['città', 5, 1], // five code points with an accented letter
    ['😀', 1, 1],
    ['', 0, 0], // nothing to paste: nothing counts
  ];
  for (const [text, pasted, pastes] of table) {
    fresh();
    countPaste(text, 5000);
    assert.equal(state.stats.pasted, pasted, text);
    assert.equal(state.stats.pastes, pastes, text);
    assert.equal(state.stats.typed, 0);
    assert.equal(state.lastActivity, pastes ? 5000 : 0);
  }
});

test('active-time tick', async () => {
  // [has focus, ms since the last activity (null = no activity yet), seconds added]
  const table: [boolean, number | null, number][] = [
    [true, 0, 10],
    [true, 44_999, 10],
    [true, 45_000, 0],
    [false, 1000, 0], // no focus, even right after activity
    [true, null, 0], // nothing counts after opening until the first activity
  ];
  const saved = state.db;
  state.db = null; // the row write is tested below; here only the counting
  try {
    for (const [focus, since, added] of table) {
      fresh();
      const now = 10_000_000;
      state.lastActivity = since === null ? 0 : now - since;
      await activeTick(focus, now);
      assert.equal(state.activeSeconds, added, `focus ${focus} since ${since}`);
    }
    fresh();
    state.lastActivity = 1_000_000;
    let ticks = 0;
    for (let now = 1_000_000; now < 1_200_000; now += 10_000) {
      await activeTick(true, now);
      ticks++;
    }
    assert.equal(ticks, 20);
    assert.equal(state.activeSeconds, 50, 'the tick at the activity plus four more under 45 s');
  } finally {
    state.db = saved;
  }
});

const fixture = useProofFixture();

test('session rows hold absolute values; totals sum them; reopening shows the same totals', async () => {
  const docId = await openNewDocument(fixture);
  const sessionId = state.sessionId!;
  assert.ok(sessionId);
  countInput('insertText', 'abc', 1000);
  countDeleteKey();
  state.activeSeconds = 20;
  const totals = await currentTotals();
  const [row] = await state.db!.select('SELECT * FROM local_sessions WHERE id=$1', [sessionId]);
  assert.equal(row?.document_id, docId);
  assert.equal(row?.ended_at, null);
  assert.deepEqual(totals, {
    activeSeconds: 20,
    stats: { typed: 3, deleted: 1, pasted: 0, pastes: 0, pauses: 0 },
  });
  // A second write with more counts replaces, never adds.
  countInput('insertText', 'd', 2000);
  assert.equal((await currentTotals()).stats.typed, 4);
  const shown = displayTotals();

  await endSession();
  assert.equal(state.sessionId, null);
  const [ended] = await state.db!.select('SELECT ended_at,typed FROM local_sessions WHERE id=$1', [
    sessionId,
  ]);
  assert.match(String(ended?.ended_at), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(ended?.typed, 4);

  await openDocument(docId, '');
  assert.notEqual(state.sessionId, sessionId);
  assert.deepEqual(state.priorTotals, shown, 'priorTotals come from the stored sessions');
  assert.deepEqual(displayTotals(), shown);

  countPaste('xy', 3000);
  await currentTotals();
  assert.deepEqual(await documentTotals(docId, state.sessionId!), shown, 'leaving the running session out');
  await refreshPriorTotals();
  assert.deepEqual(state.priorTotals, shown);
});

test('an instant session starts and ends at the same moment with zero counters', async () => {
  const docId = await openNewDocument(fixture);
  const id = await insertInstantSession(docId, '2026-01-31T09:15:00.000Z');
  const [row] = await state.db!.select('SELECT * FROM local_sessions WHERE id=$1', [id]);
  assert.equal(row?.started_at, '2026-01-31T09:15:00.000Z');
  assert.equal(row?.ended_at, '2026-01-31T09:15:00.000Z');
  assert.equal(row?.typed, 0);
});

test('a failed row write keeps the counters; the next write carries them', async () => {
  await openNewDocument(fixture);
  countInput('insertText', 'abcd', 1000);
  fixture.failWhen(
    (op, args) => op === 'sql:execute' && String(args.query).startsWith('INSERT INTO local_sessions'),
  );
  await assert.rejects(currentTotals());
  fixture.clearFailures();
  assert.equal(state.stats.typed, 4);
  assert.equal((await currentTotals()).stats.typed, 4);
});

test('a text opened only to read it stores no session; activity, a declaration or a ledger entry does', async () => {
  const sessions = async (documentId: string) =>
    (await state.db!.select('SELECT id FROM local_sessions WHERE document_id=$1', [documentId])).length;
  // [what happens while the text is open, sessions stored afterwards]
  const table: [string, () => Promise<unknown>, number][] = [
    ['nothing', async () => undefined, 0],
    ['an active-time tick without activity', () => activeTick(true, Date.now()), 0],
    ['a keystroke', async () => countInput('insertText', 'a', Date.now()), 1],
    ['a paste disclosure', () => recordPasteDisclosure('pasted'), 1],
  ];
  for (const [what, act, expected] of table) {
    const docId = await openNewDocument(fixture);
    await act();
    await writeSessionRow();
    await endSession();
    assert.equal(await sessions(docId), expected, what);
  }
});

/** The stored row of a session. */
async function sessionRow(id: string) {
  const [row] = await state.db!.select(
    'SELECT ended_at,last_active_at,typed,pasted,paste_events FROM local_sessions WHERE id=$1',
    [id],
  );
  return row;
}

test('a paste disclosure is stored with the paste counters that include it, and only then', async () => {
  await openNewDocument(fixture);
  const sessionId = state.sessionId!;
  countInput('insertText', 'abc', Date.now());
  await writeSessionRow(); // the row exists: later pastes add no row write of their own
  const typedAt = (await sessionRow(sessionId))?.last_active_at;
  assert.equal(typedAt, nowIso(new Date(state.lastActivity)));
  // Nothing but the disclosures is written before the process could end.
  await notePaste('città');
  await notePaste('😀!');
  assert.deepEqual(await sessionRow(sessionId), {
    ended_at: null,
    last_active_at: typedAt,
    typed: 3,
    pasted: 7,
    paste_events: 2,
  });
  // A row write while a paste's disclosure is still being written counts that paste only
  // once its disclosure is stored.
  countPaste('later', Date.now());
  await writeSessionRow();
  assert.equal((await sessionRow(sessionId))?.paste_events, 2);
  await recordPasteDisclosure('later');
  assert.equal((await sessionRow(sessionId))?.paste_events, 3);

  // Through the real bridge: when the counters cannot be written, the disclosure is not kept.
  hostSql(
    fixture.bridge.dataDir,
    "CREATE TRIGGER refuse_paste_counters BEFORE UPDATE OF paste_events ON local_sessions BEGIN SELECT RAISE(ABORT,'refused'); END",
  );
  try {
    await assert.rejects(recordPasteDisclosure('lost'), /refused/);
  } finally {
    hostSql(fixture.bridge.dataDir, 'DROP TRIGGER refuse_paste_counters');
  }
  const disclosures = await state.db!.select('SELECT id FROM paste_disclosures WHERE session_id=$1', [
    sessionId,
  ]);
  assert.equal(disclosures.length, 3);
  assert.equal((await sessionRow(sessionId))?.paste_events, 3);
});

test('closing the application ends the session at its last activity, never later', async () => {
  await openNewDocument(fixture);
  const sessionId = state.sessionId!;
  const typedAt = Date.parse('2026-01-31T09:15:00.000Z');
  countInput('insertText', 'abc', typedAt);
  await activeTick(true, typedAt + 10_000); // active time counted after the last input
  await endSessionAtClose();
  assert.equal(state.sessionId, null);
  assert.equal((await sessionRow(sessionId))?.ended_at, '2026-01-31T09:15:10.000Z');
  // A write that comes after the end (the interval, the page unloading) changes nothing.
  await writeSessionRow();
  assert.equal((await sessionRow(sessionId))?.ended_at, '2026-01-31T09:15:10.000Z');
});

test('at start, sessions left open end at their last activity and count their declared pastes', async () => {
  const docId = await openNewDocument(fixture);
  await endSession();
  const db = state.db!;
  const insert = (id: string, endedAt: string | null, lastActive: string | null, pastes: number) =>
    db.execute(
      'INSERT INTO local_sessions (id,document_id,started_at,ended_at,last_active_at,typed,pasted,paste_events) VALUES ($1,$2,$3,$4,$5,4,$6,$6)',
      [id, docId, '2026-01-31T09:00:00.000Z', endedAt, lastActive, pastes],
    );
  const disclose = (sessionId: string, at: string) =>
    db.execute(
      "INSERT INTO paste_disclosures (id,session_id,document_id,character_count,payload_hash,created_at) VALUES ($1,$2,$3,1,'h',$4)",
      [uuidv4(), sessionId, docId, at],
    );
  // [session, ended_at, last_active_at, stored pastes, disclosure times, ended_at after, pastes after]
  const table: [string, string | null, string | null, number, string[], string, number][] = [
    ['killed with its last activity', null, '2026-01-31T09:20:00.000Z', 0, [], '2026-01-31T09:20:00.000Z', 0],
    // killed between a paste's disclosure and the next row write (before they were one write)
    [
      'killed after a paste',
      null,
      '2026-01-31T09:05:00.000Z',
      1,
      ['2026-01-31T09:04:00.000Z', '2026-01-31T09:06:00.000Z'],
      '2026-01-31T09:06:00.000Z',
      2,
    ],
    ['written before last activity was kept', null, null, 0, [], '2026-01-31T09:00:00.000Z', 0],
    [
      'ended by a close',
      '2026-01-31T09:30:00.000Z',
      '2026-01-31T09:30:00.000Z',
      1,
      ['2026-01-31T09:10:00.000Z'],
      '2026-01-31T09:30:00.000Z',
      1,
    ],
  ];
  for (const [name, endedAt, lastActive, pastes, disclosures] of table) {
    await insert(name, endedAt, lastActive, pastes);
    for (const at of disclosures) {
      await disclose(name, at);
    }
  }
  await endAbandonedSessions();
  for (const [name, , , , disclosures, endedAfter, pastesAfter] of table) {
    const row = await sessionRow(name);
    assert.deepEqual(
      [row?.ended_at, row?.paste_events, row?.pasted, row?.typed],
      [endedAfter, pastesAfter, pastesAfter, 4],
      name,
    );
    assert.ok(pastesAfter >= disclosures.length, name);
  }
  // The next checkpoint signs the pastes that were declared.
  assert.equal((await documentTotals(docId)).stats.pastes, 3);
});
