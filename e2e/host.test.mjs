// The SQL bridge and the device key through the page's own message channel, in the real app.
import assert from 'node:assert/strict';
import { createHash, createPublicKey, verify } from 'node:crypto';
import { after, before, test } from 'node:test';
import { launchApp } from './lib/app.mjs';

let app;
before(async () => {
  app = await launchApp();
  await app.waitFor(`return document.readyState === 'complete'`);
});
after(async () => {
  await app?.cleanup();
});

test('the SQL bridge runs migrations, binds, decodes and reports errors through the web view', async () => {
  assert.equal(await app.invoke('sql:load', { db: 'sqlite:tolvane.db' }), 'sqlite:tolvane.db');
  const versions = await app.invoke('sql:select', {
    db: 'sqlite:tolvane.db',
    query: 'SELECT version, length(checksum) AS bytes FROM _schema_migrations ORDER BY version',
    values: [],
  });
  assert.equal(versions.length, 15);
  assert.ok(versions.every((row, i) => row.version === i + 1 && row.bytes === 48));

  const now = '2026-01-31T09:15:00.000Z';
  // The workspace has made its first project by now, so the new row is not the first one.
  const [affected, lastId] = await app.invoke('sql:execute', {
    db: 'sqlite:tolvane.db',
    query: 'INSERT INTO projects (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)',
    values: ['p1', 'Il <mio> progetto', now],
  });
  assert.equal(affected, 1);
  const [{ rowid }] = await app.invoke('sql:select', {
    db: 'sqlite:tolvane.db',
    query: 'SELECT rowid FROM projects WHERE id = $1',
    values: ['p1'],
  });
  assert.equal(lastId, rowid);
  const rows = await app.invoke('sql:select', {
    db: 'sqlite:tolvane.db',
    query: 'SELECT name, kind, $1 AS n, $2 AS flag FROM projects WHERE id = $3',
    values: [3, true, 'p1'],
  });
  assert.deepEqual(rows, [{ name: 'Il <mio> progetto', kind: 'writing', n: 3, flag: 'true' }]);

  const errors = await app.execAsync(`
    const send = (op, a) => window.webkit.messageHandlers.tolvane
      .postMessage(JSON.stringify({ op, args: a })).then(() => 'resolved', (e) => e.message);
    return [
      await send('sql:select', { db: 'sqlite:other.db', query: 'SELECT 1', values: [] }),
      await send('sql:load', { db: 'sqlite:../escape.db' }),
      await send('sql:execute', { db: 'sqlite:tolvane.db', query: 'INSERT INTO nowhere VALUES (1)', values: [] }),
    ];`);
  assert.equal(errors[0], 'database sqlite:other.db not loaded');
  assert.match(errors[1], /^invalid connection url: sqlite:\.\.\/escape\.db/);
  assert.equal(errors[2], 'error returned from database: (code: 1) no such table: nowhere');
});

test('device_identity is stable and device_sign verifies with an independent verifier', async () => {
  // Member order is checked on the host's own JSON text (WebDriver does not keep key order).
  const raw = (op, a) =>
    app.execAsync(
      `return await window.webkit.messageHandlers.tolvane.postMessage(JSON.stringify({ op: args[0], args: args[1] }))`,
      op,
      a,
    );
  const first = JSON.parse(await raw('device_identity', {}));
  const second = await app.invoke('device_identity');
  assert.deepEqual(second, first);
  assert.deepEqual(Object.keys(first), ['keyId', 'name', 'platform', 'publicKey', 'trustLevel']);
  // No COMPUTERNAME in the test environment: the machine's own name, never another platform's.
  assert.ok(first.name.length > 0 && first.name !== 'Windows PC', first.name);
  assert.equal(first.platform, 'linux');
  assert.equal(first.trustLevel, 'credential_manager');

  const publicKey = Buffer.from(first.publicKey, 'base64');
  assert.equal(publicKey.length, 32);
  assert.equal(first.keyId, createHash('sha256').update(publicKey).digest('hex').slice(0, 32));

  const hash = createHash('sha256').update('a checkpoint payload').digest('hex');
  const signed = JSON.parse(await raw('device_sign', { hash }));
  assert.deepEqual(Object.keys(signed), [
    'keyId',
    'name',
    'platform',
    'publicKey',
    'signature',
    'trustLevel',
  ]);
  assert.equal(signed.keyId, first.keyId);
  const key = createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: publicKey.toString('base64url') },
    format: 'jwk',
  });
  const signature = Buffer.from(signed.signature, 'base64');
  assert.ok(verify(null, Buffer.from(hash, 'ascii'), key, signature));
  // The hex text is what is signed: the same hash in upper case is another message.
  assert.ok(!verify(null, Buffer.from(hash.toUpperCase(), 'ascii'), key, signature));

  await assert.rejects(app.invoke('device_sign', { hash: 'g'.repeat(64) }), /invalid_signing_payload/);
});
