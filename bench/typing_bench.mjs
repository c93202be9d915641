// Typing in a whole novel, in the real application under WebDriver: per key, the time from the
// keydown to the end of the application's input handling (a capture-phase keydown listener on
// the window stamps the start; an 'input' listener on the editor, added after the application's
// own, stamps the end), median over real keys sent with WebDriver actions, the caret at the end
// of the text. Measured in the same run:
//   1. the application with a 100,000-word document (about 600 KB of paragraphs) open, as a
//      ratio to a bare contenteditable holding the same text, spell checking on, in a test page
//      with the application's markup and stylesheet but none of its scripts;
//   2. the application's own input handlers (from the 'input' event's capture on the window to
//      the end) in that document, as a ratio to the same in an empty document.
// Run (after a build):
//   TOLVANE_APP=$PWD/build/ci/host/app/tolvane dbus-run-session -- host/store/tests/with-keyring.sh \
//     xvfb-run -a -s "-screen 0 1600x1000x24" node bench/typing_bench.mjs [keys per round] [rounds]
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, sleep } from '../e2e/lib/app.mjs';
import { DB, languageEnv } from '../e2e/lib/workspace.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const KEYS = Number(process.argv[2] ?? 200);
const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// 100,000 words of ordinary English in paragraphs of 100 words: spell checking finds nothing
// to mark in it, as in a finished draft.
const vocabulary = (
  'the a of and to in that it was he she for on is with as his her at by had not but from this ' +
  'they which have one you were all we when there an been if more would so their what said ' +
  'about into them some could time these two may then do first any my now such like our over ' +
  'man me even most made after also did many before must through back years where much your way ' +
  'well down should because each just those people how too little state good very make world ' +
  'still own see men work long here get both between life being under never day same another ' +
  'know while last might us great old year off come since against go came right used take three'
).split(' ');
let seed = 7;
const nextWord = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return vocabulary[seed % vocabulary.length];
};
const paragraphs = [];
for (let p = 0; p < 1000; p++) {
  const words = Array.from({ length: 100 }, nextWord);
  words[0] = words[0][0].toUpperCase() + words[0].slice(1);
  paragraphs.push(`<p>${words.join(' ')}.</p>`);
}
const novel = paragraphs.join('');

// The typed text: ordinary words, so the spell checker's work per word is the usual one.
const typed = 'and then she came back to the old house where they had lived ';
const keys = Array.from({ length: KEYS }, (_, i) => typed[i % typed.length]);

const pages = await mkdtemp(path.join(tmpdir(), 'tolvane-typing-bench-'));
const index = await readFile(path.join(root, 'ui', 'index.html'), 'utf8');
const body = index.slice(index.indexOf('<body>') + 6, index.indexOf('</body>'));
await writeFile(
  path.join(pages, 'bare.html'),
  `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>bare</title>
   <link rel="stylesheet" href="/assets/style.css"></head><body>${body}</body></html>`,
);

// The page's clock ticks in whole milliseconds; keys arrive at no particular phase of it, so
// the mean of many stamped spans is the mean span (the median is given too, in whole ms).
// Stamps, per key: the span from keydown (captured on the window, before any listener of the
// page) to the end of input handling (an 'input' listener on the window's bubble phase, after
// the application's on the editor); and the application's own handlers, each event from its
// capture on the window to the last listener after the application's: keydown, input, keyup
// (the toolbar's state) and the document's selectionchange.
const instrument = `
  const editor = document.getElementById('editor');
  const probe = { keydown: 0, total: [], handlers: {} };
  window.__typingProbe = probe;
  window.addEventListener('keydown', () => { probe.keydown = performance.now(); }, { capture: true });
  window.addEventListener('input', () => {
    if (probe.keydown) probe.total.push(performance.now() - probe.keydown);
    probe.keydown = 0;
  });
  for (const [type, end] of [['keydown', window], ['input', window], ['keyup', window], ['selectionchange', document]]) {
    const spans = (probe.handlers[type] = []);
    let start = 0;
    window.addEventListener(type, () => { start = performance.now(); }, { capture: true });
    end.addEventListener(type, () => { if (start) spans.push(performance.now() - start); start = 0; });
  }
  // The caret at the end of the text, where a writer adds to it.
  editor.focus();
  const last = editor.lastElementChild ?? editor;
  const range = document.createRange();
  range.selectNodeContents(last);
  range.collapse(false);
  const selection = document.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  return editor.textContent.length;`;

const mean = (xs) => xs.reduce((sum, x) => sum + x, 0) / Math.max(1, xs.length);

/** Types the keys; the probe's spans. */
async function typeKeys(app) {
  const actions = keys.flatMap((key) => [
    { type: 'keyDown', value: key },
    { type: 'keyUp', value: key },
  ]);
  await app.session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await sleep(300);
  const probe = await app.exec(`return window.__typingProbe`);
  if (probe.total.length < KEYS * 0.9) {
    throw new Error(`only ${probe.total.length} of ${KEYS} keys reached the editor`);
  }
  return probe;
}

async function waitReady(app) {
  await app.waitFor(
    `return document.documentElement.dataset.bootStage === 'ready' || document.documentElement.dataset.bootFailed`,
    { timeout: 60000 },
  );
  const failed = await app.exec(`return document.documentElement.dataset.bootFailed ?? null`);
  if (failed) throw new Error(`boot failed at ${failed}`);
}

const ROUNDS = Number(process.argv[3] ?? 2);
const app = await launchApp({ env: { ...languageEnv('en_US.UTF-8'), TOLVANE_TEST_PAGES: pages } });
try {
  const results = {};
  const measure = async (name, setUp) => {
    const length = await setUp();
    const probe = await typeKeys(app);
    const result = (results[name] ??= { total: [], handlers: {}, keys: 0, length });
    result.total.push(...probe.total);
    result.keys += probe.total.length;
    let roundHandlers = 0;
    for (const [type, spans] of Object.entries(probe.handlers)) {
      (result.handlers[type] ??= []).push(...spans);
      roundHandlers += spans.reduce((sum, ms) => sum + ms, 0);
    }
    (result.perRound ??= []).push(roundHandlers / probe.total.length);
  };

  // The application showing a document with this content, opened as at any start.
  const appWith = (content) => async () => {
    await app.invoke('sql:execute', {
      db: DB,
      query: 'UPDATE documents SET content = $1',
      values: [content],
    });
    await app.session.cmd('POST', '/url', { url: 'tolvane-app://main/index.html' });
    await waitReady(app);
    return app.exec(instrument);
  };
  const measurements = {
    'app, empty document': appWith(''),
    'app, 100,000 words': appWith(novel),
    // The bare contenteditable with the same text.
    'bare, 100,000 words': async () => {
      await app.session.cmd('POST', '/url', { url: 'tolvane-app://main/__test__/bare.html' });
      await app.waitFor(`return document.readyState === 'complete' && !!document.getElementById('editor')`);
      return app.exec(
        `const bare = document.getElementById('editor');
         bare.setAttribute('contenteditable', 'true');
         bare.setAttribute('spellcheck', 'true');
         bare.setAttribute('lang', 'en');
         bare.innerHTML = arguments[0];
         ${instrument}`,
        novel,
      );
    },
  };
  // Rounds in alternating order, so that a drift of the machine's load falls on every side.
  await waitReady(app);
  for (let round = 0; round < ROUNDS; round++) {
    const names = Object.keys(measurements);
    for (const name of round % 2 ? names.reverse() : names) {
      await measure(name, measurements[name]);
      if (name.startsWith('app')) {
        // The typed text is saved before the page goes; the next measurement stores its own.
        await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`);
        await sleep(100);
      }
    }
  }

  const figures = Object.fromEntries(
    Object.entries(results).map(([name, r]) => {
      const perEvent = Object.fromEntries(
        Object.entries(r.handlers).map(([type, spans]) => [type, (mean(spans) * spans.length) / r.keys]),
      );
      const handlers = Object.values(perEvent).reduce((sum, ms) => sum + ms, 0);
      return [name, { ...r, mean: mean(r.total), median: median(r.total), perEvent, handlers }];
    }),
  );
  const f = (ms) => `${ms.toFixed(2)} ms`;
  console.log(
    `typing: ${ROUNDS} rounds of ${KEYS} keys; keydown -> end of input handling, mean (median in whole ms)`,
  );
  for (const [name, r] of Object.entries(figures)) {
    console.log(
      `  ${name.padEnd(22)} ${f(r.mean).padStart(9)} (${Math.round(r.median)} ms)   the page's own handlers ${f(r.handlers).padStart(8)} per key   (${r.keys} keys, ${r.length} characters)`,
    );
  }
  for (const [name, r] of Object.entries(figures)) {
    const parts = Object.entries(r.perEvent).map(([type, ms]) => `${type} ${ms.toFixed(2)}`);
    console.log(`  ${name.padEnd(22)} handlers per key, ms: ${parts.join(', ')}`);
  }
  const novelApp = figures['app, 100,000 words'];
  console.log(
    `app / bare contenteditable, 100,000 words:        ${(novelApp.mean / figures['bare, 100,000 words'].mean).toFixed(2)}`,
  );
  console.log(
    `app's own handlers per key, 100,000 words / empty: ${(novelApp.handlers / figures['app, empty document'].handlers).toFixed(2)}`,
  );
  // The same ratio round by round (each round's two texts typed one after the other): how far a
  // single round's figure moves, on a clock of whole milliseconds and spans of tenths of one.
  const empty = figures['app, empty document'].perRound;
  const perRound = novelApp.perRound.map((ms, round) => ms / empty[round]);
  console.log(
    `  round by round: ${perRound.map((ratio) => ratio.toFixed(2)).join(', ')} (median ${median(perRound).toFixed(2)})`,
  );
} finally {
  await app.cleanup();
  await rm(pages, { recursive: true, force: true });
}
