// The six host commands through the headless tolvane-bridge executable, against the Secret
// Service of the private session that with-keyring.sh set up.
//   TOLVANE_BRIDGE=<path to tolvane-bridge> node --test bridge_identity_test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createPublicKey, verify } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';

const bridgePath = process.env.TOLVANE_BRIDGE;
assert.ok(bridgePath, 'TOLVANE_BRIDGE must name the tolvane-bridge executable');
// Never against someone's own keyring: with-keyring.sh sets this mark for its throwaway one.
assert.ok(process.env.TOLVANE_PRIVATE_KEYRING, 'run through host/store/tests/with-keyring.sh');
const scratch = mkdtempSync(join(tmpdir(), 'tolvane-bridge-identity-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// One bridge process; call() sends a request line and resolves with its reply.
// A variable given as null is removed from the bridge's environment.
function startBridge(env) {
  const merged = { ...process.env, ...env };
  for (const [name, value] of Object.entries(env)) if (value === null) delete merged[name];
  const child = spawn(
    bridgePath,
    ['--data-dir', join(scratch, 'data'), '--credential-store', 'secret-service'],
    {
      env: merged,
      stdio: ['pipe', 'pipe', 'inherit'],
    },
  );
  const pending = new Map();
  let nextId = 1;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const reply = JSON.parse(line);
    pending.get(reply.id)?.(reply);
    pending.delete(reply.id);
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    call(op, args = {}) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ id, op, args })}\n`);
      });
    },
    async close() {
      child.stdin.end();
      return exited;
    },
  };
}

const ed25519Spki = (raw) =>
  createPublicKey({
    key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw]),
    format: 'der',
    type: 'spki',
  });

test('credential store, device key and diagnostics log answer through the bridge', async () => {
  const logBase = join(scratch, 'AppData');
  const bridge = startBridge({ LOCALAPPDATA: logBase, COMPUTERNAME: '  bridge-box  ' });
  try {
    const value = 'é'.repeat(3000) + 'x'.repeat(10384); // 16384 bytes
    assert.equal(Buffer.byteLength(value), 16384);
    assert.deepEqual(await bridge.call('secure_store_set', { key: 'session_v1', value }), {
      id: 1,
      ok: true,
      result: null,
    });
    const got = await bridge.call('secure_store_get', { key: 'session_v1' });
    assert.ok(got.ok && got.result === value, 'stored value did not read back unchanged');

    const tooLarge = await bridge.call('secure_store_set', { key: 'session_v1', value: `${value}x` });
    assert.equal(tooLarge.error, 'credential_too_large');
    const stillThere = await bridge.call('secure_store_get', { key: 'session_v1' });
    assert.ok(stillThere.result === value, 'a refused write changed the stored value');

    assert.equal((await bridge.call('secure_store_get', { key: 'bad/key' })).error, 'invalid_credential_key');
    assert.equal((await bridge.call('secure_store_delete', { key: 'session_v1' })).result, null);
    assert.equal((await bridge.call('secure_store_get', { key: 'session_v1' })).result, null);
    assert.equal((await bridge.call('secure_store_delete', { key: 'never_set' })).ok, true);

    const identity = await bridge.call('device_identity');
    assert.ok(identity.ok, identity.error);
    assert.deepEqual(Object.keys(identity.result), ['keyId', 'name', 'platform', 'publicKey', 'trustLevel']);
    assert.equal(identity.result.name, 'bridge-box');
    assert.equal(identity.result.platform, 'linux');
    assert.equal(identity.result.trustLevel, 'credential_manager');

    const hash = 'ab'.repeat(32);
    const signed = await bridge.call('device_sign', { hash });
    assert.ok(signed.ok, signed.error);
    assert.deepEqual(Object.keys(signed.result), [
      'keyId',
      'name',
      'platform',
      'publicKey',
      'signature',
      'trustLevel',
    ]);
    assert.equal(signed.result.keyId, identity.result.keyId);
    const publicKey = ed25519Spki(Buffer.from(signed.result.publicKey, 'base64'));
    const signature = Buffer.from(signed.result.signature, 'base64');
    assert.ok(
      verify(null, Buffer.from(hash, 'ascii'), publicKey, signature),
      'Node rejected the host signature',
    );
    assert.ok(!verify(null, Buffer.from(hash.toUpperCase(), 'ascii'), publicKey, signature));
    assert.equal(
      (await bridge.call('device_sign', { hash: hash.slice(1) })).error,
      'invalid_signing_payload',
    );

    assert.equal(
      (await bridge.call('auth_diagnostic', { event: 'oauth_config_error', detail: 'a\nb' })).result,
      null,
    );
    const line = readFileSync(join(logBase, 'Tolvane', 'logs', 'auth.log'), 'utf8');
    assert.match(line, /^\d+\toauth_config_error\ta b\n$/);
  } finally {
    assert.equal(await bridge.close(), 0);
  }
});

test('without a reachable Secret Service every store command fails and the bridge keeps answering', async () => {
  const bridge = startBridge({
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(scratch, 'no-such-bus')}`,
    // No folder for the log: no LOCALAPPDATA, no XDG_STATE_HOME, a HOME that is not absolute.
    LOCALAPPDATA: '',
    XDG_STATE_HOME: null,
    HOME: 'relative',
  });
  try {
    const calls = [
      ['secure_store_get', { key: 'k' }],
      ['secure_store_set', { key: 'k', value: 'v' }],
      ['secure_store_delete', { key: 'k' }],
      ['device_identity', {}],
      ['device_sign', { hash: '0'.repeat(64) }],
    ];
    for (const [op, args] of calls) {
      assert.equal((await bridge.call(op, args)).error, 'credential_store_unavailable', op);
    }
    assert.equal((await bridge.call('secure_store_get', { key: 'a b' })).error, 'invalid_credential_key');
    assert.equal(
      (await bridge.call('auth_diagnostic', { event: 'e', detail: '' })).error,
      'local_app_data_unavailable',
    );
  } finally {
    assert.equal(await bridge.close(), 0);
  }
});

test('without COMPUTERNAME and LOCALAPPDATA: the host name and the XDG state folder', async () => {
  const state = join(scratch, 'state');
  const bridge = startBridge({ COMPUTERNAME: null, LOCALAPPDATA: null, XDG_STATE_HOME: state });
  try {
    const identity = await bridge.call('device_identity');
    assert.ok(identity.ok, identity.error);
    assert.equal(identity.result.platform, 'linux');
    // A pretty name in /etc/machine-info comes first; without one, the host name.
    if (!existsSync('/etc/machine-info')) assert.equal(identity.result.name, hostname() || 'Linux PC');
    assert.notEqual(identity.result.name, 'Windows PC');

    assert.equal((await bridge.call('auth_diagnostic', { event: 'sign_in', detail: 'ok' })).result, null);
    const line = readFileSync(join(state, 'com.tolvane.desktop', 'logs', 'auth.log'), 'utf8');
    assert.match(line, /^\d+\tsign_in\tok\n$/);
  } finally {
    assert.equal(await bridge.close(), 0);
  }
});
