// Sign-in in the real application against the local service: by e-mail, still signed in after a
// restart, sign-out, and the browser flow whose callback link arrives as a second launch. The
// system browser is a recorder registered as the handler of http links for this install only.
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeDirs, secondLaunch, sleep } from './lib/app.mjs';
import { privateKeyring } from './lib/keyring.mjs';
import { installRecorder, startService } from './lib/cloud.mjs';
import { click, closeLikeAUser, startWorkspace, typeInto } from './lib/workspace.mjs';

const EMAIL = 'journey@tolvane.test';
const PASSWORD = 'a journey password 8+';

const label = (app) => app.exec(`return document.getElementById('accountLabel').textContent`);

describe('sign-in without a reachable service', () => {
  test('the dialog shows local mode and the workspace works', async () => {
    const dirs = await makeDirs();
    // A loopback port nobody listens on.
    const app = await startWorkspace({ dirs, env: { TOLVANE_SERVICE_ORIGIN: 'http://127.0.0.1:9' } });
    try {
      assert.equal(await app.exec(`return document.documentElement.dataset.bootStage`), 'ready');
      await click(app, '#accountButton');
      await app.waitFor(`return !document.getElementById('accountOffline').hidden`);
      assert.equal(await app.exec(`return document.getElementById('loginForm').hidden`), true);
      assert.equal(
        await app.exec(`return document.getElementById('offlineTitle').textContent.trim()`),
        'Local mode is available',
      );
    } finally {
      await app.cleanup();
    }
  });
});

describe('sign-in in the application', () => {
  let dirs;
  let service;
  let recorder;
  let keyring;
  let env;
  let app;

  before(async () => {
    dirs = await makeDirs();
    const log = path.join(dirs.base, 'service.log');
    service = {
      ...(await startService(dirs.base, { email: EMAIL, password: PASSWORD, args: ['--log', log] })),
      log,
    };
    recorder = await installRecorder(dirs.base);
    // A keyring of its own: the sign-in and the cached configuration stored here must not reach
    // later journeys, which would start signed in.
    keyring = await privateKeyring();
    env = {
      ...keyring.env,
      ...recorder.env,
      TOLVANE_SERVICE_ORIGIN: service.origin,
      XDG_STATE_HOME: path.join(dirs.base, 'state'),
    };
    delete process.env.LOCALAPPDATA;
  });
  after(async () => {
    await app?.cleanup().catch(() => {});
    service?.stop();
    await keyring?.stop().catch(() => {});
  });

  test('by e-mail, then still signed in after a restart, then signed out', async () => {
    app = await startWorkspace({ dirs, env });
    assert.equal(await label(app), 'Account');
    await click(app, '#accountButton');
    await app.waitFor(`return !document.getElementById('loginForm').hidden`);
    assert.equal(
      await app.exec(`return document.getElementById('accountTitle').textContent`),
      'Sign in to sync',
    );
    await typeInto(app, '#loginEmail', EMAIL);
    await typeInto(app, '#loginPassword', PASSWORD);
    await click(app, '#emailLogin');
    await app.waitFor(`return document.getElementById('accountLabel').textContent === arguments[0]`, {
      args: [EMAIL],
    });
    await app.waitFor(`return !document.getElementById('accountDialog').open`);
    await closeLikeAUser(app);

    app = await startWorkspace({ dirs, env });
    await app.waitFor(`return document.getElementById('accountLabel').textContent === arguments[0]`, {
      args: [EMAIL],
    });
    await click(app, '#accountButton');
    await app.waitFor(`return !document.getElementById('accountProfile').hidden`);
    await click(app, '#logoutButton');
    await app.waitFor(`return document.getElementById('accountLabel').textContent === 'Account'`);
    await app.waitFor(`return !document.getElementById('loginForm').hidden`);
  });

  test('by the browser, the callback link delivered as a second launch', async () => {
    await click(app, '#googleLogin');
    const end = Date.now() + 15000;
    let urls = [];
    while (Date.now() < end && urls.length === 0) {
      await sleep(100);
      urls = await recorder.opened();
    }
    assert.equal(urls.length, 1, 'the provider page was opened in the browser');
    const provider = new URL(urls[0]);
    assert.equal(`${provider.origin}${provider.pathname}`, `${service.origin}/auth/v1/authorize`);

    // The browser's part: the sign-in page's form answers with the callback link.
    const form = new URLSearchParams(provider.searchParams);
    form.set('email', EMAIL);
    form.set('password', PASSWORD);
    const answer = await fetch(`${service.origin}/auth/v1/authorize`, {
      method: 'POST',
      body: form,
      redirect: 'manual',
    });
    const link = answer.headers.get('Location');
    assert.match(link, /^tolvane:\/\/auth\/callback\?code=/);

    const { code } = await secondLaunch(dirs, [link], env);
    assert.equal(code, 0);
    await app.waitFor(`return document.getElementById('accountLabel').textContent === arguments[0]`, {
      args: [EMAIL],
    });
  });

  test('the password and the tokens are in no log and no database file', async () => {
    const key = await app.execAsync(`
      const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('tolvane_desktop_auth')));
      return 'auth_' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('').slice(0, 48);`);
    const stored = JSON.parse(await app.invoke('secure_store_get', { key }));
    const secrets = [PASSWORD, stored.access_token, stored.refresh_token];
    assert.ok(secrets.every((s) => typeof s === 'string' && s.length > 8));

    const places = [
      ['diagnostics log', path.join(env.XDG_STATE_HOME, 'com.tolvane.desktop', 'logs', 'auth.log')],
      ['service log', service.log],
    ];
    for (const name of await readdir(dirs.data)) {
      if (name.startsWith('tolvane.db')) places.push([name, path.join(dirs.data, name)]);
    }
    const diagnostics = await readFile(places[0][1], 'utf8');
    assert.match(diagnostics, /session_created\tuser=present/);
    for (const [name, file] of places) {
      const content = await readFile(file, 'latin1');
      for (const secret of secrets) assert.equal(content.includes(secret), false, `${name} holds a secret`);
    }
    // WebKit asked before each cross-origin call of the client, and the service said yes.
    assert.match(await readFile(service.log, 'utf8'), /OPTIONS \/auth\/v1\/token 204/);
    const output = app.driver.stderr();
    for (const secret of secrets)
      assert.equal(output.includes(secret), false, 'driver output holds a secret');
  });
});
