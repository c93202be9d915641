// The offline verifier (tools/verify) run on proofs this UI layer really exports: a valid proof
// passes, and one changed character anywhere that matters makes it invalid and says where.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { state } from '../shell/state';
import { appendCheckpoint } from '../proof/chain';
import { notePaste, resolvePendingDisclosures } from '../proof/disclosures';
import { replacementImpact, runTrackedTransformation } from '../proof/ledger';
import type { LocalProof } from '../proof/localProof';
import { exportLocalProof } from '../proof/localProof';
import { countDeleteKey, countInput } from '../proof/session';
import { provideProofSurface } from '../proof/surface';
import { bridgeBinary } from './bridge';
import { closeDocument, openNewDocument, useProofFixture, surface } from './proofFixture';

/** The verifier of the same build as the bridge under test. */
function verifierBinary(): string {
  if (process.env.TOLVANE_VERIFY) {
    return process.env.TOLVANE_VERIFY;
  }
  const buildDir = path.resolve(path.dirname(bridgeBinary()), '../..');
  return path.join(buildDir, 'tools/verify/tolvane-verify');
}

let dir: string;
let proofText: string;
let proof: LocalProof;

useProofFixture(async (fixture) => {
  dir = mkdtempSync(path.join(tmpdir(), 'tolvane-verify-'));
  let exported: unknown = null;
  provideProofSurface({ download: (value) => (exported = value), notify: () => undefined });
  await closeDocument();
  await openNewDocument(fixture, '<p>Il mio saggio 😀</p>', 'Saggio «uno»');
  await appendCheckpoint('baseline');
  surface.html = '<p>Il mio saggio 😀</p><p>Seconda riga &amp; fine a a</p>';
  countInput('insertText', 'Seconda riga & fine', Date.now());
  countDeleteKey();
  state.eventsSinceCheckpoint = 5;
  await appendCheckpoint('timer');
  await notePaste('citazione 😀');
  let count = 0;
  await runTrackedTransformation({
    type: 'replace_all',
    source: 'typed_command',
    mutate: () => {
      count = (surface.html.match(/ a\b/g) ?? []).length;
      surface.html = surface.html.replace(/ a\b/g, ' b');
      return count > 0;
    },
    impact: () => replacementImpact('a', 'b', count),
    metadata: () => ({ occurrenceCount: count }),
  });
  assert.equal(await resolvePendingDisclosures(async () => 'citazione'), true);
  await exportLocalProof();
  assert.ok(exported, 'the export produced a record');
  proof = exported as LocalProof;
  proofText = JSON.stringify(proof, null, 2);
  if (process.env.TOLVANE_VERIFY_FIXTURE_OUT) {
    writeFileSync(process.env.TOLVANE_VERIFY_FIXTURE_OUT, `${proofText}\n`);
  }
});
after(() => rmSync(dir, { recursive: true, force: true }));

function run(text: string, ...flags: string[]) {
  const file = path.join(dir, `proof-${Math.random().toString(36).slice(2)}.json`);
  writeFileSync(file, text);
  const result = spawnSync(verifierBinary(), [...flags, file], { encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

test('an exported proof is valid', () => {
  assert.ok(
    proof.operations?.length === 1 && proof.disclosures.length === 1 && proof.checkpoints.length === 4,
  );
  const human = run(proofText);
  assert.equal(human.status, 0, human.stdout + human.stderr);
  assert.match(human.stdout, /^VALID: /);
  assert.match(human.stdout, /4 checkpoints, 4 signatures verified/);
  const machine = run(proofText, '--json');
  assert.equal(machine.status, 0);
  const report = JSON.parse(machine.stdout) as { valid: boolean; problems: unknown[]; keyId: string };
  assert.equal(report.valid, true);
  assert.deepEqual(report.problems, []);
  assert.equal(report.keyId, state.device?.keyId);
});

test('one changed character makes the proof invalid, and the verdict says where', () => {
  const last = proof.checkpoints.length - 1;
  const flip = (hex: string) => (hex[0] === 'a' ? 'b' : 'a') + hex.slice(1);
  // [what is changed, the change to the file text, where the verdict points]
  const table: [string, (text: string) => string, string][] = [
    ['a letter of the text', (t) => t.replace('Seconda riga', 'Seconda rigo'), '$.document.content'],
    ['a signed count', (t) => t.replace('"typed": 0,', '"typed": 1,'), '$.checkpoints[0].hash'],
    [
      'a checkpoint hash',
      (t) => t.replace(proof.checkpoints[1]!.hash, flip(proof.checkpoints[1]!.hash)),
      '$.checkpoints[1].hash',
    ],
    [
      'a content hash',
      (t) =>
        t.replace(
          `"contentHash": "${proof.checkpoints[0]!.contentHash}"`,
          `"contentHash": "${flip(proof.checkpoints[0]!.contentHash)}"`,
        ),
      '$.checkpoints[0].hash',
    ],
    [
      'a signature',
      (t) => {
        const sig = proof.checkpoints[last]!.deviceSignature;
        return t.replace(sig, (sig[0] === 'A' ? 'B' : 'A') + sig.slice(1));
      },
      `$.checkpoints[${last}].deviceSignature`,
    ],
    [
      'the key id',
      (t) => t.replace(`"keyId": "${proof.device!.keyId}"`, `"keyId": "${flip(proof.device!.keyId)}"`),
      '$.device.keyId',
    ],
    [
      'an operation count',
      (t) => t.replace('"occurrenceCount": 2', '"occurrenceCount": 3'),
      '$.operations[0].hash',
    ],
    ['a sequence number', (t) => t.replace('"sequence": 2,', '"sequence": 3,'), '$.checkpoints[1].sequence'],
    ['a declaration', (t) => t.replace('"origin": "citazione"', '"origin": null'), '$.disclosures[0].origin'],
    [
      'a disclosure session',
      (t) =>
        t.replace(
          `"sessionId": "${proof.disclosures[0]!.sessionId}",\n      "origin"`,
          `"sessionId": "x${proof.disclosures[0]!.sessionId.slice(1)}",\n      "origin"`,
        ),
      '$.disclosures[0].sessionId',
    ],
    [
      'the chain head',
      (t) =>
        t.replace(
          `"checkpointHead": "${proof.checkpointHead}"`,
          `"checkpointHead": "${flip(proof.checkpointHead)}"`,
        ),
      '$.checkpointHead',
    ],
    [
      'the document id',
      (t) => t.replaceAll(`"id": "${proof.document.id}"`, `"id": "${flip(proof.document.id)}"`),
      '$.checkpoints[0].hash',
    ],
  ];
  for (const [what, change, where] of table) {
    const changed = change(proofText);
    assert.notEqual(changed, proofText, `${what}: the change applies`);
    const result = run(changed, '--json');
    assert.equal(result.status, 1, `${what}: ${result.stdout}${result.stderr}`);
    const report = JSON.parse(result.stdout) as {
      valid: boolean;
      problems: { where: string; problem: string }[];
    };
    assert.equal(report.valid, false);
    assert.ok(
      report.problems.some((p) => p.where === where),
      `${what}: expected a problem at ${where}, got ${JSON.stringify(report.problems)}`,
    );
    const human = run(changed);
    assert.match(human.stdout, /^INVALID: /);
    assert.ok(human.stdout.includes(where), what);
  }
});

test('malformed files get a verdict, never a crash', () => {
  const cases: [string, string][] = [
    ['', '$'],
    ['{"format": "tolvane-local-proof", ', '$'],
    ['[]', '$'],
    ['{}', '$.format'],
    ['{"format": 1, "version": "2", "document": [], "sessions": {}, "checkpoints": null}', '$.format'],
    [JSON.stringify({ ...proof, checkpoints: [null, 7, 'x', { sequence: -1 }] }), '$.checkpoints[0]'],
    [JSON.stringify({ ...proof, sessions: [{ id: 5, stats: { typed: 1.5 } }] }), '$.sessions[0].id'],
    [JSON.stringify({ ...proof, operations: [] }), '$.operations'],
    [
      JSON.stringify({ ...proof, device: { ...proof.device, publicKey: 'not base64!' } }),
      '$.device.publicKey',
    ],
  ];
  for (const [text, where] of cases) {
    const result = run(text, '--json');
    assert.equal(result.status, 1, `${text.slice(0, 60)}: ${result.stderr}`);
    const report = JSON.parse(result.stdout) as { problems: { where: string }[] };
    assert.ok(
      report.problems.some((p) => p.where === where),
      `${text.slice(0, 60)} → ${result.stdout}`,
    );
  }
  const missing = spawnSync(verifierBinary(), [path.join(dir, 'no-such-file.json')], { encoding: 'utf8' });
  assert.equal(missing.status, 2);
  assert.match(missing.stderr, /cannot open/);
});
