// Signed envelopes from the service (certificate receipts): a payload and an Ed25519 signature
// over the canonical text of the payload together with the signature's own metadata.
import { base64ToBytes, digestHex, stableJson } from '../shell/util';
import { currentDesktopConfig } from './account';

export interface SignedEnvelope {
  payload?: unknown;
  signature?: unknown;
}

// The order of the Ed25519 group; a signature's S must be below it.
const GROUP_ORDER = (1n << 252n) + 27742317777372353535851937790883648493n;

/** S of a 64-byte signature (its last 32 bytes, little-endian) is below the group order. */
export function canonicalScalar(signature: Uint8Array): boolean {
  let s = 0n;
  for (let i = 63; i >= 32; i--) {
    s = (s << 8n) | BigInt(signature[i] ?? 0);
  }
  return s < GROUP_ORDER;
}

/**
 * Strict Ed25519 verification with an SPKI public key. WebKit's Web Crypto accepts signatures
 * whose S is not reduced (a second valid-looking signature for the same message), so the range
 * of S is checked here first; any key or signature it cannot read counts as not verified.
 */
export async function verifyEd25519(
  spki: Uint8Array<ArrayBuffer>,
  message: Uint8Array<ArrayBuffer>,
  signature: Uint8Array<ArrayBuffer>,
): Promise<boolean> {
  if (signature.length !== 64 || !canonicalScalar(signature)) {
    return false;
  }
  try {
    const key = await crypto.subtle.importKey('spki', spki, { name: 'Ed25519' }, false, ['verify']);
    return await crypto.subtle.verify({ name: 'Ed25519' }, key, signature, message);
  } catch {
    return false;
  }
}

/** The DER bytes of a PEM text: armour lines and white space removed, Base64 decoded. */
export function pemBytes(pem: string): Uint8Array<ArrayBuffer> | null {
  return base64ToBytes(pem.replace(/-----[^-]*-----/g, '').replace(/\s+/g, ''));
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

/**
 * Checks a signed envelope and returns a copy of its payload; throws an Error whose message is
 * the failure's code. `publicKeyPem` defaults to the key of the desktop configuration.
 */
export async function verifySignedEnvelope(
  envelope: unknown,
  expectedVersion: string,
  expectedSubject: string | null,
  publicKeyPem: unknown = currentDesktopConfig()?.receipt_verification_key?.public_key_pem,
): Promise<Record<string, unknown>> {
  const payload = record(record(envelope)?.payload);
  if (
    !payload ||
    payload.version !== expectedVersion ||
    expectedSubject === null ||
    payload.subject !== expectedSubject
  ) {
    throw new Error('invalid_signed_envelope_subject');
  }
  const signature = record(record(envelope)?.signature) ?? {};
  if (signature.algorithm !== 'Ed25519' || signature.canonicalization !== 'stable-json-v1') {
    throw new Error('invalid_signed_envelope_signature');
  }
  if (typeof publicKeyPem !== 'string' || publicKeyPem === '') {
    throw new Error('verification_key_unavailable');
  }
  if ((await digestHex(stableJson(payload))) !== signature.payload_sha256) {
    throw new Error('signed_payload_changed');
  }
  const message = stableJson({
    payload,
    signature: {
      algorithm: signature.algorithm,
      canonicalization: signature.canonicalization,
      signed_at: signature.signed_at,
      key_hint: signature.key_hint,
      payload_sha256: signature.payload_sha256,
    },
  });
  const key = pemBytes(publicKeyPem);
  const bytes = typeof signature.signature === 'string' ? base64ToBytes(signature.signature) : null;
  if (!key || !bytes || !(await verifyEd25519(key, new TextEncoder().encode(message), bytes))) {
    throw new Error('invalid_signed_envelope_signature');
  }
  return structuredClone(payload);
}
