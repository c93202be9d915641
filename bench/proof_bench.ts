// Proof core costs against the real headless bridge (SQL bridge and device key), each as a
// ratio to the bare SHA-256 (digestHex) of the same document text measured in the same run:
// 1. an "activity" checkpoint on a 1,000,000-code-point document: session write, totals,
//    two hashes, device_sign and the insert;
// 2. buildLocalProof of a document whose chain holds 5,000 checkpoints.
import { state } from '../ui/shell/state';
import { digestHex, nowIso, uuidv4 } from '../ui/shell/util';
import { ACTIVITY_THRESHOLD, appendCheckpoint, loadCheckpoints } from '../ui/proof/chain';
import { provideProofSurface } from '../ui/proof/surface';
import { buildLocalProof } from '../ui/proof/localProof';
import { closeDocument, openNewDocument, startProofFixture } from '../ui/tests/proofFixture';

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

async function time(rounds: number, run: () => Promise<unknown>): Promise<number> {
  await run(); // warm up
  const samples: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await run();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

function text(codePoints: number): string {
  const words = ['scrivere', 'città', 'proof', 'chain', '😀', 'text', 'über', 'naïve'];
  let out = '';
  let count = 0;
  for (let i = 0; count < codePoints; i++) {
    const word = words[i % words.length]!;
    for (const ch of `${word} `) {
      if (count < codePoints) {
        out += ch;
        count++;
      }
    }
  }
  return out;
}

const fixture = await startProofFixture();
try {
  // 1. Activity checkpoint on a document of 1,000,000 code points.
  const big = text(1_000_000);
  await openNewDocument(fixture, `<p>${big}</p>`);
  provideProofSurface({ plainText: () => big });
  const hashBig = await time(15, () => digestHex(big));
  const activity = await time(15, async () => {
    state.eventsSinceCheckpoint = ACTIVITY_THRESHOLD;
    if (!(await appendCheckpoint('activity'))) {
      throw new Error('no checkpoint taken');
    }
  });
  console.log(`activity checkpoint, 1,000,000 code points: ${activity.toFixed(2)} ms`);
  console.log(`  baseline digestHex of the same text:     ${hashBig.toFixed(2)} ms`);
  console.log(`  ratio: ${(activity / hashBig).toFixed(2)}`);

  // 2. Local proof of a document with 5,000 checkpoints (rows written directly: the build only
  //    reads them, so their signatures need not be real).
  await closeDocument();
  const doc = text(100_000);
  const docId = await openNewDocument(fixture, `<p>${doc}</p>`);
  provideProofSurface({ plainText: () => doc });
  const stats = JSON.stringify({ typed: 1, deleted: 0, pasted: 0, pastes: 0, pauses: 0 });
  let previous = 'genesis';
  for (let batch = 0; batch < 50; batch++) {
    const values: (string | number)[] = [];
    const rows: string[] = [];
    for (let i = 0; i < 100; i++) {
      const sequence = batch * 100 + i + 1;
      const hash = await digestHex(`link ${sequence}`);
      const p = values.length;
      rows.push(
        `($${p + 1},$${p + 2},$${p + 3},$${p + 4},$${p + 5},$${p + 6},$${p + 7},$${p + 8},$${p + 9},2,$${p + 10},$${p + 11},$${p + 12})`,
      );
      values.push(
        uuidv4(),
        docId,
        sequence,
        previous,
        hash,
        hash,
        stats,
        nowIso(),
        1000,
        'k',
        'sig',
        sequence,
      );
      previous = hash;
    }
    await state.db!.execute(
      `INSERT INTO checkpoints (id,document_id,sequence_no,previous_hash,hash,content_hash,stats_json,created_at,character_count,checkpoint_version,device_key_id,device_signature,active_seconds) VALUES ${rows.join(',')}`,
      values,
    );
  }
  await loadCheckpoints(docId);
  const hashDoc = await time(9, () => digestHex(doc));
  let links = 0;
  const build = await time(9, async () => {
    links = (await buildLocalProof()).checkpoints.length;
  });
  console.log(`buildLocalProof, ${links} checkpoints, 100,000 code points: ${build.toFixed(2)} ms`);
  console.log(`  baseline digestHex of the same text:                   ${hashDoc.toFixed(3)} ms`);
  console.log(`  ratio: ${(build / hashDoc).toFixed(1)}`);
} finally {
  await closeDocument();
  await fixture.stop();
}
