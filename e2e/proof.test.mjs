// The proof journey in the real application: type text, wait for the timer checkpoint, paste,
// declare the paste, export the local proof from its button, and check the downloaded file
// with tolvane-verify; then one changed character makes the verifier say invalid and where.
// A second start on the same data adds a session; the timeline shows both.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { launchApp, makeDirs, screenshotDir } from './lib/app.mjs';
import { exportProof, pasteText, verify } from './lib/proof.mjs';

async function typeInto(app, selector, text) {
  const found = await app.session.cmd('POST', '/element', { using: 'css selector', value: selector });
  // The reference is the one member of the W3C element object.
  await app.session.cmd('POST', `/element/${Object.values(found)[0]}/value`, { text });
}

async function ready(app) {
  await app.waitFor(`return document.documentElement.dataset.bootStage === 'ready'`, { timeout: 30000 });
  await app.waitFor(`return document.getElementById('editor')?.isContentEditable`);
}

const checkpointCount = (app) =>
  app.exec(`return Number(document.getElementById('checkpointCount').textContent)`);

describe('proof journey', () => {
  let app;
  let dirs;
  let workspaceMissing = false;
  after(async () => {
    await app?.cleanup();
  });

  test('typed, timed, pasted, declared, exported and verified', { timeout: 180000 }, async (t) => {
    dirs = await makeDirs();
    app = await launchApp({ dirs, env: { LANG: 'en_US.UTF-8' } });
    if (!(await app.exec(`return !!document.getElementById('exportProof')`))) {
      workspaceMissing = true;
      t.skip('this build has no workspace yet');
      return;
    }
    await ready(app);
    assert.equal(await checkpointCount(app), 0, 'an empty first document has no baseline');
    await typeInto(app, '#editor', 'The quokka wrote this essay slowly.');
    await app.waitFor(`return document.getElementById('saveState').textContent === 'Saved'`, {
      timeout: 10000,
    });
    assert.equal(Number(await app.exec(`return document.getElementById('typedCount').textContent`)), 35);

    // The 60-second timer seals what was typed.
    await app.waitFor(`return Number(document.getElementById('checkpointCount').textContent) >= 1`, {
      timeout: 75000,
      interval: 500,
    });

    await pasteText(app, ' A pasted line 😀.');
    await app.waitFor(`return document.getElementById('pastedCount').textContent === '17'`);
    await app.waitFor(`return document.getElementById('editor').innerText.includes('A pasted line')`);

    const name = await exportProof(app, 'citazione');
    assert.match(name, /^tolvane-local-[0-9a-f-]{36}\.json$/);
    await app.waitFor(
      `return document.getElementById('toast').textContent === 'Local proof exported. This is not a public Tolvane certificate.'`,
    );
    const file = path.join(dirs.downloads, name);
    const proof = JSON.parse(await readFile(file, 'utf8'));
    assert.equal(name, `tolvane-local-${proof.document.id}.json`);
    assert.equal(proof.sessions.length, 1);
    assert.ok(proof.checkpoints.length >= 2, 'the timer checkpoint and the export checkpoint');
    assert.equal(proof.checkpointHead, proof.checkpoints.at(-1).hash);
    assert.deepEqual(
      proof.disclosures.map((d) => [d.origin, d.characterCount]),
      [['citazione', 17]],
    );
    assert.equal(proof.checkpoints.at(-1).stats.pasted, 17);
    assert.ok(!('operations' in proof));

    const valid = verify(file);
    assert.equal(valid.status, 0, valid.stdout + valid.stderr);
    assert.match(valid.stdout, /^VALID: /);

    // One changed character in the text: invalid, and the verdict says where.
    const text = await readFile(file, 'utf8');
    const tampered = path.join(dirs.base, 'tampered.json');
    await writeFile(tampered, text.replace('quokka', 'quakka'));
    const invalid = verify(tampered);
    assert.equal(invalid.status, 1, invalid.stdout);
    assert.match(invalid.stdout, /^INVALID: /);
    assert.match(
      invalid.stdout,
      /\$\.document\.content: does not match the content hash of the last checkpoint/,
    );
  });

  test('a second session, another paste, and the timeline of it all', { timeout: 120000 }, async (t) => {
    if (workspaceMissing) {
      t.skip('this build has no workspace yet');
      return;
    }
    await app.quit();
    app = await launchApp({ dirs, env: { LANG: 'en_US.UTF-8' } });
    await ready(app);
    await app.waitFor(`return Number(document.getElementById('checkpointCount').textContent) >= 2`);
    await typeInto(app, '#editor', ' More words on another day.');
    await pasteText(app, ' Second paste.');
    await app.waitFor(`return document.getElementById('saveState').textContent === 'Saved'`, {
      timeout: 10000,
    });
    const second = await exportProof(app, 'ai_bozza');
    assert.match(second, / \(1\)\.json$/);
    const proof = JSON.parse(await readFile(path.join(dirs.downloads, second), 'utf8'));
    assert.equal(proof.sessions.length, 2);
    assert.deepEqual(
      proof.disclosures.map((d) => d.origin),
      ['citazione', 'ai_bozza'],
    );
    const check = verify(path.join(dirs.downloads, second), '--json');
    assert.equal(check.status, 0, check.stdout);
    assert.equal(JSON.parse(check.stdout).signaturesVerified, proof.checkpoints.length);

    await app.exec(`document.getElementById('viewTimeline').click()`);
    await app.waitFor(`return document.querySelector('#timelineScroll svg.tl-chart')`);
    const drawn = await app.exec(`const s = document.getElementById('timelineScroll');
      return {
        summary: document.getElementById('timelineSummary').textContent,
        bands: s.querySelectorAll('rect.tl-band').length,
        dots: s.querySelectorAll('circle.tl-dot').length,
        line: !!s.querySelector('polyline.tl-line'),
        pastes: [...s.querySelectorAll('polygon.tl-paste title')].map((t) => t.textContent),
        rows: s.querySelectorAll('table.tl-table tbody tr').length,
      };`);
    assert.equal(drawn.summary, `2 sessions · ${proof.checkpoints.length} checkpoints`);
    assert.equal(drawn.bands, 2);
    assert.equal(drawn.dots, proof.checkpoints.length);
    assert.equal(drawn.line, true);
    assert.deepEqual(drawn.pastes, ['Quotation · 17 characters', 'AI draft · 14 characters']);
    assert.equal(drawn.rows, 2);
    await app.screenshot(path.join(screenshotDir, 'e2e-proof-timeline.png'));
  });
});
