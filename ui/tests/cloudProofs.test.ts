// What the service and the browser companion hand to the app, checked as tables: signed
// receipts, certificate answers, handoff links, encrypted transfers, companion proofs and
// release answers.
import assert from 'node:assert/strict';
import { createCipheriv, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { describe, test } from 'node:test';
import { checkCertificateAnswer, RECEIPT_VERSION } from '../cloud/certify';
import { COMPANION_LIST_SQL } from '../cloud/companion';
import {
  companionSummary,
  decryptTransfer,
  formatActiveSeconds,
  parseHandoffLink,
  validateCompanionProof,
} from '../cloud/companionProof';
import { verifySignedEnvelope } from '../cloud/envelope';
import { announcedRelease, compareVersions } from '../cloud/updates';
import { bytesToBase64url, digestHex, stableJson } from '../shell/util';
import { startBridge } from './bridge';

const USER = '9b2f1c3e-5d6a-4e7b-8c9d-0a1b2c3d4e5f';
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const PEM = publicKey.export({ type: 'spki', format: 'pem' }).toString();
const ORDER = (1n << 252n) + 27742317777372353535851937790883648493n;

async function envelope(payload: Record<string, unknown>, meta: Record<string, unknown> = {}) {
  const signature: Record<string, unknown> = {
    algorithm: 'Ed25519',
    canonicalization: 'stable-json-v1',
    signed_at: '2026-12-15T10:00:00.000Z',
    key_hint: 'test',
    payload_sha256: await digestHex(stableJson(payload)),
    ...meta,
  };
  const message = Buffer.from(stableJson({ payload, signature }));
  const signed: Record<string, unknown> = {
    ...signature,
    signature: sign(null, message, privateKey).toString('base64'),
  };
  return { payload, signature: signed };
}

/** The same signature with S replaced by S + L: the same point equation, a non-canonical S. */
function malleable(signatureBase64: string): string {
  const bytes = Buffer.from(signatureBase64, 'base64');
  let s = 0n;
  for (let i = 63; i >= 32; i--) s = (s << 8n) | BigInt(bytes[i]!);
  s += ORDER;
  for (let i = 32; i < 64; i++) {
    bytes[i] = Number(s & 0xffn);
    s >>= 8n;
  }
  return bytes.toString('base64');
}

describe('signed envelopes', () => {
  const payload = {
    version: RECEIPT_VERSION,
    subject: USER,
    certificate_id: 'c1',
    verify_url: 'http://x/c',
    local_proof_sha256: 'ab',
  };

  test('a valid receipt gives a copy of its payload; every fault its code, in order', async () => {
    const good = await envelope(payload);
    const copy = await verifySignedEnvelope(good, RECEIPT_VERSION, USER, PEM);
    assert.deepEqual(copy, payload);
    assert.notEqual(copy, good.payload);

    const changed = structuredClone(good);
    changed.payload.certificate_id = 'c2';
    const badSignature = structuredClone(good);
    badSignature.signature.signature = Buffer.alloc(64, 1).toString('base64');
    const stretched = structuredClone(good);
    stretched.signature.signature = malleable(good.signature.signature as string);
    const renamed = structuredClone(good);
    renamed.signature.key_hint = 'another';
    const cases: [string, unknown, string | null, unknown, string][] = [
      ['no envelope', null, USER, PEM, 'invalid_signed_envelope_subject'],
      ['no payload', { signature: good.signature }, USER, PEM, 'invalid_signed_envelope_subject'],
      [
        'another version',
        await envelope({ ...payload, version: 'v0' }),
        USER,
        PEM,
        'invalid_signed_envelope_subject',
      ],
      ['another user', good, 'someone-else', PEM, 'invalid_signed_envelope_subject'],
      ['nobody signed in', good, null, PEM, 'invalid_signed_envelope_subject'],
      [
        'another algorithm',
        await envelope(payload, { algorithm: 'RS256' }),
        USER,
        PEM,
        'invalid_signed_envelope_signature',
      ],
      [
        'another canonical form',
        await envelope(payload, { canonicalization: 'jcs' }),
        USER,
        PEM,
        'invalid_signed_envelope_signature',
      ],
      ['no key', good, USER, undefined, 'verification_key_unavailable'],
      ['payload changed', changed, USER, PEM, 'signed_payload_changed'],
      ['signature of other bytes', badSignature, USER, PEM, 'invalid_signed_envelope_signature'],
      ['signed metadata changed', renamed, USER, PEM, 'invalid_signed_envelope_signature'],
      ['S + L (malleable)', stretched, USER, PEM, 'invalid_signed_envelope_signature'],
      [
        'a key that is not a key',
        good,
        USER,
        '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----',
        'invalid_signed_envelope_signature',
      ],
    ];
    for (const [name, value, subject, pem, code] of cases) {
      await assert.rejects(
        verifySignedEnvelope(value, RECEIPT_VERSION, subject, pem),
        { message: code },
        name,
      );
    }
  });

  test('a certificate answer is accepted only for this user, this certificate and the proof sent', async () => {
    const bundle = { format: 'tolvane-local-proof', checkpointHead: 'h' };
    const certificate = {
      id: 'c1',
      publicSlug: 's',
      verifyUrl: 'http://x/c',
      issuedAt: '2026-12-15T10:00:00Z',
    };
    const bound = { ...payload, local_proof_sha256: await digestHex(stableJson(bundle)) };
    const answer = async (p: Record<string, unknown>, c = certificate) => ({
      ok: true,
      certificate: c,
      receipt: await envelope(p),
    });
    const accepted = await checkCertificateAnswer(200, await answer(bound), bundle, USER, PEM);
    assert.equal(accepted.certificate.verifyUrl, 'http://x/c');

    const cases: [string, number, unknown, string][] = [
      [
        'another user',
        200,
        await answer({ ...bound, subject: 'another-user' }),
        'invalid_signed_envelope_subject',
      ],
      [
        'another proof',
        200,
        await answer({ ...bound, local_proof_sha256: '00' }),
        'certificate_receipt_mismatch',
      ],
      [
        'another certificate',
        200,
        await answer(bound, { ...certificate, id: 'c9' }),
        'certificate_receipt_mismatch',
      ],
      [
        'another page',
        200,
        await answer(bound, { ...certificate, verifyUrl: 'http://x/other' }),
        'certificate_receipt_mismatch',
      ],
      ['refused with a message', 409, { ok: false, error: 'e', message: 'the reason' }, 'the reason'],
      ['refused with an error', 200, { ok: false, error: 'quota' }, 'quota'],
      ['no JSON', 502, {}, 'HTTP 502'],
    ];
    for (const [name, status, value, text] of cases) {
      await assert.rejects(checkCertificateAnswer(status, value, bundle, USER, PEM), { message: text }, name);
    }
  });
});

describe('handoff links and transfers', () => {
  const id = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';
  const token = 'a'.repeat(40);
  const key = bytesToBase64url(new Uint8Array(32).fill(7));

  test('only a well-formed import link is taken', () => {
    assert.deepEqual(parseHandoffLink(`tolvane://proof/import?id=${id}&token=${token}#key=${key}`), {
      id,
      token,
      key,
    });
    const ignored = [
      `tolvane://proof/import?id=${id}&token=${token}#key=${key}x`,
      `tolvane://proof/import?id=${id}&token=${token}#key=${key.slice(1)}`,
      `tolvane://proof/import?id=${id.replace('41d3', '01d3')}&token=${token}#key=${key}`,
      `tolvane://proof/import?id=${id.replace('9a0c', '7a0c')}&token=${token}#key=${key}`,
      `tolvane://proof/import?id=${id}&token=${'a'.repeat(39)}#key=${key}`,
      `tolvane://proof/import?id=${id}&token=${'a'.repeat(101)}#key=${key}`,
      `tolvane://proof/import?id=${id}&token=${token}&key=${key}`,
      `tolvane://proof/import?id=${id}&id=${id}&token=${token}#key=${key}`,
      `tolvane://proof/import?id=${id}&token=${token}%27%3B#key=${key}`,
      `tolvane://proof/export?id=${id}&token=${token}#key=${key}`,
      `tolvane://auth/callback?code=abc`,
      `https://proof/import?id=${id}&token=${token}#key=${key}`,
      'not a link',
      42,
    ];
    for (const link of ignored) {
      assert.equal(parseHandoffLink(link), null, String(link));
    }
  });

  test('a transfer opens only with its key, IV and tag', async () => {
    const seal = (plain: string, k: Buffer, iv: Buffer) => {
      const cipher = createCipheriv('aes-256-gcm', k, iv);
      const body = Buffer.concat([cipher.update(plain, 'utf8'), cipher.final(), cipher.getAuthTag()]);
      return bytesToBase64url(body);
    };
    const k = randomBytes(32);
    const iv = randomBytes(12);
    const sealed = seal('{"a":1}', k, iv);
    assert.deepEqual(await decryptTransfer(bytesToBase64url(k), bytesToBase64url(iv), sealed), { a: 1 });
    const flipped = Buffer.from(sealed.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
    flipped[flipped.length - 1]! ^= 1;
    const cases: [string, string, unknown, unknown, string][] = [
      [
        'wrong key',
        bytesToBase64url(randomBytes(32)),
        bytesToBase64url(iv),
        sealed,
        'transfer_undecryptable',
      ],
      [
        'short key',
        bytesToBase64url(randomBytes(16)),
        bytesToBase64url(iv),
        sealed,
        'transfer_undecryptable',
      ],
      ['wrong IV', bytesToBase64url(k), bytesToBase64url(randomBytes(12)), sealed, 'transfer_undecryptable'],
      [
        'changed tag',
        bytesToBase64url(k),
        bytesToBase64url(iv),
        bytesToBase64url(flipped),
        'transfer_undecryptable',
      ],
      ['shorter than a tag', bytesToBase64url(k), bytesToBase64url(iv), 'AAAA', 'transfer_undecryptable'],
      ['not base64url', bytesToBase64url(k), bytesToBase64url(iv), 'a+b/', 'transfer_undecryptable'],
      ['no IV', bytesToBase64url(k), null, sealed, 'transfer_undecryptable'],
      [
        'not JSON inside',
        bytesToBase64url(k),
        bytesToBase64url(iv),
        seal('{nope', k, iv),
        'transfer_unreadable',
      ],
    ];
    for (const [name, keyText, ivText, body, code] of cases) {
      await assert.rejects(decryptTransfer(keyText, ivText, body), { message: code }, name);
    }
  });
});

type Json = Record<string, any>;

function stats(over: Json = {}): Json {
  return {
    typedCharacters: 1200,
    deletedCharacters: 30,
    pastedCharacters: 40,
    pasteEvents: 1,
    inputEvents: 1300,
    activeSeconds: 125,
    intervalCount: 1200,
    intervalSumMs: 240000,
    intervalSquareSumMs: 90000000,
    ...over,
  };
}

/** A valid companion proof with `count` checkpoints, each hash recomputed after `edit`. */
async function companionProof(count = 2, edit: (proof: Json) => void = () => {}): Promise<Json> {
  const sessionId = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';
  const proof: Json = {
    format: 'tolvane-companion-proof',
    version: 2,
    assuranceLevel: 'browser-companion',
    exportedAt: '2026-12-15T10:00:00.000Z',
    session: {
      id: sessionId,
      checkpointVersion: 2,
      status: 'stopped',
      startedAt: '2026-12-15T09:00:00.000Z',
      endedAt: '2026-12-15T09:30:00.000Z',
      lastActivityAt: null,
      page: { site: 'Notion', documentKey: 'c'.repeat(64) },
      stats: stats(),
      pasteHashes: ['d'.repeat(64)],
      checkpoints: Array.from({ length: count }, (_, i) => ({
        format: 'tolvane-companion-checkpoint-v2',
        sessionId,
        sequence: i + 1,
        previousHash: '',
        createdAt: '2026-12-15T09:10:00.000Z',
        reason: 'interval',
        stats: stats(),
        pasteHashCount: 1,
      })),
    },
    chain: { valid: true, checkpointCount: count, finalHash: '' },
  };
  edit(proof);
  await rehash(proof);
  return proof;
}

async function rehash(proof: Json): Promise<void> {
  let previous = 'genesis';
  for (const checkpoint of Array.isArray(proof.session.checkpoints)
    ? (proof.session.checkpoints as Json[])
    : []) {
    checkpoint.previousHash = previous;
    delete checkpoint.hash;
    checkpoint.hash = await digestHex(stableJson(checkpoint));
    previous = checkpoint.hash;
  }
  proof.chain.finalHash = previous;
}

describe('companion proofs', () => {
  test('a valid proof gives its digest and summary; a chain of no checkpoint is refused', async () => {
    const proof = await companionProof();
    const checked = await validateCompanionProof(proof);
    assert.equal(checked.ok, true);
    assert.equal(checked.ok && checked.receiptSha256, await digestHex(stableJson(proof)));
    assert.deepEqual(
      { ...companionSummary(proof), documentKey: undefined },
      {
        sessionId: proof.session.id,
        site: 'Notion',
        documentKey: undefined,
        startedAt: proof.session.startedAt,
        endedAt: proof.session.endedAt,
        typedCharacters: 1200,
        deletedCharacters: 30,
        pastedCharacters: 40,
        pasteEvents: 1,
        activeSeconds: 125,
        checkpointCount: 2,
      },
    );
    const empty = await companionProof(0);
    assert.equal(empty.chain.finalHash, 'genesis');
    assert.deepEqual(await validateCompanionProof(empty), {
      ok: false,
      code: 'empty_chain',
      error: 'La prova non contiene checkpoint: nessun dato è verificabile.',
    });
    assert.equal(
      (
        await validateCompanionProof(
          await companionProof(1, (p) => (p.session.stats.activeSeconds = 31536000)),
        )
      ).ok,
      true,
    );
    assert.deepEqual(
      [formatActiveSeconds(125), formatActiveSeconds(59), formatActiveSeconds(60)],
      ['2m 5s', '59s', '1m 0s'],
    );
  });

  test('the summary shows only what the last checkpoint covers', async () => {
    const inflated = stats({
      typedCharacters: 99_999_999,
      pastedCharacters: 99_999_999,
      pasteEvents: 1_000_000,
      activeSeconds: 31_536_000,
    });
    // [what the proof claims, its edit, typed, pasted, pastes, active seconds shown]
    const table: [string, (p: Json) => void, number, number, number, number][] = [
      ['session totals far above its checkpoints', (p) => (p.session.stats = inflated), 1200, 40, 1, 125],
      [
        'the last checkpoint, not an earlier one',
        (p) => {
          p.session.checkpoints[0].stats = stats({ typedCharacters: 600, activeSeconds: 60 });
          p.session.checkpoints[1].stats = stats({ typedCharacters: 900, activeSeconds: 95 });
        },
        900,
        40,
        1,
        95,
      ],
      [
        'a session that claims less',
        (p) => (p.session.stats = stats({ typedCharacters: 3 })),
        1200,
        40,
        1,
        125,
      ],
    ];
    for (const [name, edit, typed, pasted, pastes, active] of table) {
      const proof = await companionProof(2, edit);
      const checked = await validateCompanionProof(proof);
      assert.equal(checked.ok, true, name);
      const summary = companionSummary(proof);
      assert.deepEqual(
        [summary.typedCharacters, summary.pastedCharacters, summary.pasteEvents, summary.activeSeconds],
        [typed, pasted, pastes, active],
        name,
      );
    }
  });

  test('the stored list reads its figures from the last checkpoint of each stored proof', async () => {
    const bridge = startBridge();
    try {
      const db = 'sqlite:tolvane.db';
      await bridge.request('sql:load', { db });
      const proof = await companionProof(
        2,
        (p) => (p.session.stats = stats({ typedCharacters: 99_999_999 })),
      );
      // [session id, stored proof, stored typed and active columns, typed and active listed]
      const rows: [string, string, number, number, number, number][] = [
        ['s-inflated', JSON.stringify(proof), 99_999_999, 31_536_000, 1200, 125],
        ['s-empty', JSON.stringify(await companionProof(0)), 500, 500, 0, 0],
        ['s-unreadable', '{not json', 7, 7, 0, 0],
      ];
      for (const [sessionId, receipt, typed, active] of rows) {
        await bridge.request('sql:execute', {
          db,
          query:
            "INSERT INTO companion_imports (id,session_id,source_site,document_key_hash,receipt_sha256,receipt_json,typed_characters,active_seconds,checkpoint_count,imported_at) VALUES ($1,$1,'Notion','k','r',$2,$3,$4,2,'2026-12-15T10:00:00.000Z')",
          values: [sessionId, receipt, typed, active],
        });
      }
      const listed = (await bridge.request('sql:select', { db, query: COMPANION_LIST_SQL })) as Json[];
      for (const [sessionId, , , , typed, active] of rows) {
        const row = listed.find((r) => r.session_id === sessionId);
        assert.deepEqual([row?.typed_characters, row?.active_seconds], [typed, active], sessionId);
      }
    } finally {
      await bridge.stop();
    }
  });

  test('every tampered proof is refused with its code and message', async () => {
    const cp = (i: number, f: (c: Json) => void) => (p: Json) => f(p.session.checkpoints[i]);
    // Edits applied before the hashes are recomputed: the chain is sound, the content is not.
    const resealed: [string, (p: Json) => void, string, string][] = [
      [
        'version 1',
        (p) => (p.version = 1),
        'invalid_format',
        'Formato della prova companion non riconosciuto.',
      ],
      [
        'another format',
        (p) => (p.format = 'x'),
        'invalid_format',
        'Formato della prova companion non riconosciuto.',
      ],
      [
        'another assurance',
        (p) => (p.assuranceLevel = 'self'),
        'invalid_receipt',
        'Metadati della ricevuta non validi.',
      ],
      [
        'exportedAt of 41 characters',
        (p) => (p.exportedAt = '2026-12-15T10:00:00.000Z'.padEnd(41, ' ')),
        'invalid_receipt',
        'Metadati della ricevuta non validi.',
      ],
      [
        'session id not a UUID',
        (p) => (p.session.id = 'abc'),
        'invalid_session',
        'Identificatore della sessione non valido.',
      ],
      [
        'checkpoint version 1',
        (p) => (p.session.checkpointVersion = 1),
        'invalid_session',
        'Versione o stato della sessione non validi.',
      ],
      [
        'unknown status',
        (p) => (p.session.status = 'done'),
        'invalid_session',
        'Versione o stato della sessione non validi.',
      ],
      [
        'startedAt not a date',
        (p) => (p.session.startedAt = 'yesterday'),
        'invalid_timestamps',
        'Date della sessione non valide.',
      ],
      [
        'endedAt a number',
        (p) => (p.session.endedAt = 5),
        'invalid_timestamps',
        'Date della sessione non valide.',
      ],
      [
        'another site',
        (p) => (p.session.page.site = 'Pages'),
        'invalid_page',
        'Origine del documento non valida.',
      ],
      [
        'upper-case document key',
        (p) => (p.session.page.documentKey = 'C'.repeat(64)),
        'invalid_page',
        'Origine del documento non valida.',
      ],
      [
        'activeSeconds over its cap',
        (p) => (p.session.stats.activeSeconds = 31536001),
        'invalid_stats',
        'Contatori della sessione non validi.',
      ],
      [
        'negative counter',
        (p) => (p.session.stats.pasteEvents = -1),
        'invalid_stats',
        'Contatori della sessione non validi.',
      ],
      [
        'fractional counter',
        (p) => (p.session.stats.typedCharacters = 1.5),
        'invalid_stats',
        'Contatori della sessione non validi.',
      ],
      [
        'missing counter',
        (p) => delete p.session.stats.intervalCount,
        'invalid_stats',
        'Contatori della sessione non validi.',
      ],
      [
        '251 paste hashes',
        (p) => (p.session.pasteHashes = Array(251).fill('d'.repeat(64))),
        'invalid_paste_hashes',
        'Hash degli incolla non validi.',
      ],
      [
        'paste hash too short',
        (p) => (p.session.pasteHashes = ['d'.repeat(63)]),
        'invalid_paste_hashes',
        'Hash degli incolla non validi.',
      ],
      [
        'checkpoints not a list',
        (p) => (p.session.checkpoints = {}),
        'invalid_checkpoints',
        'Numero di checkpoint non valido.',
      ],
      [
        'checkpoint of another format',
        cp(1, (c) => (c.format = 'v1')),
        'invalid_checkpoint',
        'Formato checkpoint non valido.',
      ],
      [
        'sequence 3 at the second place',
        cp(1, (c) => (c.sequence = 3)),
        'chain_discontinuity',
        'La catena dei checkpoint non e continua.',
      ],
      [
        'checkpoint of another session',
        cp(0, (c) => (c.sessionId = '3f2504e0-4f89-41d3-9a0c-0305e82c3302')),
        'chain_discontinuity',
        'La catena dei checkpoint non e continua.',
      ],
      [
        'reason of 41 characters',
        cp(0, (c) => (c.reason = 'r'.repeat(41))),
        'invalid_checkpoint',
        'Metadati checkpoint non validi.',
      ],
      [
        'pasteHashCount 251',
        cp(0, (c) => (c.pasteHashCount = 251)),
        'invalid_checkpoint',
        'Contenuto checkpoint non valido.',
      ],
      [
        'checkpoint stats over a cap',
        cp(0, (c) => (c.stats.pasteEvents = 1000001)),
        'invalid_checkpoint',
        'Contenuto checkpoint non valido.',
      ],
      [
        'summary counts one more',
        (p) => (p.chain.checkpointCount = 3),
        'invalid_chain_summary',
        'Il riepilogo della catena non coincide con i checkpoint.',
      ],
      [
        'summary not valid',
        (p) => (p.chain.valid = 'true'),
        'invalid_chain_summary',
        'Il riepilogo della catena non coincide con i checkpoint.',
      ],
    ];
    for (const [name, edit, code, error] of resealed) {
      const proof = await companionProof(2, edit);
      assert.deepEqual(await validateCompanionProof(proof), { ok: false, code, error }, name);
    }

    // Edits after sealing: any changed member of a checkpoint breaks its hash.
    const after: [string, (p: Json) => void, string][] = [
      [
        'typed characters of a checkpoint',
        cp(0, (c) => (c.stats.typedCharacters += 1)),
        'checkpoint_tampered',
      ],
      ['reason of a checkpoint', cp(1, (c) => (c.reason = 'manual')), 'checkpoint_tampered'],
      [
        'createdAt of a checkpoint',
        cp(1, (c) => (c.createdAt = '2026-12-15T09:11:00.000Z')),
        'checkpoint_tampered',
      ],
      ['an added member', cp(0, (c) => (c.note = 'x')), 'checkpoint_tampered'],
      ['hash not hex', cp(0, (c) => (c.hash = 'z'.repeat(64))), 'invalid_checkpoint'],
      ['previous hash of the second', cp(1, (c) => (c.previousHash = 'e'.repeat(64))), 'chain_discontinuity'],
      ['final hash', (p) => (p.chain.finalHash = 'genesis'), 'invalid_chain_summary'],
    ];
    for (const [name, edit, code] of after) {
      const proof = await companionProof(2);
      edit(proof);
      const checked = await validateCompanionProof(proof);
      assert.equal(checked.ok ? 'ok' : checked.code, code, name);
    }
    const many = await companionProof(501);
    assert.equal((await validateCompanionProof(many)).ok ? 'ok' : 'refused', 'refused');
    assert.deepEqual(await validateCompanionProof(null), {
      ok: false,
      code: 'invalid_format',
      error: 'Formato della prova companion non riconosciuto.',
    });
    const checked = await validateCompanionProof(many);
    assert.equal(!checked.ok && checked.code, 'invalid_checkpoints');
  });
});

describe('release answers', () => {
  test('versions compare piece by piece as numbers', () => {
    const cases: [unknown, unknown, number][] = [
      ['0.6.10', '0.6.8', 1],
      ['0.6.8.0', '0.6.8', 0],
      ['0.7.0-beta', '0.6.8', 1],
      ['0.6', '0.6.8', -1],
      [undefined, '0', 0],
      ['x.y', '0.0', 0],
      ['1.0', '0.99999999999999999999', 1],
      ['99999999999999999999999.0', '99999999999999999999998.9', 1],
    ];
    for (const [a, b, expected] of cases) {
      assert.equal(compareVersions(a, b), expected, `${String(a)} vs ${String(b)}`);
    }
  });

  test('only a newer version with a web page is announced; malformed answers are refused', () => {
    assert.deepEqual(announcedRelease({ version: '0.7.0', downloadUrl: 'https://example.test/d' }), {
      version: '0.7.0',
      downloadUrl: 'https://example.test/d',
    });
    assert.equal(announcedRelease({ version: '0.6.8', downloadUrl: 'https://example.test/d' }), null);
    assert.equal(announcedRelease({ version: '0.7.0' }), null);
    assert.equal(announcedRelease({ version: '0.7.0', downloadUrl: 5 }), null);
    const refused: [unknown, string][] = [
      [null, 'release_invalid'],
      [[1], 'release_invalid'],
      [{ version: 7, downloadUrl: 'https://example.test/d' }, 'release_invalid_version'],
      [{ version: { major: 1 } }, 'release_invalid_version'],
      [{ version: '9.0', downloadUrl: 'file:///etc/passwd' }, 'release_invalid_url'],
      [{ version: '9.0', downloadUrl: 'tolvane://proof/import' }, 'release_invalid_url'],
      [{ version: '9.0', downloadUrl: 'not a url' }, 'release_invalid_url'],
    ];
    for (const [answer, code] of refused) {
      assert.throws(() => announcedRelease(answer), { message: code }, JSON.stringify(answer));
    }
  });
});
