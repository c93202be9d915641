// The checkpoint chain against the real SQL bridge and device key: thresholds, genesis and
// gap-free sequences, payload form, recomputation from stored rows, signatures, failures.
import assert from 'node:assert/strict';
import { createPublicKey, verify } from 'node:crypto';
import { test } from 'node:test';
import { type CheckpointRecord, state } from '../shell/state';
import { digestHex, stableJson } from '../shell/util';
import {
  ACTIVITY_THRESHOLD,
  appendCheckpoint,
  appendStoredCheckpoint,
  buildCheckpointPayload,
  loadCheckpoints,
  noteEditEvent,
  recomputeRowHash,
  timerCheckpoint,
} from '../proof/chain';
import { runTrackedTransformation, textDiffImpact } from '../proof/ledger';
import { countInput } from '../proof/session';
import { closeDocument, openNewDocument, useProofFixture, surface } from './proofFixture';

const fixture = useProofFixture();

async function storedChain(documentId: string): Promise<CheckpointRecord[]> {
  return state.db!.select<CheckpointRecord>(
    'SELECT * FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2 ORDER BY sequence_no',
    [documentId],
  );
}

const signCalls = () => fixture.calls.filter((c) => c === 'device_sign').length;

test('kinds and thresholds decide whether a checkpoint is taken', async () => {
  // [kind, eventsSinceCheckpoint, document text, chain already has a link, taken]
  const table: [Parameters<typeof appendCheckpoint>[0], number, string, boolean, boolean][] = [
    ['baseline', 0, '<p>Some text</p>', false, true],
    ['baseline', 0, '', false, false], // an empty document gets no baseline
    ['baseline', 5, '<p>Some text</p>', true, false], // never a second baseline
    ['activity', ACTIVITY_THRESHOLD - 1, '<p>x</p>', false, false],
    ['activity', ACTIVITY_THRESHOLD, '<p>x</p>', false, true],
    ['timer', 0, '<p>x</p>', false, false],
    ['timer', 1, '<p>x</p>', false, true],
    ['transformation', 1, '<p>x</p>', false, true],
    ['export', 0, '', false, true], // an export always seals
  ];
  for (const [kind, events, html, hasLink, taken] of table) {
    await closeDocument();
    const docId = await openNewDocument(fixture, html);
    if (hasLink) {
      await appendCheckpoint('export');
    }
    const linksBefore = state.checkpoints.length;
    state.eventsSinceCheckpoint = events;
    const signsBefore = signCalls();
    const row = await appendCheckpoint(kind);
    assert.equal(row !== null, taken, `${kind} with ${events} events`);
    assert.equal(signCalls() - signsBefore, taken ? 1 : 0);
    assert.equal(state.checkpoints.length, linksBefore + (taken ? 1 : 0));
    assert.equal((await storedChain(docId)).length, linksBefore + (taken ? 1 : 0));
    if (taken) {
      assert.equal(state.eventsSinceCheckpoint, 0);
    }
  }
});

test('the activity count is tested before any hashing or host call', async () => {
  await openNewDocument(fixture, '<p>x</p>');
  const callsBefore = fixture.calls.length;
  for (let i = 1; i < ACTIVITY_THRESHOLD; i++) {
    noteEditEvent();
    assert.equal(await appendCheckpoint('activity'), null);
  }
  assert.equal(fixture.calls.length, callsBefore, 'no host call below the threshold');
  assert.equal(state.eventsSinceCheckpoint, ACTIVITY_THRESHOLD - 1);
  noteEditEvent(); // the 200th event
  assert.equal((await appendCheckpoint('activity'))?.sequence_no, 1);
  assert.equal(state.checkpoints.length, 1);
});

test('chain rules: genesis, gap-free sequence, payload form, recomputation, signatures', async () => {
  const docId = await openNewDocument(fixture, '<p>Once upon a time</p>');
  await appendCheckpoint('baseline');
  countInput('insertText', 'abc', Date.now());
  state.eventsSinceCheckpoint = 1;
  await timerCheckpoint();
  await appendCheckpoint('export');
  await appendCheckpoint('export');

  const rows = await storedChain(docId);
  assert.deepEqual(
    rows.map((r) => r.sequence_no),
    [1, 2, 3, 4],
  );
  assert.equal(rows[0]?.previous_hash, 'genesis');
  for (let i = 1; i < rows.length; i++) {
    assert.equal(rows[i]?.previous_hash, rows[i - 1]?.hash);
  }
  assert.equal(state.previousHash, rows.at(-1)?.hash);
  // Exporting twice without an edit: consecutive sequences, equal content hashes.
  assert.equal(rows[2]?.content_hash, rows[3]?.content_hash);
  assert.equal(rows[3]?.content_hash, await digestHex('Once upon a time'));

  const key = createPublicKey({
    key: Buffer.concat([
      Buffer.from('302a300506032b6570032100', 'hex'),
      Buffer.from(state.device!.publicKey, 'base64'),
    ]),
    format: 'der',
    type: 'spki',
  });
  for (const row of rows) {
    assert.equal(await recomputeRowHash(row), row.hash, 'hash recomputed from the stored row');
    assert.equal(row.stats_json, JSON.stringify(JSON.parse(row.stats_json)));
    assert.deepEqual(Object.keys(JSON.parse(row.stats_json)), [
      'typed',
      'deleted',
      'pasted',
      'pastes',
      'pauses',
    ]);
    assert.equal(row.operation_head, null, 'no ledger entry yet: no head');
    assert.equal(row.checkpoint_version, 2);
    assert.equal(row.device_key_id, state.device!.keyId);
    // The hash's hex text is what gets signed.
    assert.ok(
      verify(null, Buffer.from(row.hash, 'ascii'), key, Buffer.from(String(row.device_signature), 'base64')),
    );
  }
  assert.equal(JSON.parse(rows[1]!.stats_json).typed, 3, 'the signed totals include the running session');

  // The hashed text lists the keys in code-unit order and has no operationHead key.
  const payload = buildCheckpointPayload({
    documentId: docId,
    sequence: 1,
    createdAt: rows[0]!.created_at,
    previousHash: 'genesis',
    contentHash: rows[0]!.content_hash,
    characterCount: 16,
    totals: { activeSeconds: 0, stats: { typed: 0, deleted: 0, pasted: 0, pastes: 0, pauses: 0 } },
    operationHead: 'genesis',
  });
  assert.ok(!('operationHead' in payload));
  assert.match(
    stableJson(payload),
    /^\{"activeSeconds":0,"characterCount":16,"contentHash":"[0-9a-f]{64}","createdAt":"[^"]+","documentId":"[^"]+","previousHash":"genesis","sequence":1,"stats":\{"deleted":0,"pasted":0,"pastes":0,"pauses":0,"typed":0\},"version":2\}$/,
  );

  // Reloading reads the same chain back.
  await loadCheckpoints(docId);
  assert.deepEqual(
    state.checkpoints.map((c) => c.hash),
    rows.map((r) => r.hash),
  );
});

test('a text with one astral character has characterCount 2', async () => {
  await openNewDocument(fixture, '<p>😀</p>');
  const row = await appendCheckpoint('export');
  assert.equal(row?.character_count, 2);
  assert.equal(row?.content_hash, await digestHex('😀'));
});

test('the ledger head is carried only after the first operation', async () => {
  const docId = await openNewDocument(fixture, '<p>alpha beta</p>');
  await appendCheckpoint('export');
  await runTrackedTransformation({
    type: 'snapshot_restore',
    source: 'local_snapshot',
    mutate: () => {
      surface.html = '<p>alpha gamma</p>';
      return true;
    },
    impact: ({ beforeRawText, afterRawText }) => textDiffImpact(beforeRawText, afterRawText),
    metadata: () => ({ snapshotId: 'snap-1' }),
  });
  await appendCheckpoint('export');
  const rows = await storedChain(docId);
  assert.equal(rows.length, 3);
  assert.equal(rows[0]?.operation_head, null);
  assert.equal(
    rows[1]?.operation_head,
    state.operationHead,
    'the transformation checkpoint carries the head',
  );
  assert.equal(rows[2]?.operation_head, state.operationHead);
  for (const row of rows) {
    assert.equal(await recomputeRowHash(row), row.hash);
  }
});

test('a failing signing call or insert appends nothing; the next trigger tries again', async () => {
  for (const failing of [
    (op: string) => op === 'device_sign',
    (op: string, args: Record<string, unknown>) =>
      op === 'sql:execute' && String(args.query).startsWith('INSERT INTO checkpoints'),
  ]) {
    await closeDocument();
    const docId = await openNewDocument(fixture, '<p>x</p>');
    state.eventsSinceCheckpoint = 3;
    fixture.failWhen(failing, 'injected_failure');
    await assert.rejects(appendCheckpoint('timer'), /injected_failure/);
    assert.equal(await timerCheckpoint(), null, 'the timer request swallows the failure');
    assert.equal(state.checkpoints.length, 0);
    assert.equal(state.previousHash, 'genesis');
    assert.equal(state.eventsSinceCheckpoint, 3, 'the count is kept');
    assert.equal((await storedChain(docId)).length, 0);
    fixture.clearFailures();
    const row = await timerCheckpoint();
    assert.equal(row?.sequence_no, 1);
    assert.equal(row?.previous_hash, 'genesis');
  }
});

test('without a device identity nothing is taken, and a stored append fails', async () => {
  const docId = await openNewDocument(fixture, '<p>x</p>');
  const device = state.device;
  state.device = null;
  try {
    assert.equal(await appendCheckpoint('export'), null);
    await assert.rejects(
      appendStoredCheckpoint(docId, 'x', 'genesis', 'genesis'),
      /device_identity_unavailable/,
    );
  } finally {
    state.device = device;
  }
});

test('a stored checkpoint extends a document that is not open', async () => {
  const docId = await openNewDocument(fixture, '<p>local</p>');
  const first = await appendCheckpoint('export');
  await closeDocument();
  const head = 'a'.repeat(64);
  const hash = await appendStoredCheckpoint(docId, 'remote text', first!.hash, head);
  const rows = await storedChain(docId);
  assert.equal(rows.length, 2);
  assert.equal(rows[1]?.hash, hash);
  assert.equal(rows[1]?.sequence_no, 2);
  assert.equal(rows[1]?.operation_head, head);
  assert.equal(await recomputeRowHash(rows[1]!), hash);
  assert.equal(state.checkpoints.length, 0, 'the in-memory chain is untouched');
});

test('two appends asked for at once both land, one after the other: the chain stays linear', async () => {
  const docId = await openNewDocument(fixture, '<p>x</p>');
  const results = await Promise.allSettled([appendCheckpoint('export'), appendCheckpoint('export')]);
  assert.equal(results.filter((r) => r.status === 'fulfilled').length, 2);
  const stored = await storedChain(docId);
  assert.deepEqual(
    stored.map((row) => row.sequence_no),
    [1, 2],
  );
  assert.equal(stored[1]?.previous_hash, stored[0]?.hash);
  assert.equal(state.checkpoints.length, 2);
});

test('links asked for while one is being appended follow it; extra activity requests are dropped', async () => {
  await openNewDocument(fixture, '<p>steady typing</p>');
  state.eventsSinceCheckpoint = ACTIVITY_THRESHOLD;
  const activity = appendCheckpoint('activity');
  const again = appendCheckpoint('activity'); // the next keystroke, while the first is signed
  const exported = appendCheckpoint('export');
  const [first, second, third] = await Promise.all([activity, again, exported]);
  assert.equal(first?.sequence_no, 1);
  assert.equal(second, null);
  assert.equal(third?.sequence_no, 2);
  assert.equal(third?.previous_hash, first?.hash);
});
