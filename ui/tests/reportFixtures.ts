// Proofs for the report's table of cases: a valid version-3 proof made from the exported proof
// in tools/verify/tests/fixtures (re-signed with a key made here), the same proof after a device
// key change, and a long chain. testdata/proof-report/ holds the ones the browser journeys read;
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
async function checkpointHash(proof: Proof, c: Proof): Promise<string> {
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
    }),
  );
}

/** Seals the chain again: the last link signs the digests, every link is (re)signed by `keyFor`. */
async function seal(proof: Proof, keyFor: (index: number) => TestKey): Promise<Proof> {
  const last = proof.checkpoints.length - 1;
  let previous = 'genesis';
  for (let i = 0; i <= last; i++) {
    const c = proof.checkpoints[i];
    c.previousHash = previous;
    if (i === last) {
      c.declarationsDigest = await digestHex(stableJson(proof.disclosures));
      c.sessionsDigest = await digestHex(stableJson(proof.sessions));
    }
    c.hash = await checkpointHash(proof, c);
    const key = keyFor(i);
    c.deviceKeyId = key.keyId;
    c.deviceSignature = signHash(key, c.hash);
    previous = c.hash;
  }
  proof.checkpointHead = previous;
  return proof;
}

function exportedProof(): Proof {
  return JSON.parse(
    readFileSync(path.resolve('tools/verify/tests/fixtures/valid-proof.json'), 'utf8'),
  ) as Proof;
}

/** A valid version-3 proof with its text, signed by `key`. */
export async function validProof(key: TestKey): Promise<Proof> {
  const proof = exportedProof();
  proof.version = 3;
  proof.device = { ...proof.device, publicKey: key.publicKey, keyId: key.keyId };
  return seal(proof, () => key);
}

/** The same proof after a keyring reset: all links but the export's were signed by `old`. */
export async function keyChangeProof(old: TestKey, current: TestKey): Promise<Proof> {
  const proof = exportedProof();
  proof.version = 3;
  proof.device = { ...proof.device, publicKey: current.publicKey, keyId: current.keyId };
  const last = proof.checkpoints.length - 1;
  return seal(proof, (i) => (i === last ? current : old));
}

/** A valid proof whose chain has `links` checkpoints (a long writing history). */
export async function longProof(key: TestKey, links: number): Promise<Proof> {
  const proof = exportedProof();
  proof.version = 3;
  proof.device = { ...proof.device, publicKey: key.publicKey, keyId: key.keyId };
  const template = proof.checkpoints.at(-1);
  const start = Date.parse(template.createdAt) - links * 1000;
  proof.checkpoints = Array.from({ length: links }, (_, i) => ({
    ...template,
    id: `cp-${i + 1}`,
    sequence: i + 1,
    createdAt: new Date(start + i * 1000).toISOString(),
  }));
  delete proof.checkpoints[0].declarationsDigest;
  delete proof.checkpoints[0].sessionsDigest;
  for (const c of proof.checkpoints) {
    delete c.declarationsDigest;
    delete c.sessionsDigest;
  }
  return seal(proof, () => key);
}
