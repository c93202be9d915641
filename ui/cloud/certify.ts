// Certification of the open document: the readiness review, the request to the service, the
// receipt checked against the service's key and against the proof that was sent, and its row.
import type { Database } from '../shell/database';
import { closeModal, maybeById, openModal } from '../shell/dom';
import { errorText, formatDuration, showToast } from '../shell/helpers';
import { openUrl } from '../shell/host';
import { t } from '../shell/i18n';
import { state } from '../shell/state';
import { digestHex, stableJson, uuidv4 } from '../shell/util';
import { pendingDisclosures, resolvePendingDisclosures } from '../proof/disclosures';
import { buildLocalProof } from '../proof/localProof';
import { currentTotals, writeSessionRow } from '../proof/session';
import { proofSurface } from '../proof/surface';
import { accountState, authenticatedRequest, openAccountDialog, sendAuthDiagnostic } from './account';
import { verifySignedEnvelope } from './envelope';

export const RECEIPT_VERSION = 'tolvane-desktop-certificate-receipt-v1';
export const MIN_TEXT_LENGTH = 30;
export const MIN_ACTIVE_SECONDS = 120;
const REQUEST_TIMEOUT_MS = 45000;

export interface Readiness {
  contentReady: boolean;
  timeReady: boolean;
  chainProgressed: boolean;
  activeSeconds: number;
  undeclared: number;
}

/** Whether the open document can be certified now. */
export async function certificationReadiness(): Promise<Readiness> {
  await writeSessionRow();
  const totals = await currentTotals();
  const undeclared = (await pendingDisclosures()).length;
  const text = proofSurface().plainText();
  const hash = await digestHex(text);
  const moved =
    state.db && state.documentId
      ? await state.db.select(
          'SELECT 1 FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2 AND content_hash<>$2 LIMIT 1',
          [state.documentId, hash],
        )
      : [];
  return {
    contentReady: text.length >= MIN_TEXT_LENGTH,
    timeReady: totals.activeSeconds >= MIN_ACTIVE_SECONDS,
    chainProgressed: moved.length > 0,
    activeSeconds: totals.activeSeconds,
    undeclared,
  };
}

function setMessage(text: string, success = false): void {
  const line = maybeById('certificateMessage');
  if (line) {
    line.textContent = text;
    line.classList.toggle('success', success);
  }
}

function setState(id: string, text: string): void {
  const node = maybeById(id);
  if (node) {
    node.textContent = text;
  }
}

function confirmButton(): HTMLButtonElement | null {
  return maybeById<HTMLButtonElement>('confirmCertificate');
}

/** The top bar's "Certify online": the review dialog, or sign-in first. */
export async function openCertification(): Promise<void> {
  if (!accountState().authenticated) {
    showToast(t('certificationLogin'));
    openAccountDialog();
    return;
  }
  const ready = await certificationReadiness();
  setState('certContentState', t(ready.contentReady ? 'certificationReady' : 'certificationMissing'));
  setState('certTimeState', `${formatDuration(ready.activeSeconds)} / 2m`);
  setState('certChainState', t(ready.chainProgressed ? 'certificationReady' : 'certificationProgression'));
  setState(
    'certDisclosureState',
    ready.undeclared === 0 ? t('certificationReady') : `${ready.undeclared} ${t('certificationMissing')}`,
  );
  const consent = maybeById<HTMLInputElement>('certificateConsent');
  if (consent) {
    consent.checked = false;
  }
  const button = confirmButton();
  if (button) {
    button.disabled = !(ready.contentReady && ready.timeReady && ready.chainProgressed);
  }
  setMessage(ready.chainProgressed ? '' : t('certificationProgression'));
  openModal('certificateDialog');
}

/** The request key of a document at a chain head: made once, then reused for every retry. */
export function certificateRequestKey(documentId: string, checkpointHead: string): string {
  const name = `tolvane_cert_request_${documentId}_${checkpointHead}`;
  const stored = localStorage.getItem(name);
  if (stored) {
    return stored;
  }
  const key = uuidv4();
  localStorage.setItem(name, key);
  return key;
}

export interface IssuedCertificate {
  id: string;
  publicSlug: string;
  verifyUrl: string;
  issuedAt: string;
}

/** Why the service refused, or null when it answered 2xx with `ok` true. */
export function serviceRefusal(status: number, answer: unknown): string | null {
  const body = (answer !== null && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  if (status >= 200 && status <= 299 && body.ok === true) {
    return null;
  }
  const reason = [body.message, body.error].find((v) => typeof v === 'string' && v !== '');
  return typeof reason === 'string' ? reason : `HTTP ${status}`;
}

/**
 * Reads the service's answer: the certificate, and its receipt verified and bound to the
 * bundle that was sent. Throws with the failure's text.
 */
export async function checkCertificateAnswer(
  status: number,
  answer: unknown,
  bundle: unknown,
  userId: string | null,
  publicKeyPem?: unknown,
): Promise<{ certificate: IssuedCertificate; receipt: unknown }> {
  const refusal = serviceRefusal(status, answer);
  if (refusal !== null) {
    throw new Error(refusal);
  }
  const body = answer as Record<string, unknown>;
  const payload = await verifySignedEnvelope(
    body.receipt,
    RECEIPT_VERSION,
    userId,
    ...(publicKeyPem === undefined ? [] : [publicKeyPem]),
  );
  const certificate = (body.certificate ?? {}) as Record<string, unknown>;
  const texts = ['id', 'publicSlug', 'verifyUrl', 'issuedAt'].every(
    (k) => typeof certificate[k] === 'string',
  );
  if (
    !texts ||
    payload.certificate_id !== certificate.id ||
    payload.verify_url !== certificate.verifyUrl ||
    payload.local_proof_sha256 !== (await digestHex(stableJson(bundle)))
  ) {
    throw new Error('certificate_receipt_mismatch');
  }
  return { certificate: certificate as unknown as IssuedCertificate, receipt: body.receipt };
}

/** Stores a verified receipt; the same request key updates its row. */
export async function storeCertificateReceipt(
  db: Database,
  documentId: string,
  requestKey: string,
  certificate: IssuedCertificate,
  receipt: unknown,
): Promise<void> {
  await db.execute(
    'INSERT INTO certificate_receipts (id,document_id,idempotency_key,certificate_id,public_slug,verify_url,receipt_json,created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT(idempotency_key) DO UPDATE SET certificate_id=excluded.certificate_id,public_slug=excluded.public_slug,verify_url=excluded.verify_url,receipt_json=excluded.receipt_json,created_at=excluded.created_at',
    [
      uuidv4(),
      documentId,
      requestKey,
      certificate.id,
      certificate.publicSlug,
      certificate.verifyUrl,
      JSON.stringify(receipt),
      certificate.issuedAt,
    ],
  );
}

/** The dialog's confirmation: consent, declarations, then the certification in its stages. */
export async function issueCertificate(): Promise<void> {
  if (!maybeById<HTMLInputElement>('certificateConsent')?.checked) {
    setMessage(t('certificationConsent'));
    return;
  }
  if (!(await resolvePendingDisclosures())) {
    return;
  }
  const button = confirmButton();
  if (button) {
    button.disabled = true;
  }
  setMessage(t('certificationWorking'));
  let stage = 'build_local_proof';
  try {
    const bundle = await buildLocalProof();
    const documentId = bundle.document.id;
    const requestKey = certificateRequestKey(documentId, bundle.checkpointHead);
    stage = 'server_request';
    const response = await authenticatedRequest(
      '/api/desktop/certificates',
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Idempotency-Key': requestKey },
        body: JSON.stringify({
          idempotencyKey: requestKey,
          publishAuthorIdentity: maybeById<HTMLInputElement>('publishIdentity')?.checked === true,
          bundle,
        }),
      },
      REQUEST_TIMEOUT_MS,
    );
    let answer: unknown = {};
    try {
      answer = JSON.parse(await response.text()) as unknown;
    } catch {
      answer = {};
    }
    const refusal = serviceRefusal(response.status, answer);
    if (refusal !== null) {
      throw new Error(refusal);
    }
    stage = 'verify_receipt';
    const { certificate, receipt } = await checkCertificateAnswer(
      response.status,
      answer,
      bundle,
      accountState().userId,
    );
    stage = 'store_receipt';
    const db = state.db;
    if (!db) {
      throw new Error('database_unavailable');
    }
    await storeCertificateReceipt(db, documentId, requestKey, certificate, receipt);
    // The link in the proof pane is redrawn by the caller (certificates.ts).
    state.lastCertificateUrl = certificate.verifyUrl;
    setMessage(t('certificationSuccess'), true);
    setTimeout(() => closeModal('certificateDialog'), 900);
    showToast(t('certificationSuccess'));
    openUrl(certificate.verifyUrl).catch((error: unknown) =>
      console.error('opening the certificate failed', error),
    );
  } catch (error) {
    const text = errorText(error);
    void sendAuthDiagnostic('certification_error', `${stage}: ${text}`.slice(0, 240));
    setMessage(`${t('certificationFailed')} (${stage}: ${text})`);
  } finally {
    if (button) {
      button.disabled = false;
    }
  }
}
