// Pure pieces of the workspace: sibling order, folder moves, the binder filter, positions,
// languages, work modes and the shell's formats.
import './dom';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bootErrorDetail } from '../app/boot';
import { oncePerFrame } from '../shell/dom';
import { errorText, formatDuration } from '../shell/helpers';
import { interfaceLanguageFor, setInterfaceLanguage } from '../shell/i18n';
import { modeFeatures, normaliseWorkMode } from '../shell/modes';
import { type DocumentRow, type FolderRow, newDocumentRow } from '../shell/state';
import { collapseWhitespace, countWords } from '../proof/text';
import { buildTree, canMoveFolder, comparePlanningItems, filterTree } from '../workspace/binder';
import { nextPosition, positionOf } from '../workspace/records';

function folder(id: string, parent: string | null, name = id, position = 0): FolderRow {
  return { id, project_id: 'p', parent_id: parent, name, position, created_at: '', updated_at: '' };
}

function doc(id: string, folderId: string | null, title = id, position = 0, keywords = ''): DocumentRow {
  return newDocumentRow({
    id,
    project_id: 'p',
    folder_id: folderId,
    title,
    position,
    keywords,
    created_at: '',
  });
}

test('comparePlanningItems: position first, then names ignoring case and accents', () => {
  for (const language of ['en', 'it'] as const) {
    setInterfaceLanguage(language);
    const cases: [DocumentRow | FolderRow, DocumentRow | FolderRow, number][] = [
      [doc('a', null, 'alpha'), doc('b', null, 'Beta'), -1],
      [doc('a', null, 'Zeta', 1), doc('b', null, 'alpha', 2), -1],
      [doc('a', null, 'caffè'), doc('b', null, 'CAFFE'), 0],
      [doc('a', null, 'a'), doc('b', null, 'Á'), 0],
      [folder('f', null, 'Notes', 3), doc('d', null, 'Chapter', 2), 1],
      [folder('f', null, 'b', -4), doc('d', null, 'a', Number.NaN), 1],
    ];
    for (const [a, b, sign] of cases) {
      assert.equal(Math.sign(comparePlanningItems(a, b)), sign, `${language}: ${a.id} vs ${b.id}`);
    }
  }
  setInterfaceLanguage('en');
});

test('positionOf: missing, non-finite or negative positions count as 0', () => {
  const cases: [unknown, number][] = [
    [3, 3],
    [undefined, 0],
    [null, 0],
    [-2, 0],
    [Number.POSITIVE_INFINITY, 0],
    ['7', 7],
    ['x', 0],
  ];
  for (const [position, expected] of cases) {
    assert.equal(positionOf({ position }), expected, String(position));
  }
});

test('nextPosition: one past the highest sibling, folders and texts together, leaving the mover out', () => {
  const folders = [folder('f1', null, 'f1', 0), folder('f2', 'f1', 'f2', 4)];
  const documents = [doc('d1', null, 'd1', 2), doc('d2', 'f1', 'd2', 1), doc('d3', 'f1', 'd3', 7)];
  assert.equal(nextPosition(null, null, folders, documents), 3);
  assert.equal(nextPosition('f1', null, folders, documents), 8);
  assert.equal(nextPosition('f1', 'd3', folders, documents), 5);
  assert.equal(nextPosition('f2', null, folders, documents), 0);
  assert.equal(nextPosition('empty', null, [], []), 0);
});

test('canMoveFolder: root always, never into itself, its descendants or a loop', () => {
  // a > b > c; x and y form a loop of parents.
  const folders = [
    folder('a', null),
    folder('b', 'a'),
    folder('c', 'b'),
    folder('d', null),
    folder('x', 'y'),
    folder('y', 'x'),
  ];
  const cases: [string, string | null, boolean][] = [
    ['a', null, true],
    ['a', 'a', false],
    ['a', 'b', false],
    ['a', 'c', false],
    ['c', 'a', true],
    ['a', 'd', true],
    ['d', 'c', true],
    ['x', 'y', false],
    ['d', 'x', false],
    ['a', 'missing', true],
  ];
  for (const [moving, target, allowed] of cases) {
    assert.equal(canMoveFolder(folders, moving, target), allowed, `${moving} -> ${target}`);
  }
});

test('filterTree: titles, keywords and folder names, up the folder chain, cycle-safe', () => {
  const folders = [
    folder('part', null, 'Part One'),
    folder('ch', 'part', 'Chapters'),
    folder('loop1', 'loop2', 'L1'),
    folder('loop2', 'loop1', 'L2'),
  ];
  const documents = [
    doc('d1', 'ch', 'The storm'),
    doc('d2', 'ch', 'Quiet', 0, 'weather, sea'),
    doc('d3', null, 'Epilogue'),
    doc('d4', 'loop1', 'Lost'),
  ];
  const index = buildTree(folders, documents);
  const shown = (filter: string) => {
    const { showsFolder, showsDocument } = filterTree(index, filter);
    return {
      folders: folders.filter(showsFolder).map((f) => f.id),
      documents: documents.filter(showsDocument).map((d) => d.id),
    };
  };
  assert.deepEqual(shown(''), {
    folders: ['part', 'ch', 'loop1', 'loop2'],
    documents: ['d1', 'd2', 'd3', 'd4'],
  });
  assert.deepEqual(shown('storm'), { folders: ['part', 'ch'], documents: ['d1'] });
  assert.deepEqual(shown('WEATHER'.toLowerCase()), { folders: ['part', 'ch'], documents: ['d2'] });
  assert.deepEqual(shown('part'), { folders: ['part'], documents: [] });
  assert.deepEqual(shown('lost'), { folders: ['loop1', 'loop2'], documents: ['d4'] });
  assert.deepEqual(shown('nothing'), { folders: [], documents: [] });
});

test('buildTree: lists per parent in planning order', () => {
  const index = buildTree(
    [folder('f', null, 'Folder', 1)],
    [doc('b', null, 'beta', 0), doc('a', null, 'Alpha', 0), doc('c', 'f', 'child', 0)],
  );
  assert.deepEqual(
    index.documents.get('')?.map((d) => d.id),
    ['a', 'b'],
  );
  assert.deepEqual(
    index.documents.get('f')?.map((d) => d.id),
    ['c'],
  );
  assert.deepEqual(
    index.folders.get('')?.map((f) => f.id),
    ['f'],
  );
});

test('interface language: Italian for any tag starting with "it", English otherwise', () => {
  const cases: [unknown, string][] = [
    ['it', 'it'],
    ['it-CH', 'it'],
    ['IT-it', 'it'],
    ['fr-FR', 'en'],
    ['en-US', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ];
  for (const [tag, expected] of cases) {
    assert.equal(interfaceLanguageFor(tag), expected, String(tag));
  }
});

test('work modes: unknown values are "completo"; features per mode', () => {
  assert.equal(normaliseWorkMode('xyz'), 'completo');
  assert.equal(normaliseWorkMode(null), 'completo');
  assert.equal(normaliseWorkMode('docente'), 'docente');
  assert.deepEqual([...modeFeatures('studente')].sort(), ['outliner', 'sources']);
  assert.deepEqual([...modeFeatures('ricercatore')].sort(), [
    'keywords',
    'outliner',
    'scrivenings',
    'sources',
  ]);
});

test('formatDuration, errorText, bootErrorDetail', () => {
  const durations: [number, string][] = [
    [0, '0s'],
    [50, '50s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [7200, '120m'],
  ];
  for (const [seconds, text] of durations) {
    assert.equal(formatDuration(seconds), text);
  }
  const errors: [unknown, string][] = [
    [new Error('document_too_large'), 'document_too_large'],
    ['  sql failed  ', 'sql failed'],
    [{ code: 5 }, '{"code":5}'],
    [{}, 'unknown_error'],
    ['   ', '"   "'],
    [null, 'null'],
    [undefined, 'unknown_error'],
    [{ long: 'x'.repeat(400) }, `{"long":"${'x'.repeat(171)}`],
  ];
  for (const [error, text] of errors) {
    assert.equal(errorText(error), text);
  }
  assert.equal(bootErrorDetail(new TypeError('boom')), 'TypeError: boom');
  assert.equal(bootErrorDetail('file is not a database'), 'file is not a database');
  assert.equal(bootErrorDetail(undefined), 'unknown');
});

test('countWords and whitespace collapsing', () => {
  const cases: [string, number][] = [
    ['', 0],
    ['one', 1],
    ['two  words', 2],
    [' padded\u00a0text\u3000here ', 3],
    ['a\nb\tc', 3],
  ];
  for (const [text, words] of cases) {
    assert.equal(countWords(text), words, JSON.stringify(text));
  }
  assert.equal(collapseWhitespace('  a \n\n b\u00a0 c '), 'a b c');
  // Counted in place, it agrees with splitting on the engine's white space for every UTF-16 unit.
  const split = (text: string) => (text.trim() === '' ? 0 : text.trim().split(/\s+/u).length);
  for (let code = 0; code <= 0xffff; code++) {
    const unit = String.fromCharCode(code);
    for (const text of [unit, `a${unit}b`, `${unit}${unit}x 😀`]) {
      if (countWords(text) !== split(text)) {
        assert.fail(`U+${code.toString(16)} in ${JSON.stringify(text)}`);
      }
    }
  }
});

test('oncePerFrame: one frame for every draw asked, in the order asked; a failing draw stops none', async (t) => {
  const frames: (() => void)[] = [];
  const globals = globalThis as { requestAnimationFrame?: unknown };
  const saved = globals.requestAnimationFrame;
  globals.requestAnimationFrame = (run: () => void) => frames.push(run);
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const errors = t.mock.method(console, 'error', () => undefined);
  try {
    const drawn: string[] = [];
    const first = oncePerFrame(() => drawn.push('first'));
    const failing = oncePerFrame(() => {
      throw new Error('broken');
    });
    const second = oncePerFrame(() => drawn.push('second'));
    for (let key = 0; key < 5; key++) {
      second();
      failing();
      first();
    }
    assert.equal(frames.length, 1, 'one frame asked for');
    frames.shift()!();
    assert.deepEqual(drawn, ['second', 'first'], 'in the order asked, once each, past the failure');
    assert.equal(errors.mock.callCount(), 1);

    // No frame comes (the page is not shown): the timer draws within 100 ms of the first ask.
    first();
    second.flush(); // not asked: nothing to draw
    t.mock.timers.tick(99);
    assert.deepEqual(drawn, ['second', 'first']);
    t.mock.timers.tick(1);
    assert.deepEqual(drawn, ['second', 'first', 'first']);
    // The lost frame does not hold later draws back: the next ask asks for a frame again.
    frames.length = 0;
    second();
    assert.equal(frames.length, 1);
    second.flush();
    assert.deepEqual(drawn, ['second', 'first', 'first', 'second']);
    frames.shift()!();
    assert.equal(drawn.length, 4, 'a flushed draw does not run again in the frame');

    // A frame that ran a batch keeps that batch's timer from drawing a later batch early (out of
    // its frame, to be drawn again in it).
    second();
    t.mock.timers.tick(50);
    frames.shift()!();
    assert.equal(drawn.length, 5);
    first();
    t.mock.timers.tick(50);
    assert.equal(drawn.length, 5, 'the earlier batch timer does not draw the later batch');
    t.mock.timers.tick(50);
    assert.deepEqual(drawn.slice(4), ['second', 'first'], 'its own timer does, no frame having come');
  } finally {
    globals.requestAnimationFrame = saved;
  }
});
