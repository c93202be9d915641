// The proof report: one table of valid and changed proofs (testdata/proof-report) checked by
// tools/verify and by the report's own script, which must agree on every case; the report page
// of each case opened in headless Chromium says what it found, runs nothing from the proof and
// loads nothing; the page the app saves leaves the text out unless asked; the score explained.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { caseProofText, reportCases } from '../../e2e/lib/reportCases.mjs';
import { setInterfaceLanguage } from '../shell/i18n';
import type { LocalProof } from '../proof/localProof';
import { fillReportTemplate, reportHtml } from '../proof/reportExport';
import { explainScore } from '../proof/reportPage';
import { canonicalScalar, type ProofVerdict, verifyEd25519, verifyLocalProof } from '../proof/reportVerify';
import { bridgeBinary } from './bridge';
import {
  disguisedProof,
  keyChangeProof,
  longProof,
  makeKey,
  resignedProof,
  uncountedDeclarationProof,
  validProof,
} from './reportFixtures';

const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-report-'));
after(() => rmSync(dir, { recursive: true, force: true }));

function verifierBinary(): string {
  return (
    process.env.TOLVANE_VERIFY ??
    path.join(path.resolve(path.dirname(bridgeBinary()), '../..'), 'tools/verify/tolvane-verify')
  );
}

let fileNumber = 0;
function writeTemp(text: string, extension = 'json'): string {
  const file = path.join(dir, `file-${++fileNumber}.${extension}`);
  writeFileSync(file, text);
  return file;
}

interface CliVerdict {
  valid: boolean;
  level: string;
  problems: { where: string; problem: string }[];
  notes: string[];
  signedBy: string;
  status: number | null;
}

function cliVerdict(text: string): CliVerdict {
  const result = spawnSync(verifierBinary(), ['--json', writeTemp(text)], { encoding: 'utf8' });
  assert.ok(result.status === 0 || result.status === 1 || result.status === 3, result.stderr);
  return { ...(JSON.parse(result.stdout) as CliVerdict), status: result.status };
}

/** Everything a verdict says in words: its problems, its notes and the keys that signed. */
const sayings = (verdict: { problems: { problem: string }[]; notes: string[]; signedBy: string }) =>
  [...verdict.problems.map((p) => p.problem), ...verdict.notes, verdict.signedBy].sort();

const places = (problems: { where: string }[]) => [...new Set(problems.map((p) => p.where))].sort();

const kindOf = (verdict: ProofVerdict) =>
  verdict.valid ? 'verified' : verdict.level === 'partly-verified' ? 'partly-verified' : 'failed';

test('the fixtures of the table (written again on request)', async () => {
  const out = process.env.TOLVANE_REPORT_FIXTURES_OUT;
  if (!out) {
    return;
  }
  const [current, old, forger] = [await makeKey(), await makeKey(), await makeKey()];
  const [v4, v3, keyChange] = [
    await validProof(current),
    await validProof(current, 3),
    await keyChangeProof(old, current),
  ];
  const files: [string, unknown][] = [
    ['valid.json', v4],
    ['valid-v3.json', v3],
    ['valid-v2.json', await validProof(current, 2)],
    ['key-change.json', keyChange],
    ['key-change-v3.json', await keyChangeProof(old, current, 3)],
    ['disguised-v3.json', await disguisedProof(v3)],
    ['disguised-v4.json', await disguisedProof(v4)],
    ['disguised-v4-listed.json', await disguisedProof(keyChange, old.keyId)],
    ['resigned-v3.json', await resignedProof(v3, forger)],
    ['resigned-v4.json', await resignedProof(v4, forger)],
    ['uncounted.json', await uncountedDeclarationProof(current)],
  ];
  for (const [name, proof] of files) {
    writeFileSync(path.join(out, name), `${JSON.stringify(proof, null, 2)}\n`);
  }
});

describe('one table of proofs, one verdict from both verifiers', () => {
  for (const testCase of reportCases()) {
    test(testCase.name, async () => {
      const text = caseProofText(testCase);
      const ours = await verifyLocalProof(text);
      const theirs = cliVerdict(text);
      assert.equal(kindOf(ours), testCase.verdict, JSON.stringify(ours.problems, null, 2));
      assert.equal(theirs.valid, testCase.verdict === 'verified');
      assert.equal(theirs.level, ours.level);
      assert.equal(
        theirs.status,
        { verified: 0, failed: 1, 'partly-verified': 3 }[testCase.verdict as string],
      );
      assert.deepEqual(places(ours.problems), places(theirs.problems));
      assert.deepEqual(sayings(ours), sayings(theirs));
      if (testCase.where) {
        assert.ok(places(ours.problems).includes(testCase.where), JSON.stringify(ours.problems));
      }
      if (testCase.says) {
        assert.ok(
          sayings(ours).some((said) => said.includes(testCase.says ?? '')),
          sayings(ours).join('\n'),
        );
      }
    });
  }
});

test('the report signature check on the Wycheproof Ed25519 vectors, malleable ones refused by S < L itself', async () => {
  // testdata/corpora/ed25519_test.json: Project Wycheproof, Apache-2.0 (licence in that folder).
  const corpus = JSON.parse(readFileSync(path.resolve('testdata/corpora/ed25519_test.json'), 'utf8')) as {
    testGroups: {
      publicKey: { pk: string };
      tests: { tcId: number; msg: string; sig: string; result: string; flags: string[] }[];
    }[];
  };
  const bytes = (hex: string) => Uint8Array.from(Buffer.from(hex, 'hex'));
  let malleable = 0;
  for (const group of corpus.testGroups) {
    const key = await crypto.subtle.importKey('raw', bytes(group.publicKey.pk), { name: 'Ed25519' }, false, [
      'verify',
    ]);
    for (const vector of group.tests) {
      const signature = bytes(vector.sig);
      const accepted = await verifyEd25519(key, signature, bytes(vector.msg));
      assert.equal(accepted, vector.result === 'valid', `tcId ${vector.tcId}`);
      if (vector.flags.includes('SignatureMalleability') && signature.length === 64) {
        // Refused before the engine is asked: some engines accept these.
        assert.equal(canonicalScalar(signature), false, `tcId ${vector.tcId}`);
        malleable++;
      }
    }
  }
  assert.ok(malleable >= 3, `${malleable} malleable vectors`);
});

test('a chain of 10,000 checkpoints is checked in chunks, with progress', async () => {
  const proof = await longProof(await makeKey(), 10_000);
  const text = JSON.stringify(proof);
  let calls = 0;
  const verdict = await verifyLocalProof(text, { onProgress: () => calls++ });
  assert.equal(verdict.valid, true, JSON.stringify(verdict.problems.slice(0, 3)));
  assert.equal(verdict.signaturesVerified, 10_000);
  assert.ok(calls > 10, `${calls} progress calls`);
  writeFileSync(path.join(dir, 'long.json'), text);
});

test('the score is explained: what raised it, what held it down, what it does not weigh', () => {
  setInterfaceLanguage('en');
  const explained = explainScore({
    words: 150,
    activeSeconds: 300,
    checkpoints: 1,
    hasDevice: true,
    longestSessionSeconds: 240,
    typed: 38,
    pasted: 62,
  });
  assert.equal(explained.score, 50);
  assert.deepEqual(
    explained.heldDown.map((r) => [r.points, r.label]),
    [
      [15, 'only 150 words'],
      [15, 'only 5m of active time'],
      [10, 'only 1 checkpoint'],
    ],
  );
  assert.ok(explained.heldDown.every((r) => r.advice));
  assert.deepEqual(explained.raised.at(-1)?.points, 10);
  assert.deepEqual(explained.notes, [
    'no session longer than 5 minutes',
    '62 % of the characters were pasted',
  ]);
});

const chromium = process.env.TOLVANE_CHROMIUM ?? '/usr/bin/chromium';

/** The page's DOM after its scripts ran, and the URLs the browser asked for. */
function openInChromium(file: string): { dom: string; requested: string[] } {
  const profile = mkdtempSync(path.join(dir, 'profile-'));
  const netLog = path.join(profile, 'net.json');
  const result = spawnSync(
    chromium,
    [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      // The browser's own services stay quiet and nothing resolves: the test reaches nowhere.
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-features=SpellcheckService,Translate,OptimizationHints,MediaRouter',
      '--host-resolver-rules=MAP * ~NOTFOUND',
      `--user-data-dir=${profile}`,
      `--log-net-log=${netLog}`,
      '--virtual-time-budget=60000',
      '--dump-dom',
      pathToFileURL(file).href,
    ],
    { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout: 180_000 },
  );
  assert.equal(result.status, 0, result.stderr);
  const log = existsSync(netLog) ? readFileSync(netLog, 'utf8') : '';
  const requested = [...log.matchAll(/"url":"([^"]+)"/g)].map((m) => m[1] ?? '');
  return { dom: result.stdout, requested };
}

function reportOf(proofFile: string, lang: 'it' | 'en' = 'en'): string {
  const report = path.join(dir, `report-${++fileNumber}.html`);
  const result = spawnSync(verifierBinary(), ['--html', report, '--lang', lang, proofFile], {
    encoding: 'utf8',
  });
  assert.ok(result.status === 0 || result.status === 1 || result.status === 3, result.stderr);
  return report;
}

describe('the report in headless Chromium', { skip: !existsSync(chromium) && 'no chromium' }, () => {
  for (const testCase of reportCases()) {
    test(testCase.name, () => {
      const { dom, requested } = openInChromium(reportOf(writeTemp(caseProofText(testCase))));
      assert.match(dom, new RegExp(`data-verdict="${testCase.verdict}"`));
      if (testCase.where && testCase.verdict !== 'verified') {
        assert.ok(dom.includes(`data-where="${testCase.where}"`), `${testCase.where} is not shown`);
      }
      // Nothing of the proof ran or loaded: no element from its strings, no request the page
      // made (the hostile strings name 127.0.0.1:9), nothing its policy had to refuse.
      assert.doesNotMatch(dom, /<title>ran<\/title>|<img|<iframe|<svg onload/);
      assert.doesNotMatch(dom, /data-policy-violations/);
      assert.deepEqual(
        requested.filter((url) => url.includes('127.0.0.1')),
        [],
      );
    });
  }

  test('10,000 checkpoints verify in the page', () => {
    const { dom } = openInChromium(reportOf(path.join(dir, 'long.json')));
    assert.match(dom, /data-verdict="verified"/);
  });

  test('the page the app saves: verified, and without the text unless it is included', async () => {
    const proof = JSON.parse(caseProofText(reportCases()[0]!)) as LocalProof;
    const withoutText = await reportHtml(proof, false);
    assert.ok(!withoutText.includes('Seconda riga'));
    const opened = openInChromium(writeTemp(withoutText, 'html')).dom;
    assert.match(opened, /data-verdict="verified"/);
    assert.match(opened, /The text is not included in this report/);
    const withText = openInChromium(writeTemp(await reportHtml(proof, true), 'html')).dom;
    assert.match(withText, /data-verdict="verified"/);
    assert.match(withText, /text checked against its fingerprint/);
    // The included text keeps its paragraphs: one block for each.
    const blocks = [...withText.matchAll(/<p class="r-text">([^<]*)<\/p>/g)].map((m) => m[1]);
    assert.equal(blocks.length, 2, blocks.join(' | '));
    assert.equal(blocks[0], 'Il mio saggio 😀');
    assert.match(blocks[1]!, /^Seconda riga &amp; fine \w \w$/);
    assert.throws(() =>
      fillReportTemplate('<p>no placeholders</p>', '{}', { lang: 'en', textIncluded: false, words: 0 }),
    );
  });
});
