// Installs of the application signed in to one account of the local service, for the sync
// journeys: each with its own folders and keyring (so its own device key), started, signed in,
// and synced the way the system starts a run.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { makeDirs, sleep } from './app.mjs';
import { startService } from './cloud.mjs';
import { privateKeyring } from './keyring.mjs';
import { click, select, startWorkspace, typeInto } from './workspace.mjs';

/**
 * Fills `ctx` with a local service (its fault switches on) holding one account, and two installs
 * on it, `a` and `b`, not started yet. What was made before a failure is still in `ctx`, for
 * `stopTwoDevices`.
 */
export async function startTwoDevices(ctx, email, password) {
  ctx.base = (await makeDirs()).base;
  ctx.service = await startService(ctx.base, { email, password, args: ['--admin'] });
  delete process.env.LOCALAPPDATA;
  ctx.a = await device(ctx.service, 'first');
  ctx.b = await device(ctx.service, 'second');
}

export async function stopTwoDevices(ctx) {
  for (const d of [ctx.a, ctx.b]) {
    await d?.app?.cleanup().catch(() => {});
    await d?.keyring.stop().catch(() => {});
  }
  ctx.service?.stop();
  if (ctx.base) {
    await rm(ctx.base, { recursive: true, force: true }).catch(() => {});
  }
}

/** One install: folders, keyring and environment that survive a restart of the app. */
export async function device(service, name) {
  const dirs = await makeDirs();
  const keyring = await privateKeyring();
  const env = {
    ...keyring.env,
    TOLVANE_SERVICE_ORIGIN: service.origin,
    XDG_STATE_HOME: path.join(dirs.base, 'state'),
  };
  return { name, dirs, keyring, env, app: null };
}

export async function start(d) {
  d.app = await startWorkspace({ dirs: d.dirs, env: d.env });
  assert.equal(await d.app.exec(`return document.documentElement.dataset.bootStage`), 'ready');
  return d.app;
}

export async function signIn(app, email, password) {
  await click(app, '#accountButton');
  await app.waitFor(`return !document.getElementById('loginForm').hidden`);
  await typeInto(app, '#loginEmail', email);
  await typeInto(app, '#loginPassword', password);
  await click(app, '#emailLogin');
  await app.waitFor(`return document.getElementById('accountLabel').textContent === arguments[0]`, {
    args: [email],
    timeout: 30000,
  });
  await app.waitFor(`return !document.getElementById('accountDialog').open`);
}

export const queued = async (app) => (await select(app, 'SELECT COUNT(*) n FROM sync_queue'))[0].n;
export const syncState = (app) => app.exec(`return document.getElementById('syncStatus').dataset.state`);

/** Starts one sync run the way the system does when the network comes back, and waits for its end. */
export async function syncOnce(app) {
  await app.exec(`window.dispatchEvent(new Event('online'))`);
  await app.waitFor(`return document.getElementById('syncStatus').dataset.state !== 'syncing'`, {
    timeout: 60000,
  });
}

/**
 * Starts sync runs the way the system does when the network comes back (no control starts one;
 * otherwise only the 30 s interval, the account and a resolution do) until `done` holds after a run.
 */
export async function syncUntil(app, done, what) {
  const end = Date.now() + 120000;
  for (;;) {
    await syncOnce(app);
    if (await done()) return;
    if (Date.now() > end) throw new Error(`sync never reached: ${what}`);
    await sleep(500);
  }
}

export const pushed = (app) =>
  syncUntil(
    app,
    async () => (await queued(app)) === 0 && (await syncState(app)) === 'synced',
    'nothing queued',
  );

/** Opens a document from the binder, switching the project chooser to its project first. */
export async function openDocument(app, projectId, documentId) {
  if ((await app.exec(`return document.getElementById('projectSelect').value`)) !== projectId) {
    await click(app, `#projectSelect option[value="${projectId}"]`);
  }
  const row = `#documentList [data-id="${documentId}"]`;
  await app.waitFor(`return !!document.querySelector(arguments[0])`, { args: [row], timeout: 30000 });
  await click(app, row);
  await app.waitFor(
    `return document.querySelector(arguments[0]).classList.contains('active') && document.getElementById('editor').isContentEditable`,
    { args: [row], timeout: 30000 },
  );
}

export const editorText = (app) => app.exec(`return document.getElementById('editor').innerText.trim()`);

/** Turns the service's refusal of every sync request on or off (it runs with `--admin`). */
export async function refuseSync(service, on) {
  const answer = on
    ? await fetch(`${service.origin}/__admin/faults`, {
        method: 'PUT',
        body: JSON.stringify({ method: 'POST', path: '/api/desktop/sync', status: 503 }),
      })
    : await fetch(`${service.origin}/__admin/faults`, { method: 'DELETE' });
  assert.equal(answer.status, 200);
}
