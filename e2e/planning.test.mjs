// Planning views, the inspector and snapshots in the real application: stored word counts in
// WebKit's own DOM; a synopsis typed on a card, a status chosen in the outliner and the texts
// read in the manuscript; inspector fields across a document switch, a close and a restart,
// with keyword chips filtering the binder; a snapshot taken, restored and deleted, then an
// exported proof that carries the restore and verifies.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { appBinary, launchApp, makeDirs, screenshotDir, sleep } from './lib/app.mjs';
import { openTestPage, testPageHtml } from './lib/testPage.mjs';
import {
  answerConfirmation,
  click,
  closeLikeAUser,
  select,
  shoot,
  startWorkspace,
  typeInto,
  waitSaved,
} from './lib/workspace.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const verifier =
  process.env.TOLVANE_VERIFY ??
  path.resolve(path.dirname(appBinary), '..', '..', 'tools', 'verify', 'tolvane-verify');

const toast = (app) => app.exec(`return document.getElementById('toast').textContent`);

/** A new text through the binder's button and the name dialog; it opens in the editor. */
async function newText(app, title) {
  await click(app, '#newDocument');
  await typeInto(app, '#dialogInput', `${title}\uE007`);
  await app.waitFor(`return document.getElementById('documentTitle').value === arguments[0]`, {
    args: [title],
  });
}

/** Clicks the binder row of a text and waits until it is open. */
async function openFromBinder(app, title) {
  await app.exec(
    `[...document.querySelectorAll('#documentList .binder-document-row')].find((r) => r.textContent === arguments[0]).click()`,
    title,
  );
  await app.waitFor(`return document.getElementById('documentTitle').value === arguments[0]`, {
    args: [title],
  });
}

/** Chooses an option of a select the way a user does: a click on the option. */
async function choose(app, css, value) {
  await click(app, `${css} option[value="${value}"]`);
}

describe('stored word counts in WebKit', () => {
  let app;
  let page;
  before(async () => {
    page = await openTestPage({
      script: `import { storedWordCount } from './ui/workspace/planning.ts';
               Object.assign(window, { storedWordCount });`,
      html: testPageHtml({ title: 'word counts' }),
      ready: `return typeof window.storedWordCount === 'function'`,
    });
    app = page.app;
  });
  after(async () => {
    await page?.close();
  });

  test('block edges and line breaks separate words; markup that is not text counts nothing', async () => {
    const table = [
      [null, 0],
      ['', 0],
      ['<p>two words</p><p>two more</p>', 4],
      ['<p>one</p><p>two</p>', 2],
      ['one<br>two', 2],
      ['<b>one</b><i>two</i>', 1],
      ['<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>', 3],
      ['<h1>Title</h1>body text', 3],
      ['<blockquote>quoted</blockquote>after', 2],
      ['<div>one</div><div>two</div>', 2],
      ['<p> </p><p><br></p>', 0],
      ['<p>a&nbsp;&nbsp;b</p>', 2],
      ['<script>x y</script><p>z</p>', 1],
      ['<p>x<img src=x onerror="window.__pwned=1">y</p>', 1],
      ['<p>&lt;b&gt; 5 &gt; 3</p>', 4],
      ['<p>😀 émoji</p>', 2],
    ];
    const counts = await app.exec(
      `return arguments[0].map(([content]) => window.storedWordCount(content === null ? {} : { content }))`,
      table,
    );
    assert.deepEqual(
      counts.map((n, i) => [table[i][0], n]),
      table,
    );
    assert.equal(await app.exec('return window.__pwned ?? null'), null);
  });
});

describe('planning views', () => {
  test(
    'a synopsis on a card, a label, a status in the outliner, the manuscript read and opened',
    { timeout: 180000 },
    async () => {
      const dirs = await makeDirs();
      let app = await startWorkspace({ dirs });
      try {
        await newText(app, 'Chapter one');
        await typeInto(app, '#editor', 'It was a dark night.');
        await waitSaved(app);
        await newText(app, 'Chapter <two>');
        await typeInto(app, '#editor', 'First line.\uE007Second line here.');
        await waitSaved(app);

        await click(app, '#viewCorkboard');
        await app.waitFor(`return document.querySelectorAll('#corkboardGrid .planning-card').length === 3`);
        const board = await app.exec(`return {
        summary: document.getElementById('corkboardSummary').textContent,
        scope: document.getElementById('planningScope').textContent,
        cards: [...document.querySelectorAll('#corkboardGrid .planning-card')].map((c) =>
          c.querySelector('.planning-title').textContent + ':' + c.querySelector('.badge').textContent),
        markup: document.querySelector('#corkboardGrid img, #corkboardGrid two') === null,
      }`);
        assert.deepEqual(board, {
          summary: '3 texts · 10 words',
          scope: 'Manuscript',
          cards: ['Untitled:0', 'Chapter one:5', 'Chapter <two>:5'],
          markup: true,
        });
        const card = (n) => `#corkboardGrid .planning-card:nth-child(${n})`;
        await click(app, `${card(2)} .planning-synopsis`);
        await typeInto(app, `${card(2)} .planning-synopsis`, 'A stormy <b>opening</b>');
        await waitSaved(app);
        await choose(app, `${card(2)} select[data-field="label"]`, 'research');
        await app.waitFor(
          `return getComputedStyle(document.querySelector(arguments[0])).borderTopColor === 'rgb(180, 130, 63)'`,
          { args: [card(2)] },
        );
        await waitSaved(app);
        await shoot(app, path.join(screenshotDir, 'e2e-planning-corkboard.png'));
        const [one] = await select(app, 'SELECT synopsis,label FROM documents WHERE title=$1', [
          'Chapter one',
        ]);
        assert.deepEqual(one, { synopsis: 'A stormy <b>opening</b>', label: 'research' });
        assert.equal(
          await app.exec(
            `return [...document.querySelectorAll('#documentList .binder-document-row')].find((r) => r.textContent === 'Chapter one').querySelector('.label-dot').style.backgroundColor`,
          ),
          'rgb(180, 130, 63)',
        );

        await click(app, '#viewOutliner');
        await app.waitFor(`return document.querySelectorAll('#outlinerBody .outline-row').length === 3`);
        const row = '#outlinerBody .outline-row:nth-child(3)';
        await choose(app, `${row} select[data-field="writing_status"]`, 'revision');
        await waitSaved(app);
        const [two] = await select(app, 'SELECT writing_status FROM documents WHERE title=$1', [
          'Chapter <two>',
        ]);
        assert.equal(two.writing_status, 'revision');
        assert.equal(
          await app.exec(
            `return document.querySelector('#outlinerBody .outline-row:nth-child(2) .planning-synopsis').value`,
          ),
          'A stormy <b>opening</b>',
        );
        await shoot(app, path.join(screenshotDir, 'e2e-planning-outliner.png'));

        await click(app, '#viewScrivenings');
        await app.waitFor(`return document.querySelectorAll('#scriveningsScroll .scrivening').length === 3`);
        const manuscript =
          await app.exec(`return [...document.querySelectorAll('#scriveningsScroll .scrivening')].map((s) => ({
        title: s.querySelector('.scrivening-title').textContent,
        words: s.querySelector('.scrivening-words').textContent,
        paragraphs: [...s.querySelectorAll('.scrivening-body p')].map((p) => p.textContent),
        editable: s.querySelector('[contenteditable="true"]') !== null,
      }))`);
        assert.deepEqual(manuscript, [
          { title: 'Untitled', words: '0 words', paragraphs: ['(empty document)'], editable: false },
          { title: 'Chapter one', words: '5 words', paragraphs: ['It was a dark night.'], editable: false },
          {
            title: 'Chapter <two>',
            words: '5 words',
            paragraphs: ['First line.', 'Second line here.'],
            editable: false,
          },
        ]);
        await shoot(app, path.join(screenshotDir, 'e2e-planning-manuscript.png'));
        await click(app, '#scriveningsScroll .scrivening:nth-child(2) [data-action="open"]');
        await app.waitFor(
          `return !document.getElementById('editorScroll').hidden && document.getElementById('documentTitle').value === 'Chapter one'`,
        );
        await app.quit();

        app = await startWorkspace({ dirs });
        await click(app, '#viewCorkboard');
        await app.waitFor(`return document.querySelectorAll('#corkboardGrid .planning-card').length === 3`);
        assert.equal(
          await app.exec(
            `return document.querySelector('#corkboardGrid .planning-card:nth-child(2) .planning-synopsis').value`,
          ),
          'A stormy <b>opening</b>',
        );
      } finally {
        await app.cleanup();
      }
    },
  );
});

describe('inspector', () => {
  test(
    'fields survive a document switch, closing at once and a restart; a keyword chip filters the binder',
    { timeout: 180000 },
    async () => {
      const dirs = await makeDirs();
      let app = await startWorkspace({ dirs });
      try {
        await newText(app, 'Harbour scene');
        await click(app, '#showInspectorPane');
        await typeInto(app, '#inspectorSynopsis', 'Boats at dawn');
        await typeInto(app, '#inspectorKeywords', 'harbour, night');
        await choose(app, '#inspectorStatus', 'writing');
        await choose(app, '#inspectorLang', 'it');
        await click(app, '#inspectorTarget');
        await typeInto(app, '#inspectorTarget', '\uE003100\uE004');
        await waitSaved(app);
        const shown = () =>
          app.exec(`return ['inspectorSynopsis','inspectorKeywords','inspectorStatus','inspectorLang','inspectorTarget','inspectorNotes']
          .map((id) => document.getElementById(id).value)`);
        assert.deepEqual(await shown(), ['Boats at dawn', 'harbour, night', 'writing', 'it', '100', '']);
        assert.equal(await app.exec(`return document.getElementById('editor').lang`), 'it');
        assert.deepEqual(
          await app.exec(
            `return [...document.querySelectorAll('#inspectorKeywordChips .keyword-chip')].map((c) => c.textContent)`,
          ),
          ['harbour', 'night'],
        );

        await openFromBinder(app, 'Untitled');
        assert.deepEqual(await shown(), ['', '', 'draft', 'en', '0', '']);
        assert.equal(await app.exec(`return document.getElementById('editor').lang`), 'en');
        await openFromBinder(app, 'Harbour scene');
        assert.deepEqual(await shown(), ['Boats at dawn', 'harbour, night', 'writing', 'it', '100', '']);

        // Closing the window right after typing a note still stores it.
        await typeInto(app, '#inspectorNotes', 'last words');
        await closeLikeAUser(app);
        app = await startWorkspace({ dirs });
        await click(app, '#showInspectorPane');
        await openFromBinder(app, 'Harbour scene');
        assert.deepEqual(await shown(), [
          'Boats at dawn',
          'harbour, night',
          'writing',
          'it',
          '100',
          'last words',
        ]);
        await shoot(app, path.join(screenshotDir, 'e2e-planning-inspector.png'));

        await click(app, '#inspectorKeywordChips .keyword-chip:nth-child(1)');
        await app.waitFor(
          `return document.querySelectorAll('#documentList .binder-document-row').length === 1`,
        );
        assert.deepEqual(
          await app.exec(`return {
          filter: document.getElementById('search').value,
          rows: [...document.querySelectorAll('#documentList .binder-document-row')].map((r) => r.textContent),
        }`),
          { filter: 'harbour', rows: ['Harbour scene'] },
        );
      } finally {
        await app.cleanup();
      }
    },
  );
});

describe('snapshots', () => {
  test(
    'taken, restored and deleted; the exported proof carries the restore and verifies',
    { timeout: 180000 },
    async () => {
      const app = await startWorkspace();
      try {
        await click(app, '#editor');
        await typeInto(app, '#editor', 'Version one of the text.');
        await waitSaved(app);
        await click(app, '#showSnapshotsPane');
        await click(app, '#takeSnapshotButton');
        await app.waitFor(`return document.querySelectorAll('#snapshotList .snapshot-row').length === 1`);
        assert.equal(await toast(app), 'Snapshot saved.');
        const meta = () =>
          app.exec(`return document.querySelector('#snapshotList .snapshot-meta').textContent`);
        assert.match(await meta(), / · 5 words · ±0$/);

        await typeInto(app, '#editor', ' And a second sentence.');
        await waitSaved(app);
        await app.waitFor(
          `return document.querySelector('#snapshotList .snapshot-meta').textContent.endsWith('+4')`,
        );

        await click(app, '#snapshotList [data-action="restore"]');
        assert.equal(
          await answerConfirmation(app, false),
          'Restore this snapshot? The current text will be replaced.',
        );
        await sleep(300);
        assert.deepEqual(await select(app, 'SELECT id FROM content_operations'), [], 'declined: nothing');
        await click(app, '#snapshotList [data-action="restore"]');
        await answerConfirmation(app, true);
        await app.waitFor(`return document.getElementById('toast').textContent === 'Snapshot restored.'`);
        assert.equal(
          await app.exec(`return document.getElementById('editor').innerText.trim()`),
          'Version one of the text.',
        );
        await waitSaved(app);
        const ledger = await select(
          app,
          'SELECT operation_type,source,metadata_json FROM content_operations',
        );
        const [snapshot] = await select(app, "SELECT id FROM snapshots WHERE title=''");
        const [kept] = await select(app, "SELECT title FROM snapshots WHERE title<>''");
        assert.match(kept.title, /^Before restore · /, 'the replaced text was kept');
        assert.deepEqual(ledger, [
          {
            operation_type: 'snapshot_restore',
            source: 'local_snapshot',
            metadata_json: JSON.stringify({ snapshotId: snapshot.id }),
          },
        ]);
        await shoot(app, path.join(screenshotDir, 'e2e-planning-snapshots.png'));

        await click(app, `#snapshotList .snapshot-row[data-id="${snapshot.id}"] [data-action="delete"]`);
        await answerConfirmation(app, true);
        await app.waitFor(`return document.getElementById('toast').textContent === 'Snapshot deleted.'`);
        assert.equal((await select(app, "SELECT id FROM snapshots WHERE title=''")).length, 0);
        assert.equal((await select(app, 'SELECT id FROM content_operations')).length, 1, 'the ledger stays');

        const before = await readdir(app.dirs.downloads);
        await click(app, '#exportProof');
        let name;
        const end = Date.now() + 15000;
        while (!name && Date.now() < end) {
          name = (await readdir(app.dirs.downloads)).find((f) => f.endsWith('.json') && !before.includes(f));
          await sleep(100);
        }
        assert.ok(name, 'a proof was downloaded');
        const file = path.join(app.dirs.downloads, name);
        const proof = JSON.parse(await readFile(file, 'utf8'));
        assert.equal(proof.operations.length, 1);
        assert.equal(proof.operations[0].type, 'snapshot_restore');
        assert.equal(proof.checkpoints.at(-1).operationHead, proof.operations[0].hash);
        assert.ok(!JSON.stringify(proof.operations).includes('second sentence'), 'the ledger holds no text');
        const verdict = spawnSync(verifier, [file], { encoding: 'utf8' });
        assert.equal(verdict.status, 0, verdict.stdout + verdict.stderr);
        assert.match(verdict.stdout, /^VALID: /);
      } finally {
        await app.cleanup();
      }
    },
  );
});
