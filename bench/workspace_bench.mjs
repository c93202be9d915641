// Workspace benchmark, in the application's own WebKit and against its real database bridge:
//   1. sanitising a 1 MB document, as a ratio to DOMPurify on the same input;
//   2. saveDocumentNow of that document, as a ratio to a plain UPDATE of the same size;
//   3. opening a project of 500 and of 2,000 documents (loadWorkspace + refreshSidebar), as a
//      ratio to the bare SELECT of the same rows and columns (the list is read without content),
//      the two taking turns;
//   4. an "activity" checkpoint of an open text of 1,000,000 code points, its text extracted
//      from the editor as the application does it, as a ratio to the bare SHA-256 (digestHex) of
//      that text.
// The page has the application's markup and stylesheet. Every baseline is measured in the same
// run. Run (after a build):
//   TOLVANE_APP=$PWD/build/dev/host/app/tolvane dbus-run-session -- host/store/tests/with-keyring.sh \
//     xvfb-run -a -s "-screen 0 1600x1000x24" node bench/workspace_bench.mjs
import { appBodyMarkup, openTestPage, testPageHtml } from '../e2e/lib/testPage.mjs';

const page = await openTestPage({
  script: `
      import DOMPurify from 'dompurify';
      import { Database } from './ui/shell/database.ts';
      import { state } from './ui/shell/state.ts';
      import { sanitizeEditorHtml } from './ui/proof/sanitize.ts';
      import { installSeams, flushRedraws } from './ui/app/wiring.ts';
      import { openDocument } from './ui/workspace/editor.ts';
      import { saveDocumentNow } from './ui/workspace/save.ts';
      import { refreshSidebar } from './ui/workspace/binder.ts';
      import { loadWorkspace, ensureFirstProject } from './ui/workspace/records.ts';
      import { invoke } from './ui/shell/host.ts';
      import { digestHex } from './ui/shell/util.ts';
      import { proofSurface } from './ui/proof/surface.ts';
      import { ACTIVITY_THRESHOLD, appendCheckpoint } from './ui/proof/chain.ts';
      installSeams();
      window.bench = { flushRedraws, DOMPurify, Database, state, sanitizeEditorHtml, openDocument, saveDocumentNow, refreshSidebar, loadWorkspace, ensureFirstProject, invoke, digestHex, proofSurface, ACTIVITY_THRESHOLD, appendCheckpoint };`,
  html: testPageHtml({
    title: 'bench',
    head: '<link rel="stylesheet" href="/assets/style.css">',
    body: await appBodyMarkup(),
  }),
  ready: `return typeof window.bench === 'object'`,
});
const app = page.app;
try {
  const result = await app.execAsync(`
    const { flushRedraws, DOMPurify, Database, state, sanitizeEditorHtml, openDocument, saveDocumentNow, refreshSidebar, loadWorkspace, ensureFirstProject, invoke, digestHex, proofSurface, ACTIVITY_THRESHOLD, appendCheckpoint } = window.bench;
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    async function time(fn, runs) {
      const samples = [];
      for (let i = 0; i < runs; i++) { const t = performance.now(); await fn(i); samples.push(performance.now() - t); }
      return median(samples);
    }

    // A 1 MB document of the kind the editor writes.
    const blocks = [];
    let size = 0;
    for (let i = 0; size < 1_000_000; i++) {
      const block = i % 12 === 0 ? '<h2>Chapter ' + i + '</h2>'
        : i % 7 === 0 ? '<ul><li>first point ' + i + '</li><li>second <i>point</i></li></ul>'
        : '<p>It was the best of times, it was <b>the worst</b> of times, it was the age of wisdom, it was the age of <i>foolishness</i> ' + i + '.</p>';
      blocks.push(block);
      size += block.length;
    }
    const html = blocks.join('');

    const ours = await time(() => sanitizeEditorHtml(html), 7);
    const purify = await time(() => DOMPurify.sanitize(html), 7);

    state.db = await Database.load('sqlite:tolvane.db');
    await ensureFirstProject();
    await loadWorkspace();
    const id = state.documentId;
    document.getElementById('editor').innerHTML = html;
    const save = await time(() => saveDocumentNow('save'), 7);
    if (!id) throw new Error('no document is open after the workspace loaded');
    // What the save stored, read back from its row.
    const [{ content: stored }] = await state.db.select('SELECT content FROM documents WHERE id=$1', [id]);
    const update = await time((i) => state.db.execute('UPDATE documents SET title=$1,content=$2,updated_at=$3 WHERE id=$4',
      ['Untitled', stored, new Date(Date.now() + i).toISOString(), id]), 7);

    // Projects of 500 and 2,000 documents of about 2 KB each, in 20 folders. Opening one (the
    // lists, the binder drawn, the first text opened) alternates with the bare SELECT of the same
    // rows; the ratio is the median of adjacent pairs.
    const now = new Date().toISOString();
    const body = '<p>' + 'word '.repeat(400) + '</p>';
    window.benchOpenProject = async (count) => {
      const project = crypto.randomUUID();
      await state.db.execute("INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,$2,'writing',$3,$3)", [project, 'Bench ' + count, '2999-01-01T00:00:00.000Z']);
      for (let f = 0; f < 20; f++) {
        const folder = crypto.randomUUID();
        await state.db.execute('INSERT INTO folders (id,project_id,name,position,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$5)', [folder, project, 'Folder ' + f, f, now]);
      }
      await state.db.execute(
        "INSERT INTO documents (id,project_id,folder_id,title,content,position,created_at,updated_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $2 - 1) SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-a' || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))), $1, (SELECT id FROM folders WHERE project_id = $1 AND position = n.i % 20), 'Text ' || n.i, $3, n.i, $4, $4 FROM n",
        [project, count, body, now]);
      state.projectId = project;
      const opens = [], selects = [], ratios = [];
      // Whatever an opening leaves for later (the baseline checkpoint, a frame's redraws) is done
      // before the next timing starts.
      const settle = () => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => resolve()), 150));
      for (let i = 0; i < 9; i++) {
        await settle();
        let t = performance.now();
        state.documentId = null;
        await loadWorkspace();
        flushRedraws(); // the binder, drawn now rather than at the next frame
        const open = performance.now() - t;
        await settle();
        t = performance.now();
        await state.db.select('SELECT id,project_id,folder_id,title,document_type,position,synopsis,writing_status,label,target_words,lang,notes,keywords,created_at,updated_at FROM documents WHERE project_id=$1 ORDER BY position,title', [project]);
        const select = performance.now() - t;
        opens.push(open); selects.push(select); ratios.push(open / select);
      }
      // What the opening is made of: the binder's drawing alone.
      const draw = await time(() => refreshSidebar(), 5);
      return { open: median(opens), select: median(selects), ratio: median(ratios), draw, rows: document.querySelectorAll('#documentList .binder-row').length };
    };
    // An "activity" checkpoint of an open text of 1,000,000 code points in paragraphs of about
    // 900: the text read from the editor, the session written, the totals read, the two
    // hashes, the signature and the insert.
    window.benchCheckpoint = async () => {
      state.device = await invoke('device_identity');
      const words = ['scrivere', 'città', 'proof', 'chain', '😀', 'text', 'über', 'naïve'];
      const paragraphs = [];
      let codePoints = 0;
      for (let p = 0; codePoints < 1_000_000; p++) {
        const taken = [];
        for (let w = 0; w < 150; w++) {
          const word = words[(p + w) % words.length];
          taken.push(word);
          codePoints += [...word].length + 1;
        }
        paragraphs.push('<p>' + taken.join(' ') + '</p>');
      }
      const id = crypto.randomUUID();
      const at = new Date().toISOString();
      await state.db.execute("INSERT INTO documents (id,project_id,title,content,position,created_at,updated_at) VALUES ($1,$2,'Long',$3,-1,$4,$4)", [id, state.projectId, paragraphs.join(''), at]);
      state.documentId = null;
      await loadWorkspace();
      await openDocument(id);
      if (state.documentId !== id) throw new Error('the long text did not open');
      const text = proofSurface().plainText();
      const hash = await time(() => digestHex(text), 9);
      const checkpoint = await time(async () => {
        state.eventsSinceCheckpoint = ACTIVITY_THRESHOLD;
        if (!(await appendCheckpoint('activity'))) throw new Error('no checkpoint taken');
      }, 9);
      return { codePoints: [...text].length, checkpoint, hash };
    };
    return { bytes: html.length, ours, purify, save, update };
  `);
  // One script per project: each stays within the driver's script time-out.
  result.open500 = await app.execAsync(`return await window.benchOpenProject(500);`);
  result.open2000 = await app.execAsync(`return await window.benchOpenProject(2000);`);
  result.checkpoint = await app.execAsync(`return await window.benchCheckpoint();`);
  const f = (ms) => `${ms.toFixed(1)} ms`;
  console.log(`document: ${(result.bytes / 1e6).toFixed(2)} MB of HTML`);
  console.log(
    `sanitise:        ${f(result.ours)}   DOMPurify ${f(result.purify)}   ratio ${(result.ours / result.purify).toFixed(2)}`,
  );
  console.log(
    `saveDocumentNow: ${f(result.save)}   plain UPDATE ${f(result.update)}   ratio ${(result.save / result.update).toFixed(2)}`,
  );
  for (const [count, o] of [
    [500, result.open500],
    [2000, result.open2000],
  ]) {
    console.log(
      `open ${count} docs: ${f(o.open)}   bare SELECT ${f(o.select)}   ratio ${(o.open / o.select).toFixed(2)} (of medians), ${o.ratio.toFixed(2)} (median of pairs)   (${o.rows} binder rows)`,
    );
    console.log(`  of which the binder's drawing: ${f(o.draw)}`);
  }
  const c = result.checkpoint;
  console.log(
    `activity checkpoint, ${c.codePoints.toLocaleString('en')} code points read from the editor: ${f(c.checkpoint)}   digestHex ${f(c.hash)}   ratio ${(c.checkpoint / c.hash).toFixed(2)}`,
  );
} finally {
  await page.close();
}
