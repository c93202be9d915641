// Search, replace-all and the three exports in the real application: a search through stored
// texts opened at its match; a replace-all that leaves one ledger entry in a proof that still
// verifies; the Markdown file as written; the Word file read back with python-docx; the
// printout as a PDF (printed without a dialog under automation), read with pdftotext and
// rendered with pdftoppm into a PNG kept as an artefact.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFile, mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';
import { appBinary, makeDirs, screenshotDir, sleep } from './lib/app.mjs';
import { DB, click, select, shoot, startWorkspace, typeInto, waitSaved } from './lib/workspace.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const verifier =
  process.env.TOLVANE_VERIFY ??
  path.resolve(path.dirname(appBinary), '..', '..', 'tools', 'verify', 'tolvane-verify');

/** Stores documents in the first project and starts the page again so it lists them. */
async function withDocuments(app, documents) {
  const [project] = await select(app, 'SELECT id FROM projects LIMIT 1');
  const now = new Date().toISOString();
  for (const [index, doc] of documents.entries()) {
    await app.invoke('sql:execute', {
      db: DB,
      query:
        'INSERT INTO documents (id,project_id,title,content,position,lang,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$7)',
      values: [doc.id, project.id, doc.title, doc.content, 10 + index, doc.lang ?? '', now],
    });
  }
  // The page that is about to go is marked, so the wait is for the new page's boot.
  await app.exec('window.__leaving = true; location.reload()');
  await app.waitFor(`return !window.__leaving && document.documentElement.dataset.bootStage === 'ready'`, {
    timeout: 30000,
  });
}

async function openDocumentInBinder(app, id, title) {
  // The binder is drawn again once a frame while the workspace settles: a row found a moment
  // ago may be gone; find it again.
  for (let attempt = 0; ; attempt++) {
    try {
      await click(app, `#documentList [data-id="${id}"]`);
      break;
    } catch (error) {
      if (attempt >= 5 || !/stale element/.test(String(error))) throw error;
      await sleep(100);
    }
  }
  await app.waitFor(
    `return document.getElementById('editor').isContentEditable && document.getElementById('documentTitle').value === arguments[0]`,
    { args: [title] },
  );
}

/** Presses a key with Control held, as real key events. */
function pressControl(app, key) {
  return app.session.cmd('POST', '/actions', {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: '\uE009' },
          { type: 'keyDown', value: key },
          { type: 'keyUp', value: key },
          { type: 'keyUp', value: '\uE009' },
        ],
      },
    ],
  });
}

/** Waits for a new file in the download folder whose name ends so; returns its path. */
async function downloaded(app, suffix, before) {
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    const added = (await readdir(app.dirs.downloads)).filter(
      (f) => f.endsWith(suffix) && !before.includes(f),
    );
    if (added.length > 0) {
      await sleep(300); // the host finishes writing
      return path.join(app.dirs.downloads, added[0]);
    }
    await sleep(100);
  }
  throw new Error(`no ${suffix} file was downloaded`);
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(result.status, 0, `${command}: ${result.stderr}`);
  return result.stdout;
}

describe('search and replace', () => {
  let app;
  after(async () => {
    await app?.cleanup();
  });

  test(
    'a search finds stored text across formatting and opens the document at it',
    { timeout: 120000 },
    async () => {
      app = await startWorkspace();
      const far = '0b7f6c1e-1111-4c1e-9a6e-000000000001';
      await withDocuments(app, [
        {
          id: far,
          title: 'Far <b>away</b>',
          content: '<h1>Head</h1><p>One<br>two <b>light</b>house &lt;img src=x&gt;</p>',
        },
        { id: '0b7f6c1e-1111-4c1e-9a6e-000000000002', title: 'Lighthouse keeper', content: '<p>nothing</p>' },
      ]);
      await click(app, '#searchButton');
      await typeInto(app, '#searchInput', 'l');
      await app.waitFor(
        `return document.querySelector('#searchResults .hint')?.textContent === 'Type at least 2 characters.'`,
      );
      await typeInto(app, '#searchInput', 'ighthouse');
      await app.waitFor(`return document.querySelectorAll('#searchResults .search-result').length === 2`);
      const shown =
        await app.exec(`return [...document.querySelectorAll('#searchResults .search-result')].map((b) => ({
        title: b.querySelector('strong').textContent,
        snippet: b.querySelector('.search-snippet')?.textContent ?? null,
        mark: b.querySelector('mark')?.textContent ?? null,
        elements: b.querySelectorAll('*').length,
      }))`);
      assert.deepEqual(
        shown.map(({ title, snippet, mark }) => ({ title, snippet, mark })),
        [
          { title: 'Far <b>away</b>', snippet: 'Head One two lighthouse <img src=x>', mark: 'lighthouse' },
          { title: 'Lighthouse keeper', snippet: null, mark: null },
        ],
      );
      assert.deepEqual(
        shown.map((r) => r.elements),
        [3, 1],
        'strong, span and mark: no element from the texts',
      );
      await shoot(app, path.join(screenshotDir, 'e2e-search-results.png'));

      await click(app, '#searchResults .search-result');
      await app.waitFor(`return !document.getElementById('searchDialog').open`);
      await app.waitFor(`return document.getElementById('documentTitle').value === 'Far <b>away</b>'`);
      assert.equal(await app.exec(`return getSelection().toString()`), 'lighthouse');
    },
  );

  test(
    'replace all: one ledger entry, and the exported proof still verifies',
    { timeout: 120000 },
    async () => {
      const [first] = await select(app, "SELECT id FROM documents WHERE title='Untitled'");
      await openDocumentInBinder(app, first.id, 'Untitled');
      await typeInto(app, '#editor', 'The cat sat on the Cat mat.');
      await waitSaved(app);
      await pressControl(app, 'h');
      await app.waitFor(`return document.getElementById('replaceDialog').open`);
      await typeInto(app, '#replaceFind', 'cat');
      await typeInto(app, '#replaceWith', 'DOG');
      await click(app, '#replaceAllBtn');
      await app.waitFor(
        `return document.getElementById('replaceResult').textContent === '2 occurrences replaced.'`,
      );
      assert.match(
        await app.exec(`return document.getElementById('editor').innerText`),
        /The DOG sat on the DOG mat\./,
      );
      const ledger = await select(
        app,
        'SELECT operation_type,source,inserted_characters,deleted_characters,metadata_json FROM content_operations',
      );
      assert.deepEqual(ledger, [
        {
          operation_type: 'replace_all',
          source: 'typed_command',
          inserted_characters: 6,
          deleted_characters: 6,
          metadata_json: '{"occurrenceCount":2}',
        },
      ]);
      await click(app, '#closeReplace');

      const before = await readdir(app.dirs.downloads);
      await click(app, '#exportProof');
      const file = await downloaded(app, '.json', before);
      const proof = JSON.parse(await readFile(file, 'utf8'));
      assert.equal(proof.operations.length, 1);
      assert.equal(proof.document.id, first.id);
      const check = spawnSync(verifier, [file], { encoding: 'utf8' });
      assert.equal(check.status, 0, check.stdout + check.stderr);
      assert.match(check.stdout, /^VALID: /);
    },
  );
});

describe('export', () => {
  let app;
  after(async () => {
    await app?.cleanup();
  });

  const id = '0b7f6c1e-2222-4c1e-9a6e-000000000001';
  const content =
    '<h2 style="text-align: justify;">Part one</h2>' +
    '<p style="text-align: center;">Centred <b>bold</b> <i>italic</i> <u>under</u> <s>struck</s><br>second line</p>' +
    '<blockquote>A quotation &lt;script&gt;</blockquote>' +
    '<ul><li>bullet</li></ul><ol><li>first</li><li>second</li></ol><p>between</p><ol><li>again</li></ol>' +
    '<p>Body <img src="x" onerror="document.title=1">text.</p>';

  test('Markdown, Word and the printout of one document', { timeout: 180000 }, async () => {
    const dirs = await makeDirs();
    app = await startWorkspace({ dirs });
    await withDocuments(app, [{ id, title: 'Chapter: 1/2', content, lang: 'it' }]);
    await openDocumentInBinder(app, id, 'Chapter: 1/2');

    // Markdown
    let before = await readdir(dirs.downloads);
    await click(app, '#exportMenu > summary');
    await click(app, '#exportMarkdown');
    const md = await downloaded(app, '.md', before);
    assert.equal(path.basename(md), 'Chapter- 1-2.md');
    assert.equal(
      await readFile(md, 'utf8'),
      '# Chapter: 1/2\n\n## Part one\n\nCentred **bold** *italic* under ~~struck~~  \nsecond line\n\n' +
        '> A quotation <script>\n\n- bullet\n\n1. first\n2. second\n\nbetween\n\n1. again\n\nBody text.\n',
    );
    await app.waitFor(`return document.getElementById('toast').textContent === 'Document exported'`);
    assert.equal(await app.exec(`return document.getElementById('exportMenu').open`), false);

    // Word: loaded on first use, read back by python-docx
    assert.equal(
      await app.exec(`return performance.getEntriesByType('resource').some((e) => /chunk-/.test(e.name))`),
      false,
      'the Word writer is not loaded at start-up',
    );
    before = await readdir(dirs.downloads);
    await click(app, '#exportMenu > summary');
    await click(app, '#exportWord');
    const docx = await downloaded(app, '.docx', before);
    assert.equal(path.basename(docx), 'Chapter- 1-2.docx');
    const read = JSON.parse(run('/usr/bin/python3', [path.join(root, 'ui/tests/tools/read_docx.py'), docx]));
    const p = read.paragraphs;
    // The locale's paper (the app runs under en_US here): US Letter, as its printouts.
    assert.deepEqual(read.pageTwips, [[12240, 15840]]);
    assert.deepEqual(
      p.map((x) => [
        x.style,
        x.alignment,
        x.indentTwips,
        x.numbering?.format ?? null,
        x.runs.map((r) => r.text).join(''),
      ]),
      [
        ['Title', null, null, null, 'Chapter: 1/2'],
        ['Heading 2', 'JUSTIFY', null, null, 'Part one'],
        ['Normal', 'CENTER', null, null, 'Centred bold italic under struck\nsecond line'],
        ['Normal', null, 720, null, 'A quotation <script>'],
        ['List Paragraph', null, null, 'bullet', 'bullet'],
        ['List Paragraph', null, null, 'decimal', 'first'],
        ['List Paragraph', null, null, 'decimal', 'second'],
        ['Normal', null, null, null, 'between'],
        ['List Paragraph', null, null, 'decimal', 'again'],
        ['Normal', null, null, null, 'Body text.'],
      ],
    );
    assert.deepEqual(
      p[2].runs.filter((r) => Object.keys(r).length > 1),
      [
        { text: 'bold', bold: true },
        { text: 'italic', italic: true },
        { text: 'under', underline: true },
        { text: 'struck', strike: true },
        { text: '\n', break: true },
      ],
    );
    assert.deepEqual(
      [p[5], p[6], p[8]].map((x) => x.numbering.start),
      [1, 1, 1],
    );
    assert.notEqual(p[5].numbering.abstract, p[8].numbering.abstract, 'the second list restarts at 1');

    // Print: straight to a PDF under automation
    before = await readdir(dirs.downloads);
    await click(app, '#exportMenu > summary');
    await click(app, '#exportPdf');
    const pdf = await downloaded(app, '.pdf', before);
    assert.equal(path.basename(pdf), 'Chapter- 1-2.pdf');
    const text = run('pdftotext', ['-layout', pdf, '-']);
    for (const expected of [
      'Chapter: 1/2',
      'Part one',
      'Centred bold italic under struck',
      'A quotation <script>',
      'Body text.',
    ]) {
      assert.ok(text.includes(expected), `${expected} in\n${text}`);
    }
    // Page geometry from the word boxes: text starts 2.5 cm (70.9 pt) plus the body's own 8 px
    // (6 pt) from the left edge; a 20 pt title over 12 pt text.
    const boxes = [
      ...run('pdftotext', ['-bbox', pdf, '-']).matchAll(
        /<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">([^<]*)<\/word>/g,
      ),
    ].map((m) => ({ x: Number(m[1]), height: Number(m[3]) - Number(m[2]), word: m[4] }));
    const word = (w) => boxes.find((b) => b.word === w);
    assert.ok(Math.abs(word('Chapter:').x - 76.9) < 3, `left margin ${word('Chapter:').x}`);
    assert.ok(Math.abs(word('Body').x - 76.9) < 3, `left margin ${word('Body').x}`);
    const ratio = word('Chapter:').height / word('Body').height;
    assert.ok(ratio > 1.45 && ratio < 1.9, `title to body size ${ratio}`);
    assert.ok(word('Centred').x > 150, 'the centred paragraph is centred');
    await mkdir(screenshotDir, { recursive: true });
    run('pdftoppm', [
      '-png',
      '-r',
      '60',
      '-f',
      '1',
      '-l',
      '1',
      '-singlefile',
      pdf,
      path.join(dirs.base, 'page'),
    ]);
    await copyFile(path.join(dirs.base, 'page.png'), path.join(screenshotDir, 'e2e-print-page.png'));
    assert.equal(await app.exec(`return document.getElementById('exportMenu').open`), false);
  });

  test(
    'the print view runs no script and follows no navigation of the page it prints',
    { timeout: 60000 },
    async () => {
      const before = await readdir(app.dirs.downloads);
      const hostile =
        '<!DOCTYPE html><html><head><meta http-equiv="refresh" content="0;url=data:text/html,NAVIGATED"></head>' +
        '<body><p>static text</p><script>document.body.textContent = "SCRIPT RAN";</script>' +
        '<img src="x" onerror="document.body.textContent = \'HANDLER RAN\'"></body></html>';
      const answer = await app.invoke('print_document', { html: hostile, title: 'hostile' });
      assert.equal(answer.status, 'printed');
      const pdf = await downloaded(app, '.pdf', before);
      assert.equal(path.basename(pdf), 'hostile.pdf');
      assert.equal(answer.file, pdf);
      await sleep(1500); // time for a refresh or a handler, were either allowed
      const text = run('pdftotext', [pdf, '-']);
      assert.match(text, /static text/);
      assert.doesNotMatch(text, /RAN|NAVIGATED/);
      await assert.rejects(app.invoke('print_document', { html: '' }), /print_invalid_request/);
    },
  );

  test("a PDF is printed under every locale, on the locale's paper", { timeout: 120000 }, async () => {
    // The printer that writes files has a translated name ("Stampa su file"); the paper is
    // the locale's: A4 in Italy, Letter in the United States.
    for (const [locale, paper] of [
      ['it_IT.UTF-8', /Page size:\s+595(\.\d+)? x 84[12](\.\d+)? pts \(A4\)/],
      ['en_US.UTF-8', /Page size:\s+612 x 792 pts \(letter\)/],
    ]) {
      const dirs = await makeDirs();
      const localised = await startWorkspace({ dirs, locale });
      try {
        const answer = await localised.invoke('print_document', {
          html: '<!DOCTYPE html><html><body><p>Paper</p></body></html>',
          title: 'Capitolo uno',
        });
        assert.equal(answer.status, 'printed', locale);
        assert.equal(path.basename(answer.file), 'Capitolo uno.pdf', locale);
        assert.match(run('pdfinfo', [answer.file]), paper, locale);
      } finally {
        await localised.cleanup();
      }
    }
  });

  test(
    'a print that cannot be written says so, leaves no file and keeps the menu usable',
    { timeout: 90000 },
    async () => {
      const dirs = await makeDirs();
      // The download "folder" is a file: nothing can be written there.
      const blocked = path.join(dirs.base, 'not-a-folder');
      await writeFile(blocked, 'x');
      const failing = await startWorkspace({ dirs, env: { TOLVANE_DOWNLOAD_DIR: blocked } });
      try {
        await click(failing, '#exportMenu > summary');
        await click(failing, '#exportPdf');
        await failing.waitFor(
          `return document.getElementById('toast').textContent === 'The export failed: no file was created.'`,
          { timeout: 30000 },
        );
        assert.equal(await readFile(blocked, 'utf8'), 'x');
        assert.deepEqual(
          await readdir(dirs.base),
          ['cache', 'data', 'downloads', 'home', 'not-a-folder', 'runtime'].sort(),
        );
        await click(failing, '#exportMenu > summary');
        assert.equal(await failing.exec(`return document.getElementById('exportMenu').open`), true);
      } finally {
        await failing.cleanup();
      }
    },
  );
});
