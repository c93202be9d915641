// The table of proofs in testdata/proof-report/cases.json, applied: each case's proof file with
// its changes made. Used by the UI tests (both verifiers) and the journeys (the report in
// WebKit and Chromium), so every one of them checks the same proofs.
import { readFileSync } from 'node:fs';
import path from 'node:path';

export const REPORT_CASES_DIR = path.resolve('testdata/proof-report');

/** The table's cases. */
export function reportCases(dir = REPORT_CASES_DIR) {
  return JSON.parse(readFileSync(path.join(dir, 'cases.json'), 'utf8')).cases;
}

function flipBase64Byte(text, index) {
  const bytes = Buffer.from(text, 'base64');
  bytes[index] ^= 0x01;
  return bytes.toString('base64');
}

/** The text of a case's proof file after its changes. */
export function caseProofText(testCase, dir = REPORT_CASES_DIR) {
  const source = readFileSync(path.join(dir, testCase.proof), 'utf8');
  const proof = JSON.parse(source);
  for (const change of testCase.changes) {
    if ('text' in change) {
      return change.text;
    }
    const keys = change.path;
    let parent = proof;
    for (const key of keys.slice(0, -1)) {
      parent = parent[key];
    }
    const last = keys[keys.length - 1];
    if (change.delete) {
      delete parent[last];
    } else if ('value' in change) {
      parent[last] = change.value;
    } else if ('add' in change) {
      parent[last] += change.add;
    } else if ('flip' in change) {
      parent[last] = flipBase64Byte(parent[last], change.flip);
    }
  }
  return `${JSON.stringify(proof, null, 2)}\n`;
}
