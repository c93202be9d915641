// The proof report in the application's own WebKit: made from the app (the dialog beside the
// local proof export, text included), it says "Verified in this browser"; then every proof of
// the shared table (testdata/proof-report), made into a report by tolvane-verify --html, shows
// its verdict and the place that failed, runs nothing from hostile strings and has nothing
// refused by its policy. Screenshots of the report in English and Italian.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appBinary, makeDirs, screenshotDir, sleep } from './lib/app.mjs';
import { caseProofText, reportCases } from './lib/reportCases.mjs';
import { click, shoot, startWorkspace, typeInto, waitSaved } from './lib/workspace.mjs';

const verifier =
  process.env.TOLVANE_VERIFY ??
  path.resolve(path.dirname(appBinary), '..', '..', 'tools', 'verify', 'tolvane-verify');

/** Opens a report of the pages folder and waits for its verdict; returns what it shows. */
async function openReport(app, name) {
  await app.session.cmd('POST', '/url', { url: `tolvane-app://main/__test__/${name}` });
  await app.waitFor(`return document.querySelector('[data-verdict]')?.dataset.verdict !== 'pending'`, {
    timeout: 60000,
  });
  return app.exec(`return {
    verdict: document.querySelector('[data-verdict]').dataset.verdict,
    heading: document.querySelector('.r-verdict-title').textContent,
    places: [...document.querySelectorAll('[data-where]')].map((e) => e.dataset.where),
    problems: [...document.querySelectorAll('.r-problems li')].map((e) => e.textContent),
    violations: document.body.dataset.policyViolations ?? null,
    foreign: document.querySelectorAll('img, iframe, object, embed, main script').length,
    title: document.title,
    text: document.body.innerText,
  }`);
}

describe('the proof report in the application', () => {
  let dirs;
  let app;
  before(async () => {
    dirs = await makeDirs();
    // The download folder is also the folder of test pages, so a saved report opens in the app.
    app = await startWorkspace({ dirs, env: { TOLVANE_TEST_PAGES: dirs.downloads } });
    await app.waitFor(`return document.getElementById('editor')?.isContentEditable`);
  });
  after(async () => {
    await app?.cleanup();
  });

  test('made from the app, with its text, verified in its WebKit', { timeout: 180000 }, async () => {
    await typeInto(app, '#editor', 'A short essay written here, word by word.');
    await waitSaved(app);
    await click(app, '#exportReport');
    await app.waitFor(`return document.getElementById('reportDialog').open`);
    await click(app, '#reportIncludeText');
    await shoot(app, path.join(screenshotDir, 'e2e-proof-report-dialog.png'));
    await click(app, '#saveReport');
    let name;
    for (let i = 0; i < 100 && !name; i++) {
      name = (await readdir(dirs.downloads)).find((f) => /^tolvane-report-[0-9a-f-]{36}\.html$/.test(f));
      await sleep(200);
    }
    assert.ok(name, 'no report was downloaded');
    const html = await readFile(path.join(dirs.downloads, name), 'utf8');
    assert.match(html, /Content-Security-Policy" content="default-src 'none'; script-src 'sha256-/);
    assert.match(html, /A short essay written here/);
    const shown = await openReport(app, name);
    assert.equal(shown.verdict, 'verified', shown.problems.join('\n'));
    assert.equal(shown.heading, 'Verified in this browser');
    assert.equal(shown.violations, null);
    await shoot(app, path.join(screenshotDir, 'e2e-proof-report-en.png'));
    // The page's own policy is in force: a request from it is refused and counted, which is
    // what the checks above and below rely on when they find no count.
    const refused = await app.execAsync(
      `const tries = [fetch('tolvane-app://main/index.html').then(() => 'loaded', () => 'refused')];
       const image = new Image();
       tries.push(new Promise((r) => { image.onload = () => r('loaded'); image.onerror = () => r('refused'); }));
       image.src = 'tolvane-app://main/assets/logo.png';
       const results = await Promise.all(tries);
       await new Promise((r) => setTimeout(r, 200));
       return { results, violations: document.body.dataset.policyViolations };`,
    );
    assert.deepEqual(refused.results, ['refused', 'refused']);
    assert.equal(refused.violations, '2');
  });

  test('printed as a PDF through the host, with the verdict it found', { timeout: 180000 }, async () => {
    await app.session.cmd('POST', '/url', { url: 'tolvane-app://main/index.html' });
    await app.waitFor(`return document.documentElement.dataset.bootStage === 'ready'`, { timeout: 30000 });
    await app.waitFor(`return document.getElementById('editor')?.isContentEditable`);
    const before = await readdir(dirs.downloads);
    await click(app, '#exportReport');
    await app.waitFor(`return document.getElementById('reportDialog').open`);
    await click(app, '#printReport');
    let pdf;
    for (let i = 0; i < 150 && !pdf; i++) {
      pdf = (await readdir(dirs.downloads)).find((f) => f.endsWith('.pdf') && !before.includes(f));
      await sleep(200);
    }
    assert.ok(pdf, 'no PDF was printed');
    assert.match(pdf, /^tolvane-report-[0-9a-f-]{36}\.pdf$/);
    // NFKC undoes the ligatures the PDF's fonts use ("ﬁ").
    const text = spawnSync('pdftotext', [path.join(dirs.downloads, pdf), '-'], {
      encoding: 'utf8',
    }).stdout.normalize('NFKC');
    assert.match(text, /Verified by the app when this report was printed/);
    assert.match(text, /A printout cannot check itself/);
    assert.match(text, /What a proof cannot show/);
    assert.doesNotMatch(text, /A short essay written here/); // the text was not ticked this time
  });

  test('every proof of the table shows its verdict in WebKit', { timeout: 600000 }, async () => {
    for (const testCase of reportCases()) {
      const proofFile = path.join(dirs.base, `${testCase.name.replace(/\W+/g, '-')}.json`);
      await writeFile(proofFile, caseProofText(testCase));
      const name = `report-${testCase.name.replace(/\W+/g, '-')}.html`;
      const made = spawnSync(verifier, [
        '--html',
        path.join(dirs.downloads, name),
        '--lang',
        'en',
        proofFile,
      ]);
      assert.ok(made.status === 0 || made.status === 1 || made.status === 3, String(made.stderr));
      const shown = await openReport(app, name);
      assert.equal(shown.verdict, testCase.verdict, `${testCase.name}: ${shown.problems.join('\n')}`);
      if (testCase.where && testCase.verdict !== 'verified') {
        assert.ok(shown.places.includes(testCase.where), `${testCase.name}: ${shown.places}`);
      }
      if (testCase.says) {
        // A problem, a note of the check or the keys that signed, all shown in the verdict's box.
        assert.ok(shown.text.includes(testCase.says), shown.text);
      }
      assert.equal(shown.violations, null, testCase.name);
      assert.equal(shown.foreign, 0, testCase.name);
      assert.notEqual(shown.title, 'ran', testCase.name);
    }
  });

  test('in Italian', { timeout: 120000 }, async () => {
    const [valid] = reportCases();
    const proofFile = path.join(dirs.base, 'valid-it.json');
    await writeFile(proofFile, caseProofText(valid));
    spawnSync(verifier, ['--html', path.join(dirs.downloads, 'report-it.html'), '--lang', 'it', proofFile]);
    const shown = await openReport(app, 'report-it.html');
    assert.equal(shown.heading, 'Verificato in questo browser');
    assert.match(shown.text, /Cosa una prova non può mostrare/);
    await shoot(app, path.join(screenshotDir, 'e2e-proof-report-it.png'));
  });
});
