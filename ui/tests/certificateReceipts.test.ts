// The request key and the stored receipt against the real headless bridge: one key per document
// and chain head, and a second certification under the same key updates its row.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { certificateRequestKey, certificationReadiness, storeCertificateReceipt } from '../cloud/certify';
import { state } from '../shell/state';
import { appendCheckpoint } from '../proof/chain';
import { openNewDocument, surface, useProofFixture } from './proofFixture';

const fixture = useProofFixture();

const memory = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: {
    getItem: (k: string) => memory.get(k) ?? null,
    setItem: (k: string, v: string) => void memory.set(k, v),
  },
});

test('one request key per document and chain head; the same key updates the stored receipt', async () => {
  const documentId = await openNewDocument(fixture, '<p>A text long enough to be certified, surely.</p>');
  const key = certificateRequestKey(documentId, 'head-1');
  assert.equal(certificateRequestKey(documentId, 'head-1'), key);
  assert.notEqual(certificateRequestKey(documentId, 'head-2'), key);
  assert.equal(memory.get(`tolvane_cert_request_${documentId}_head-1`), key);

  const db = state.db!;
  const first = {
    id: 'c1',
    publicSlug: 's1',
    verifyUrl: 'http://127.0.0.1/certificates/s1',
    issuedAt: '2026-12-15T10:00:00.000Z',
  };
  const again = {
    id: 'c2',
    publicSlug: 's2',
    verifyUrl: 'http://127.0.0.1/certificates/s2',
    issuedAt: '2026-12-15T11:00:00.000Z',
  };
  await storeCertificateReceipt(db, documentId, key, first, { n: 1 });
  const [stored] = await db.select('SELECT id FROM certificate_receipts');
  await storeCertificateReceipt(db, documentId, key, again, { n: 2 });
  const rows = await db.select(
    'SELECT id,idempotency_key,certificate_id,public_slug,verify_url,receipt_json,created_at FROM certificate_receipts',
  );
  assert.deepEqual(rows, [
    {
      id: stored!.id,
      idempotency_key: key,
      certificate_id: 'c2',
      public_slug: 's2',
      verify_url: again.verifyUrl,
      receipt_json: '{"n":2}',
      created_at: again.issuedAt,
    },
  ]);
  await storeCertificateReceipt(db, documentId, certificateRequestKey(documentId, 'head-2'), first, { n: 3 });
  assert.equal((await db.select('SELECT id FROM certificate_receipts')).length, 2);
});

test('readiness: 30 characters, 120 s of active time and a checkpoint of other text', async () => {
  const text = (n: number) => `<p>${'a'.repeat(n)}</p>`;
  const documentId = await openNewDocument(fixture, text(29));
  const db = state.db!;
  const activeSession = (seconds: number) =>
    db.execute(
      "INSERT OR REPLACE INTO local_sessions (id,document_id,started_at,ended_at,active_seconds) VALUES ('0c6f5d2e-7a1b-4c3d-8e9f-a0b1c2d3e4f5',$1,'2026-12-15T08:00:00.000Z','2026-12-15T08:05:00.000Z',$2)",
      [documentId, seconds],
    );
  await activeSession(119);
  await appendCheckpoint('export');
  const seen = async () => {
    const r = await certificationReadiness();
    return [r.contentReady, r.timeReady, r.chainProgressed, r.activeSeconds];
  };
  assert.deepEqual(await seen(), [false, false, false, 119]);
  surface.html = text(30);
  await activeSession(120);
  assert.deepEqual(await seen(), [true, true, true, 120]);
});
