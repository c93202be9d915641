// The inspector (fields, keywords, writing language, target progress) and snapshots (taking,
// listing, restoring through the ledger, deleting), with the workspace wired as the application
// wires it, over the real bridge.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import { state } from '../shell/state';
import { digestHex } from '../shell/util';
import { flushRedraws } from '../app/wiring';
import { appendCheckpoint } from '../proof/chain';
import { MAX_DOCUMENT_CODE_POINTS } from '../proof/ledger';
import { openDocument } from '../workspace/editor';
import { keywordList, showSidePane } from '../workspace/inspector';
import { flushMetadataSaves, updateDocumentMetadata } from '../workspace/planning';
import { loadWorkspace } from '../workspace/records';
import { scheduleSave } from '../workspace/save';
import {
  refreshSnapshotDifferences,
  renderSnapshots,
  restoreSnapshot,
  takeSnapshot,
  wordDifference,
} from '../workspace/snapshots';
import {
  addRecords,
  byId,
  click,
  documentRow,
  edit,
  freshWorkspace,
  type PlanningWorkspace,
  text,
  until,
} from './planningFixture';

const INSPECTOR_FIELDS = [
  'inspectorSynopsis',
  'inspectorStatus',
  'inspectorLabel',
  'inspectorLang',
  'inspectorTarget',
  'inspectorNotes',
  'inspectorKeywords',
];

const field = (id: string) => byId<HTMLInputElement>(id);
const editor = () => byId('editor');

/** Words in the editor, as typing would leave them (one paragraph). */
function setEditorWords(n: number): void {
  editor().innerHTML = `<p>${Array.from({ length: n }, (_, i) => `w${i}`).join(' ')}</p>`;
}

test('keywords: pieces between commas, trimmed, empty ones dropped, at most 30', () => {
  const table: [string, string[]][] = [
    ['a, ,b,c', ['a', 'b', 'c']],
    ['', []],
    [' , ,', []],
    ['  chapter one ,revision', ['chapter one', 'revision']],
    [Array.from({ length: 31 }, (_, i) => `k${i}`).join(','), Array.from({ length: 30 }, (_, i) => `k${i}`)],
  ];
  for (const [given, chips] of table) {
    assert.deepEqual(keywordList(given), chips, given);
  }
});

test('snapshot word difference: ±0, plus when grown, minus when shrunk', () => {
  assert.deepEqual(
    [wordDifference(120, 120), wordDifference(150, 120), wordDifference(100, 120)],
    ['±0', '+30', '-20'],
  );
});

describe('the inspector', () => {
  test('with no document open every field is disabled, the meter shows "-", no snapshot can be taken', async () => {
    await freshWorkspace();
    await openDocument(null);
    showSidePane('inspector');
    assert.deepEqual(
      INSPECTOR_FIELDS.filter((id) => !field(id).disabled),
      [],
    );
    assert.equal(text('inspectorProgress'), '-');
    assert.equal(text('inspectorWordSummary'), '0 words · no target');
    assert.equal(byId('inspectorStatus').children.length, 0);
    showSidePane('snapshots');
    await renderSnapshots();
    assert.equal(byId<HTMLButtonElement>('takeSnapshotButton').disabled, true);
    assert.equal(text('snapshotList'), 'No snapshots yet. Take one to keep a version you can restore.');
    assert.equal(byId('showSnapshotsPane').getAttribute('aria-selected'), 'true');
    assert.equal(byId('inspectorPane').hidden, true);
  });

  test('fields fill from the open document, are stored, and are not carried over to the next one', async () => {
    const workspace = await freshWorkspace();
    const ids = await addRecords([{ title: 'Second', position: 1, synopsis: 'second synopsis' }]);
    const first = state.documentId!;
    showSidePane('inspector');
    field('inspectorSynopsis').focus();
    edit(field('inspectorSynopsis'), 'first synopsis');
    edit(field('inspectorNotes'), 'a private note');
    edit(field('inspectorStatus'), 'writing', 'change');
    edit(field('inspectorLabel'), 'final', 'change');
    assert.equal(documentRow(first).synopsis, 'first synopsis');
    // The synopsis field keeps the focus while another document opens.
    await openDocument(ids.Second!);
    assert.equal(field('inspectorSynopsis').value, 'second synopsis');
    assert.equal(field('inspectorNotes').value, '');
    assert.equal(field('inspectorStatus').value, 'draft');
    assert.deepEqual(
      await workspace.db.select('SELECT synopsis,notes,writing_status,label FROM documents WHERE id=$1', [
        first,
      ]),
      [{ synopsis: 'first synopsis', notes: 'a private note', writing_status: 'writing', label: 'final' }],
      'stored when the document was left',
    );
    await openDocument(first);
    assert.equal(field('inspectorSynopsis').value, 'first synopsis');
    assert.equal(field('inspectorLabel').value, 'final');
    assert.deepEqual(
      [...byId<HTMLSelectElement>('inspectorStatus').options].map((o) => o.textContent),
      ['Draft', 'Writing', 'Revision', 'Done'],
    );
    // A reload reads what was stored.
    await loadWorkspace();
    assert.equal(field('inspectorNotes').value, 'a private note');
  });

  test('an edit of the open document on a card shows in the inspector, unless the field is being typed in', async () => {
    await freshWorkspace();
    const id = state.documentId!;
    showSidePane('inspector');
    updateDocumentMetadata(id, { synopsis: 'from a card', target_words: 300 });
    assert.equal(field('inspectorSynopsis').value, 'from a card');
    assert.equal(field('inspectorTarget').value, '300');
    field('inspectorNotes').focus();
    updateDocumentMetadata(id, { synopsis: 'ignored while typing here' });
    assert.equal(field('inspectorSynopsis').value, 'from a card');
    await flushMetadataSaves();
  });

  test('the writing language: the interface language by default; a choice is stored and set for spell checking', async () => {
    const workspace = await freshWorkspace('en');
    showSidePane('inspector');
    assert.equal(documentRow(state.documentId!).lang, '');
    assert.equal(field('inspectorLang').value, 'en');
    assert.deepEqual(
      [...byId<HTMLSelectElement>('inspectorLang').options].map((o) => o.textContent),
      ['Italiano', 'English', 'English (UK)'],
    );
    edit(field('inspectorLang'), 'it', 'change');
    assert.deepEqual(
      ['editor', 'documentTitle', 'inspectorSynopsis'].map((id) => byId(id).getAttribute('lang')),
      ['it', 'it', 'it'],
    );
    await flushMetadataSaves();
    assert.deepEqual(await workspace.db.select('SELECT lang FROM documents'), [{ lang: 'it' }]);
  });

  test('target progress from the live word count; a typed target is normalised in the field', async () => {
    await freshWorkspace();
    showSidePane('inspector');
    setEditorWords(125);
    edit(field('inspectorTarget'), '500', 'change');
    assert.equal(text('inspectorProgress'), '25%');
    assert.equal(byId('inspectorProgressBar').style.width, '25%');
    assert.equal(text('inspectorWordSummary'), '125 of 500 words');
    edit(field('inspectorTarget'), '12.6', 'change');
    assert.equal(field('inspectorTarget').value, '13');
    assert.equal(documentRow(state.documentId!).target_words, 13);
    assert.equal(text('inspectorProgress'), '100%');
    await flushMetadataSaves();
  });

  test('keyword chips: three of "a, ,b,c"; 30 shown of 31 stored; a chip filters the binder', async () => {
    const workspace = await freshWorkspace();
    await addRecords([
      { title: 'Tagged', position: 1, keywords: 'harbour, night' },
      { title: 'Plain', position: 2 },
    ]);
    showSidePane('inspector');
    const chips = () => [...byId('inspectorKeywordChips').querySelectorAll('.keyword-chip')];
    edit(field('inspectorKeywords'), 'a, ,b,c');
    assert.deepEqual(
      chips().map((c) => c.textContent),
      ['a', 'b', 'c'],
    );
    assert.equal(chips()[0]?.getAttribute('title'), 'Filter the binder by this keyword');
    const many = Array.from({ length: 31 }, (_, i) => `k${i}`).join(',');
    edit(field('inspectorKeywords'), many);
    assert.equal(chips().length, 30);
    await flushMetadataSaves();
    assert.deepEqual(
      await workspace.db.select('SELECT keywords FROM documents WHERE id=$1', [state.documentId]),
      [{ keywords: many }],
    );

    edit(field('inspectorKeywords'), 'night, <b>bold</b>');
    assert.equal(chips()[1]?.textContent, '<b>bold</b>', 'a keyword shows as text');
    click(chips()[0]!);
    assert.equal(field('search').value, 'night');
    flushRedraws();
    const titles = [...document.querySelectorAll('#documentList .binder-document-row')].map(
      (r) => r.textContent,
    );
    assert.deepEqual(titles, ['Untitled', 'Tagged']);
    await flushMetadataSaves();
  });
});

describe('snapshots', () => {
  let workspace: PlanningWorkspace;
  let answer = true;
  beforeEach(() => {
    answer = true;
    (globalThis as { confirm?: (text: string) => boolean }).confirm = () => answer;
  });

  const ledger = () =>
    workspace.db.select<{ operation_type: string; source: string; metadata_json: string; hash: string }>(
      'SELECT operation_type,source,metadata_json,hash FROM content_operations',
    );
  const checkpointCount = async () =>
    Number((await workspace.db.select<{ n: number }>('SELECT COUNT(*) n FROM checkpoints'))[0]?.n);
  const snapshots = () =>
    workspace.db.select<{ id: string; title: string; content: string; word_count: number }>(
      'SELECT id,title,content,word_count FROM snapshots ORDER BY created_at',
    );
  const toast = () => text('toast');
  const metaLines = () =>
    [...document.querySelectorAll('#snapshotList .snapshot-meta')].map((m) => m.textContent);

  async function take(words: number): Promise<string> {
    setEditorWords(words);
    scheduleSave('typing');
    await takeSnapshot();
    return (await snapshots()).at(-1)!.id;
  }

  test('taken, listed against the live count, restored as one tracked transformation', async () => {
    workspace = await freshWorkspace();
    showSidePane('snapshots');
    const id = await take(120);
    assert.equal(toast(), 'Snapshot saved.');
    const [stored] = await snapshots();
    assert.deepEqual(
      { ...stored, id: undefined, content: undefined },
      {
        id: undefined,
        content: undefined,
        title: '',
        word_count: 120,
      },
    );
    const [document_] = await workspace.db.select<{ content: string }>('SELECT content FROM documents');
    assert.equal(stored?.content, document_?.content, 'the stored document and the snapshot agree');
    assert.match(metaLines()[0]!, / · 120 words · ±0$/);
    // The live differences follow the text (the proof redraw refreshes them).
    setEditorWords(150);
    refreshSnapshotDifferences();
    assert.match(metaLines()[0]!, / · \+30$/);
    setEditorWords(100);
    refreshSnapshotDifferences();
    assert.match(metaLines()[0]!, / · -20$/);

    await appendCheckpoint('baseline'); // whatever the opening started has settled
    const before = await checkpointCount();
    answer = false;
    await restoreSnapshot(id);
    assert.deepEqual(await ledger(), [], 'declining changes nothing');
    answer = true;
    await restoreSnapshot(id);
    const entries = await ledger();
    assert.equal(entries.length, 1);
    assert.equal(entries[0]?.operation_type, 'snapshot_restore');
    assert.equal(entries[0]?.source, 'local_snapshot');
    assert.deepEqual(JSON.parse(entries[0]!.metadata_json), { snapshotId: id });
    assert.equal(await checkpointCount(), before + 1, 'one "transformation" checkpoint');
    const [sealed] = await workspace.db.select<{ operation_head: string }>(
      'SELECT operation_head FROM checkpoints ORDER BY sequence_no DESC LIMIT 1',
    );
    assert.equal(sealed?.operation_head, entries[0]?.hash);
    assert.equal(toast(), 'Snapshot restored.');
    assert.equal(editor().textContent?.trim().split(/\s+/).length, 120);
    assert.deepEqual(await workspace.db.select('SELECT content FROM documents'), [
      { content: stored?.content },
    ]);

    // Restoring the text that is already there records and shows nothing.
    byId('toast').textContent = '';
    await restoreSnapshot(id);
    assert.equal((await ledger()).length, 1);
    assert.equal(toast(), '');
  });

  test('a restore while a save is pending: the typed text is the "before", nothing is saved over the restore', async () => {
    workspace = await freshWorkspace();
    const id = await take(3);
    editor().innerHTML = '<p>typed but not yet saved</p>';
    scheduleSave('typing');
    await restoreSnapshot(id);
    const [entry] = await workspace.db.select<{ before_content_hash: string }>(
      'SELECT before_content_hash FROM content_operations',
    );
    assert.equal(entry?.before_content_hash, await digestHex('typed but not yet saved'));
    await new Promise((r) => setTimeout(r, 900)); // past the save delay
    const [row] = await workspace.db.select<{ content: string }>('SELECT content FROM documents');
    assert.equal(row?.content, (await snapshots())[0]?.content);
  });

  test('a snapshot of an empty document, and its restore over a text', async () => {
    workspace = await freshWorkspace();
    const id = await take(0);
    const [empty] = await snapshots();
    assert.deepEqual({ content: empty?.content, words: empty?.word_count }, { content: '', words: 0 });
    setEditorWords(4);
    await restoreSnapshot(id);
    assert.equal((await ledger()).length, 1);
    assert.deepEqual(await workspace.db.select('SELECT content FROM documents'), [{ content: '' }]);
  });

  test('a restore that would exceed 1,000,000 code points is refused with nothing recorded', async () => {
    workspace = await freshWorkspace();
    const id = await take(2);
    await workspace.db.execute('UPDATE snapshots SET content=$1 WHERE id=$2', [
      `<p>${'a'.repeat(MAX_DOCUMENT_CODE_POINTS + 1)}</p>`,
      id,
    ]);
    await appendCheckpoint('baseline');
    const before = await checkpointCount();
    const shown = editor().innerHTML;
    await restoreSnapshot(id);
    assert.equal(toast(), 'The local database could not be opened.');
    assert.deepEqual(await ledger(), []);
    assert.equal(await checkpointCount(), before);
    assert.equal(editor().innerHTML, shown);
  });

  test('deleted after confirmation only; the ledger stays; another document’s snapshot is out of reach', async () => {
    workspace = await freshWorkspace();
    const first = state.documentId!;
    const ids = await addRecords([{ title: 'Other', position: 1 }]);
    const mine = await take(5);
    await restoreSnapshot(mine); // same text: nothing recorded
    showSidePane('snapshots');
    await renderSnapshots();
    const deleteButton = () => byId('snapshotList').querySelector('[data-action="delete"]');
    answer = false;
    click(deleteButton());
    await new Promise((r) => setTimeout(r, 50));
    assert.equal((await snapshots()).length, 1);
    await openDocument(ids.Other!);
    await restoreSnapshot(mine);
    assert.deepEqual(await ledger(), [], 'a snapshot of another document does nothing');
    await openDocument(first);
    answer = true;
    await until(() => deleteButton() !== null);
    click(deleteButton());
    await until(() => toast() === 'Snapshot deleted.');
    assert.deepEqual(await snapshots(), []);
    // The list is drawn again once the row is gone (the toast comes first).
    await until(
      () => text('snapshotList') === 'No snapshots yet. Take one to keep a version you can restore.',
    );
  });
});
