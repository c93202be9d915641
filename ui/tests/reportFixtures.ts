// Proofs for the report's table of cases, made from the exported proof in
// tools/verify/tests/fixtures (re-signed with keys made here): valid proofs of versions 2 to 4,
// the same proof after a device key change, forgeries that need no key or another one, and a long
// chain. testdata/proof-report/ holds the ones the browser journeys read;
// `TOLVANE_REPORT_FIXTURES_OUT=testdata/proof-report` on proofReport.test.js writes them again.
import { generateKeyPairSync, type KeyObject, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { digestHex, stableJson } from '../shell/util';

// Fixtures are edited freely by path.
type Proof = Record<string, any>;

export interface TestKey {
  privateKey: KeyObject;
  publicKey: string;
  keyId: string;
}

export async function makeKey(): Promise<TestKey> {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', raw));
  const keyId = Array.from(digest.slice(0, 16), (b) => b.toString(16).padStart(2, '0')).join('');
  return { privateKey, publicKey: raw.toString('base64'), keyId };
}

function signHash(key: TestKey, hash: string): string {
  return sign(null, Buffer.from(hash, 'utf8'), key.privateKey).toString('base64');
}

/** The checkpoint's hash, recomputed from its fields as the app computes it. */
export async function checkpointHash(proof: Proof, c: Proof): Promise<string> {
  return digestHex(
    stableJson({
      version: 2,
      documentId: proof.document.id,
      sequence: c.sequence,
      createdAt: c.createdAt,
      previousHash: c.previousHash,
      contentHash: c.contentHash,
      characterCount: c.characterCount,
      stats: c.stats,
      activeSeconds: c.activeSeconds,
      operationHead: c.operationHead,
      declarationsDigest: c.declarationsDigest,
      sessionsDigest: c.sessionsDigest,
      titleDigest: c.titleDigest,
      exportedAt: c.exportedAt,
    }),
  );
}

/**
 * Seals the chain again as a file of `version`: the last link signs what that version's export
 * signs, every link is (re)signed by `keyFor`, and a version-4 file lists the keys used.
 */
async function seal(proof: Proof, keyFor: (index: number) => TestKey, version = 4): Promise<Proof> {
  const last = proof.checkpoints.length - 1;
  proof.version = version;
  if (version < 4) {
    // Before version 4 an export gave a session without an end the export time.
    for (const session of proof.sessions) {
      session.endedAt ??= proof.exportedAt;
    }
  }
  const used = new Map<string, string>();
  let previous = 'genesis';
  for (let i = 0; i <= last; i++) {
    const c = proof.checkpoints[i];
    c.previousHash = previous;
    for (const member of ['declarationsDigest', 'sessionsDigest', 'titleDigest', 'exportedAt']) {
      delete c[member];
    }
    if (i === last && version >= 3) {
      c.declarationsDigest = await digestHex(stableJson(proof.disclosures));
      c.sessionsDigest = await digestHex(stableJson(proof.sessions));
    }
    if (i === last && version >= 4) {
      c.titleDigest = await digestHex(proof.document.title);
      c.exportedAt = proof.exportedAt;
    }
    c.hash = await checkpointHash(proof, c);
    const key = keyFor(i);
    c.deviceKeyId = key.keyId;
    c.deviceSignature = signHash(key, c.hash);
    used.set(key.keyId, key.publicKey);
    previous = c.hash;
  }
  proof.checkpointHead = previous;
  delete proof.deviceKeys;
  if (version >= 4) {
    proof.deviceKeys = [...used].map(([keyId, publicKey]) => ({ keyId, publicKey }));
  }
  return proof;
}

/** The proof the app exported, with a second declared paste (an AI draft) in its session. */
function exportedProof(): Proof {
  const proof = JSON.parse(
    readFileSync(path.resolve('tools/verify/tests/fixtures/valid-proof.json'), 'utf8'),
  ) as Proof;
  const session = proof.sessions.at(-1);
  proof.disclosures.push({
    id: 'b0d9c7f4-5a77-4a43-9d0c-2d3f0c2c6a11',
    sessionId: session.id,
    origin: 'ai_bozza',
    characterCount: 20,
    payloadHash: '6b51d431df5d7f141cbececcf79edf3dd861c3b4069f0b11661a3eefacbba918',
    createdAt: session.startedAt,
  });
  for (const stats of [session.stats, proof.checkpoints.at(-1).stats]) {
    stats.pasted += 20;
    stats.pastes += 1;
  }
  return proof;
}

function withKey(proof: Proof, key: TestKey): Proof {
  proof.device = { ...proof.device, publicKey: key.publicKey, keyId: key.keyId };
  return proof;
}

/** A valid proof of `version` with its text, signed by `key`. */
export async function validProof(key: TestKey, version = 4): Promise<Proof> {
  return seal(withKey(exportedProof(), key), () => key, version);
}

/** The same proof after a keyring reset: all links but the export's were signed by `old`. */
export async function keyChangeProof(old: TestKey, current: TestKey, version = 4): Promise<Proof> {
  const proof = withKey(exportedProof(), current);
  const last = proof.checkpoints.length - 1;
  return seal(proof, (i) => (i === last ? current : old), version);
}

/** A valid proof with one declared paste more than the signed totals count (a kill in between). */
export async function uncountedDeclarationProof(key: TestKey): Promise<Proof> {
  const proof = withKey(exportedProof(), key);
  proof.disclosures.push({
    id: 'e1a4b1f2-3c4d-4e5f-8a9b-0c1d2e3f4a5b',
    sessionId: proof.sessions.at(-1).id,
    origin: 'citazione',
    characterCount: 9,
    payloadHash: 'a4ce1a1a1bc5e2d5d4a4c3e39f1fbbd0e0b46c2b52c0b2e8f5b0c4bd0c7f3d11',
    createdAt: proof.sessions.at(-1).startedAt,
  });
  return seal(proof, () => key);
}

/**
 * A forgery no key is needed for: three hours of active time added to the session and to every
 * link, every hash and digest recomputed, the old signatures kept, and every link said to be
 * signed by another key (`claimed`, or an invented one). Earlier this read as a key change.
 */
export async function disguisedProof(honest: Proof, claimed?: string): Promise<Proof> {
  const proof = structuredClone(honest);
  proof.sessions[0].activeSeconds += 3 * 3600;
  const last = proof.checkpoints.length - 1;
  let previous = 'genesis';
  for (let i = 0; i <= last; i++) {
    const c = proof.checkpoints[i];
    c.previousHash = previous;
    c.activeSeconds += 3 * 3600;
    if (c.sessionsDigest) {
      c.sessionsDigest = await digestHex(stableJson(proof.sessions));
    }
    c.hash = await checkpointHash(proof, c);
    c.deviceKeyId = claimed ?? 'f'.repeat(32);
    previous = c.hash;
  }
  proof.checkpointHead = previous;
  return proof;
}

/** An AI draft relabelled as personal notes, the export's link re-signed by `forger`. */
export async function resignedProof(honest: Proof, forger: TestKey): Promise<Proof> {
  const proof = structuredClone(honest);
  const c = proof.checkpoints.at(-1);
  proof.disclosures.find((d: Proof) => d.origin === 'ai_bozza').origin = 'appunti_personali';
  c.declarationsDigest = await digestHex(stableJson(proof.disclosures));
  c.hash = await checkpointHash(proof, c);
  c.deviceKeyId = forger.keyId;
  c.deviceSignature = signHash(forger, c.hash);
  proof.checkpointHead = c.hash;
  return proof;
}

/** A valid proof whose chain has `links` checkpoints (a long writing history). */
export async function longProof(key: TestKey, links: number): Promise<Proof> {
  const proof = withKey(exportedProof(), key);
  const template = proof.checkpoints.at(-1);
  const start = Date.parse(template.createdAt) - links * 1000;
  proof.checkpoints = Array.from({ length: links }, (_, i) => ({
    ...template,
    id: `cp-${i + 1}`,
    sequence: i + 1,
    createdAt: new Date(start + i * 1000).toISOString(),
  }));
  return seal(proof, () => key);
}
