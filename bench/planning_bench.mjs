// Planning views benchmark, in the application's own WebKit and against its real database
// bridge, on one level of 300 texts of 2,000 words each:
//   1. the corkboard of the level (renderPlanning), as a ratio to a plain DOM build of the
//      same 300 cards (the same elements, no normalising, counting or ordering);
//   2. the outliner of the level, as a ratio to a plain DOM build of the same 300 rows;
//   3. the continuous text of the 300 texts (renderScrivenings), as a ratio to a plain DOM
//      build of the same sections with the stored HTML put in as it is (no sanitising).
// Each view is timed for its first drawing (the level's content read through the bridge and
// every text counted) and for a redraw (medians, taking turns with the baseline); every drawing
// includes the layout it causes. The ratio of the first drawing is against the same baseline.
// Every baseline is measured in the same run. Run (after a build):
//   TOLVANE_APP=$PWD/build/ci/host/app/tolvane dbus-run-session -- host/store/tests/with-keyring.sh \
//     xvfb-run -a -s "-screen 0 1600x1000x24" node bench/planning_bench.mjs
import { appBodyMarkup, openTestPage, testPageHtml } from '../e2e/lib/testPage.mjs';

const page = await openTestPage({
  script: `
      import { Database } from './ui/shell/database.ts';
      import { state } from './ui/shell/state.ts';
      import { switchWorkspaceView } from './ui/shell/views.ts';
      import { loadWorkspace, ensureFirstProject } from './ui/workspace/records.ts';
      import { renderPlanning, renderScrivenings } from './ui/workspace/planningViews.ts';
      window.bench = { Database, state, switchWorkspaceView, loadWorkspace, ensureFirstProject, renderPlanning, renderScrivenings };`,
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
    const { Database, state, switchWorkspaceView, loadWorkspace, ensureFirstProject, renderPlanning, renderScrivenings } = window.bench;
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    // The view and its baseline take turns, so both see the same load of a shared machine.
    async function pair(ours, plain, runs) {
      const a = [];
      const b = [];
      for (let i = 0; i < runs; i++) {
        let t = performance.now(); await ours(); a.push(performance.now() - t);
        t = performance.now(); await plain(); b.push(performance.now() - t);
      }
      return [median(a), median(b)];
    }
    const el = (tag, className, text) => {
      const node = document.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    };
    const settle = (container) => void container.offsetHeight;

    state.db = await Database.load('sqlite:tolvane.db');
    await ensureFirstProject();
    // One level of 300 texts of 2,000 words in a project of its own.
    const project = crypto.randomUUID();
    const now = new Date().toISOString();
    await state.db.execute("INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,'Bench','writing',$2,$2)", [project, now]);
    const words = ['harbour', 'lantern', 'the', 'of', 'quietly', 'morning', 'a', 'salt', 'window', 'rope'];
    const word = (n, i) => (i === 5 ? '<i>' + words[(n + i) % 10] + '</i>' : words[(n + i) % 10]);
    const paragraph = (n) => '<p>' + Array.from({ length: 100 }, (_, i) => word(n, i)).join(' ') + '.</p>';
    for (let d = 0; d < 300; d++) {
      const html = Array.from({ length: 20 }, (_, p) => paragraph(d + p)).join('');
      await state.db.execute(
        'INSERT INTO documents (id,project_id,title,content,position,synopsis,writing_status,label,target_words,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$10)',
        [crypto.randomUUID(), project, 'Text ' + d, html, d, 'Synopsis of text ' + d, ['draft', 'writing', 'revision', 'done'][d % 4], ['none', 'focus', 'research'][d % 3], 2500, now]);
    }
    state.projectId = project;
    state.documentId = null;
    await loadWorkspace();
    const docs = state.documents;
    const forget = () => { for (const doc of docs) delete doc.content; };

    // Plain builds of the same elements, with the stored values as they are.
    const select = (values, current) => {
      const s = el('select');
      for (const v of values) { const o = el('option', '', v); o.value = v; s.append(o); }
      s.value = current;
      return s;
    };
    const target = (value) => { const i = el('input'); i.type = 'number'; i.value = String(value); return i; };
    const plainCards = (grid) => {
      grid.replaceChildren(...docs.map((doc) => {
        const card = el('article', 'planning-card document-card');
        const head = el('header', 'planning-card-head');
        head.append(el('button', 'planning-title', doc.title), el('span', 'badge', '2000'));
        const synopsis = el('textarea', 'planning-synopsis');
        synopsis.value = doc.synopsis;
        const fields = el('div', 'planning-card-fields');
        for (const [label, control] of [['Status', select(['draft', 'writing', 'revision', 'done'], doc.writing_status)], ['Label', select(['none', 'focus', 'research', 'revision', 'final'], doc.label)], ['Word target', target(doc.target_words)]]) {
          const field = el('label', 'planning-card-field');
          field.append(el('span', '', label), control);
          fields.append(field);
        }
        card.append(head, synopsis, fields);
        return card;
      }));
      settle(grid);
    };
    const plainRows = (body) => {
      body.replaceChildren(...docs.map((doc) => {
        const row = el('tr', 'outline-row outline-document');
        const cells = [el('td'), el('td'), el('td'), el('td', '', '2000'), el('td'), el('td')];
        cells[0].append(el('button', 'planning-title', doc.title));
        const synopsis = el('input', 'planning-synopsis');
        synopsis.value = doc.synopsis;
        cells[1].append(synopsis);
        cells[2].append(select(['draft', 'writing', 'revision', 'done'], doc.writing_status));
        cells[4].append(target(doc.target_words));
        const bar = el('div', 'planning-progress');
        bar.append(el('span', 'planning-progress-fill'), el('span', 'planning-progress-text', '80%'));
        cells[5].append(bar);
        row.append(...cells);
        return row;
      }));
      settle(body);
    };
    const plainSections = (scroll) => {
      scroll.replaceChildren(...docs.map((doc) => {
        const section = el('section', 'scrivening');
        const head = el('header', 'scrivening-head');
        head.append(el('h3', 'scrivening-title', doc.title), el('span', 'scrivening-words', '2000 words'), el('button', 'text-button', 'Open'));
        const text = el('div', 'scrivening-body');
        text.innerHTML = doc.content;
        section.append(head, text);
        return section;
      }));
      settle(scroll);
    };

    const grid = document.getElementById('corkboardGrid');
    const outliner = document.getElementById('outlinerBody');
    const scroll = document.getElementById('scriveningsScroll');
    const out = {};

    switchWorkspaceView('corkboard');
    forget();
    let t = performance.now();
    await renderPlanning(); settle(grid);
    out.corkboardFirst = performance.now() - t;
    out.cards = grid.children.length;
    [out.corkboard, out.corkboardPlain] = await pair(async () => { await renderPlanning(); settle(grid); }, () => plainCards(grid), 9);

    switchWorkspaceView('outliner');
    forget();
    t = performance.now();
    await renderPlanning(); settle(outliner);
    out.outlinerFirst = performance.now() - t;
    out.rows = outliner.children.length;
    [out.outliner, out.outlinerPlain] = await pair(async () => { await renderPlanning(); settle(outliner); }, () => plainRows(outliner), 9);

    switchWorkspaceView('scrivenings');
    forget();
    t = performance.now();
    await renderScrivenings(); settle(scroll);
    out.manuscriptFirst = performance.now() - t;
    out.sections = scroll.children.length;
    out.summary = document.getElementById('scriveningsSummary').textContent;
    [out.manuscript, out.manuscriptPlain] = await pair(async () => { await renderScrivenings(); settle(scroll); }, () => plainSections(scroll), 5);
    return out;
  `);
  const f = (ms) => `${ms.toFixed(1)} ms`;
  const r = (a, b) => (a / b).toFixed(2);
  console.log(
    `level: ${result.cards} cards, ${result.rows} rows, ${result.sections} texts (${result.summary})`,
  );
  console.log(
    `corkboard:  first ${f(result.corkboardFirst)}   redraw ${f(result.corkboard)}   plain DOM ${f(result.corkboardPlain)}   ratio first ${r(result.corkboardFirst, result.corkboardPlain)}, redraw ${r(result.corkboard, result.corkboardPlain)}`,
  );
  console.log(
    `outliner:   first ${f(result.outlinerFirst)}   redraw ${f(result.outliner)}   plain DOM ${f(result.outlinerPlain)}   ratio first ${r(result.outlinerFirst, result.outlinerPlain)}, redraw ${r(result.outliner, result.outlinerPlain)}`,
  );
  console.log(
    `manuscript: first ${f(result.manuscriptFirst)}   redraw ${f(result.manuscript)}   plain DOM ${f(result.manuscriptPlain)}   ratio first ${r(result.manuscriptFirst, result.manuscriptPlain)}, redraw ${r(result.manuscript, result.manuscriptPlain)}`,
  );
} finally {
  await page.close();
}
