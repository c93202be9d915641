// A project deleted on the service while another device still holds unpushed typing in it. Two
// installs of the application on one account of the local service: the first types into the
// project's open text with real key events while the service refuses its sync requests, the
// second deletes the project, and the first comes back. The deletion meets the first device as a
// conflict, nothing typed is lost, and keeping the device's version brings the project back to
// the service and to the second device. A second deletion, accepted, removes the project on the
// first device, and its editor leaves the removed text: it never shows "Saved" for it.
//
// The application has no control that deletes a project: the second device's deletion is the
// sync request its client would send (its own session and device identity, a delete change on
// the revision it holds), sent to the service directly.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { screenshotDir } from './lib/app.mjs';
import {
  editorText,
  openDocument,
  pushed,
  refuseSync,
  signIn,
  start,
  syncOnce,
  syncUntil,
  startTwoDevices,
  stopTwoDevices,
} from './lib/devices.mjs';
import { click, select, shoot, typeInto, waitSaved, xKeyboard } from './lib/workspace.mjs';

const EMAIL = 'deletion@tolvane.test';
const PASSWORD = 'a journey password 8+';
const PROJECT = 'Harbour notes';
const FIRST = 'Notes on the harbour.';
const markers = (prefix, from, to) =>
  Array.from({ length: to - from + 1 }, (_, i) => `${prefix}${String(from + i).padStart(2, '0')}`);
const ROUND_ONE = markers('mark', 1, 17);
const ROUND_TWO = markers('late', 1, 5);

const shot = (app, name) => shoot(app, path.join(screenshotDir, `e2e-sync-deletion-${name}.png`));
const conflictShown = (app) => app.exec(`return !document.getElementById('openSyncConflicts').hidden`);
const missing = (text, words) => words.filter((w) => !text.includes(w));

/** The sync request the device's client sends to delete a project it holds at `revision`. */
async function deleteProjectAs(service, app, projectId) {
  const key = await app.execAsync(`
    const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('tolvane_desktop_auth')));
    return 'auth_' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('').slice(0, 48);`);
  const { access_token: token } = JSON.parse(await app.invoke('secure_store_get', { key }));
  const [known] = await select(
    app,
    "SELECT remote_revision revision FROM sync_state WHERE entity_type='project' AND entity_id=$1",
    [projectId],
  );
  const change = {
    entityType: 'project',
    entityId: projectId,
    operation: 'delete',
    baseRevision: known.revision,
    payload: {},
  };
  const answer = await fetch(`${service.origin}/api/desktop/sync`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ device: await app.invoke('device_identity'), cursor: null, changes: [change] }),
  });
  const body = await answer.json();
  assert.deepEqual(body.applied, [
    { entityType: 'project', entityId: projectId, revision: known.revision + 1 },
  ]);
}

describe('a project deleted on another device over unpushed typing', () => {
  let service;
  let a;
  let b;
  let shared; // { projectId, documentId } of the text both devices hold
  let keys; // the first device's real keyboard

  const ctx = {};
  before(async () => {
    await startTwoDevices(ctx, EMAIL, PASSWORD);
    ({ service, a, b } = ctx);
  });
  after(() => stopTwoDevices(ctx));

  /**
   * The first device types while the service refuses its requests; halfway, the second deletes
   * the project (the refusal is lifted for that one request, within the first device's retry
   * wait), then the first types on. Resolves once the first device shows the conflict.
   */
  async function typeApartWhileDeleted(words) {
    const half = Math.ceil(words.length / 2);
    await refuseSync(service, true);
    await click(a.app, '#editor');
    await keys.key('ctrl+End');
    await keys.type(` ${words.slice(0, half).join(' ')}`);
    await waitSaved(a.app);
    // A run that fails: the next one waits for the retry schedule (30 s at least).
    await syncOnce(a.app);
    assert.equal(await a.app.exec(`return document.getElementById('syncStatus').dataset.state`), 'pending');
    await refuseSync(service, false);
    await deleteProjectAs(service, b.app, shared.projectId);
    await refuseSync(service, true);
    await keys.type(` ${words.slice(half).join(' ')}`);
    await waitSaved(a.app);
    const inQueue = await select(a.app, 'SELECT entity_type type FROM sync_queue WHERE entity_id=$1', [
      shared.documentId,
    ]);
    assert.deepEqual(inQueue, [{ type: 'document' }], 'the typing is still waiting to be sent');

    // Back in touch: the run sends the typing and brings the deletion, made without it.
    await refuseSync(service, false);
    await syncUntil(a.app, () => conflictShown(a.app), 'a conflict');
  }

  const storedText = async (app) =>
    (await select(app, 'SELECT content FROM documents WHERE id=$1', [shared.documentId]))[0]?.content ?? null;

  test('a text in a project reaches the other device', { timeout: 300000 }, async () => {
    await start(a);
    await start(b);
    keys = xKeyboard(a.app);
    await signIn(a.app, EMAIL, PASSWORD);
    await click(a.app, '#newProject');
    await typeInto(a.app, '#dialogInput', `${PROJECT}\uE007`);
    await a.app.waitFor(
      `return document.getElementById('projectSelect').selectedOptions[0]?.textContent === arguments[0] && document.getElementById('editor').isContentEditable`,
      { args: [PROJECT] },
    );
    await typeInto(a.app, '#editor', FIRST);
    await waitSaved(a.app);
    [shared] = await select(
      a.app,
      'SELECT d.id documentId,d.project_id projectId FROM documents d JOIN projects p ON p.id=d.project_id WHERE p.name=$1',
      [PROJECT],
    );
    assert.ok(shared, 'the project holds its text');
    await pushed(a.app);

    await signIn(b.app, EMAIL, PASSWORD);
    await syncUntil(b.app, async () => (await storedText(b.app)) !== null, 'the first device text');
    await openDocument(b.app, shared.projectId, shared.documentId);
    assert.equal(await editorText(b.app), FIRST);
  });

  test(
    'the deletion is a conflict; keeping the device version brings the project back',
    { timeout: 400000 },
    async () => {
      await typeApartWhileDeleted(ROUND_ONE);

      // Nothing typed is lost: in the row and in the editor, which still shows the text.
      assert.deepEqual(missing(await storedText(a.app), ROUND_ONE), [], 'every marker is stored');
      assert.deepEqual(missing(await editorText(a.app), ROUND_ONE), [], 'every marker is on screen');
      assert.equal(
        await a.app.exec(`return document.querySelector('#documentList .active')?.dataset.id`),
        shared.documentId,
      );
      assert.equal(
        (await select(a.app, 'SELECT id FROM projects WHERE id=$1', [shared.projectId])).length,
        1,
      );
      assert.equal(
        await a.app.exec(`return document.getElementById('syncStatus').textContent`),
        '1 sync conflict to review',
      );
      await shot(a.app, '1-conflict');

      await click(a.app, '#openSyncConflicts');
      await a.app.waitFor(`return document.getElementById('syncConflictDialog').open`);
      await a.app.waitFor(`return !document.getElementById('syncConflictContent').hidden`);
      const shown = (id) => a.app.exec(`return document.getElementById(arguments[0]).textContent`, id);
      assert.equal(await shown('syncConflictEntityTitle'), PROJECT);
      assert.equal(await shown('localVersionTitle'), PROJECT);
      assert.equal(await shown('remoteVersionTitle'), 'Removed item');
      assert.equal(await shown('remoteVersionState'), 'Removed');
      await shot(a.app, '2-dialog');
      await click(a.app, '#chooseLocalVersion');
      await click(a.app, '#confirmSyncConflict');
      await a.app.waitFor(`return !document.getElementById('syncConflictEmpty').hidden`);
      await click(a.app, '#cancelSyncConflict');
      await pushed(a.app);
      assert.deepEqual(missing(await editorText(a.app), ROUND_ONE), []);

      // The second device had applied the deletion; it receives the project and every marker again.
      await syncUntil(
        b.app,
        async () => missing((await storedText(b.app)) ?? '', ROUND_ONE).length === 0,
        'the kept project',
      );
      assert.equal(
        (await select(b.app, 'SELECT name FROM projects WHERE id=$1', [shared.projectId]))[0]?.name,
        PROJECT,
      );
      await openDocument(b.app, shared.projectId, shared.documentId);
      assert.deepEqual(missing(await editorText(b.app), ROUND_ONE), []);
      await shot(b.app, '3-kept-on-second');
    },
  );

  test(
    'an accepted deletion removes the project, and the editor leaves its text',
    { timeout: 400000 },
    async () => {
      await typeApartWhileDeleted(ROUND_TWO);
      assert.deepEqual(missing(await storedText(a.app), ROUND_TWO), []);

      await click(a.app, '#openSyncConflicts');
      await a.app.waitFor(`return !document.getElementById('syncConflictContent').hidden`);
      await click(a.app, '#chooseRemoteVersion');
      await shot(a.app, '4-accept');
      await click(a.app, '#confirmSyncConflict');
      await a.app.waitFor(`return !document.getElementById('syncConflictEmpty').hidden`);
      await click(a.app, '#cancelSyncConflict');

      for (const table of ['projects', 'documents']) {
        const ids = await select(a.app, `SELECT id FROM ${table} WHERE id IN ($1,$2)`, [
          shared.projectId,
          shared.documentId,
        ]);
        assert.deepEqual(ids, [], `no ${table} row is left`);
      }
      assert.deepEqual(
        await select(a.app, 'SELECT id FROM sync_queue WHERE entity_id IN ($1,$2)', [
          shared.projectId,
          shared.documentId,
        ]),
        [],
      );
      const shown = await a.app.exec(
        `return { text: document.getElementById('editor').innerText, save: document.getElementById('saveState').textContent, active: document.querySelector('#documentList .active')?.dataset.id ?? null }`,
      );
      assert.deepEqual(
        missing(shown.text, [...ROUND_ONE, ...ROUND_TWO]).length,
        ROUND_ONE.length + ROUND_TWO.length,
        'the removed text is off the screen',
      );
      assert.notEqual(shown.active, shared.documentId);
      await shot(a.app, '5-accepted');

      // What is typed now lands in the document the editor shows, and "Saved" means it is stored.
      await click(a.app, '#editor');
      await keys.key('ctrl+End');
      await keys.type(' after01');
      await waitSaved(a.app);
      const open = await a.app.exec(
        `return document.querySelector('#documentList .active')?.dataset.id ?? null`,
      );
      assert.ok(open, 'the editor shows a document of the binder');
      const [row] = await select(a.app, 'SELECT content FROM documents WHERE id=$1', [open]);
      assert.ok(row?.content.includes('after01'), 'the text typed after is stored in the open document');
      await shot(a.app, '6-typing-after');

      // The second device, which deleted it, ends without the project too.
      await syncUntil(
        b.app,
        async () =>
          (await select(b.app, 'SELECT id FROM projects WHERE id=$1', [shared.projectId])).length === 0,
        'the deletion on the second device',
      );
    },
  );
});
