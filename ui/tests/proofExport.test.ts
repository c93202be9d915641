// The local proof export against the real SQL bridge and device key, and the privacy rule: no
// proof record but the export holds document text.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import { state } from '../shell/state';
import { digestHex, stableJson } from '../shell/util';
import { spawnSync } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  appendCheckpoint,
  buildCheckpointPayload,
  foreignKeyCheckpoints,
  loadKeptDeviceKeys,
} from '../proof/chain';
import { notePaste, resolvePendingDisclosures } from '../proof/disclosures';
import { operationHash, replacementImpact, runTrackedTransformation } from '../proof/ledger';
import { type LocalProof, buildLocalProof, exportLocalProof, localProofFileName } from '../proof/localProof';
import { countDeleteKey, countInput } from '../proof/session';
import { provideProofSurface } from '../proof/surface';
import {
  closeDocument,
  installSurfaceHooks,
  openDocument,
  openNewDocument,
  useProofFixture,
  surface,
} from './proofFixture';

import { bridgeBinary } from './bridge';

const fixture = useProofFixture();

/** The verifier of the same build as the bridge under test. */
function verifierBinary(): string {
  return (
    process.env.TOLVANE_VERIFY ??
    path.join(path.resolve(path.dirname(bridgeBinary()), '../..'), 'tools/verify/tolvane-verify')
  );
}
let downloads: { value: unknown; fileName: string }[] = [];
let toasts: string[] = [];
beforeEach(() => {
  installSurfaceHooks();
  downloads = [];
  toasts = [];
  provideProofSurface({
    download: (value, fileName) => downloads.push({ value, fileName }),
    notify: (text) => toasts.push(text),
  });
});

/** Recomputes both chains of a proof as any reader would. */
async function checkChains(proof: LocalProof): Promise<void> {
  let previous = 'genesis';
  for (const [i, c] of proof.checkpoints.entries()) {
    assert.equal(c.sequence, i + 1);
    assert.equal(c.previousHash, previous);
    const payload = buildCheckpointPayload({
      documentId: proof.document.id,
      sequence: c.sequence,
      createdAt: c.createdAt,
      previousHash: c.previousHash,
      contentHash: c.contentHash,
      characterCount: c.characterCount,
      totals: { activeSeconds: c.activeSeconds, stats: c.stats },
      operationHead: c.operationHead,
      declarationsDigest: c.declarationsDigest,
      sessionsDigest: c.sessionsDigest,
      titleDigest: c.titleDigest,
      exportedAt: c.exportedAt,
    });
    assert.equal(await digestHex(stableJson(payload)), c.hash);
    previous = c.hash;
  }
  assert.equal(proof.checkpointHead, previous);
  previous = 'genesis';
  for (const o of proof.operations ?? []) {
    const { id: _id, hash, ...fields } = o;
    assert.equal(o.previousHash, previous);
    assert.equal(
      await operationHash({ version: 1, documentId: proof.document.id, ...fields } as never),
      hash,
    );
    previous = hash;
  }
}

test('a document opened, typed in once and exported: one session, baseline and export checkpoints', async () => {
  const docId = await openNewDocument(fixture, '<p>First words</p>', 'My essay');
  await appendCheckpoint('baseline'); // what opening asks for
  countInput('insertText', 's', Date.now());
  assert.equal(await exportLocalProof(), `tolvane-local-${docId}.json`);
  assert.equal(downloads.length, 1);
  assert.equal(downloads[0]?.fileName, `tolvane-local-${docId}.json`);
  assert.deepEqual(toasts, ['Local proof exported. This is not a public Tolvane certificate.']);
  const proof = downloads[0]!.value as LocalProof;
  assert.deepEqual(Object.keys(proof), [
    'format',
    'version',
    'exportedAt',
    'document',
    'sessions',
    'checkpoints',
    'disclosures',
    'checkpointHead',
    'device',
    'deviceKeys',
  ]);
  assert.equal(proof.format, 'tolvane-local-proof');
  assert.equal(proof.version, 4);
  assert.deepEqual(Object.keys(proof.document), ['id', 'title', 'content', 'createdAt', 'updatedAt']);
  assert.equal(proof.document.title, 'My essay');
  assert.equal(proof.document.content, '<p>First words</p>');
  assert.equal(proof.sessions.length, 1);
  assert.deepEqual(Object.keys(proof.sessions[0]!), ['id', 'startedAt', 'endedAt', 'activeSeconds', 'stats']);
  assert.equal(proof.sessions[0]?.endedAt, null, 'an export never invents an end');
  assert.equal(proof.checkpoints.length, 2);
  assert.deepEqual(Object.keys(proof.checkpoints[0]!), [
    'id',
    'sequence',
    'previousHash',
    'hash',
    'contentHash',
    'characterCount',
    'stats',
    'activeSeconds',
    'createdAt',
    'deviceKeyId',
    'deviceSignature',
  ]);
  assert.equal(proof.checkpoints[0]?.deviceKeyId, state.device?.keyId);
  assert.deepEqual(Object.keys(proof.checkpoints[0]!.stats), [
    'typed',
    'deleted',
    'pasted',
    'pastes',
    'pauses',
  ]);
  // The export's link signs what the proof lists of the writer's sessions and declarations, the
  // title and the export time; the file carries the key of every link.
  assert.deepEqual(Object.keys(proof.checkpoints[1]!).slice(-4), [
    'declarationsDigest',
    'sessionsDigest',
    'titleDigest',
    'exportedAt',
  ]);
  assert.equal(proof.checkpoints[1]?.titleDigest, await digestHex('My essay'));
  assert.equal(proof.checkpoints[1]?.exportedAt, proof.exportedAt);
  assert.deepEqual(proof.deviceKeys, [{ keyId: state.device?.keyId, publicKey: state.device?.publicKey }]);
  assert.equal(proof.checkpoints[1]?.declarationsDigest, await digestHex(stableJson(proof.disclosures)));
  assert.equal(proof.checkpoints[1]?.sessionsDigest, await digestHex(stableJson(proof.sessions)));
  assert.deepEqual(proof.checkpoints[1]?.stats, proof.sessions[0]?.stats);
  assert.equal(proof.checkpointHead, proof.checkpoints[1]?.hash);
  assert.deepEqual(proof.device, state.device);
  await checkChains(proof);
  assert.equal(
    localProofFileName('0f8fad5b-d9cb-469f-a165-70867728950e'),
    'tolvane-local-0f8fad5b-d9cb-469f-a165-70867728950e.json',
  );
});

test('an empty new document exports a single export checkpoint from genesis', async () => {
  await openNewDocument(fixture, '');
  await appendCheckpoint('baseline');
  const proof = await buildLocalProof();
  assert.equal(proof.checkpoints.length, 1);
  assert.equal(proof.checkpoints[0]?.previousHash, 'genesis');
  assert.equal(proof.checkpoints[0]?.characterCount, 0);
});

test('declarations, operations, and two exports in a row', async () => {
  const docId = await openNewDocument(fixture, '<p>a b a</p>');
  await appendCheckpoint('baseline');
  countInput('insertText', 'xyz', Date.now());
  countDeleteKey();
  await notePaste('pasted words');
  let count = 0;
  await runTrackedTransformation({
    type: 'replace_all',
    source: 'typed_command',
    mutate: () => {
      count = (surface.html.match(/a/g) ?? []).length;
      surface.html = surface.html.replace(/a/g, 'c');
      return count > 0;
    },
    impact: () => replacementImpact('a', 'c', count),
    metadata: () => ({ occurrenceCount: count }),
  });
  const asked: number[] = [];
  assert.equal(await resolvePendingDisclosures(async (n) => (asked.push(n), 'citazione')), true);
  assert.deepEqual(asked, [12]);
  await exportLocalProof();
  await exportLocalProof();
  assert.equal(downloads.length, 2);
  const [first, second] = downloads.map((d) => d.value as LocalProof);
  assert.deepEqual(Object.keys(first!).slice(-3), ['device', 'operations', 'deviceKeys']);
  assert.equal(first!.operations?.length, 1);
  assert.deepEqual(first!.operations![0]!.metadata, { occurrenceCount: 2 });
  assert.equal(first!.disclosures.length, 1);
  assert.deepEqual(first!.disclosures[0], {
    id: first!.disclosures[0]!.id,
    sessionId: state.sessionId,
    origin: 'citazione',
    characterCount: 12,
    payloadHash: await digestHex('pasted words'),
    createdAt: first!.disclosures[0]!.createdAt,
  });
  assert.equal(second!.checkpoints.length, first!.checkpoints.length + 1, 'one more export checkpoint');
  const [a, b] = second!.checkpoints.slice(-2);
  assert.equal(a!.contentHash, b!.contentHash);
  assert.equal(b!.sequence, a!.sequence + 1);
  const last = second!.checkpoints.at(-1)!;
  assert.equal(last.operationHead, second!.operations![0]!.hash);
  assert.equal('operationHead' in first!.checkpoints[0]!, false, 'no head before the first operation');
  assert.deepEqual(last.stats, { typed: 3, deleted: 1, pasted: 12, pastes: 1, pauses: 0 });
  await checkChains(first!);
  await checkChains(second!);
  assert.ok(docId);
});

test('links signed by a former device key are exported with that key, and each verifies with its own', async () => {
  // A keyring reset: link 1 was signed by a key the device kept in device_keys, then the new key
  // signs the rest.
  const html = '<p>Before the reset</p>';
  const docId = await openNewDocument(fixture, html);
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const keyId = createHash('sha256').update(raw).digest().subarray(0, 16).toString('hex');
  const createdAt = new Date(Date.now() - 60_000).toISOString();
  const payload = buildCheckpointPayload({
    documentId: docId,
    sequence: 1,
    createdAt,
    previousHash: 'genesis',
    contentHash: await digestHex('Before the reset'),
    characterCount: 'Before the reset'.length,
    totals: { activeSeconds: 0, stats: { typed: 0, deleted: 0, pasted: 0, pastes: 0, pauses: 0 } },
    operationHead: null,
  });
  const hash = await digestHex(stableJson(payload));
  await state.db!.execute('INSERT INTO device_keys (key_id,public_key,first_used_at) VALUES ($1,$2,$3)', [
    keyId,
    raw.toString('base64'),
    createdAt,
  ]);
  await state.db!.execute(
    'INSERT INTO checkpoints (id,document_id,sequence_no,previous_hash,hash,content_hash,stats_json,created_at,character_count,checkpoint_version,device_key_id,device_signature,active_seconds) VALUES ($1,$2,1,$3,$4,$5,$6,$7,$8,2,$9,$10,0)',
    [
      'former-key-link',
      docId,
      'genesis',
      hash,
      payload.contentHash,
      JSON.stringify(payload.stats),
      createdAt,
      payload.characterCount,
      keyId,
      sign(null, Buffer.from(hash), privateKey).toString('base64'),
    ],
  );
  await loadKeptDeviceKeys();
  await openDocument(docId, html);
  assert.deepEqual(foreignKeyCheckpoints(), [], 'a kept key is no foreign key');
  await exportLocalProof();
  const proof = downloads[0]!.value as LocalProof;
  assert.deepEqual(
    proof.deviceKeys.map((k) => k.keyId),
    [keyId, state.device?.keyId],
  );
  assert.deepEqual(toasts, ['Local proof exported. This is not a public Tolvane certificate.']);
  const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-two-keys-'));
  try {
    const file = path.join(dir, 'proof.json');
    writeFileSync(file, JSON.stringify(proof, null, 2));
    const result = spawnSync(verifierBinary(), [file], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.match(
      result.stdout,
      new RegExp(`signed by 2 device keys: ${keyId} \\(checkpoint 1\\), ${state.device?.keyId} \\(2\\)`),
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a failed export leaves no file and no message', async () => {
  // [what fails, how]
  const failures: [string, () => void][] = [
    ['save', () => (surface.failSave = 'save_failed')],
    ['signing', () => fixture.failWhen((op) => op === 'device_sign')],
    [
      'a read',
      () =>
        fixture.failWhen(
          (op, args) =>
            op === 'sql:select' &&
            String(args.query).includes('FROM paste_disclosures WHERE document_id=$1 ORDER BY created_at'),
        ),
    ],
  ];
  for (const [what, arrange] of failures) {
    await closeDocument();
    fixture.clearFailures();
    await openNewDocument(fixture, '<p>text</p>');
    arrange();
    assert.equal(await exportLocalProof(), null, what);
    assert.equal(downloads.length, 0, what);
    assert.equal(toasts.length, 0, what);
  }
  // A cancelled declaration ends the export before anything is checkpointed.
  await closeDocument();
  fixture.clearFailures();
  await openNewDocument(fixture, '<p>text</p>');
  await notePaste('clip');
  const before = state.checkpoints.length;
  assert.equal(await exportLocalProof(), null, 'no dialog in this DOM-less test answers like Cancel');
  assert.equal(state.checkpoints.length, before);
  assert.equal(downloads.length, 0);
});

test('no proof record but the document holds its text', async () => {
  const phrase = 'Zanzibar quokka velvet';
  const docId = await openNewDocument(fixture, '<p>Intro.</p>');
  surface.html = `<p>Intro. ${phrase} continues here.</p>`;
  countInput('insertText', phrase, Date.now());
  state.eventsSinceCheckpoint = 1;
  await appendCheckpoint('timer');
  await notePaste(phrase);
  await runTrackedTransformation({
    type: 'replace_all',
    source: 'clipboard_command',
    mutate: () => {
      surface.html = surface.html.replace('continues', `${phrase} continues`);
      return true;
    },
    impact: () => replacementImpact('continues', `${phrase} continues`, 1),
    metadata: () => ({ occurrenceCount: 1 }),
    disclosedPayload: () => phrase,
  });
  assert.equal(await resolvePendingDisclosures(async () => 'appunti_personali'), true);
  await exportLocalProof();
  assert.equal(downloads.length, 1);

  const tables = await state.db!.select<{ name: string }>(
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
  );
  const holders: string[] = [];
  for (const { name } of tables) {
    assert.match(name, /^[a-z_0-9]+$/);
    const rows = await state.db!.select(`SELECT * FROM "${name}"`);
    if (rows.some((row) => JSON.stringify(row).includes(phrase))) {
      holders.push(name);
    }
  }
  assert.deepEqual(holders, ['documents']);
  assert.ok(JSON.stringify(downloads[0]!.value).includes(phrase), 'the export carries the text');
  assert.ok(docId);
});
