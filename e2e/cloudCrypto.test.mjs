// The receipt verifier and the transfer decryption in the application's own WebKit, through the
// app's own functions: every Wycheproof Ed25519 vector, and every Wycheproof AES-GCM vector (the
// app accepts 256-bit keys without additional data only, so every other vector must be refused).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test, before } from 'node:test';
import { openTestPage, testPageHtml } from './lib/testPage.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const corpus = (name) => readFile(path.join(root, 'testdata', 'corpora', name), 'utf8').then(JSON.parse);

const ED25519_SCRIPT = `
  const [vectors] = args;
  const hex = (h) => Uint8Array.from(h.match(/../g) ?? [], (b) => parseInt(b, 16));
  const out = [];
  for (const v of vectors) {
    const key = hex(v.key), msg = hex(v.msg), sig = hex(v.sig);
    const app = await window.verifyEd25519(key, msg, sig);
    let platform = null;
    try {
      const k = await crypto.subtle.importKey('spki', key, { name: 'Ed25519' }, false, ['verify']);
      platform = await crypto.subtle.verify({ name: 'Ed25519' }, k, sig, msg);
    } catch { platform = false; }
    out.push({ id: v.id, app, platform });
  }
  return out;`;

const AES_SCRIPT = `
  const [vectors] = args;
  const out = [];
  for (const v of vectors) {
    try {
      const plain = await window.openTransferBytes(v.key, v.iv, v.sealed);
      out.push({ id: v.id, plain: Array.from(plain, (b) => b.toString(16).padStart(2, '0')).join('') });
    } catch (error) {
      out.push({ id: v.id, refused: String(error.message) });
    }
  }
  return out;`;

const b64url = (hex) => Buffer.from(hex, 'hex').toString('base64url');

describe('receipt signatures and transfer decryption in WebKit', () => {
  let page;

  before(async () => {
    page = await openTestPage({
      script: `import { verifyEd25519 } from './ui/cloud/envelope.ts';
               import { openTransferBytes } from './ui/cloud/companionProof.ts';
               window.verifyEd25519 = verifyEd25519; window.openTransferBytes = openTransferBytes;`,
      html: testPageHtml({ title: 'cloud crypto test page' }),
      ready: `return typeof window.verifyEd25519 === 'function' && typeof window.openTransferBytes === 'function'`,
    });
  });

  after(async () => {
    await page?.close();
  });

  test('all 151 Ed25519 vectors are judged correctly, malleable signatures included', async (t) => {
    const data = await corpus('ed25519_test.json');
    const vectors = data.testGroups.flatMap((group) =>
      group.tests.map((v) => ({
        id: v.tcId,
        key: group.publicKeyDer,
        msg: v.msg,
        sig: v.sig,
        valid: v.result === 'valid',
      })),
    );
    assert.equal(vectors.length, 151);
    const results = await page.app.execAsync(ED25519_SCRIPT, vectors);
    const wrong = results.filter((r, i) => r.app !== vectors[i].valid).map((r) => r.id);
    assert.deepEqual(wrong, []);
    const platformWrong = results.filter((r, i) => r.platform !== vectors[i].valid).map((r) => r.id);
    t.diagnostic(`WebKit's own Ed25519 misjudges vectors ${platformWrong.join(', ') || 'none'}`);
  });

  test('AES-GCM vectors: 256-bit keys without additional data decrypt or are refused as expected', async () => {
    const data = await corpus('aes_gcm_test.json');
    const vectors = data.testGroups.flatMap((group) =>
      group.tests.map((v) => ({
        id: v.tcId,
        key: b64url(v.key),
        iv: b64url(v.iv),
        sealed: b64url(v.ct + v.tag),
        // What the app's path must do: only 256-bit keys, no additional data, 128-bit tags.
        expect:
          group.keySize === 256 && v.aad === '' && group.tagSize === 128 && v.result === 'valid'
            ? v.msg
            : null,
      })),
    );
    assert.equal(vectors.length, 316);
    const results = await page.app.execAsync(AES_SCRIPT, vectors);
    const wrong = results
      .map((r, i) => ({ ...r, expect: vectors[i].expect }))
      .filter((r) => (r.expect === null ? r.refused === undefined : r.plain !== r.expect));
    assert.deepEqual(wrong, []);
    assert.ok(vectors.filter((v) => v.expect !== null).length >= 50);
    assert.ok(results.every((r) => r.refused === undefined || r.refused === 'transfer_undecryptable'));
  });
});
