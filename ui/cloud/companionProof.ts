// What a browser-companion handoff carries and how it is checked: the import link, the
// encrypted transfer and the companion proof with its checkpoint hash chain.
import { base64urlToBytes, digestHex, GENESIS, stableJson } from '../shell/util';

export interface Handoff {
  id: string;
  token: string;
  key: string;
}

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;
const TOKEN = /^[A-Za-z0-9_-]{40,100}$/;
const KEY = /^[A-Za-z0-9_-]{43}$/;
const HEX64 = /^[0-9a-f]{64}$/;

/** The transfer named by a handoff link, or null for any other link (sign-in links included). */
export function parseHandoffLink(link: unknown): Handoff | null {
  if (typeof link !== 'string' || link.length > 2048) {
    return null;
  }
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol !== 'tolvane:' || url.host !== 'proof' || url.pathname !== '/import') {
    return null;
  }
  const query = url.searchParams;
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
  // A member given twice is ambiguous: which one the service saw is not knowable.
  if (
    query.getAll('id').length !== 1 ||
    query.getAll('token').length !== 1 ||
    fragment.getAll('key').length !== 1
  ) {
    return null;
  }
  const id = query.get('id') ?? '';
  const token = query.get('token') ?? '';
  const key = fragment.get('key') ?? '';
  return UUID.test(id) && TOKEN.test(token) && KEY.test(key) ? { id, token, key } : null;
}

/**
 * AES-GCM of a transfer: the link's 256-bit key, the transfer's IV, the 128-bit tag at the end
 * of the ciphertext, no additional data. Throws "transfer_undecryptable" for a wrong key, tag,
 * IV or size and for text that is not Base64url.
 */
export async function openTransferBytes(
  keyText: string,
  ivText: string,
  ciphertextText: string,
): Promise<Uint8Array> {
  const key = base64urlToBytes(keyText);
  const iv = base64urlToBytes(ivText);
  const sealed = base64urlToBytes(ciphertextText);
  if (!key || key.length !== 32 || !iv || iv.length === 0 || !sealed || sealed.length < 16) {
    throw new Error('transfer_undecryptable');
  }
  try {
    const cryptoKey = await crypto.subtle.importKey('raw', key, { name: 'AES-GCM' }, false, ['decrypt']);
    return new Uint8Array(
      await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, cryptoKey, sealed),
    );
  } catch {
    throw new Error('transfer_undecryptable');
  }
}

/** The companion proof inside a transfer: decrypted, read as UTF-8 and parsed as JSON. */
export async function decryptTransfer(
  keyText: string,
  ivText: unknown,
  ciphertextText: unknown,
): Promise<unknown> {
  if (typeof ivText !== 'string' || typeof ciphertextText !== 'string') {
    throw new Error('transfer_undecryptable');
  }
  const plain = await openTransferBytes(keyText, ivText, ciphertextText);
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain)) as unknown;
  } catch {
    throw new Error('transfer_unreadable');
  }
}

export type CompanionValidation =
  | { ok: true; receipt: Record<string, unknown>; receiptSha256: string }
  | { ok: false; code: string; error: string };

const MESSAGES = {
  invalid_format: 'Formato della prova companion non riconosciuto.',
  invalid_receipt: 'Metadati della ricevuta non validi.',
  invalid_session_id: 'Identificatore della sessione non valido.',
  invalid_session_state: 'Versione o stato della sessione non validi.',
  invalid_timestamps: 'Date della sessione non valide.',
  invalid_page: 'Origine del documento non valida.',
  invalid_stats: 'Contatori della sessione non validi.',
  invalid_paste_hashes: 'Hash degli incolla non validi.',
  invalid_checkpoints: 'Numero di checkpoint non valido.',
  empty_chain: 'La prova non contiene checkpoint: nessun dato è verificabile.',
  checkpoint_format: 'Formato checkpoint non valido.',
  checkpoint_metadata: 'Metadati checkpoint non validi.',
  checkpoint_content: 'Contenuto checkpoint non valido.',
  chain_discontinuity: 'La catena dei checkpoint non e continua.',
  checkpoint_tampered: 'Un checkpoint e stato modificato.',
  invalid_chain_summary: 'Il riepilogo della catena non coincide con i checkpoint.',
} as const;

const STAT_CAPS = {
  typedCharacters: 100000000,
  deletedCharacters: 100000000,
  pastedCharacters: 100000000,
  pasteEvents: 1000000,
  inputEvents: 100000000,
  activeSeconds: 31536000,
  intervalCount: 100000000,
  intervalSumMs: 1000000000000,
  intervalSquareSumMs: 1000000000000000,
} as const;

const SITES = ['Google Docs', 'Notion', 'Microsoft Word'];
const STATUSES = ['recording', 'paused', 'stopped'];

function object(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function timestamp(value: unknown): boolean {
  return (
    typeof value === 'string' && value.length <= 40 && value.trim() !== '' && !Number.isNaN(Date.parse(value))
  );
}

function counter(value: unknown, cap: number): boolean {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= cap;
}

function validStats(value: unknown): boolean {
  const stats = object(value);
  return stats !== null && Object.entries(STAT_CAPS).every(([name, cap]) => counter(stats[name], cap));
}

function failure(code: string, message: keyof typeof MESSAGES): CompanionValidation {
  return { ok: false, code, error: MESSAGES[message] };
}

/** Checks a companion proof, stopping at the first problem; a valid one comes with its digest. */
export async function validateCompanionProof(value: unknown): Promise<CompanionValidation> {
  const proof = object(value);
  if (!proof || proof.format !== 'tolvane-companion-proof' || proof.version !== 2) {
    return failure('invalid_format', 'invalid_format');
  }
  if (proof.assuranceLevel !== 'browser-companion' || !timestamp(proof.exportedAt)) {
    return failure('invalid_receipt', 'invalid_receipt');
  }
  const session = object(proof.session);
  if (!session || typeof session.id !== 'string' || !UUID.test(session.id)) {
    return failure('invalid_session', 'invalid_session_id');
  }
  if (session.checkpointVersion !== 2 || !STATUSES.includes(session.status as string)) {
    return failure('invalid_session', 'invalid_session_state');
  }
  const optionalTime = (v: unknown) => v === null || timestamp(v);
  if (
    !timestamp(session.startedAt) ||
    !optionalTime(session.endedAt) ||
    !optionalTime(session.lastActivityAt)
  ) {
    return failure('invalid_timestamps', 'invalid_timestamps');
  }
  const page = object(session.page);
  if (
    !page ||
    !SITES.includes(page.site as string) ||
    typeof page.documentKey !== 'string' ||
    !HEX64.test(page.documentKey)
  ) {
    return failure('invalid_page', 'invalid_page');
  }
  if (!validStats(session.stats)) {
    return failure('invalid_stats', 'invalid_stats');
  }
  const pastes = session.pasteHashes;
  if (
    !Array.isArray(pastes) ||
    pastes.length > 250 ||
    !pastes.every((h) => typeof h === 'string' && HEX64.test(h))
  ) {
    return failure('invalid_paste_hashes', 'invalid_paste_hashes');
  }
  const checkpoints = session.checkpoints;
  if (!Array.isArray(checkpoints) || checkpoints.length > 500) {
    return failure('invalid_checkpoints', 'invalid_checkpoints');
  }
  // Only checkpoints are hashed into the chain: a proof without one vouches for nothing.
  if (checkpoints.length === 0) {
    return failure('empty_chain', 'empty_chain');
  }
  let previous = GENESIS;
  for (const [index, entry] of checkpoints.entries()) {
    const checkpoint = object(entry);
    if (!checkpoint || checkpoint.format !== 'tolvane-companion-checkpoint-v2') {
      return failure('invalid_checkpoint', 'checkpoint_format');
    }
    if (
      checkpoint.sessionId !== session.id ||
      checkpoint.sequence !== index + 1 ||
      checkpoint.previousHash !== previous
    ) {
      return failure('chain_discontinuity', 'chain_discontinuity');
    }
    if (
      !timestamp(checkpoint.createdAt) ||
      typeof checkpoint.reason !== 'string' ||
      checkpoint.reason.length > 40
    ) {
      return failure('invalid_checkpoint', 'checkpoint_metadata');
    }
    const hash = checkpoint.hash;
    if (
      !validStats(checkpoint.stats) ||
      !counter(checkpoint.pasteHashCount, 250) ||
      typeof hash !== 'string' ||
      !HEX64.test(hash)
    ) {
      return failure('invalid_checkpoint', 'checkpoint_content');
    }
    const { hash: _hash, ...signed } = checkpoint;
    if ((await digestHex(stableJson(signed))) !== hash) {
      return failure('checkpoint_tampered', 'checkpoint_tampered');
    }
    previous = hash;
  }
  const chain = object(proof.chain);
  if (
    !chain ||
    chain.valid !== true ||
    chain.checkpointCount !== checkpoints.length ||
    chain.finalHash !== previous
  ) {
    return failure('invalid_chain_summary', 'invalid_chain_summary');
  }
  return { ok: true, receipt: proof, receiptSha256: await digestHex(stableJson(proof)) };
}

export interface CompanionSummary {
  sessionId: string;
  site: string;
  documentKey: string;
  startedAt: string;
  endedAt: string | null;
  typedCharacters: number;
  deletedCharacters: number;
  pastedCharacters: number;
  pasteEvents: number;
  activeSeconds: number;
  checkpointCount: number;
}

/**
 * The summary of a proof validateCompanionProof accepted. Its figures are those of the last
 * checkpoint, the totals the hash chain covers; what the session claims beside them (counted
 * after the last checkpoint, or simply written into the file) is not shown as checked.
 */
export function companionSummary(proof: Record<string, unknown>): CompanionSummary {
  const session = proof.session as Record<string, unknown>;
  const page = session.page as Record<string, unknown>;
  const checkpoints = session.checkpoints as Record<string, unknown>[];
  const stats = (checkpoints.at(-1)?.stats ?? {}) as Record<string, number>;
  return {
    sessionId: session.id as string,
    site: page.site as string,
    documentKey: page.documentKey as string,
    startedAt: session.startedAt as string,
    endedAt: (session.endedAt as string | null) ?? null,
    typedCharacters: stats.typedCharacters ?? 0,
    deletedCharacters: stats.deletedCharacters ?? 0,
    pastedCharacters: stats.pastedCharacters ?? 0,
    pasteEvents: stats.pasteEvents ?? 0,
    activeSeconds: stats.activeSeconds ?? 0,
    checkpointCount: (session.checkpoints as unknown[]).length,
  };
}

/** Active time as the import dialog writes it: "59s", "2m 5s". */
export function formatActiveSeconds(seconds: number): string {
  return seconds < 60 ? `${seconds}s` : `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}
