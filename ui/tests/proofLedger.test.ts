// The content-operation ledger: impact rules, tracked transformations with every rollback
// step, and the remote-apply entry, against the real SQL bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { state } from '../shell/state';
import { digestHex } from '../shell/util';
import {
  type LedgerEntry,
  MAX_DOCUMENT_CODE_POINTS,
  TransformationSealError,
  type TrackedTransformation,
  appendRemoteApplyOperation,
  loadOperations,
  operationHash,
  payloadOfEntry,
  replacementImpact,
  runTrackedTransformation,
  textDiffImpact,
} from '../proof/ledger';
import { exportLocalProof } from '../proof/localProof';
import { verifyLocalProof } from '../proof/reportVerify';
import { insertInstantSession } from '../proof/session';
import { provideProofSurface } from '../proof/surface';
import { runAppHistory, type HistoryCommand } from '../workspace/history';
import { closeDocument, openNewDocument, useProofFixture, surface } from './proofFixture';

test('replacementImpact', () => {
  // [find, replacement, count, inserted, deleted]
  const table: [string, string, unknown, number, number][] = [
    ['a', 'bb', 3, 6, 3],
    ['😀', 'x', 2, 2, 2],
    ['a', 'b', 0, 0, 0],
    ['a', 'b', -1, 0, 0],
    ['a', 'b', 1.5, 0, 0],
    ['a', 'b', '3', 0, 0],
  ];
  for (const [find, replacement, count, inserted, deleted] of table) {
    assert.deepEqual(
      replacementImpact(find, replacement, count),
      { insertedCharacters: inserted, deletedCharacters: deleted },
      `${find} → ${replacement} × ${String(count)}`,
    );
  }
});

test('textDiffImpact counts code points between the common prefix and suffix', () => {
  // [before, after, inserted, deleted]
  const table: [string, string, number, number][] = [
    ['abc', 'abc', 0, 0],
    ['', 'abc', 3, 0],
    ['abc', '', 0, 3],
    ['abcdef', 'abXYef', 2, 2],
    ['aaa', 'aaaa', 1, 0], // the suffix never overlaps the prefix
    ['ab😀cd', 'ab😁cd', 1, 1], // astral characters count once
    ['x😀', 'x', 0, 1],
  ];
  for (const [before, after, inserted, deleted] of table) {
    assert.deepEqual(
      textDiffImpact(before, after),
      { insertedCharacters: inserted, deletedCharacters: deleted },
      `${before} → ${after}`,
    );
  }
});

const fixture = useProofFixture();

/** A replace-all of every "a" by "bb" over the stand-in surface. */
function replaceAll(options: { pasted?: boolean } = {}): TrackedTransformation {
  let count = 0;
  return {
    type: 'replace_all',
    source: options.pasted ? 'clipboard_command' : 'typed_command',
    mutate: () => {
      count = (surface.html.match(/a/g) ?? []).length;
      surface.html = surface.html.replace(/a/g, 'bb');
      return count > 0;
    },
    impact: () => replacementImpact('a', 'bb', count),
    metadata: () => ({ occurrenceCount: count }),
    ...(options.pasted ? { disclosedPayload: () => 'bb'.repeat(count) } : {}),
  };
}

async function ledgerRows(documentId: string): Promise<LedgerEntry[]> {
  return state.db!.select<LedgerEntry>(
    'SELECT * FROM content_operations WHERE document_id=$1 ORDER BY sequence_no',
    [documentId],
  );
}

test('a replace-all records the entry, its hash, and a sealing checkpoint', async () => {
  const docId = await openNewDocument(fixture, '<p>a cat and a hat</p>');
  const result = await runTrackedTransformation(replaceAll());
  assert.equal(result.changed, true);
  assert.equal(surface.html, '<p>bb cbbt bbnd bb hbbt</p>');
  const [row] = await ledgerRows(docId);
  assert.ok(row);
  assert.equal(row.sequence_no, 1);
  assert.equal(row.previous_hash, 'genesis');
  assert.equal(row.operation_type, 'replace_all');
  assert.equal(row.source, 'typed_command');
  assert.equal(row.inserted_characters, 10);
  assert.equal(row.deleted_characters, 5);
  assert.equal(row.metadata_json, '{"occurrenceCount":5}');
  assert.equal(row.before_content_hash, await digestHex('a cat and a hat'));
  assert.equal(row.after_content_hash, await digestHex('bb cbbt bbnd bb hbbt'));
  assert.equal(row.before_character_count, 16, 'raw rendered text, with its line break');
  assert.equal(row.hash, await operationHash(payloadOfEntry(row, docId)));
  assert.equal(state.operationHead, row.hash);
  assert.deepEqual(surface.savedReasons, ['replace_all']);
  assert.equal(state.checkpoints.length, 1);
  assert.equal(state.checkpoints[0]?.operation_head, row.hash);
  assert.equal(state.eventsSinceCheckpoint, 0);

  // A second entry links to the first; reloading reads the same ledger back.
  surface.html = '<p>a</p>';
  await runTrackedTransformation(replaceAll());
  const rows = await ledgerRows(docId);
  assert.equal(rows[1]?.sequence_no, 2);
  assert.equal(rows[1]?.previous_hash, rows[0]?.hash);
  await loadOperations(docId);
  assert.equal(state.operationHead, rows[1]?.hash);
});

test('a pasted replacement discloses its inserted text and counts as a paste', async () => {
  const docId = await openNewDocument(fixture, '<p>a a a</p>');
  await runTrackedTransformation(replaceAll({ pasted: true }));
  const [row] = await ledgerRows(docId);
  assert.equal(row?.source, 'clipboard_command');
  assert.equal(state.stats.pasted, 6);
  assert.equal(state.stats.pastes, 1);
  const disclosures = await state.db!.select('SELECT * FROM paste_disclosures WHERE document_id=$1', [docId]);
  assert.equal(disclosures.length, 1);
  assert.equal(disclosures[0]?.character_count, 6);
  assert.equal(disclosures[0]?.payload_hash, await digestHex('bbbbbb'));
  assert.equal(disclosures[0]?.origin, null);
});

test('no change, or a change of formatting alone, is undone and not recorded', async () => {
  const docId = await openNewDocument(fixture, '<p>same text</p>');
  const cases: TrackedTransformation['mutate'][] = [
    () => false,
    () => {
      surface.html = '<p><b>same</b> text</p>';
      return true;
    },
  ];
  for (const mutate of cases) {
    const result = await runTrackedTransformation({
      type: 'snapshot_restore',
      source: 'local_snapshot',
      mutate,
      impact: ({ beforeRawText, afterRawText }) => textDiffImpact(beforeRawText, afterRawText),
      metadata: () => ({ snapshotId: 's' }),
    });
    assert.deepEqual(result, { changed: false });
    assert.equal(surface.html, '<p>same text</p>');
  }
  assert.equal((await ledgerRows(docId)).length, 0);
  assert.equal(state.checkpoints.length, 0);
});

test('every failing step rolls back what the transformation wrote', async () => {
  type Step = { name: string; arrange: () => void; error: RegExp; pasted?: boolean; html?: string };
  const steps: Step[] = [
    {
      name: 'text over the limit',
      arrange: () => undefined,
      error: /document_too_large/,
      html: `<p>${'a'.repeat(MAX_DOCUMENT_CODE_POINTS / 2 + 1)}</p>`,
    },
    {
      name: 'ledger insert',
      arrange: () =>
        fixture.failWhen(
          (op, args) =>
            op === 'sql:execute' && String(args.query).startsWith('INSERT INTO content_operations'),
        ),
      error: /injected_failure/,
    },
    {
      name: 'disclosure insert',
      arrange: () =>
        fixture.failWhen(
          (op, args) => op === 'sql:execute' && String(args.query).includes('INSERT INTO paste_disclosures'),
        ),
      error: /injected_failure/,
      pasted: true,
    },
    {
      name: 'save',
      arrange: () => {
        surface.failSave = 'save_failed';
      },
      error: /save_failed/,
      pasted: true,
    },
  ];
  for (const step of steps) {
    await closeDocument();
    fixture.clearFailures();
    const html = step.html ?? '<p>a banana</p>';
    const docId = await openNewDocument(fixture, html);
    // A first successful entry, so the rollback must restore a real head.
    surface.html = '<p>x a</p>';
    await runTrackedTransformation(replaceAll());
    surface.html = html;
    const head = state.operationHead;
    const stats = { ...state.stats };
    const links = state.checkpoints.length;
    step.arrange();
    await assert.rejects(
      runTrackedTransformation(replaceAll({ pasted: step.pasted ?? false })),
      step.error,
      step.name,
    );
    assert.equal(surface.html, html, `${step.name}: surface restored`);
    assert.equal(state.operationHead, head, `${step.name}: head restored`);
    assert.equal(state.operations.length, 1);
    assert.deepEqual(state.stats, stats, `${step.name}: counters restored`);
    assert.equal((await ledgerRows(docId)).length, 1, `${step.name}: no entry left`);
    const disclosures = await state.db!.select('SELECT id FROM paste_disclosures WHERE document_id=$1', [
      docId,
    ]);
    assert.equal(disclosures.length, 0, `${step.name}: no disclosure left`);
    const [session] = await state.db!.select('SELECT pasted,paste_events FROM local_sessions WHERE id=$1', [
      state.sessionId,
    ]);
    assert.deepEqual(session, { pasted: 0, paste_events: 0 }, `${step.name}: no paste left counted`);
    assert.equal(state.checkpoints.length, links, `${step.name}: no checkpoint`);
    // The freed sequence number is reused by the next entry.
    fixture.clearFailures();
    surface.failSave = null;
    surface.html = '<p>a</p>';
    const next = await runTrackedTransformation(replaceAll());
    assert.equal(next.operation?.sequence_no, 2);
    assert.equal(next.operation?.previous_hash, head);
  }
});

test('a failing sealing checkpoint keeps the change and reports it', async () => {
  const docId = await openNewDocument(fixture, '<p>a</p>');
  fixture.failWhen((op) => op === 'device_sign');
  await assert.rejects(runTrackedTransformation(replaceAll()), (error: unknown) => {
    assert.ok(error instanceof TransformationSealError);
    assert.equal(error.operation.sequence_no, 1);
    return true;
  });
  assert.equal(surface.html, '<p>bb</p>');
  assert.equal((await ledgerRows(docId)).length, 1);
  assert.equal(state.eventsSinceCheckpoint, 1, 'the next trigger seals it');
});

test('the remote-apply entry follows the stored ledger of a document that is not open', async () => {
  const docId = await openNewDocument(fixture, '<p>a</p>');
  await runTrackedTransformation(replaceAll());
  const first = state.operationHead;
  await closeDocument();
  const sessionId = await insertInstantSession(docId);
  const entry = await appendRemoteApplyOperation({
    documentId: docId,
    sessionId,
    localText: 'hello world',
    remoteText: 'hello brave world',
    remoteRevision: 7,
  });
  assert.equal(entry.sequence_no, 2);
  assert.equal(entry.previous_hash, first);
  assert.equal(entry.operation_type, 'cloud_apply');
  assert.equal(entry.source, 'cloud_sync');
  assert.equal(entry.inserted_characters, 6);
  assert.equal(entry.deleted_characters, 0);
  assert.equal(entry.metadata_json, '{"remoteRevision":7}');
  const [stored] = (await ledgerRows(docId)).slice(-1);
  assert.equal(stored?.hash, await operationHash(payloadOfEntry(stored!, docId)));
  assert.equal(stored?.session_id, sessionId);
});

test('the latest transformation is undone and redone as entries of their own', async () => {
  const docId = await openNewDocument(fixture, '<p>a cat</p>');
  await runTrackedTransformation(replaceAll());
  const steps: [HistoryCommand, boolean, string][] = [
    ['redo', false, '<p>bb cbbt</p>'], // nothing undone yet
    ['undo', true, '<p>a cat</p>'],
    ['undo', false, '<p>a cat</p>'], // one step only
    ['redo', true, '<p>bb cbbt</p>'],
    ['undo', true, '<p>a cat</p>'],
  ];
  for (const [command, changed, html] of steps) {
    assert.equal(await runAppHistory(command), changed, command);
    assert.equal(surface.html, html, command);
  }
  const rows = await ledgerRows(docId);
  assert.deepEqual(
    rows.map((row) => [row.operation_type, row.source, row.inserted_characters, row.deleted_characters]),
    [
      ['replace_all', 'typed_command', 4, 2],
      // the impact of the text put back: between the common prefix and suffix ("t")
      ['undo_transformation', 'typed_command', 4, 6],
      ['redo_transformation', 'typed_command', 6, 4],
      ['undo_transformation', 'typed_command', 4, 6],
    ],
  );
  assert.equal(rows[1]?.metadata_json, JSON.stringify({ operationId: rows[0]?.id }));
  assert.equal(rows[1]?.before_content_hash, rows[0]?.after_content_hash);
  assert.equal(rows[1]?.after_content_hash, rows[0]?.before_content_hash);
  assert.equal(state.checkpoints.at(-1)?.operation_head, rows[3]?.hash, 'each one is sealed');
  assert.equal(state.checkpoints.length, 4);

  // The report's verifier accepts the two entry types (the CLI's is run by the e2e journey).
  let exported: unknown = null;
  provideProofSurface({ download: (value) => (exported = value) });
  await exportLocalProof();
  const verdict = await verifyLocalProof(JSON.stringify(exported));
  assert.deepEqual(verdict.problems, []);
  assert.equal(verdict.operations, 4);

  // Once the text is edited, the held transformation no longer matches it: nothing to redo.
  surface.html = '<p>a cat!</p>';
  assert.equal(await runAppHistory('redo'), false);
  assert.equal((await ledgerRows(docId)).length, 4);
});
