// The proof pane, the timeline and the disclosure dialog over small DOM fixtures (happy-dom),
// with the real SQL bridge behind them.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { Window } from 'happy-dom';
import { state } from '../shell/state';
import { appendCheckpoint, numberRanges } from '../proof/chain';
import { exportLocalProof } from '../proof/localProof';
import { provideProofSurface } from '../proof/surface';
import {
  DISCLOSURE_ORIGINS,
  askDisclosureOrigin,
  notePaste,
  pendingDisclosures,
  recordPasteDisclosure,
  resolvePendingDisclosures,
} from '../proof/disclosures';
import { refreshProofPane, traceScore } from '../proof/pane';
import { countInput } from '../proof/session';
import { countWords } from '../proof/text';
import { setInterfaceLanguage } from '../shell/i18n';
import { renderTimeline, timelineChartHtml, timelineHtml, timelineSummaryText } from '../proof/timeline';
import { openDocument, openNewDocument, useProofFixture, surface } from './proofFixture';

const PANE = `
  <div id="proofPane"><strong id="proofScore"></strong><div><div id="proofBar"></div></div>
  <p id="proofContext" hidden></p><p id="deviceKeyNotice" hidden></p><span id="wordCount"></span><span id="activeTime"></span>
  <span id="typedCount"></span><span id="pastedCount"></span><span id="checkpointCount"></span>
  <code id="latestHash"></code></div>
  <section id="timelineView"><p id="timelineSummary"></p><div id="timelineScroll"></div></section>
  <dialog id="disclosureDialog"><p id="disclosureDescription"></p><blockquote id="disclosurePassage" hidden></blockquote><select id="disclosureOrigin"></select>
  <button id="cancelDisclosure">Cancel</button><button id="saveDisclosure">Save</button></dialog>`;

const window = new Window({ url: 'tolvane-app://main/' });
before(() => {
  (globalThis as { document?: unknown }).document = window.document;
  window.document.body.innerHTML = PANE;
});
const fixture = useProofFixture();
after(() => window.happyDOM.close());
beforeEach(() => setInterfaceLanguage('en'));

const el = (id: string) => window.document.getElementById(id) as unknown as HTMLElement;

test('trace completeness score, rounded half up', () => {
  // [words, active seconds, checkpoints, device, score]
  const table: [number, number, number, boolean, number][] = [
    [0, 9999, 9, true, 0], // no words: 0 whatever the history
    [300, 600, 3, true, 100],
    [3000, 6000, 30, true, 100],
    [150, 300, 1, true, 50],
    [1, 0, 0, false, 0], // 0.1
    [5, 0, 0, false, 1], // 0.5 rounds up
    [4, 1, 0, false, 0], // 0.45
    [15, 0, 0, false, 2], // 1.5 rounds up
    [1, 0, 0, true, 10],
    [299, 599, 2, true, 90], // 29.9 + 29.95 + 20 + 10 = 89.85
  ];
  for (const [words, active, checkpoints, device, score] of table) {
    assert.equal(
      traceScore(words, active, checkpoints, device),
      score,
      `${words}/${active}/${checkpoints}/${device}`,
    );
  }
  assert.equal(countWords(''), 0);
  assert.equal(countWords(' one  two\u00a0three\n'), 3);
});

test('the pane shows display totals, the chain and the history note', async () => {
  await openNewDocument(fixture, '<p>one two three</p>');
  state.priorTotals = {
    activeSeconds: 50,
    stats: { typed: 10, deleted: 1, pasted: 4, pastes: 1, pauses: 0 },
  };
  countInput('insertText', 'ab', 1000);
  state.activeSeconds = 20;
  await appendCheckpoint('export');
  assert.equal(el('checkpointCount').textContent, '1', 'an appended checkpoint redraws the pane');
  refreshProofPane();
  assert.equal(el('wordCount').textContent, '3');
  assert.equal(el('activeTime').textContent, '1m');
  assert.equal(el('typedCount').textContent, '12');
  assert.equal(el('pastedCount').textContent, '4');
  assert.equal(el('checkpointCount').textContent, '1');
  assert.equal(el('latestHash').textContent, state.previousHash);
  assert.match(state.previousHash, /^[0-9a-f]{64}$/);
  // 3 words, 70 s, 1 checkpoint, device: 0.3 + 3.5 + 10 + 10 = 23.8
  assert.equal(el('proofScore').textContent, '24%');
  assert.equal((el('proofBar') as unknown as HTMLElement).style.width, '24%');
  assert.equal((el('proofContext') as unknown as HTMLElement).hidden, true);

  surface.html = '';
  refreshProofPane();
  assert.equal(el('wordCount').textContent, '0');
  assert.equal(el('proofScore').textContent, '0%');
  assert.equal((el('proofContext') as unknown as HTMLElement).hidden, false);
  assert.equal(
    el('proofContext').textContent,
    'Document history remains recorded even when the current text is empty.',
  );
});

test('checkpoints signed with a device key that was not kept: the pane says so and the export names them', async () => {
  const docId = await openNewDocument(fixture, '<p>one two</p>');
  await appendCheckpoint('baseline');
  state.eventsSinceCheckpoint = 1;
  await appendCheckpoint('timer');
  refreshProofPane();
  assert.equal(el('deviceKeyNotice').hidden, true);
  // A keyring reset before the app kept its keys: the links carry a key id it holds no key for.
  await state.db!.execute("UPDATE checkpoints SET device_key_id='0123abcdef' WHERE document_id=$1", [docId]);
  await openDocument(docId, '<p>one two</p>');
  refreshProofPane();
  assert.equal(el('deviceKeyNotice').hidden, false);
  assert.match(el('deviceKeyNotice').textContent ?? '', /a device key the app did not keep/);
  const toasts: string[] = [];
  provideProofSurface({ notify: (text) => toasts.push(text), download: () => undefined });
  assert.ok(await exportLocalProof());
  assert.deepEqual(toasts, [
    'Local proof exported. This is not a public Tolvane certificate. These checkpoints cannot be verified, their key was not kept: 1–2.',
  ]);
  assert.equal(numberRanges([7, 1, 2, 3, 5, 9, 10]), '1–3, 5, 7, 9–10');
});

test('timeline chart: bands, base line, growth line, dots, paste markers and caption', () => {
  const html = timelineChartHtml({
    sessions: [
      {
        id: 's1',
        started_at: '2026-01-31T09:00:00.000Z',
        ended_at: '2026-01-31T09:30:00.000Z',
        active_seconds: 600,
        typed: 100,
        deleted: 5,
        pasted: 0,
      },
      {
        id: 's2',
        started_at: '2026-01-31T10:00:00.000Z',
        ended_at: null,
        active_seconds: 60,
        typed: 20,
        deleted: 0,
        pasted: 12,
      },
    ],
    checkpoints: [
      { created_at: '2026-01-31T09:10:00.000Z', character_count: 50 },
      { created_at: '2026-01-31T09:25:00.000Z', character_count: 100 },
      { created_at: 'garbage', character_count: 400 },
    ],
    disclosures: [
      { id: 'd1', origin: null, character_count: 12, created_at: '2026-01-31T10:00:00.000Z' },
      { id: 'd2', origin: 'ai_bozza', character_count: 3, created_at: '2026-01-31T09:15:00.000Z' },
    ],
  });
  const frame = window.document.createElement('div');
  frame.innerHTML = html;
  const svg = frame.querySelector('svg.tl-chart')!;
  assert.equal(svg.getAttribute('viewBox'), '0 0 1000 260');
  assert.equal(svg.getAttribute('preserveAspectRatio'), 'none');
  assert.equal(svg.getAttribute('role'), 'img');
  assert.equal(svg.getAttribute('aria-label'), 'Text growth');
  const bands = frame.querySelectorAll('rect.tl-band');
  assert.equal(bands.length, 2);
  assert.equal(bands[0]!.getAttribute('x'), '46.0');
  assert.equal(bands[0]!.getAttribute('width'), '469.0', 'half an hour of a one-hour span');
  assert.equal(bands[1]!.getAttribute('x'), '984.0');
  assert.equal(bands[1]!.getAttribute('width'), '2.0', 'an unended session is a 2-unit band');
  const base = frame.querySelector('line.tl-base')!;
  assert.deepEqual(
    ['x1', 'y1', 'x2', 'y2'].map((a) => base.getAttribute(a)),
    ['46.0', '230.0', '984.0', '230.0'],
  );
  // maxChars is 400 (the unparseable checkpoint still counts for the range, not as a point).
  assert.equal(frame.querySelector('polyline.tl-line')!.getAttribute('points'), '202.3,203.3 436.8,176.5');
  assert.equal(frame.querySelectorAll('circle.tl-dot').length, 2);
  const markers = frame.querySelectorAll('polygon.tl-paste');
  assert.equal(markers.length, 2);
  assert.equal(markers[0]!.getAttribute('points'), '984.0,221.0 979.5,229.0 988.5,229.0');
  assert.equal(markers[0]!.querySelector('title')!.textContent, 'declared paste · 12 characters');
  assert.equal(markers[1]!.querySelector('title')!.textContent, 'AI draft · 3 characters');
  assert.equal(frame.querySelector('.tl-axis-caption')!.textContent, 'Text growth · 0–400 characters');
  assert.equal(frame.querySelectorAll('.tl-xaxis span').length, 2);
});

test('timeline edge cases: one checkpoint, equal instants, zero counts, nothing at all', () => {
  const frame = window.document.createElement('div');
  frame.innerHTML = timelineChartHtml({
    sessions: [],
    checkpoints: [{ created_at: '2026-01-31T09:00:00.000Z', character_count: 0 }],
    disclosures: [],
  });
  assert.equal(frame.querySelector('polyline'), null, 'a single checkpoint has a dot but no line');
  const dot = frame.querySelector('circle.tl-dot')!;
  assert.equal(dot.getAttribute('cx'), '46.0');
  assert.equal(dot.getAttribute('cy'), '230.0', 'zero counts sit on the base line');
  assert.equal(frame.querySelector('.tl-axis-caption')!.textContent, 'Text growth · 0–1 characters');
  const [left, right] = [...frame.querySelectorAll('.tl-xaxis span')].map((s) => s.textContent);
  assert.notEqual(left, right, 'the axis spans one minute');

  frame.innerHTML = timelineChartHtml({ sessions: [], checkpoints: [], disclosures: [] });
  assert.equal(
    frame.querySelector('p.timeline-empty')?.textContent,
    'Open a document to see how its text was written over time.',
  );

  frame.innerHTML = timelineHtml({ sessions: [], checkpoints: [], disclosures: [] });
  assert.deepEqual(
    [...frame.querySelectorAll('.tl-chip-label')].map((c) => c.textContent),
    ['Sessions', 'Active time', 'Checkpoints', 'Typed', 'Deleted', 'Pasted'],
  );
  const cell = frame.querySelector('table.tl-table tbody td')!;
  assert.equal(cell.getAttribute('colspan'), '5');
  assert.equal(cell.className, 'tl-muted');
  assert.equal(cell.textContent, '—');
  assert.ok(frame.querySelector('p.tl-note'));
  setInterfaceLanguage('it');
  assert.equal(timelineSummaryText(3, 5), '3 sessioni · 5 checkpoint');
});

test('the rendered timeline reads sessions and disclosures and escapes stored text', async () => {
  await renderTimeline();
  assert.equal(el('timelineSummary').textContent, '');
  assert.ok(el('timelineScroll').querySelector('.timeline-empty'));

  const docId = await openNewDocument(fixture, '<p>Some text</p>');
  countInput('insertText', 'abc', Date.now());
  await appendCheckpoint('export');
  const id = await recordPasteDisclosure('pasted');
  await state.db!.execute('UPDATE paste_disclosures SET origin=$1 WHERE id=$2', [
    '<img src=x onerror=alert(1)>',
    id,
  ]);
  await renderTimeline();
  assert.equal(el('timelineSummary').textContent, '1 session · 1 checkpoint');
  const scroll = el('timelineScroll');
  assert.equal(scroll.querySelectorAll('rect.tl-band').length, 1);
  assert.equal(scroll.querySelectorAll('img').length, 0, 'stored text is never markup');
  assert.match(
    scroll.querySelector('polygon.tl-paste title')!.textContent ?? '',
    /^<img src=x onerror=alert\(1\)> · 6 characters$/,
  );
  assert.deepEqual(
    [...scroll.querySelectorAll('tbody td')].slice(1).map((td) => td.textContent),
    ['0s', '3', '0', '6'], // the stored paste counters are those of the stored disclosures
  );
  assert.ok(docId);
});

test('the disclosure dialog answers exactly once per opening', async () => {
  const dialog = el('disclosureDialog') as unknown as HTMLDialogElement;
  // Save answers with the selected origin; the list holds the eight origins, the first selected.
  let answer = askDisclosureOrigin(12);
  assert.equal(
    el('disclosureDescription').textContent,
    '12 pasted characters need an origin before certification.',
  );
  const select = el('disclosureOrigin') as unknown as HTMLSelectElement;
  assert.deepEqual(
    [...select.options].map((o) => o.value),
    [...DISCLOSURE_ORIGINS],
  );
  assert.deepEqual(
    [...select.options].map((o) => o.textContent),
    [
      'Personal notes',
      'Previous document',
      'Quotation',
      'External source',
      'AI draft',
      'AI correction',
      'AI translation',
      'AI rewrite',
    ],
  );
  assert.equal(select.value, 'appunti_personali');
  select.value = 'ai_bozza';
  el('saveDisclosure').click();
  el('cancelDisclosure').click(); // handlers are detached: no second answer
  assert.equal(await answer, 'ai_bozza');
  assert.equal(dialog.open, false);

  // Cancel, and closing another way (Escape), answer with no origin; the list is refilled.
  for (const close of [() => el('cancelDisclosure').click(), () => dialog.close()]) {
    answer = askDisclosureOrigin(3);
    assert.equal(select.value, 'appunti_personali');
    close();
    assert.equal(await answer, null);
  }
});

test('declarations are asked oldest first; a cancel keeps earlier ones and stops', async () => {
  const docId = await openNewDocument(fixture, '<p>x</p>');
  const first = notePaste('first paste'); // counted at once, recorded in the background
  assert.equal(state.stats.pastes, 1);
  await first;
  void recordPasteDisclosure('second');
  // Asked right away, before the second write has finished: it is found too.
  const pending = await pendingDisclosures();
  assert.deepEqual(
    pending.map((p) => p.character_count),
    [11, 6],
  );
  const asked: number[] = [];
  const answers = ['citazione', null] as const;
  assert.equal(await resolvePendingDisclosures(async (n) => answers[asked.push(n) - 1] ?? null), false);
  assert.deepEqual(asked, [11, 6]);
  const rows = await state.db!.select(
    'SELECT origin,character_count FROM paste_disclosures WHERE document_id=$1 ORDER BY created_at',
    [docId],
  );
  assert.deepEqual(
    rows.map((r) => r.origin),
    ['citazione', null],
  );
  // The next export asks only for the one left.
  const second: number[] = [];
  assert.equal(await resolvePendingDisclosures(async (n) => (second.push(n), 'fonte_esterna')), true);
  assert.deepEqual(second, [6]);
  assert.deepEqual(await pendingDisclosures(), []);
});

test('the disclosure dialog shows the start of the pasted passage while the app knows it', async () => {
  const docId = await openNewDocument(fixture, '<p>x</p>');
  const long = `Il   primo\n\npassaggio ${'lungo '.repeat(30)}`;
  await notePaste(long);
  await notePaste('  breve\r\n ');
  // A declaration from an earlier run of the app: its text is not known any more.
  await state.db!.execute(
    "INSERT INTO paste_disclosures (id,session_id,document_id,origin,character_count,payload_hash,created_at) VALUES ('earlier',$1,$2,NULL,5,$3,'2000-01-01T00:00:00.000Z')",
    [state.sessionId, docId, '0'.repeat(64)],
  );
  const asked: (string | undefined)[] = [];
  assert.equal(await resolvePendingDisclosures(async (_n, start) => (asked.push(start), 'citazione')), true);
  const start = `Il primo passaggio ${'lungo '.repeat(11)}lungo`.slice(0, 80).trimEnd();
  assert.deepEqual(asked, [undefined, `${start}…`, 'breve']);
  // The passage is never stored: the row holds the count and the hash only.
  const [row] = await state.db!.select('SELECT * FROM paste_disclosures WHERE character_count=$1', [
    [...long].length,
  ]);
  assert.ok(!JSON.stringify(row).includes('primo'));

  // The dialog shows the start as text, and nothing when it is not known.
  let answer = askDisclosureOrigin(12, '<b>Citazione</b> iniziale');
  const passage = el('disclosurePassage');
  assert.equal(passage.textContent, '<b>Citazione</b> iniziale');
  assert.equal(passage.children.length, 0);
  assert.equal(passage.hidden, false);
  el('cancelDisclosure').click();
  assert.equal(await answer, null);
  answer = askDisclosureOrigin(5);
  assert.equal(passage.hidden, true);
  el('cancelDisclosure').click();
  assert.equal(await answer, null);
});
