// Cloud sync between two installs of the application signed in to one account of the local
// service, each with its own data folder and its own keyring (so its own device key). The first
// writes a text that reaches the second; both then change it while apart (the first is closed,
// then starts while the service refuses sync requests), the first meets the conflict, keeps its
// own version in the conflict dialog, and the second receives that version. Both end on the same
// text and export local proofs that tolvane-verify accepts; the second's records the cloud text.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appBinary, sleep } from './lib/app.mjs';
import {
  editorText,
  openDocument,
  pushed,
  refuseSync,
  signIn,
  start,
  syncUntil,
  startTwoDevices,
  stopTwoDevices,
} from './lib/devices.mjs';
import { click, closeLikeAUser, select, typeInto, waitSaved } from './lib/workspace.mjs';

const EMAIL = 'two-devices@tolvane.test';
const PASSWORD = 'a journey password 8+';
const verifier =
  process.env.TOLVANE_VERIFY ??
  path.resolve(path.dirname(appBinary), '..', '..', 'tools', 'verify', 'tolvane-verify');

const FIRST = 'Notes written at the first desk.';
const SECOND = ' A line added at the second desk.';
const APART = ' A line written at the first desk while apart.';

/** Ctrl+End, then the text: typing goes on at the end of the document, wherever the caret was. */
const typeAtEnd = (app, text) => typeInto(app, '#editor', `\uE009\uE010\uE009${text}`);

/** Clicks "Export local proof" and returns the parsed file and its path once it is downloaded. */
async function exportProof(app) {
  const earlier = await readdir(app.dirs.downloads);
  await click(app, '#exportProof');
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    const name = (await readdir(app.dirs.downloads)).find((f) => f.endsWith('.json') && !earlier.includes(f));
    if (name) {
      const file = path.join(app.dirs.downloads, name);
      // The host writes the whole file before it shows the success toast.
      await app.waitFor(
        `return document.getElementById('toast').textContent.startsWith('Local proof exported.')`,
      );
      return { file, proof: JSON.parse(await readFile(file, 'utf8')) };
    }
    await sleep(100);
  }
  throw new Error('no proof file was downloaded');
}

describe('cloud sync between two devices', () => {
  let service;
  let a;
  let b;
  let shared; // { projectId, documentId } of the text both devices edit

  const ctx = {};
  before(async () => {
    await startTwoDevices(ctx, EMAIL, PASSWORD);
    ({ service, a, b } = ctx);
  });
  after(() => stopTwoDevices(ctx));

  test('a text written on one device reaches the other', { timeout: 300000 }, async () => {
    await start(a);
    await start(b);
    await signIn(a.app, EMAIL, PASSWORD);
    await a.app.waitFor(`return document.getElementById('editor')?.isContentEditable`);
    await typeInto(a.app, '#editor', FIRST);
    await waitSaved(a.app);
    [shared] = await select(
      a.app,
      'SELECT id documentId,project_id projectId FROM documents WHERE content LIKE $1',
      [`%${FIRST}%`],
    );
    assert.ok(shared, 'the typed text is stored');
    await pushed(a.app);

    await signIn(b.app, EMAIL, PASSWORD);
    await syncUntil(
      b.app,
      async () =>
        (await select(b.app, 'SELECT id FROM documents WHERE id=$1', [shared.documentId])).length === 1,
      'the first device text',
    );
    await openDocument(b.app, shared.projectId, shared.documentId);
    assert.equal(await editorText(b.app), FIRST);
  });

  test('edits made apart meet as a conflict that the dialog resolves', { timeout: 400000 }, async () => {
    // The first device goes away; the second changes the text and syncs it.
    await closeLikeAUser(a.app);
    a.app = null;
    await typeAtEnd(b.app, SECOND);
    await waitSaved(b.app);
    await pushed(b.app);

    // The first device starts while the service refuses every sync request, and changes the
    // text it still holds.
    await refuseSync(service, true);
    await start(a);
    await a.app.waitFor(`return document.getElementById('accountLabel').textContent === arguments[0]`, {
      args: [EMAIL],
      timeout: 30000,
    });
    await openDocument(a.app, shared.projectId, shared.documentId);
    assert.equal(await editorText(a.app), FIRST);
    await typeAtEnd(a.app, APART);
    await waitSaved(a.app);
    assert.equal(
      (await select(a.app, 'SELECT COUNT(*) n FROM sync_queue WHERE entity_id=$1', [shared.documentId]))[0].n,
      1,
    );

    // Back in touch: the stale change becomes a conflict, nothing is overwritten.
    await refuseSync(service, false);
    await syncUntil(
      a.app,
      () => a.app.exec(`return !document.getElementById('openSyncConflicts').hidden`),
      'a conflict',
    );
    assert.equal(
      await a.app.exec(`return document.getElementById('syncStatus').textContent`),
      '1 sync conflict to review',
    );
    assert.equal(await editorText(a.app), FIRST + APART);

    await click(a.app, '#openSyncConflicts');
    await a.app.waitFor(`return document.getElementById('syncConflictDialog').open`);
    await a.app.waitFor(`return !document.getElementById('syncConflictContent').hidden`);
    const preview = (side) =>
      a.app.exec(`return document.getElementById(arguments[0]).textContent`, `${side}VersionPreview`);
    assert.equal(await preview('local'), FIRST + APART);
    assert.equal(await preview('remote'), FIRST + SECOND);
    await click(a.app, '#chooseLocalVersion');
    assert.equal(
      await a.app.exec(`return document.getElementById('syncResolutionSummary').textContent`),
      'The current device version will be queued for secure cloud sync.',
    );
    await click(a.app, '#confirmSyncConflict');
    await a.app.waitFor(`return !document.getElementById('syncConflictEmpty').hidden`);
    await click(a.app, '#cancelSyncConflict');
    await pushed(a.app);
    assert.equal(await a.app.exec(`return document.getElementById('openSyncConflicts').hidden`), true);
    assert.deepEqual(
      await select(a.app, 'SELECT resolution FROM sync_conflicts WHERE entity_id=$1', [shared.documentId]),
      [{ resolution: 'local' }],
    );

    // The second device receives the kept version in its open editor.
    await syncUntil(
      b.app,
      async () =>
        (
          await select(b.app, 'SELECT content FROM documents WHERE id=$1', [shared.documentId])
        )[0].content.includes(APART.trim()),
      'the kept version',
    );
    await b.app.waitFor(`return document.getElementById('editor').innerText.trim() === arguments[0]`, {
      args: [FIRST + APART],
    });
    assert.equal(await editorText(a.app), FIRST + APART);
  });

  test('both devices export local proofs that verify', { timeout: 200000 }, async () => {
    const proofs = {};
    for (const d of [a, b]) {
      const { file, proof } = await exportProof(d.app);
      const run = spawnSync(verifier, [file], { encoding: 'utf8' });
      assert.equal(run.status, 0, `${d.name} device proof: ${run.stdout}${run.stderr}`);
      assert.equal(proof.document.id, shared.documentId);
      proofs[d.name] = proof;
    }
    // The second device received remote text over its own: sealed as "cloud_apply".
    const applied = (proofs.second.operations ?? []).filter((o) => o.type === 'cloud_apply');
    assert.ok(applied.length >= 1, 'the second device proof holds a cloud_apply entry');
    assert.ok(applied.every((o) => o.source === 'cloud_sync'));
    // Both end on the same text, and on the second it is the text the cloud brought.
    const last = (proof) => proof.checkpoints.at(-1).contentHash;
    assert.equal(last(proofs.first), last(proofs.second));
    assert.equal(applied.at(-1).afterContentHash, last(proofs.second));
    // The first device's text was never replaced by the cloud.
    assert.equal((proofs.first.operations ?? []).filter((o) => o.type === 'cloud_apply').length, 0);
    assert.notEqual(proofs.first.device.keyId, proofs.second.device.keyId);
  });
});
