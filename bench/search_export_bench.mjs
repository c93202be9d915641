// Search and export benchmark, in the application's own WebKit and against its real database
// bridge:
//   1. project search over 500 documents of 5,000 words, as a ratio to a plain lower-case scan
//      of the same plain texts in memory; the first search of the project (every stored text
//      read and converted) and a later one (only changed rows read again) are both shown;
//   2. the Word export of a 100,000-word document (paragraphs, runs and the packed .docx), as a
//      ratio to the Markdown export of the same document.
// Every baseline is measured in the same run. Run (after a build):
//   TOLVANE_APP=$PWD/build/ci/host/app/tolvane dbus-run-session -- host/store/tests/with-keyring.sh \
//     xvfb-run -a -s "-screen 0 1600x1000x24" node bench/search_export_bench.mjs
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { launchApp } from '../e2e/lib/app.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const pages = await mkdtemp(path.join(tmpdir(), 'tolvane-bench-pages-'));

await build({
  stdin: {
    contents: `
      import { Database } from './ui/shell/database.ts';
      import { state } from './ui/shell/state.ts';
      import { installSeams } from './ui/app/wiring.ts';
      import { searchProject, storedPlainText } from './ui/workspace/search.ts';
      import { htmlToWordParagraphs, markdownDocument } from './ui/workspace/exportFormats.ts';
      import { packWord } from './ui/workspace/wordPackage.ts';
      installSeams();
      window.bench = { Database, state, searchProject, storedPlainText, htmlToWordParagraphs, markdownDocument, packWord };`,
    resolveDir: root,
    loader: 'ts',
  },
  bundle: true,
  format: 'iife',
  target: 'safari16',
  outfile: path.join(pages, 'bench.js'),
  logLevel: 'warning',
});
const index = await readFile(path.join(root, 'ui', 'index.html'), 'utf8');
const body = index.slice(index.indexOf('<body>') + 6, index.indexOf('</body>'));
await writeFile(
  path.join(pages, 'bench.html'),
  `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>bench</title>
   <script src="/__test__/bench.js"></script></head><body>${body}</body></html>`,
);

const app = await launchApp({ env: { TOLVANE_TEST_PAGES: pages } });
try {
  await app.session.cmd('POST', '/url', { url: 'tolvane-app://main/__test__/bench.html' });
  await app.waitFor(`return typeof window.bench === 'object'`);
  const result = await app.execAsync(`
    const { Database, state, searchProject, storedPlainText, htmlToWordParagraphs, markdownDocument, packWord } = window.bench;
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    async function time(fn, runs) {
      const samples = [];
      for (let i = 0; i < runs; i++) { const t = performance.now(); await fn(i); samples.push(performance.now() - t); }
      return median(samples);
    }
    const words = ['the', 'river', 'Quiet', 'lantern', 'of', 'harbour', 'stone', 'and', 'winter', 'letters'];
    /** HTML of n words: paragraphs of 100 words, some bold and italic, a heading every 20. */
    function text(n, seed) {
      const blocks = [];
      for (let w = 0, b = 0; w < n; b++) {
        if (b % 20 === 0) { blocks.push('<h2>Chapter ' + (seed + b) + '</h2>'); w += 2; continue; }
        const parts = [];
        for (let i = 0; i < 100 && w < n; i++, w++) {
          const word = words[(w * 7 + seed) % words.length];
          parts.push(i % 17 === 0 ? '<b>' + word + '</b>' : i % 23 === 0 ? '<i>' + word + '</i>' : word);
        }
        blocks.push('<p>' + parts.join(' ') + '.</p>');
      }
      return blocks.join('');
    }

    state.db = await Database.load('sqlite:tolvane.db');
    const project = crypto.randomUUID();
    const now = new Date().toISOString();
    await state.db.execute("INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,'Bench','writing',$2,$2)", [project, now]);
    const contents = [];
    for (let d = 0; d < 500; d++) {
      const html = text(5000, d);
      contents.push(html);
      await state.db.execute('INSERT INTO documents (id,project_id,title,content,position,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$6)',
        [crypto.randomUUID(), project, 'Text ' + d, html, d, now]);
    }
    const plain = contents.map((html) => storedPlainText(html));
    const needle = 'zebra lantern'; // found nowhere: every text is scanned to its end

    const first = performance.now();
    const found = await searchProject(project, needle);
    const cold = performance.now() - first;
    const warm = await time(() => searchProject(project, needle), 7);
    const scan = await time(() => {
      let hits = 0;
      for (const t of plain) if (t.toLowerCase().indexOf(needle) >= 0) hits++;
      return hits;
    }, 7);

    const book = text(100000, 1);
    const markdown = await time(() => markdownDocument('Book', book), 5);
    const word = await time(async () => packWord('Book', htmlToWordParagraphs(book)), 5);
    const docx = await packWord('Book', htmlToWordParagraphs(book));
    return {
      textBytes: plain.reduce((n, t) => n + t.length, 0),
      found: found.length, cold, warm, scan,
      bookBytes: book.length, markdown, word, docxBytes: docx.size,
    };
  `);
  const f = (ms) => `${ms.toFixed(1)} ms`;
  console.log(
    `project: 500 documents of 5,000 words, ${(result.textBytes / 1e6).toFixed(1)} M characters of text`,
  );
  console.log(
    `search, first:   ${f(result.cold)}   lower-case scan ${f(result.scan)}   ratio ${(result.cold / result.scan).toFixed(1)}`,
  );
  console.log(
    `search, later:   ${f(result.warm)}   lower-case scan ${f(result.scan)}   ratio ${(result.warm / result.scan).toFixed(2)}   (${result.found} results)`,
  );
  console.log(`document: 100,000 words, ${(result.bookBytes / 1e6).toFixed(2)} MB of HTML`);
  console.log(
    `Word export:     ${f(result.word)}   Markdown export ${f(result.markdown)}   ratio ${(result.word / result.markdown).toFixed(1)}   (${(result.docxBytes / 1e3).toFixed(0)} kB .docx)`,
  );
} finally {
  await app.cleanup();
  await rm(pages, { recursive: true, force: true });
}
