// Planning metadata (normalisation, stored word counts, progress, the delayed write and its
// flush) and the planning views (corkboard, outliner, continuous text), over the real bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { state } from '../shell/state';
import { switchWorkspaceView } from '../shell/views';
import { flushRedraws } from '../app/wiring';
import { prepareForClose } from '../app/boot';
import { openDocument } from '../workspace/editor';
import {
  flushMetadataSaves,
  METADATA_DELAY_MS,
  normaliseMetadata,
  progressText,
  updateDocumentMetadata,
} from '../workspace/planning';
import { renderPlanning, renderScrivenings } from '../workspace/planningViews';
import { addRecords, byId, click, documentRow, edit, freshWorkspace, text, until } from './planningFixture';

const DEFAULTS = {
  synopsis: '',
  writing_status: 'draft',
  label: 'none',
  target_words: 0,
  lang: '',
  notes: '',
  keywords: '',
};

test('metadata outside its vocabularies and limits is normalised', () => {
  const table: [string, Record<string, unknown>, Partial<typeof DEFAULTS>][] = [
    ['nothing given', {}, {}],
    [
      'known values stay',
      { writing_status: 'done', label: 'research', lang: 'it' },
      { writing_status: 'done', label: 'research', lang: 'it' },
    ],
    ['unknown status, label, language', { writing_status: 'DONE', label: 'purple', lang: 'fr' }, {}],
    ['target below zero', { target_words: -5 }, { target_words: 0 }],
    ['target above the limit', { target_words: 12_000_000 }, { target_words: 10_000_000 }],
    ['target rounded, halves upwards', { target_words: 12.5 }, { target_words: 13 }],
    ['target rounded down', { target_words: 12.4 }, { target_words: 12 }],
    ['target typed as text', { target_words: '12.6' }, { target_words: 13 }],
    ['target that is not a number', { target_words: 'many' }, {}],
    ['target NaN', { target_words: Number.NaN }, {}],
    ['target empty text', { target_words: '' }, {}],
    ['target infinite', { target_words: Infinity }, { target_words: 10_000_000 }],
    ['synopsis cut to 2000', { synopsis: 's'.repeat(3000) }, { synopsis: 's'.repeat(2000) }],
    ['a cut never splits a character', { synopsis: `${'s'.repeat(1999)}😀` }, { synopsis: 's'.repeat(1999) }],
    ['notes cut to 20000', { notes: 'n'.repeat(25000) }, { notes: 'n'.repeat(20000) }],
    ['keywords cut to 2000', { keywords: 'k'.repeat(2500) }, { keywords: 'k'.repeat(2000) }],
    ['text fields from other values', { synopsis: 42, notes: null }, { synopsis: '42' }],
  ];
  for (const [name, given, expected] of table) {
    assert.deepEqual(normaliseMetadata(given), { ...DEFAULTS, ...expected }, name);
  }
});

test('progress: whole per cent, halves upwards, capped at 100; "-" without a target', () => {
  const table: [number, unknown, string][] = [
    [250, 1000, '25%'],
    [2000, 1000, '100%'],
    [125, 500, '25%'],
    [1, 200, '1%'],
    [0, 100, '0%'],
    [40, 0, '-'],
    [40, 'none', '-'],
  ];
  for (const [words, target, expected] of table) {
    assert.equal(progressText(words, target), expected, `${words} of ${String(target)}`);
  }
});

describe('the delayed write', () => {
  const updates = (statements: string[]): number =>
    statements.filter((s) => s.startsWith('execute UPDATE documents SET synopsis')).length;

  test('ten quick edits make one write, 500 ms after the last; the payload leaves local fields out', async (t) => {
    const workspace = await freshWorkspace();
    const id = state.documentId!;
    t.mock.timers.enable({ apis: ['setTimeout'] });
    for (let i = 1; i <= 10; i++) {
      updateDocumentMetadata(id, { synopsis: 'x'.repeat(i), notes: 'private', keywords: 'k', lang: 'it' });
      t.mock.timers.tick(100);
    }
    assert.equal(text('saveState'), 'Saving…');
    t.mock.timers.tick(METADATA_DELAY_MS - 101);
    assert.equal(updates(workspace.statements), 0);
    t.mock.timers.tick(1);
    await flushMetadataSaves(); // waits for the write under way, writes nothing more
    assert.equal(updates(workspace.statements), 1);
    const [row] = await workspace.db.select(
      'SELECT synopsis,notes,keywords,lang FROM documents WHERE id=$1',
      [id],
    );
    assert.deepEqual(row, { synopsis: 'x'.repeat(10), notes: 'private', keywords: 'k', lang: 'it' });
    const [queued] = await workspace.db.select<{ payload_json: string }>(
      'SELECT payload_json FROM sync_queue WHERE id=$1',
      [`document:${id}`],
    );
    const payload = JSON.parse(queued!.payload_json) as Record<string, unknown>;
    assert.equal(payload.synopsis, 'x'.repeat(10));
    assert.equal(payload.content, '', 'the stored content, loaded');
    for (const local of ['notes', 'keywords', 'lang']) {
      assert.equal(local in payload, false, local);
    }
    assert.equal(text('saveState'), 'Saved');
    t.mock.timers.tick(METADATA_DELAY_MS * 4);
    await flushMetadataSaves();
    assert.equal(updates(workspace.statements), 1, 'nothing is written twice');
  });

  test('a flush, a document switch and closing the window each write what is pending at once', async (t) => {
    const workspace = await freshWorkspace();
    const ids = await addRecords([{ title: 'Second', position: 1 }]);
    const first = state.documentId!;
    t.mock.timers.enable({ apis: ['setTimeout'] });
    updateDocumentMetadata(first, { synopsis: 'first' });
    updateDocumentMetadata(ids.Second!, { synopsis: 'second' });
    await flushMetadataSaves();
    assert.equal(state.metadataTimers.size, 0);
    const synopses = async () =>
      (
        await workspace.db.select<{ synopsis: string }>('SELECT synopsis FROM documents ORDER BY position')
      ).map((r) => r.synopsis);
    assert.deepEqual(await synopses(), ['first', 'second']);

    updateDocumentMetadata(first, { synopsis: 'typed before the switch' });
    await openDocument(ids.Second!);
    assert.deepEqual(await synopses(), ['typed before the switch', 'second']);

    updateDocumentMetadata(ids.Second!, { synopsis: 'typed before closing' });
    await prepareForClose();
    assert.deepEqual(await synopses(), ['typed before the switch', 'typed before closing']);
  });

  test('values outside the limits never reach the database', async () => {
    const workspace = await freshWorkspace();
    const id = state.documentId!;
    updateDocumentMetadata(id, {
      writing_status: 'finished',
      label: '<b>',
      target_words: -5,
      lang: 'de',
      synopsis: 'y'.repeat(3000),
    });
    await flushMetadataSaves();
    const read = () =>
      workspace.db.select(
        'SELECT writing_status,label,target_words,lang,length(synopsis) n FROM documents WHERE id=$1',
        [id],
      );
    assert.deepEqual(await read(), [
      { writing_status: 'draft', label: 'none', target_words: 0, lang: '', n: 2000 },
    ]);
    updateDocumentMetadata(id, { target_words: 12e6 });
    await flushMetadataSaves();
    assert.equal((await read())[0]?.target_words, 10_000_000);
  });

  test('a failed write keeps the value in memory and "Saving…"; the next write of any document retries it', async (t) => {
    const workspace = await freshWorkspace();
    const ids = await addRecords([{ title: 'Other', position: 1 }]);
    const id = state.documentId!;
    workspace.failWhen = (_op, args) => String(args.query).startsWith('UPDATE documents SET synopsis');
    t.mock.timers.enable({ apis: ['setTimeout'] });
    updateDocumentMetadata(id, { synopsis: 'keep me' });
    await assert.rejects(flushMetadataSaves(), /injected_failure/);
    assert.equal(documentRow(id).synopsis, 'keep me');
    assert.equal(text('saveState'), 'Saving…');
    assert.deepEqual(await workspace.db.select('SELECT synopsis FROM documents WHERE id=$1', [id]), [
      { synopsis: '' },
    ]);

    workspace.failWhen = null;
    updateDocumentMetadata(ids.Other!, { synopsis: 'other' });
    t.mock.timers.tick(METADATA_DELAY_MS);
    await flushMetadataSaves();
    assert.deepEqual(await workspace.db.select('SELECT synopsis FROM documents ORDER BY position'), [
      { synopsis: 'keep me' },
      { synopsis: 'other' },
    ]);
    assert.equal(text('saveState'), 'Saved');
  });
});

describe('the planning views', () => {
  async function level() {
    const ids = await addRecords([
      { folder: 'Act II', position: 3 },
      { folder: 'Act I', position: 1 },
      { title: 'Opening', position: 2, html: '<p>two words, two more</p>', synopsis: 'It begins' },
      { title: 'Close', position: 4, html: '<p>one two three</p>', target_words: 12 },
    ]);
    Object.assign(
      ids,
      await addRecords([{ title: 'Inside', position: 0, folder_id: ids['Act I'], html: '<p>deep</p>' }]),
    );
    return ids;
  }

  const cards = () =>
    [...byId('corkboardGrid').children].map(
      (card) =>
        `${(card as HTMLElement).dataset.type}:${card.querySelector('.planning-title')?.textContent}:${card.querySelector('.badge')?.textContent}`,
    );

  test('the root level: folders and texts mixed by position; the summary counts texts and their words', async () => {
    const workspace = await freshWorkspace();
    await level();
    workspace.statements.length = 0;
    switchWorkspaceView('corkboard'); // draws, as does the sidebar drawing asked for below
    flushRedraws();
    await renderPlanning();
    assert.deepEqual(cards(), [
      'document:Untitled:0',
      'folder:Act I:1',
      'document:Opening:4',
      'folder:Act II:0',
      'document:Close:3',
    ]);
    assert.equal(text('corkboardSummary'), '3 texts · 7 words');
    assert.equal(text('planningScope'), 'Manuscript');
    assert.equal(
      byId('corkboardGrid').children[1]?.querySelector('.planning-card-meta')?.textContent,
      '1 item',
    );
    const contentReads = workspace.statements.filter((s) => s.startsWith('select SELECT id,content'));
    assert.equal(contentReads.length, 1, 'one read of the level’s content');

    switchWorkspaceView('outliner');
    await renderPlanning();
    const rows = [...byId('outlinerBody').children] as HTMLTableRowElement[];
    assert.equal(rows.length, 5);
    assert.equal(rows[1]?.cells[1]?.colSpan, 6);
    assert.equal(rows[1]?.cells[1]?.textContent, '1 item');
    const close = rows[4]!;
    assert.deepEqual(
      [close.cells[0], close.cells[4], close.cells[6]].map((cell) => cell?.textContent),
      ['Close', '3', '25%'],
    );
    assert.equal(close.cells[0]?.querySelector('button')?.title, 'Close', 'a cut title reads on hover');
    assert.equal(close.cells[3]?.querySelector('select')?.dataset.field, 'label');
    assert.equal(
      [...document.querySelectorAll('.outliner-table th')].map((th) => th.textContent)[3],
      'Label',
    );
    assert.equal(close.querySelector<HTMLInputElement>('[data-field="target_words"]')?.value, '12');
    assert.equal((rows[2]?.querySelector('[data-field="synopsis"]') as HTMLInputElement).value, 'It begins');
    assert.equal(text('outlinerSummary'), '3 texts · 7 words');
    assert.equal(
      workspace.statements.filter((s) => s.startsWith('select SELECT id,content')).length,
      1,
      'content already read is not read again',
    );

    switchWorkspaceView('scrivenings');
    await renderScrivenings();
    const sections = [...byId('scriveningsScroll').querySelectorAll('.scrivening-title')].map(
      (h) => h.textContent,
    );
    assert.deepEqual(sections, ['Untitled', 'Opening', 'Close'], 'texts of subfolders are left out');
    assert.equal(text('scriveningsSummary'), '3 texts · 7 words');
    const opening = byId('scriveningsScroll').children[1]!;
    assert.equal(opening.querySelector('.scrivening-words')?.textContent, '4 words');
    assert.equal(
      byId('scriveningsScroll').children[0]?.querySelector('.scrivening-body')?.textContent,
      '(empty document)',
    );
  });

  test('an empty folder: the empty message in the corkboard, across seven columns, and in Italian in the text', async () => {
    await freshWorkspace('it');
    const ids = await addRecords([{ folder: 'Vuota', position: 1 }]);
    state.selectedFolderId = ids.Vuota!;
    switchWorkspaceView('corkboard');
    await renderPlanning();
    assert.equal(
      text('corkboardGrid'),
      'Questo livello è vuoto. Aggiungi un testo o una cartella dal Binder.',
    );
    assert.equal(text('planningScope'), 'Vuota');
    assert.equal(text('corkboardSummary'), '0 testi · 0 parole');
    switchWorkspaceView('outliner');
    await renderPlanning();
    const cell = byId('outlinerBody').querySelector('td') as HTMLTableCellElement;
    assert.equal(cell.colSpan, 7);
    assert.equal(cell.textContent, 'Questo livello è vuoto. Aggiungi un testo o una cartella dal Binder.');
    switchWorkspaceView('scrivenings');
    await renderScrivenings();
    assert.equal(text('scriveningsScroll'), 'Questa cartella non ha ancora documenti.');
  });

  test('editing on cards and rows: synopsis without redraw, label recolours, target and status stored', async () => {
    const workspace = await freshWorkspace();
    const ids = await level();
    switchWorkspaceView('corkboard');
    await renderPlanning();
    const card = () =>
      [...byId('corkboardGrid').children].find(
        (c) => (c as HTMLElement).dataset.id === ids.Opening,
      ) as HTMLElement;
    const before = card();
    const synopsis = before.querySelector('[data-field="synopsis"]')!;
    edit(synopsis, 's'.repeat(3000));
    assert.equal(card(), before, 'typing a synopsis does not redraw');
    assert.equal(documentRow(ids.Opening!).synopsis.length, 2000);

    edit(before.querySelector('[data-field="label"]'), 'research', 'change');
    flushRedraws(); // the sidebar drawing waits for a frame
    await until(() => card() !== before);
    assert.equal(card().style.getPropertyValue('--label-colour'), '#b4823f');
    const dot = [...document.querySelectorAll<HTMLElement>('#documentList .binder-document-row')]
      .find((row) => row.dataset.id === ids.Opening)
      ?.querySelector<HTMLElement>('.label-dot');
    assert.equal(dot?.style.backgroundColor, '#b4823f');

    const target = card().querySelector<HTMLInputElement>('[data-field="target_words"]')!;
    edit(target, '-5', 'change');
    assert.equal(target.value, '0', 'the field shows the normalised value');
    edit(card().querySelector('[data-field="target_words"]'), '16', 'change');

    switchWorkspaceView('outliner');
    await renderPlanning();
    const row = [...byId('outlinerBody').children].find(
      (r) => (r as HTMLElement).dataset.id === ids.Opening,
    )!;
    assert.equal(row.querySelector('.planning-progress-text')?.textContent, '25%');
    edit(row.querySelector('[data-field="writing_status"]'), 'revision', 'change');
    assert.equal(
      [...byId('outlinerBody').children].includes(row),
      true,
      'a status in the outliner does not redraw',
    );
    await flushMetadataSaves();
    assert.deepEqual(
      await workspace.db.select(
        'SELECT length(synopsis) n,label,target_words,writing_status FROM documents WHERE id=$1',
        [ids.Opening],
      ),
      [{ n: 2000, label: 'research', target_words: 16, writing_status: 'revision' }],
    );
  });

  test('titles, synopses and keywords with markup show as text everywhere', async () => {
    await freshWorkspace();
    const hostile = '<img src=x onerror="window.__pwned=1">"\'&';
    await addRecords([
      { title: hostile, position: 1, synopsis: hostile, keywords: hostile },
      { folder: hostile, position: 2 },
    ]);
    for (const view of ['corkboard', 'outliner'] as const) {
      switchWorkspaceView(view);
      await renderPlanning();
    }
    switchWorkspaceView('scrivenings');
    await renderScrivenings();
    for (const id of ['corkboardGrid', 'outlinerBody', 'scriveningsScroll']) {
      assert.equal(byId(id).querySelector('img'), null, id);
    }
    const titles = [...document.querySelectorAll('.planning-title, .scrivening-title')].map(
      (t) => t.textContent,
    );
    assert.equal(titles.filter((t) => t === hostile).length, 5);
    assert.equal(
      [...document.querySelectorAll<HTMLInputElement>('.planning-synopsis')].filter(
        (f) => f.value === hostile,
      ).length,
      2,
    );
  });

  test('a card title opens the text in the editor; a folder title steps down into the folder', async () => {
    await freshWorkspace();
    const ids = await level();
    switchWorkspaceView('corkboard');
    await renderPlanning();
    const title = (id: string) =>
      [...byId('corkboardGrid').children]
        .find((c) => (c as HTMLElement).dataset.id === id)
        ?.querySelector('.planning-title') ?? null;
    click(title(ids['Act I']!));
    assert.equal(state.selectedFolderId, ids['Act I']);
    await until(() => cards().length === 1);
    assert.deepEqual(cards(), ['document:Inside:1']);
    assert.equal(text('planningScope'), 'Act I');
    click(title(ids.Inside!));
    await until(() => state.workspaceView === 'editor');
    assert.equal(state.documentId, ids.Inside);
  });
});
