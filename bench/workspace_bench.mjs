// Workspace benchmark, in the application's own WebKit and against its real database bridge:
//   1. sanitising a 1 MB document, as a ratio to DOMPurify on the same input;
//   2. saveDocumentNow of that document, as a ratio to a plain UPDATE of the same size;
//   3. opening a project of 500 documents (loadWorkspace + refreshSidebar), as a ratio to the
//      bare SELECT of the same rows and columns (the list is read without content).
// Every baseline is measured in the same run. Run (after a build):
//   TOLVANE_APP=$PWD/build/dev/host/app/tolvane dbus-run-session -- host/store/tests/with-keyring.sh \
//     xvfb-run -a -s "-screen 0 1600x1000x24" node bench/workspace_bench.mjs
import { appBodyMarkup, openTestPage, testPageHtml } from '../e2e/lib/testPage.mjs';

const page = await openTestPage({
  script: `
      import DOMPurify from 'dompurify';
      import { Database } from './ui/shell/database.ts';
      import { state } from './ui/shell/state.ts';
      import { sanitizeEditorHtml } from './ui/proof/sanitize.ts';
      import { installSeams } from './ui/app/wiring.ts';
      import { openDocument } from './ui/workspace/editor.ts';
      import { saveDocumentNow } from './ui/workspace/save.ts';
      import { refreshSidebar } from './ui/workspace/binder.ts';
      import { loadWorkspace, ensureFirstProject } from './ui/workspace/records.ts';
      installSeams();
      window.bench = { DOMPurify, Database, state, sanitizeEditorHtml, openDocument, saveDocumentNow, refreshSidebar, loadWorkspace, ensureFirstProject };`,
  html: testPageHtml({ title: 'bench', body: await appBodyMarkup() }),
  ready: `return typeof window.bench === 'object'`,
});
const app = page.app;
try {
  const result = await app.execAsync(`
    const { DOMPurify, Database, state, sanitizeEditorHtml, openDocument, saveDocumentNow, refreshSidebar, loadWorkspace, ensureFirstProject } = window.bench;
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
    const stored = state.documents.find((d) => d.id === id).content;
    const update = await time((i) => state.db.execute('UPDATE documents SET title=$1,content=$2,updated_at=$3 WHERE id=$4',
      ['Untitled', stored, new Date(Date.now() + i).toISOString(), id]), 7);

    // A project of 500 documents of about 2 KB each, in 20 folders.
    const project = crypto.randomUUID();
    const now = new Date().toISOString();
    await state.db.execute("INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,'Bench','writing',$2,$2)", [project, '2999-01-01T00:00:00.000Z']);
    const folders = [];
    for (let f = 0; f < 20; f++) {
      const folder = crypto.randomUUID();
      folders.push(folder);
      await state.db.execute('INSERT INTO folders (id,project_id,name,position,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$5)', [folder, project, 'Folder ' + f, f, now]);
    }
    const body = '<p>' + 'word '.repeat(400) + '</p>';
    for (let d = 0; d < 500; d++) {
      await state.db.execute('INSERT INTO documents (id,project_id,folder_id,title,content,position,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$7)',
        [crypto.randomUUID(), project, folders[d % 20], 'Text ' + d, body, d, now]);
    }
    state.projectId = project;
    const open = await time(async () => { state.documentId = null; await loadWorkspace(); refreshSidebar(); }, 5);
    const select = await time(() => state.db.select('SELECT id,project_id,folder_id,title,document_type,position,synopsis,writing_status,label,target_words,lang,notes,keywords,created_at,updated_at FROM documents WHERE project_id=$1 ORDER BY position,title', [project]), 5);
    return { bytes: html.length, ours, purify, save, update, open, select, rows: document.querySelectorAll('#documentList .binder-row').length };
  `);
  const f = (ms) => `${ms.toFixed(1)} ms`;
  console.log(`document: ${(result.bytes / 1e6).toFixed(2)} MB of HTML`);
  console.log(
    `sanitise:        ${f(result.ours)}   DOMPurify ${f(result.purify)}   ratio ${(result.ours / result.purify).toFixed(2)}`,
  );
  console.log(
    `saveDocumentNow: ${f(result.save)}   plain UPDATE ${f(result.update)}   ratio ${(result.save / result.update).toFixed(2)}`,
  );
  console.log(
    `open 500 docs:   ${f(result.open)}   bare SELECT ${f(result.select)}   ratio ${(result.open / result.select).toFixed(2)}   (${result.rows} binder rows)`,
  );
} finally {
  await page.close();
}
