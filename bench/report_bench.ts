// The proof report's own check of a 10,000-checkpoint proof (ui/proof/reportVerify.ts, the code
// the report runs in the reader's browser; here in Node's Web Crypto), against bare Ed25519
// verifications of the same 10,000 signatures with the key imported once, measured in the same
// run; and with the chunking the page uses (a yield to the event loop every 250 checkpoints)
// against one chunk, to show what staying responsive costs.
import { makeKey, longProof } from '../ui/tests/reportFixtures';
import { base64Bytes, verifyLocalProof } from '../ui/proof/reportVerify';

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

async function time(rounds: number, run: () => Promise<unknown>): Promise<number> {
  await run();
  const samples: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await run();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

const links = 10_000;
const key = await makeKey();
const proof = await longProof(key, links);
const text = JSON.stringify(proof);
const publicKey = await crypto.subtle.importKey(
  'raw',
  base64Bytes(key.publicKey)!,
  { name: 'Ed25519' },
  false,
  ['verify'],
);
const checks = (proof.checkpoints as { hash: string; deviceSignature: string }[]).map((c) => ({
  message: new TextEncoder().encode(c.hash),
  signature: base64Bytes(c.deviceSignature)!,
}));

const bare = await time(3, async () => {
  for (const c of checks) {
    await crypto.subtle.verify({ name: 'Ed25519' }, publicKey, c.signature, c.message);
  }
});
const report = await time(3, async () => {
  const verdict = await verifyLocalProof(text);
  if (!verdict.valid) throw new Error('the long proof did not verify');
});
const oneChunk = await time(3, () => verifyLocalProof(text, { chunk: links }));

console.log(`proof of ${links} checkpoints, ${(text.length / 1e6).toFixed(1)} MB`);
console.log(`bare Ed25519 verifications: ${bare.toFixed(0)} ms`);
console.log(
  `report check (chunks of 250): ${report.toFixed(0)} ms, ${(report / bare).toFixed(2)}x the bare verifications`,
);
console.log(
  `report check (one chunk):     ${oneChunk.toFixed(0)} ms, chunking costs ${(report / oneChunk).toFixed(2)}x`,
);
