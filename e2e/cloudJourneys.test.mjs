// Certificates, companion imports and the update check in the real application against the local
// service: certify a document (receipt stored, certificate page opened through the opener), import
// a companion transfer whose link arrives as a second launch, and see a newer release offered.
// The system browser is a recorder registered as the handler of http links for this install only.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, makeDirs, secondLaunch, sleep } from './lib/app.mjs';
import { privateKeyring } from './lib/keyring.mjs';
import { installRecorder, serviceBinary, startService } from './lib/cloud.mjs';
import { click, languageEnv, select, startWorkspace, typeInto } from './lib/workspace.mjs';

const EMAIL = 'certify@tolvane.test';
const PASSWORD = 'a journey password 8+';

function stableJson(value) {
  if (value === null || typeof value !== 'object') return JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map(stableJson).join(',')}]`;
  return `{${Object.keys(value)
    .filter((k) => value[k] !== undefined)
    .sort()
    .map((k) => `${JSON.stringify(k)}:${stableJson(value[k])}`)
    .join(',')}}`;
}
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

/** A companion proof of one checkpoint, as the browser companion records it. */
function companionProof() {
  const sessionId = '6c1d3a0e-2b4f-4c8d-9e7a-1f2b3c4d5e6f';
  const stats = {
    typedCharacters: 4200,
    deletedCharacters: 120,
    pastedCharacters: 0,
    pasteEvents: 0,
    inputEvents: 4400,
    activeSeconds: 125,
    intervalCount: 4000,
    intervalSumMs: 800000,
    intervalSquareSumMs: 300000000,
  };
  const checkpoint = {
    format: 'tolvane-companion-checkpoint-v2',
    sessionId,
    sequence: 1,
    previousHash: 'genesis',
    createdAt: '2026-12-15T09:30:00.000Z',
    reason: 'stop',
    stats,
    pasteHashCount: 0,
  };
  checkpoint.hash = sha256(stableJson(checkpoint));
  return {
    format: 'tolvane-companion-proof',
    version: 2,
    assuranceLevel: 'browser-companion',
    exportedAt: '2026-12-15T09:31:00.000Z',
    session: {
      id: sessionId,
      checkpointVersion: 2,
      status: 'stopped',
      startedAt: '2026-12-15T09:00:00.000Z',
      endedAt: '2026-12-15T09:30:00.000Z',
      lastActivityAt: '2026-12-15T09:29:50.000Z',
      page: { site: 'Google Docs', documentKey: sha256('a document') },
      stats,
      pasteHashes: [],
      checkpoints: [checkpoint],
    },
    chain: { valid: true, checkpointCount: 1, finalHash: checkpoint.hash },
  };
}

describe('certificates, companion imports and updates in the application', () => {
  let dirs;
  let service;
  let recorder;
  let keyring;
  let env;
  let app;

  before(async () => {
    dirs = await makeDirs();
    service = await startService(dirs.base, {
      email: EMAIL,
      password: PASSWORD,
      args: ['--release-version', '0.7.0', '--admin'],
    });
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
    app = await startWorkspace({ dirs, env });
  });
  after(async () => {
    await app?.cleanup().catch(() => {});
    service?.stop();
    await keyring?.stop().catch(() => {});
  });

  test('a newer release is offered on the update button after start', async () => {
    await app.waitFor(
      `return document.getElementById('checkUpdates').classList.contains('update-available')`,
    );
    assert.equal(await app.exec(`return document.getElementById('checkUpdates').title`), '0.7.0');
    await click(app, '#checkUpdates');
    const urls = await recorder.waitOpened(1);
    assert.equal(urls[0], `${service.origin}/download/tolvane-0.7.0`);
    await app.waitFor(`return document.getElementById('checkUpdates').textContent === 'Update available'`);

    // A failing manual check says so as a toast and a tooltip, the button goes back to its own
    // label, and the download action is dropped.
    await fetch(`${service.origin}/__admin/faults`, {
      method: 'PUT',
      body: JSON.stringify({ path: '/api/desktop/releases', status: 500, times: 1 }),
    });
    await click(app, '#checkUpdates');
    await app.waitFor(`return document.getElementById('checkUpdates').title === 'Update check unavailable'`);
    assert.equal(
      await app.exec(`return document.getElementById('checkUpdates').textContent`),
      'Check updates',
    );
    assert.equal(
      await app.exec(`return document.getElementById('toast').textContent`),
      'Update check unavailable',
    );
    assert.equal(
      await app.exec(`return document.getElementById('checkUpdates').classList.contains('update-available')`),
      false,
    );
    assert.equal((await recorder.waitOpened(2)).length, 2);
  });

  test('certify the open document: receipt stored, page opened, link in the proof pane', async () => {
    await click(app, '#accountButton');
    await app.waitFor(`return !document.getElementById('loginForm').hidden`);
    await app.exec(
      `for (const id of ['loginEmail', 'loginPassword']) document.getElementById(id).value = ''`,
    );
    await typeInto(app, '#loginEmail', EMAIL);
    await typeInto(app, '#loginPassword', PASSWORD);
    await click(app, '#emailLogin');
    await app.waitFor(`return document.getElementById('accountLabel').textContent === arguments[0]`, {
      args: [EMAIL],
    });
    await app.exec(`document.getElementById('accountDialog').close()`);

    // Text, a first checkpoint (the local export seals one), more text after it.
    await app.waitFor(`return document.getElementById('editor')?.isContentEditable`);
    await typeInto(app, '#editor', 'The first paragraph of an essay that is going to be certified.');
    await app.exec(`document.getElementById('exportProof').click()`);
    await app.waitFor(`return Number(document.getElementById('checkpointCount').textContent) >= 1`);
    await typeInto(app, '#editor', ' And a second sentence.');
    await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`);
    // Two minutes of active time, as an earlier session of this document.
    const [doc] = await select(app, 'SELECT id FROM documents ORDER BY updated_at DESC LIMIT 1');
    await app.invoke('sql:execute', {
      db: 'sqlite:tolvane.db',
      query:
        "INSERT INTO local_sessions (id,document_id,started_at,ended_at,active_seconds,typed) VALUES ('5e0c9a1b-1111-4222-8333-944455556666',$1,'2026-12-15T08:00:00.000Z','2026-12-15T08:05:00.000Z',150,60)",
      values: [doc.id],
    });

    await click(app, '#certifyOnline');
    await app.waitFor(`return document.getElementById('certificateDialog').open`);
    assert.deepEqual(
      await app.exec(
        `return ['certContentState','certChainState','certDisclosureState'].map((id) => document.getElementById(id).textContent)`,
      ),
      ['Ready', 'Ready', 'Ready'],
    );
    await app.waitFor(`return !document.getElementById('confirmCertificate').disabled`);
    await click(app, '#confirmCertificate');
    assert.equal(
      await app.exec(`return document.getElementById('certificateMessage').textContent`),
      'Confirm the required consent before continuing.',
    );
    await click(app, '#certificateConsent');

    // A service failure: shown with its stage, logged, nothing stored, and the author can retry.
    await fetch(`${service.origin}/__admin/faults`, {
      method: 'PUT',
      body: JSON.stringify({ method: 'POST', path: '/api/desktop/certificates', status: 503, times: 1 }),
    });
    await click(app, '#confirmCertificate');
    await app.waitFor(
      `return document.getElementById('certificateMessage').textContent.startsWith('Certificate could not be issued. (server_request: ')`,
      { timeout: 30000 },
    );
    assert.equal((await select(app, 'SELECT COUNT(*) n FROM certificate_receipts'))[0].n, 0);
    const log = await readFile(
      path.join(env.XDG_STATE_HOME, 'com.tolvane.desktop', 'logs', 'auth.log'),
      'utf8',
    );
    assert.match(log, /certification_error.*server_request/);
    await app.waitFor(`return !document.getElementById('confirmCertificate').disabled`);

    await click(app, '#confirmCertificate');
    await app.waitFor(`return document.getElementById('certificateMessage').classList.contains('success')`, {
      timeout: 30000,
    });
    const rows = await select(app, 'SELECT document_id,verify_url,receipt_json FROM certificate_receipts');
    assert.equal(rows.length, 1);
    assert.equal(rows[0].document_id, doc.id);
    assert.ok(rows[0].verify_url.startsWith(`${service.origin}/certificates/`));
    assert.equal(JSON.parse(rows[0].receipt_json).signature.algorithm, 'Ed25519');
    const urls = await recorder.waitOpened(3);
    assert.equal(urls[2], rows[0].verify_url);
    await app.waitFor(`return !document.getElementById('certificateDialog').open`);
    assert.equal(await app.exec(`return document.getElementById('lastCertificate').hidden`), false);
    const page = await fetch(rows[0].verify_url);
    assert.equal(page.status, 200);
  });

  test('a companion transfer delivered as a second launch is previewed, saved and removed from the service', async () => {
    const file = path.join(dirs.base, 'companion-proof.json');
    await writeFile(file, JSON.stringify(companionProof()));
    const made = spawnSync(serviceBinary, ['--store', service.store, '--make-transfer', file], {
      encoding: 'utf8',
    });
    assert.equal(made.status, 0, made.stderr);
    const link = made.stdout.trim();
    assert.match(link, /^tolvane:\/\/proof\/import\?id=/);

    // A link with a changed key: the transfer does not open, nothing is stored, it stays on the
    // service; a link with hostile parameters is not taken at all.
    const wrongKey = link.replace(/#key=(.)/, (_, c) => `#key=${c === 'A' ? 'B' : 'A'}`);
    await secondLaunch(dirs, [wrongKey], env);
    await app.waitFor(
      `return document.getElementById('companionImportMessage').textContent.startsWith('The transfer is invalid')`,
      { timeout: 20000 },
    );
    assert.equal((await select(app, 'SELECT COUNT(*) n FROM companion_imports'))[0].n, 0);
    await app.exec(`document.getElementById('companionImportDialog').close()`);
    await secondLaunch(dirs, [link.replace(/token=[^#]+/, "token=x'%22%3Cscript%3E%3C/script%3E")], env);
    await sleep(1000);
    assert.equal(await app.exec(`return document.getElementById('companionImportDialog').open`), false);

    const { code } = await secondLaunch(dirs, [link], env);
    assert.equal(code, 0);
    await app.waitFor(`return !document.getElementById('companionImportPreview').hidden`, { timeout: 20000 });
    assert.equal(
      await app.exec(`return document.getElementById('companionImportSite').textContent`),
      'Google Docs',
    );
    assert.equal(
      await app.exec(`return document.getElementById('companionImportMessage').textContent`),
      'Catena SHA-256 verificata. Il documento non e incluso.',
    );
    assert.match(
      await app.exec(`return document.getElementById('companionImportMetrics').textContent`),
      /2m 5s/,
    );
    await click(app, '#saveCompanionLocal');
    await app.waitFor(`return document.getElementById('companionImportCount').textContent === '1'`);
    const rows = await select(app, 'SELECT session_id,source_site,typed_characters FROM companion_imports');
    assert.deepEqual(rows, [
      {
        session_id: '6c1d3a0e-2b4f-4c8d-9e7a-1f2b3c4d5e6f',
        source_site: 'Google Docs',
        typed_characters: 4200,
      },
    ]);
    const url = new URL(link);
    const gone = await fetch(`${service.origin}/api/proof-transfers/${url.searchParams.get('id')}`, {
      headers: { Authorization: `Bearer ${url.searchParams.get('token')}` },
    });
    assert.equal(gone.status, 401);

    // The same link again: the transfer is gone, nothing more is stored, the app keeps working.
    await secondLaunch(dirs, [link], env);
    await app.waitFor(
      `return document.getElementById('companionImportMessage').textContent.startsWith('The transfer is invalid')`,
    );
    assert.equal((await select(app, 'SELECT COUNT(*) n FROM companion_imports'))[0].n, 1);
  });
  test('sync chosen while signed out: sign in, the pending import comes back, and is uploaded', async () => {
    await app.exec(`document.getElementById('companionImportDialog').close()`);
    await click(app, '#accountButton');
    await app.waitFor(`return !document.getElementById('accountProfile').hidden`);
    await click(app, '#logoutButton');
    await app.waitFor(`return document.getElementById('accountLabel').textContent === 'Account'`);
    await app.exec(`document.getElementById('accountDialog').close()`);

    const proof = companionProof();
    proof.session.id = '7d2e4b1f-3c5a-4d9e-8f0b-2a3b4c5d6e7f';
    for (const checkpoint of proof.session.checkpoints) {
      checkpoint.sessionId = proof.session.id;
      delete checkpoint.hash;
      checkpoint.hash = sha256(stableJson(checkpoint));
    }
    proof.chain.finalHash = proof.session.checkpoints[0].hash;
    const file = path.join(dirs.base, 'companion-proof-2.json');
    await writeFile(file, JSON.stringify(proof));
    const made = spawnSync(serviceBinary, ['--store', service.store, '--make-transfer', file], {
      encoding: 'utf8',
    });
    assert.equal(made.status, 0, made.stderr);
    await secondLaunch(dirs, [made.stdout.trim()], env);
    await app.waitFor(`return !document.getElementById('companionImportPreview').hidden`, { timeout: 20000 });
    assert.equal(
      await app.exec(`return document.getElementById('saveCompanionCloud').textContent`),
      'Sign in to sync',
    );
    await click(app, '#saveCompanionCloud');
    await app.waitFor(`return document.getElementById('accountDialog').open`);
    assert.equal(await app.exec(`return document.getElementById('companionImportDialog').open`), false);

    await app.waitFor(`return !document.getElementById('loginForm').hidden`);
    await app.exec(
      `for (const id of ['loginEmail', 'loginPassword']) document.getElementById(id).value = ''`,
    );
    await typeInto(app, '#loginEmail', EMAIL);
    await typeInto(app, '#loginPassword', PASSWORD);
    await click(app, '#emailLogin');
    await app.waitFor(`return !document.getElementById('accountDialog').open`);
    await app.waitFor(
      `return document.getElementById('companionImportDialog').open && !document.getElementById('companionImportPreview').hidden`,
    );
    assert.equal(
      await app.exec(`return document.getElementById('saveCompanionCloud').textContent`),
      'Save and sync',
    );
    await click(app, '#saveCompanionCloud');
    await app.waitFor(`return document.querySelector('.companion-state.synced') !== null`);
    const [row] = await select(
      app,
      'SELECT remote_import_id,synced_at,sync_error FROM companion_imports WHERE session_id=$1',
      [proof.session.id],
    );
    assert.ok(row.remote_import_id && row.synced_at);
    assert.equal(row.sync_error, null);
    assert.equal(await app.exec(`return document.getElementById('companionImportCount').textContent`), '2');
  });
  test('a handoff link given at start opens the import once the workspace is up', async () => {
    const proof = companionProof();
    proof.exportedAt = '2026-12-15T09:45:00.000Z';
    const file = path.join(dirs.base, 'companion-proof-3.json');
    await writeFile(file, JSON.stringify(proof));
    const made = spawnSync(serviceBinary, ['--store', service.store, '--make-transfer', file], {
      encoding: 'utf8',
    });
    assert.equal(made.status, 0, made.stderr);
    await app.quit();
    app = await launchApp({
      dirs,
      env: { ...languageEnv('en_US.UTF-8'), ...env },
      args: [made.stdout.trim()],
    });
    await app.waitFor(`return !document.getElementById('companionImportPreview').hidden`, { timeout: 30000 });
    await click(app, '#saveCompanionLocal');
    // The preview's "verified" line is already a success; the save is done when the line says
    // where the proof went.
    await app.waitFor(
      `return document.getElementById('companionImportMessage').textContent.startsWith('Saved under')`,
    );
    // The same companion session again: one row, with the newer proof.
    const rows = await select(app, 'SELECT receipt_json FROM companion_imports WHERE session_id=$1', [
      proof.session.id,
    ]);
    assert.equal(rows.length, 1);
    assert.equal(JSON.parse(rows[0].receipt_json).exportedAt, '2026-12-15T09:45:00.000Z');
  });
});
