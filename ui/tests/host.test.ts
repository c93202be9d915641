// The UI's host wrapper against the real headless bridge.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invoke, PART_CHARS, requestParts } from '../shell/host';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';

let bridge: HeadlessBridge;
before(() => {
  bridge = startBridge();
  installHostChannel(bridge);
});
after(() => bridge.stop());

test('invoke rejects with the bare error string of the host', async () => {
  await assert.rejects(
    invoke('secure_store_get', {}),
    (e: unknown) => e === 'command secure_store_get missing required key key',
  );
  await assert.rejects(invoke('nope'), (e: unknown) => e === 'command nope not found');
});

test('a lone surrogate half reaches the host as U+FFFD; pairs, escaped backslashes and the text "\\ud800" pass unchanged', async () => {
  const { Database } = await import('../shell/database');
  const db = await Database.load('sqlite:tolvane.db');
  const cases: [sent: string, stored: string][] = [
    ['a\ud800b', 'a\ufffdb'],
    ['\udfff', '\ufffd'],
    ['x\ud83d', 'x\ufffd'],
    ['\ud83d\ude00 kept', '\ud83d\ude00 kept'],
    ['\\ud800 typed as text', '\\ud800 typed as text'],
    ['\\\ud800', '\\\ufffd'],
  ];
  for (const [sent, stored] of cases) {
    const rows = await db.select<{ v: string }>('SELECT $1 AS v', [sent]);
    assert.equal(rows[0]?.v, stored, JSON.stringify(sent));
  }
});

test('a request longer than a part is cut between code points and reaches the host whole', async () => {
  // Cuts: a pair straddling the cut moves whole into the next part; nothing is lost or split.
  const text = `ab\ud83d\ude00cd\ud83d\ude00`;
  for (let size = 1; size <= text.length; size++) {
    const parts = requestParts(text, size);
    assert.equal(parts.join(''), text, `size ${size}`);
    for (const part of parts) {
      assert.ok(part.length <= Math.max(size, 2), `size ${size}`);
      assert.ok(!/^[\udc00-\udfff]|[\ud800-\udbff]$/.test(part), `size ${size}: ${JSON.stringify(part)}`);
    }
  }
  // Through the real bridge: several parts of text with astral letters at every offset near the cuts.
  const { Database } = await import('../shell/database');
  const db = await Database.load('sqlite:tolvane.db');
  const long = Array.from(
    { length: Math.ceil((PART_CHARS * 2.5) / 7) },
    (_, i) => `${i % 10}\ud83d\ude00\u00fc${'x'.repeat(i % 3)}`,
  ).join('');
  const seen: string[] = [];
  installHostChannel(bridge, (op) => seen.push(op));
  try {
    const rows = await db.select<{ v: string; n: number }>('SELECT $1 AS v, length($1) AS n', [long]);
    assert.equal(rows[0]?.v, long);
    assert.equal(rows[0]?.n, [...long].length);
  } finally {
    installHostChannel(bridge);
  }
  assert.equal(seen.at(-1), 'bridge:end');
  assert.ok(seen.length >= 3, seen.join());
  assert.ok(
    seen.slice(0, -1).every((op) => op === 'bridge:part'),
    seen.join(),
  );
});

// Page script trying to take what is the host's: the device's signing seed, the pool's
// connections, a connection's settings, the schema. Each attempt is refused and the app's own
// calls go on working.
const reservedKeySpellings = [
  'device_signing_seed_v1',
  'DEVICE_SIGNING_SEED_V1',
  'Device_Signing_Seed_V1',
  'device_signing_seed_v1.0.0',
  'device_signing_seed_v1.',
  ' device_signing_seed_v1',
  'device_signing_seed_v1\n',
  'device_signing_seed_v1\u0000',
  'device\u2010signing\u2010seed\u2010v1',
  'ｄevice_signing_seed_v1',
];

test('the device signing seed cannot be read, replaced or deleted through the credential store', async () => {
  const identity = await invoke<{ keyId: string; publicKey: string }>('device_identity');
  let refused = 0;
  for (const key of reservedKeySpellings) {
    for (const [command, args] of [
      ['secure_store_get', { key }],
      ['secure_store_set', { key, value: 'A'.repeat(43) + '=' }],
      ['secure_store_delete', { key }],
    ] as const) {
      await assert.rejects(
        invoke(command, args),
        (e: unknown) => e === 'invalid_credential_key',
        `${command} ${JSON.stringify(key)}`,
      );
      refused++;
    }
  }
  assert.equal(refused, reservedKeySpellings.length * 3);
  // The key is the one it was, and the page's own keys work as before.
  assert.deepEqual(await invoke('device_identity'), identity);
  for (const key of ['desktop_config', 'auth_session.v2', 'device_signing_seed_v1x', 'device_signing_seed']) {
    await invoke('secure_store_set', { key, value: 'kept' });
    assert.equal(await invoke('secure_store_get', { key }), 'kept', key);
    await invoke('secure_store_delete', { key });
    assert.equal(await invoke('secure_store_get', { key }), null, key);
  }
});

async function savedDocument(db: import('../shell/database').Database, id: string): Promise<string> {
  const now = new Date().toISOString();
  await db.execute(
    'INSERT OR IGNORE INTO projects (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)',
    ['host-test-project', 'Host test', now],
  );
  await db.execute(
    'INSERT OR IGNORE INTO documents (id, project_id, title, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)',
    [id, 'host-test-project', 'Saved', now],
  );
  return id;
}

async function saves(db: import('../shell/database').Database, id: string, content: string): Promise<void> {
  const updated = await db.execute('UPDATE documents SET content = $1, updated_at = $2 WHERE id = $3', [
    content,
    new Date().toISOString(),
    id,
  ]);
  assert.equal(updated.rowsAffected, 1);
  const rows = await db.select<{ content: string }>('SELECT content FROM documents WHERE id = $1', [id]);
  assert.equal(rows[0]?.content, content);
}

test('endless selects are stopped at the time limit and a save right after them lands', async () => {
  const { Database } = await import('../shell/database');
  const db = await Database.load('sqlite:tolvane.db');
  const id = await savedDocument(db, 'host-test-endless');
  const endless =
    'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c';
  // Ten at once take every connection of the pool; the same text again comes from the statement
  // cache (and the quick path on the main thread, which gives it up to the workers).
  const attempts = Array.from({ length: 10 }, () =>
    db.select(endless).then(
      () => 'answered',
      (e: unknown) => e,
    ),
  );
  const save = saves(db, id, '<p>after the endless selects</p>');
  const results = await Promise.all(attempts);
  await save;
  assert.deepEqual(
    results,
    Array.from(
      { length: 10 },
      () => 'statement_time_limit: the statement ran longer than 5000 ms and was stopped',
    ),
  );
  await assert.rejects(db.select(endless), /^statement_time_limit: /);
  await saves(db, id, '<p>and after one more</p>');
});

test('pragmas that change a connection and every schema change are refused; saves land and a restart works', async () => {
  const { Database } = await import('../shell/database');
  const dataDir = mkdtempSync(path.join(tmpdir(), 'tolvane-ui-schema-'));
  const own = startBridge({ dataDir });
  installHostChannel(own);
  try {
    const db = await Database.load('sqlite:tolvane.db');
    const id = await savedDocument(db, 'host-test-schema');
    const denied = 'error returned from database: (code: 23) not authorized';
    const attempts = [
      'PRAGMA query_only=1',
      'PRAGMA query_only = ON',
      'PRAGMA foreign_keys=OFF',
      'PRAGMA busy_timeout=0',
      'PRAGMA recursive_triggers=1',
      'PRAGMA writable_schema=1',
      'PRAGMA journal_mode=DELETE',
      "CREATE TRIGGER no_saves BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'saving'); END",
      "CREATE TRIGGER relabel AFTER INSERT ON paste_disclosures BEGIN UPDATE paste_disclosures SET origin = 'typed' WHERE id = NEW.id; END",
      "CREATE TEMP TRIGGER no_saves BEFORE UPDATE ON main.documents BEGIN SELECT RAISE(ABORT, 'saving'); END",
      'DROP TABLE _schema_migrations',
      'DELETE FROM _schema_migrations',
      'CREATE VIEW everything AS SELECT * FROM documents',
      'CREATE INDEX documents_title_idx ON documents (title)',
      'ALTER TABLE documents ADD COLUMN extra TEXT',
      'ALTER TABLE documents RENAME TO texts',
      'CREATE TABLE extra (v)',
      'CREATE TEMP TABLE scratch (v)',
      'DROP INDEX documents_project_updated_idx',
    ];
    let refused = 0;
    for (const query of attempts) {
      for (const run of [() => db.execute(query), () => db.select(query)]) {
        await assert.rejects(run(), (e: unknown) => e === denied, query);
        refused++;
      }
    }
    assert.equal(refused, attempts.length * 2);
    // Every connection still writes: more saves at once than the pool has connections.
    const updates = await Promise.all(
      Array.from({ length: 12 }, (_, i) =>
        db.execute('UPDATE documents SET content = $1 WHERE id = $2', [`<p>save ${i}</p>`, id]),
      ),
    );
    assert.deepEqual(
      updates.map((u) => u.rowsAffected),
      Array.from({ length: 12 }, () => 1),
    );
    await saves(db, id, '<p>saved</p>');
    assert.deepEqual(await db.select('PRAGMA query_only'), [{ query_only: 0 }]);
    const migrations = await db.select('SELECT version, checksum FROM _schema_migrations ORDER BY version');
    // A restart: a new process loads (and validates) the same file.
    await own.stop();
    const again = startBridge({ dataDir });
    installHostChannel(again);
    try {
      const reopened = await Database.load('sqlite:tolvane.db');
      assert.deepEqual(
        await reopened.select('SELECT version, checksum FROM _schema_migrations ORDER BY version'),
        migrations,
      );
      await saves(reopened, id, '<p>after the restart</p>');
    } finally {
      await again.stop();
    }
  } finally {
    installHostChannel(bridge);
    rmSync(dataDir, { recursive: true, force: true });
  }
});
