// Checks a local proof file in a browser: the checks tools/verify makes, written once more for
// the self-verifying report. Both hash chains are recomputed from their fields, links, sequence
// numbers and growing totals checked, every signature verified with Web Crypto's Ed25519 (after
// our own S < L check: some engines accept malleable signatures), the declarations and sessions
// held against what the last link signed, and the text against its hash when it is included.
// Problems carry the same JSON paths as tools/verify, so one table of proofs tests both.
import { digestHex, GENESIS, nextTask, stableJson } from '../shell/util';
import { numberRanges } from './chain';
import { DISCLOSURE_ORIGINS } from './disclosures';

export type ProblemKind =
  | 'unreadable'
  | 'malformed'
  | 'changed'
  | 'link'
  | 'signature'
  | 'unknownKey'
  | 'version'
  | 'text'
  | 'declarations'
  | 'sessions';

export interface ProofProblem {
  /** A JSON path into the file, e.g. "$.checkpoints[2].hash". */
  where: string;
  /** What is wrong there, in plain English words (as tools/verify says it). */
  problem: string;
  kind: ProblemKind;
  /** For links naming a key the file does not carry: that key's id and the checkpoints. */
  keyId?: string;
  sequences?: string;
}

/**
 * How far a proof could be verified: "partly-verified" when nothing failed but the file is a
 * version-2 proof, whose declared origins and sessions are the writer's word (signed only as
 * totals); it is never reported as valid.
 */
export type ProofLevel = 'valid' | 'partly-verified' | 'invalid';

export interface ProofVerdict {
  /** Fully verified: `level` is "valid". */
  valid: boolean;
  level: ProofLevel;
  problems: ProofProblem[];
  notes: string[];
  documentId: string;
  documentTitle: string;
  keyId: string;
  sessions: number;
  checkpoints: number;
  signaturesVerified: number;
  operations: number;
  disclosures: number;
  /** 2, 3 or 4: a file that carries what only a later version signs is read as that version. */
  version: number;
  /** Whether the document text was in the file and checked against the last checkpoint. */
  textChecked: boolean;
  /** "signed by device key …" or "signed by 2 device keys: … (checkpoints 1–5), … (6–9)". */
  signedBy: string;
  /** Members shown with the proof that no signature covers (JSON paths). */
  unsignedMembers: string[];
}

export interface VerifyOptions {
  /** False when the text was left out on purpose: its absence is then no problem. */
  textIncluded?: boolean;
  /** Called between chunks of work with the checkpoints done so far. */
  onProgress?: (done: number, total: number) => void;
  /** Checkpoints handled between two yields to the page. */
  chunk?: number;
}

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type JsonObject = { [key: string]: Json };

const STAT_KEYS = ['typed', 'deleted', 'pasted', 'pastes', 'pauses'] as const;
const OPERATION_TYPES = [
  'replace_all',
  'snapshot_restore',
  'cloud_apply',
  'undo_transformation',
  'redo_transformation',
];
const OPERATION_SOURCES = ['typed_command', 'clipboard_command', 'local_snapshot', 'cloud_sync'];
const MAX_NESTING = 256;
// L = 2^252 + 27742317777372353535851937790883648493, the group order a canonical S stays below.
const GROUP_ORDER = (1n << 252n) + 27742317777372353535851937790883648493n;

const isObject = (v: Json | undefined): v is JsonObject =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const isHex64 = (v: string) => /^[0-9a-f]{64}$/.test(v);
const has = (o: JsonObject, key: string) => Object.prototype.hasOwnProperty.call(o, key);

/** Whether JSON text nests no deeper than `limit` (strings skipped), as tools/verify measures. */
export function nestingWithin(text: string, limit: number): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) {
        i++;
      } else if (c === 0x22) {
        inString = false;
      }
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > limit) {
        return false;
      }
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
    }
  }
  return true;
}

/** Strict, canonical Base64 (padding required, no white space); null when not. */
export function base64Bytes(text: string): Uint8Array<ArrayBuffer> | null {
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) {
    return null;
  }
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  // Canonical: the unused bits of the last character are zero, so encoding gives it back.
  return btoa(binary) === text ? bytes : null;
}

/** Whether the S half of a 64-byte signature is below the group order. */
export function canonicalScalar(signature: Uint8Array): boolean {
  let s = 0n;
  for (let i = 63; i >= 32; i--) {
    s = (s << 8n) | BigInt(signature[i] ?? 0);
  }
  return s < GROUP_ORDER;
}

const HEX = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

/** Strict Ed25519 verification of `message` (its UTF-8 bytes): S < L first, then Web Crypto. */
export async function verifyEd25519(
  key: CryptoKey,
  signature: Uint8Array<ArrayBuffer>,
  message: string | Uint8Array<ArrayBuffer>,
): Promise<boolean> {
  if (signature.length !== 64 || !canonicalScalar(signature)) {
    return false;
  }
  try {
    const bytes = typeof message === 'string' ? new TextEncoder().encode(message) : message;
    return await crypto.subtle.verify({ name: 'Ed25519' }, key, signature, bytes);
  } catch {
    return false;
  }
}

// ---- the text a stored document renders to, and the markup the editor keeps ----

const BLOCK_TAGS = new Set([
  'p',
  'div',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'ul',
  'ol',
  'li',
  'blockquote',
  'pre',
  'hr',
  'table',
  'tr',
  'td',
  'th',
]);
const KEPT_TAGS = new Set([
  'p',
  'br',
  'div',
  'b',
  'strong',
  'i',
  'em',
  'u',
  's',
  'h1',
  'h2',
  'h3',
  'ul',
  'ol',
  'li',
  'blockquote',
]);
const KEPT_ATTRIBUTES = new Set(
  ['left', 'center', 'right', 'justify'].map((a) => `style="text-align: ${a};"`),
);
const NAMED_REFERENCES: Record<string, string> = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: '\u00a0',
};
const JS_SPACE = /[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+/gu;

function excerpt(text: string): string {
  // tools/verify cuts at 40 bytes of UTF-8; the cut here is at 40 characters.
  const cut = text.slice(0, 40).replace(/[\u0000-\u001f]/g, ' ');
  return text.length > 40 ? `${cut}...` : cut;
}

/** What is outside the editor's markup in stored HTML, or null when all of it is inside. */
export function outsideEditorMarkup(html: string): string | null {
  for (let i = html.indexOf('<'); i >= 0; i = html.indexOf('<', i)) {
    if (html.startsWith('<!--', i)) {
      const end = html.indexOf('-->', i + 4);
      if (end < 0) {
        return 'holds a comment that never ends';
      }
      i = end + 3;
      continue;
    }
    const end = html.indexOf('>', i);
    if (end < 0) {
      return `holds a raw "<" that starts no tag (${excerpt(html.slice(i))})`;
    }
    let tag = html.slice(i + 1, end);
    const whole = html.slice(i, end + 1);
    i = end + 1;
    const closing = tag.startsWith('/');
    if (closing) {
      tag = tag.slice(1);
    }
    const space = tag.indexOf(' ');
    const name = space < 0 ? tag : tag.slice(0, space);
    if (!KEPT_TAGS.has(name)) {
      return `holds ${excerpt(whole)}, which the editor never keeps: what it shows is not the text the checkpoints hashed`;
    }
    if (space >= 0 && (closing || !KEPT_ATTRIBUTES.has(tag.slice(space + 1)))) {
      return `holds ${excerpt(whole)}, an attribute the editor never keeps`;
    }
  }
  return null;
}

function decodeReference(ref: string): string | null {
  const named = NAMED_REFERENCES[ref];
  if (named !== undefined) {
    return named;
  }
  if (ref.length > 1 && ref[0] === '#') {
    const hex = ref[1] === 'x' || ref[1] === 'X';
    const digits = ref.slice(hex ? 2 : 1);
    if (digits === '' || !(hex ? /^[0-9a-fA-F]+$/ : /^[0-9]+$/).test(digits)) {
      return null;
    }
    const value = Number.parseInt(digits, hex ? 16 : 10);
    if (value === 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
      return '\ufffd';
    }
    return String.fromCodePoint(value);
  }
  return null;
}

/** The text stored HTML renders to, white space collapsed and trimmed: what a checkpoint hashes. */
export function renderedPlainText(html: string): string {
  return renderedText(html, null).replace(JS_SPACE, ' ').trim();
}

/**
 * The same text as paragraphs: split where a block starts or ends or a line breaks, each one's
 * white space collapsed and trimmed, the empty ones left out.
 */
export function renderedParagraphs(html: string): string[] {
  const pieces: string[] = [];
  pieces.push(renderedText(html, pieces));
  return pieces.map((piece) => piece.replace(JS_SPACE, ' ').trim()).filter((piece) => piece !== '');
}

// The characters of stored HTML as rendered; a block edge or line break is one space, or, with
// `pieces`, ends the piece there (pushed onto it) and the text after it is a new one.
function renderedText(html: string, pieces: string[] | null): string {
  let raw = '';
  let i = 0;
  while (i < html.length) {
    const c = html[i];
    if (c === '<') {
      if (html.startsWith('<!--', i)) {
        const end = html.indexOf('-->', i + 4);
        i = end < 0 ? html.length : end + 3;
        continue;
      }
      const end = html.indexOf('>', i);
      if (end < 0) {
        raw += html.slice(i);
        break;
      }
      let tag = html.slice(i + 1, end);
      i = end + 1;
      if (tag.startsWith('/')) {
        tag = tag.slice(1);
      }
      const name = (/^[^ /\t\n\r\f]*/.exec(tag)?.[0] ?? '').toLowerCase();
      if (name === 'br' || BLOCK_TAGS.has(name)) {
        if (pieces !== null) {
          pieces.push(raw);
          raw = '';
        } else {
          raw += ' ';
        }
      }
      continue;
    }
    if (c === '&') {
      // A reference is short: its ';' is looked for only that far.
      const semi = html.slice(0, i + 13).indexOf(';', i);
      if (semi >= 0) {
        const decoded = decodeReference(html.slice(i + 1, semi));
        if (decoded !== null) {
          raw += decoded;
          i = semi + 1;
          continue;
        }
      }
    }
    raw += c;
    i++;
  }
  return raw;
}

// ---- reading the file ----

class Reader {
  constructor(readonly problems: ProofProblem[]) {}

  add(where: string, problem: string, kind: ProblemKind = 'malformed'): void {
    this.problems.push({ where, problem, kind });
  }

  member(object: JsonObject, path: string, key: string): Json | undefined {
    if (!has(object, key)) {
      this.add(`${path}.${key}`, 'missing');
      return undefined;
    }
    return object[key];
  }

  object(parent: JsonObject, path: string, key: string): JsonObject | undefined {
    const value = this.member(parent, path, key);
    if (value !== undefined && !isObject(value)) {
      this.add(`${path}.${key}`, 'must be an object');
      return undefined;
    }
    return value as JsonObject | undefined;
  }

  array(parent: JsonObject, path: string, key: string): Json[] | undefined {
    const value = this.member(parent, path, key);
    if (value !== undefined && !Array.isArray(value)) {
      this.add(`${path}.${key}`, 'must be a list');
      return undefined;
    }
    return value as Json[] | undefined;
  }

  string(parent: JsonObject, path: string, key: string): string | undefined {
    const value = this.member(parent, path, key);
    if (value === undefined) {
      return undefined;
    }
    if (typeof value !== 'string') {
      this.add(`${path}.${key}`, 'must be a string');
      return undefined;
    }
    return value;
  }

  hash(parent: JsonObject, path: string, key: string): string | undefined {
    const value = this.string(parent, path, key);
    if (value !== undefined && !isHex64(value)) {
      this.add(`${path}.${key}`, 'must be 64 lower-case hexadecimal digits');
      return undefined;
    }
    return value;
  }

  count(parent: JsonObject, path: string, key: string): number | undefined {
    const value = this.member(parent, path, key);
    if (value === undefined) {
      return undefined;
    }
    if (typeof value !== 'number') {
      this.add(`${path}.${key}`, 'must be a number');
      return undefined;
    }
    if (!Number.isFinite(value) || value < 0 || !Number.isInteger(value) || value > Number.MAX_SAFE_INTEGER) {
      this.add(`${path}.${key}`, 'must be a whole non-negative number');
      return undefined;
    }
    return value;
  }

  stats(parent: JsonObject, path: string): number[] | undefined {
    const stats = this.object(parent, path, 'stats');
    if (!stats) {
      return undefined;
    }
    const values = STAT_KEYS.map((key) => this.count(stats, `${path}.stats`, key));
    return values.every((v) => v !== undefined) ? (values as number[]) : undefined;
  }
}

const statsRecord = (values: readonly number[]) =>
  Object.fromEntries(STAT_KEYS.map((key, k) => [key, values[k] ?? 0]));

interface Device {
  key: CryptoKey | null;
  keyId: string;
}

/** A public key with the id that names it; the id must be the first 16 bytes of its SHA-256. */
async function loadKey(
  r: Reader,
  path: string,
  keyId: string | undefined,
  publicKey: string | undefined,
): Promise<{ key: CryptoKey | null; keyIdBelongs: boolean }> {
  if (publicKey === undefined) {
    return { key: null, keyIdBelongs: false };
  }
  const bytes = base64Bytes(publicKey);
  if (!bytes || bytes.length !== 32) {
    r.add(`${path}.publicKey`, 'is not the Base64 text of a 32-byte Ed25519 public key');
    return { key: null, keyIdBelongs: false };
  }
  let key: CryptoKey;
  try {
    key = await crypto.subtle.importKey('raw', bytes, { name: 'Ed25519' }, false, ['verify']);
  } catch {
    r.add(`${path}.publicKey`, 'is not an Ed25519 public key');
    return { key: null, keyIdBelongs: false };
  }
  let keyIdBelongs = true;
  if (keyId !== undefined) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    const expected = HEX(digest.slice(0, 16));
    if (keyId !== expected) {
      r.add(`${path}.keyId`, `does not belong to the public key (expected ${expected})`);
      keyIdBelongs = false;
    }
  }
  return { key, keyIdBelongs };
}

async function checkDevice(r: Reader, root: JsonObject, verdict: ProofVerdict): Promise<Device> {
  const object = r.object(root, '$', 'device');
  if (!object) {
    return { key: null, keyId: '' };
  }
  const keyId = r.string(object, '$.device', 'keyId');
  const publicKey = r.string(object, '$.device', 'publicKey');
  for (const key of ['name', 'platform', 'trustLevel']) {
    r.string(object, '$.device', key);
  }
  // As before version 4: a key id that does not belong leaves the key in use, so the signatures
  // are still checked (and the file is invalid anyway).
  const { key } = await loadKey(r, '$.device', keyId, publicKey);
  if (key && keyId !== undefined) {
    verdict.keyId = keyId;
  }
  return { key, keyId: keyId ?? '' };
}

/** The keys a version-4 file carries (`deviceKeys`), by key id; each link names its own. */
interface Keys {
  perLink: boolean;
  listed: Map<string, CryptoKey>;
}

async function checkDeviceKeys(r: Reader, root: JsonObject): Promise<Keys> {
  const keys: Keys = { perLink: false, listed: new Map() };
  if (!has(root, 'deviceKeys')) {
    return keys;
  }
  keys.perLink = true;
  const list = root.deviceKeys;
  if (!Array.isArray(list)) {
    r.add('$.deviceKeys', 'must be a list');
    return keys;
  }
  for (let i = 0; i < list.length; i++) {
    const path = `$.deviceKeys[${i}]`;
    const entry = list[i];
    if (!isObject(entry)) {
      r.add(path, 'must be an object');
      continue;
    }
    const keyId = r.string(entry, path, 'keyId');
    const publicKey = r.string(entry, path, 'publicKey');
    const { key, keyIdBelongs } = await loadKey(r, path, keyId, publicKey);
    if (keyId === undefined || !key || !keyIdBelongs) {
      continue;
    }
    if (keys.listed.has(keyId)) {
      r.add(`${path}.keyId`, 'repeats an earlier key');
      continue;
    }
    keys.listed.set(keyId, key);
  }
  return keys;
}

interface Session {
  stats: number[];
  active: number;
}

function checkSessions(r: Reader, root: JsonObject, verdict: ProofVerdict) {
  const sessions = new Map<string, Session>();
  const sums = [0, 0, 0, 0, 0];
  let active = 0;
  const list = r.array(root, '$', 'sessions');
  if (!list) {
    return { sessions, sums, active, complete: false };
  }
  let complete = true;
  list.forEach((entry, i) => {
    const path = `$.sessions[${i}]`;
    if (!isObject(entry)) {
      r.add(path, 'must be an object');
      complete = false;
      return;
    }
    const id = r.string(entry, path, 'id');
    r.string(entry, path, 'startedAt');
    // null: the session's end was never recorded (the app was closed or stopped); an export does
    // not invent one.
    const ended = r.member(entry, path, 'endedAt');
    if (ended !== undefined && ended !== null && typeof ended !== 'string') {
      r.add(`${path}.endedAt`, 'must be a string or null');
    }
    const seconds = r.count(entry, path, 'activeSeconds');
    const stats = r.stats(entry, path);
    if (id === undefined || seconds === undefined || !stats) {
      complete = false;
      return;
    }
    if (sessions.has(id)) {
      r.add(`${path}.id`, "repeats an earlier session's id");
      return;
    }
    sessions.set(id, { stats, active: seconds });
    stats.forEach((v, k) => (sums[k] = (sums[k] ?? 0) + v));
    active += seconds;
  });
  verdict.sessions = list.length;
  return { sessions, sums, active, complete };
}

interface Operation {
  hash: string;
  pastedCharacters: number;
}

async function checkOperations(
  r: Reader,
  root: JsonObject,
  documentId: string,
  sessions: Map<string, Session>,
  sessionsComplete: boolean,
  verdict: ProofVerdict,
): Promise<Operation[]> {
  const operations: Operation[] = [];
  if (!has(root, 'operations')) {
    return operations;
  }
  const list = root.operations;
  if (!Array.isArray(list)) {
    r.add('$.operations', 'must be a list');
    return operations;
  }
  if (list.length === 0) {
    r.add('$.operations', 'is present but empty (it is left out when there is no operation)');
  }
  let previous = GENESIS;
  for (let i = 0; i < list.length; i++) {
    const path = `$.operations[${i}]`;
    const entry = list[i];
    if (!isObject(entry)) {
      r.add(path, 'must be an object');
      operations.push({ hash: '', pastedCharacters: 0 });
      continue;
    }
    const sessionId = r.string(entry, path, 'sessionId');
    const sequence = r.count(entry, path, 'sequence');
    const createdAt = r.string(entry, path, 'createdAt');
    const previousHash = r.string(entry, path, 'previousHash');
    const hash = r.hash(entry, path, 'hash');
    const type = r.string(entry, path, 'type');
    const source = r.string(entry, path, 'source');
    const beforeHash = r.hash(entry, path, 'beforeContentHash');
    const afterHash = r.hash(entry, path, 'afterContentHash');
    const beforeCount = r.count(entry, path, 'beforeCharacterCount');
    const afterCount = r.count(entry, path, 'afterCharacterCount');
    const inserted = r.count(entry, path, 'insertedCharacters');
    const deleted = r.count(entry, path, 'deletedCharacters');
    const metadata = r.object(entry, path, 'metadata');
    r.string(entry, path, 'id');
    operations.push({
      hash: hash ?? '',
      pastedCharacters: source === 'clipboard_command' && inserted !== undefined ? inserted : 0,
    });
    if (sequence !== undefined && sequence !== i + 1) {
      r.add(
        `${path}.sequence`,
        `is ${sequence} where ${i + 1} follows (a gap, a repeat or a reordering)`,
        'link',
      );
    }
    if (previousHash !== undefined && previousHash !== previous) {
      r.add(`${path}.previousHash`, 'does not link to the entry before it', 'link');
    }
    if (type !== undefined && !OPERATION_TYPES.includes(type)) {
      r.add(`${path}.type`, `"${type}" is not an operation type`);
    }
    if (source !== undefined && !OPERATION_SOURCES.includes(source)) {
      r.add(`${path}.source`, `"${source}" is not an operation source`);
    }
    if (sessionId !== undefined && sessionsComplete && !sessions.has(sessionId)) {
      r.add(`${path}.sessionId`, 'names no listed session', 'sessions');
    }
    if (
      sessionId !== undefined &&
      sequence !== undefined &&
      createdAt !== undefined &&
      previousHash !== undefined &&
      hash !== undefined &&
      type !== undefined &&
      source !== undefined &&
      beforeHash !== undefined &&
      afterHash !== undefined &&
      beforeCount !== undefined &&
      afterCount !== undefined &&
      inserted !== undefined &&
      deleted !== undefined &&
      metadata
    ) {
      const record = {
        version: 1,
        documentId,
        sessionId,
        sequence,
        createdAt,
        previousHash,
        type,
        source,
        beforeContentHash: beforeHash,
        afterContentHash: afterHash,
        beforeCharacterCount: beforeCount,
        afterCharacterCount: afterCount,
        insertedCharacters: inserted,
        deletedCharacters: deleted,
        metadata,
      };
      if ((await digestHex(stableJson(record))) !== hash) {
        r.add(`${path}.hash`, "does not match the entry's fields (the entry was changed)", 'changed');
      }
    }
    previous = hash ?? previousHash ?? '';
  }
  verdict.operations = list.length;
  return operations;
}

function checkDisclosures(
  r: Reader,
  root: JsonObject,
  sessions: Map<string, Session>,
  sessionsComplete: boolean,
  verdict: ProofVerdict,
) {
  const declared = { count: 0, characters: 0, complete: false };
  const list = r.array(root, '$', 'disclosures');
  if (!list) {
    return declared;
  }
  declared.complete = true;
  const ids = new Set<string>();
  list.forEach((entry, i) => {
    const path = `$.disclosures[${i}]`;
    if (!isObject(entry)) {
      r.add(path, 'must be an object');
      declared.complete = false;
      return;
    }
    const id = r.string(entry, path, 'id');
    const sessionId = r.string(entry, path, 'sessionId');
    const characters = r.count(entry, path, 'characterCount');
    declared.count++;
    declared.characters += characters ?? 0;
    declared.complete &&= characters !== undefined;
    r.hash(entry, path, 'payloadHash');
    r.string(entry, path, 'createdAt');
    if (id !== undefined) {
      if (ids.has(id)) {
        r.add(`${path}.id`, "repeats an earlier disclosure's id");
      }
      ids.add(id);
    }
    const origin = r.member(entry, path, 'origin');
    if (origin === null) {
      r.add(`${path}.origin`, 'the paste was never declared', 'declarations');
    } else if (
      origin !== undefined &&
      (typeof origin !== 'string' || !(DISCLOSURE_ORIGINS as readonly string[]).includes(origin))
    ) {
      r.add(`${path}.origin`, 'is not one of the eight declarable origins', 'declarations');
    }
    if (sessionId !== undefined && sessionsComplete && !sessions.has(sessionId)) {
      r.add(`${path}.sessionId`, 'names no listed session', 'sessions');
    }
  });
  verdict.disclosures = list.length;
  return declared;
}

interface ChainEnd {
  operationHead?: number;
  hash?: string;
  contentHash?: string;
  characterCount?: number;
  stats?: number[];
  active?: number;
  declarationsDigest?: string;
  sessionsDigest?: string;
  titleDigest?: string;
  exportedAt?: string;
  /** The key the link names (version 4). */
  namedKey?: string;
  /** Whether any link carries what only version 3 or version 4 signs. */
  version3Members: boolean;
  version4Members: boolean;
}

interface SignatureCheck {
  path: string;
  entry: JsonObject;
  hash: string;
  signature: Uint8Array<ArrayBuffer>;
  sequence: number;
  keyId: string;
  key: CryptoKey;
}

/** "signed by device key …", or "signed by 2 device keys: … (checkpoints 1–5), … (6–9)". */
function signedByText(signers: [string, number[]][]): string {
  if (signers.length === 0) {
    return '';
  }
  if (signers.length === 1) {
    return `signed by device key ${signers[0]![0]}`;
  }
  const parts = signers.map(
    ([keyId, sequences], k) =>
      `${keyId} (${k > 0 ? '' : sequences.length === 1 ? 'checkpoint ' : 'checkpoints '}${numberRanges(sequences)})`,
  );
  return `signed by ${signers.length} device keys: ${parts.join(', ')}`;
}

async function checkCheckpoints(
  r: Reader,
  root: JsonObject,
  documentId: string,
  device: Device,
  keys: Keys,
  operations: Operation[],
  verdict: ProofVerdict,
  options: VerifyOptions,
): Promise<ChainEnd> {
  let end: ChainEnd = { version3Members: false, version4Members: false };
  const list = r.array(root, '$', 'checkpoints');
  if (!list) {
    return end;
  }
  if (list.length === 0) {
    r.add('$.checkpoints', 'is empty (an export always seals the proof with a checkpoint)');
  }
  const chunk = Math.max(1, options.chunk ?? 250);
  const total = list.length;
  const operationIndex = new Map<string, number>();
  operations.forEach((op, j) => {
    if (op.hash && !operationIndex.has(op.hash)) {
      operationIndex.set(op.hash, j);
    }
  });
  let previous = GENESIS;
  let previousStats: number[] | undefined;
  let previousActive: number | undefined;
  let previousHead: number | undefined;
  let version3Members = false;
  let version4Members = false;
  const signatures: SignatureCheck[] = [];
  // Links that name a key the file does not carry, named together by key.
  const unknownKeys = new Map<string, number[]>();
  const noteUnknown = (keyId: string, sequence: number) =>
    unknownKeys.set(keyId, [...(unknownKeys.get(keyId) ?? []), sequence]);
  for (let i = 0; i < list.length; i++) {
    if (i > 0 && i % chunk === 0) {
      options.onProgress?.(i, total * 2);
      await nextTask();
    }
    const path = `$.checkpoints[${i}]`;
    const entry = list[i];
    end = { version3Members, version4Members };
    if (!isObject(entry)) {
      r.add(path, 'must be an object');
      continue;
    }
    r.string(entry, path, 'id');
    const sequence = r.count(entry, path, 'sequence');
    const previousHash = r.string(entry, path, 'previousHash');
    const hash = r.hash(entry, path, 'hash');
    const contentHash = r.hash(entry, path, 'contentHash');
    const characterCount = r.count(entry, path, 'characterCount');
    const stats = r.stats(entry, path);
    const active = r.count(entry, path, 'activeSeconds');
    const createdAt = r.string(entry, path, 'createdAt');
    const signature = r.string(entry, path, 'deviceSignature');
    // Present only on some links, and hashed with the link when present: the ledger head once
    // there is a ledger, the statement digests on version-3 exports' links, and the title digest
    // and export time on version-4 exports' links.
    let headOk = true;
    const optional = (key: string, read: () => string | undefined) => {
      if (!has(entry, key)) {
        return undefined;
      }
      const value = read();
      headOk &&= value !== undefined;
      return value;
    };
    const head = optional('operationHead', () => r.hash(entry, path, 'operationHead'));
    const declarationsDigest = optional('declarationsDigest', () =>
      r.hash(entry, path, 'declarationsDigest'),
    );
    const sessionsDigest = optional('sessionsDigest', () => r.hash(entry, path, 'sessionsDigest'));
    const titleDigest = optional('titleDigest', () => r.hash(entry, path, 'titleDigest'));
    const exportedAt = optional('exportedAt', () => r.string(entry, path, 'exportedAt'));
    // From version 4 every link names the key that signed it, one of the file's `deviceKeys`.
    const namedKey = keys.perLink ? r.string(entry, path, 'deviceKeyId') : undefined;
    version3Members ||= declarationsDigest !== undefined || sessionsDigest !== undefined;
    version4Members ||= titleDigest !== undefined || exportedAt !== undefined;
    end = {
      hash,
      contentHash,
      characterCount,
      stats,
      active,
      declarationsDigest,
      sessionsDigest,
      titleDigest,
      exportedAt,
      namedKey,
      version3Members,
      version4Members,
    };

    if (sequence !== undefined && sequence !== i + 1) {
      r.add(
        `${path}.sequence`,
        `is ${sequence} where ${i + 1} follows (a gap, a repeat or a reordering)`,
        'link',
      );
    }
    if (previousHash !== undefined && previousHash !== previous) {
      r.add(
        `${path}.previousHash`,
        i === 0 ? 'the first link must start from "genesis"' : 'does not link to the checkpoint before it',
        'link',
      );
    }
    if (stats && previousStats) {
      STAT_KEYS.forEach((key, k) => {
        if ((stats[k] ?? 0) < (previousStats?.[k] ?? 0)) {
          r.add(`${path}.stats.${key}`, 'decreased along the chain (totals only grow)', 'link');
        }
      });
    }
    if (active !== undefined && previousActive !== undefined && active < previousActive) {
      r.add(`${path}.activeSeconds`, 'decreased along the chain (totals only grow)', 'link');
    }
    if (head !== undefined) {
      const found = operationIndex.get(head);
      if (found === undefined) {
        r.add(`${path}.operationHead`, 'names no listed operation', 'link');
      } else {
        if (previousHead !== undefined && found < previousHead) {
          r.add(`${path}.operationHead`, 'goes back to an older operation', 'link');
        }
        previousHead = found;
        end.operationHead = found;
      }
    } else if (previousHead !== undefined && headOk) {
      r.add(`${path}.operationHead`, 'is missing after an earlier link carried the ledger head', 'link');
    }
    if (
      sequence !== undefined &&
      previousHash !== undefined &&
      hash !== undefined &&
      contentHash !== undefined &&
      characterCount !== undefined &&
      stats &&
      active !== undefined &&
      createdAt !== undefined &&
      headOk
    ) {
      const payload: Record<string, unknown> = {
        version: 2,
        documentId,
        sequence,
        createdAt,
        previousHash,
        contentHash,
        characterCount,
        stats: statsRecord(stats),
        activeSeconds: active,
        operationHead: head,
        declarationsDigest,
        sessionsDigest,
        titleDigest,
        exportedAt,
      };
      if ((await digestHex(stableJson(payload))) !== hash) {
        r.add(
          `${path}.hash`,
          "does not match the checkpoint's fields (the checkpoint was changed)",
          'changed',
        );
      } else {
        // The key to check the signature with: the one the link names (version 4), or the
        // file's device key (before). A key the file does not carry is never taken for a key
        // change: the link cannot be checked, and the file is invalid.
        let key: CryptoKey | null = null;
        let keyId = device.keyId;
        if (keys.perLink) {
          if (namedKey !== undefined) {
            const listed = keys.listed.get(namedKey);
            if (listed) {
              key = listed;
              keyId = namedKey;
            } else {
              noteUnknown(namedKey, sequence);
            }
          }
        } else {
          key = device.key;
        }
        if (key && signature !== undefined) {
          const decoded = base64Bytes(signature);
          if (!decoded || decoded.length !== 64) {
            r.add(`${path}.deviceSignature`, 'is not the Base64 text of a 64-byte signature', 'signature');
          } else {
            signatures.push({
              path: `${path}.deviceSignature`,
              entry,
              hash,
              signature: decoded,
              sequence,
              keyId,
              key,
            });
          }
        }
      }
    }
    previous = hash ?? previousHash ?? '';
    previousStats = stats ?? previousStats;
    previousActive = active ?? previousActive;
  }
  const signers: [string, number[]][] = [];
  for (let j = 0; j < signatures.length; j++) {
    if (j > 0 && j % chunk === 0) {
      options.onProgress?.(total + Math.round((j * total) / signatures.length), total * 2);
      await nextTask();
    }
    const check = signatures[j]!;
    if (await verifyEd25519(check.key, check.signature, check.hash)) {
      verdict.signaturesVerified++;
      const signer = signers.find(([keyId]) => keyId === check.keyId);
      if (signer) {
        signer[1].push(check.sequence);
      } else {
        signers.push([check.keyId, [check.sequence]]);
      }
      continue;
    }
    // Before version 4 the app stored the signing key's id with the link (not signed) but the
    // file carries one key: a link that names another one cannot be checked.
    let stored: string | undefined;
    if (!keys.perLink && has(check.entry, 'deviceKeyId')) {
      stored = r.string(check.entry, check.path.replace(/\.deviceSignature$/, ''), 'deviceKeyId');
    }
    if (stored !== undefined && stored !== device.keyId) {
      noteUnknown(stored, check.sequence);
    } else {
      r.add(
        check.path,
        keys.perLink
          ? 'is not the signature of this checkpoint by the device key it names'
          : "is not the device key's signature of this checkpoint",
        'signature',
      );
    }
  }
  for (const [keyId, sequences] of [...unknownKeys].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    const one = sequences.length === 1;
    const ranges = numberRanges(sequences);
    r.problems.push({
      where: '$.checkpoints',
      problem: `checkpoint${one ? '' : 's'} ${ranges} name${one ? 's' : ''} a device key this file does not carry (keyId ${keyId}), so ${one ? 'its' : 'their'} signature${one ? '' : 's'} cannot be checked`,
      kind: 'unknownKey',
      keyId,
      sequences: ranges,
    });
  }
  options.onProgress?.(total * 2, total * 2);
  verdict.signedBy = signedByText(signers);
  verdict.checkpoints = list.length;
  return end;
}

function emptyVerdict(): ProofVerdict {
  return {
    valid: false,
    problems: [],
    notes: [],
    documentId: '',
    documentTitle: '',
    keyId: '',
    sessions: 0,
    checkpoints: 0,
    signaturesVerified: 0,
    operations: 0,
    disclosures: 0,
    version: 0,
    textChecked: false,
    level: 'invalid',
    signedBy: '',
    unsignedMembers: [],
  };
}

const utf16Length = (text: string) => text.length;

/** Checks the text of a local proof file; never throws. */
export async function verifyLocalProof(text: string, options: VerifyOptions = {}): Promise<ProofVerdict> {
  const verdict = emptyVerdict();
  const r = new Reader(verdict.problems);
  if (!nestingWithin(text, MAX_NESTING)) {
    r.add('$', `is nested deeper than ${MAX_NESTING} levels (no proof is)`, 'unreadable');
    return verdict;
  }
  let root: Json;
  try {
    root = JSON.parse(text) as Json;
  } catch {
    r.add('$', 'the file is not valid JSON', 'unreadable');
    return verdict;
  }
  if (!isObject(root)) {
    r.add('$', 'must be a JSON object', 'unreadable');
    return verdict;
  }
  try {
    await checkRoot(r, root, verdict, options);
  } catch (error) {
    // Defensive: a reader fault must still end in a verdict.
    r.add('$', `could not be read: ${error instanceof Error ? error.message : String(error)}`, 'unreadable');
  }
  verdict.level =
    verdict.problems.length > 0 ? 'invalid' : verdict.version >= 3 ? 'valid' : 'partly-verified';
  verdict.valid = verdict.level === 'valid';
  return verdict;
}

/** The note for declarations the signed paste totals do not count (declarations signed too). */
function uncountedDeclarationsNote(
  count: number,
  pastes: number,
  characters: number,
  pasted: number,
): string {
  const surplus = count - pastes;
  const s = (n: number) => (n === 1 ? '' : 's');
  return `${count} declaration${s(count)} where the last checkpoint signed ${pastes} paste${s(pastes)}${characters > pasted ? `, ${characters} declared pasted characters where it signed ${pasted}` : ''}: ${surplus} declared paste${s(surplus)} ${surplus === 1 ? 'was' : 'were'} not counted in the writing totals (the app stopped between storing a declaration and its counters); the declarations themselves are signed by the export's checkpoint`;
}

async function checkRoot(r: Reader, root: JsonObject, verdict: ProofVerdict, options: VerifyOptions) {
  const format = r.string(root, '$', 'format');
  if (format !== undefined && format !== 'tolvane-local-proof') {
    r.add('$.format', `"${format}" is not a Tolvane local proof`, 'unreadable');
  }
  let declaredVersion = 0;
  const version = r.count(root, '$', 'version');
  if (version !== undefined) {
    if (version < 2 || version > 4) {
      r.add(
        '$.version',
        `version ${version} is not supported (this verifier reads versions 2 to 4)`,
        'unreadable',
      );
    } else {
      declaredVersion = version;
    }
  }
  const exportedAt = r.string(root, '$', 'exportedAt');

  let documentId = '';
  let content: string | undefined;
  let title: string | undefined;
  const textIncluded = options.textIncluded !== false;
  const document = r.object(root, '$', 'document');
  if (document) {
    documentId = r.string(document, '$.document', 'id') ?? '';
    verdict.documentId = documentId;
    title = r.string(document, '$.document', 'title');
    verdict.documentTitle = title ?? '';
    if (textIncluded || has(document, 'content')) {
      content = r.string(document, '$.document', 'content');
    }
    r.string(document, '$.document', 'createdAt');
    r.string(document, '$.document', 'updatedAt');
  }

  const device = await checkDevice(r, root, verdict);
  const keys = await checkDeviceKeys(r, root);
  const { sessions, sums, active, complete } = checkSessions(r, root, verdict);
  const operations = await checkOperations(r, root, documentId, sessions, complete, verdict);
  const end = await checkCheckpoints(r, root, documentId, device, keys, operations, verdict, options);
  const declared = checkDisclosures(r, root, sessions, complete, verdict);

  // The version a file says is not signed: a file that carries what only a later version signs
  // is read as that version, so a changed number cannot switch a check off.
  if (declaredVersion !== 0) {
    let carried = 2;
    let evidence = '';
    if (keys.perLink || end.version4Members) {
      carried = 4;
      evidence = keys.perLink ? 'deviceKeys' : 'a checkpoint with titleDigest or exportedAt';
    } else if (end.version3Members) {
      carried = 3;
      evidence = 'a checkpoint with declarationsDigest or sessionsDigest';
    }
    if (carried > declaredVersion) {
      r.add(
        '$.version',
        `says ${declaredVersion}, but the file carries ${evidence}, which only version ${carried} and later hold: it is checked as version ${carried}`,
        'version',
      );
    }
    verdict.version = Math.max(declaredVersion, carried);
  }
  const declarationsSigned = verdict.version >= 3;

  const head = r.string(root, '$', 'checkpointHead');
  if (head !== undefined) {
    const expected = verdict.checkpoints === 0 ? GENESIS : (end.hash ?? '');
    if (head !== expected) {
      r.add('$.checkpointHead', 'is not the hash of the last checkpoint', 'link');
    }
  }
  const markupProblem = content !== undefined ? outsideEditorMarkup(content) : null;
  if (markupProblem !== null) {
    r.add('$.document.content', markupProblem, 'text');
  } else if (content !== undefined && end.contentHash !== undefined) {
    const plain = renderedPlainText(content);
    verdict.textChecked = true;
    if ((await digestHex(plain)) !== end.contentHash) {
      r.add('$.document.content', 'does not match the content hash of the last checkpoint', 'text');
    } else if (end.characterCount !== undefined && utf16Length(plain) !== end.characterCount) {
      r.add('$.document.content', 'does not match the character count of the last checkpoint', 'text');
    }
  }
  // Where the export signed the declarations themselves (version 3 on), more declarations than
  // counted pastes are no forgery: the app stored a declaration and stopped before its counters.
  if (declared.complete && end.stats) {
    const pastes = end.stats[3] ?? 0;
    const pasted = end.stats[2] ?? 0;
    const uncounted = declarationsSigned && declared.count > pastes;
    if (uncounted) {
      verdict.notes.push(uncountedDeclarationsNote(declared.count, pastes, declared.characters, pasted));
    } else if (declared.count !== pastes) {
      r.add(
        '$.disclosures',
        `${declared.count} declaration${declared.count === 1 ? '' : 's'} where the last checkpoint signed ${pastes} paste${pastes === 1 ? '' : 's'}`,
        'declarations',
      );
    }
    let replaced = 0;
    for (let j = 0; end.operationHead !== undefined && j <= end.operationHead; j++) {
      replaced += operations[j]?.pastedCharacters ?? 0;
    }
    if ((declared.characters > pasted && !uncounted) || declared.characters + replaced < pasted) {
      r.add(
        '$.disclosures',
        `declare ${declared.characters} pasted characters where the last checkpoint signed ${pasted}${replaced > 0 ? ` (up to ${replaced} of it by pasted replacements)` : ''}`,
        'declarations',
      );
    }
  }
  if (verdict.version >= 3 && verdict.checkpoints > 0) {
    const last = `$.checkpoints[${verdict.checkpoints - 1}]`;
    const checkDigest = async (
      member: string,
      signed: string | undefined,
      what: 'disclosures' | 'sessions',
    ) => {
      if (signed === undefined) {
        r.add(`${last}.${member}`, `is missing: the export's checkpoint signs the ${what}`, 'changed');
      } else if (has(root, what) && (await digestHex(stableJson(root[what]))) !== signed) {
        r.add(
          `$.${what}`,
          `are not the ${what} the export's checkpoint signed (changed, added or left out)`,
          what === 'disclosures' ? 'declarations' : 'sessions',
        );
      }
    };
    await checkDigest('declarationsDigest', end.declarationsDigest, 'disclosures');
    await checkDigest('sessionsDigest', end.sessionsDigest, 'sessions');
    if (verdict.version >= 4) {
      if (end.titleDigest === undefined) {
        r.add(`${last}.titleDigest`, "is missing: the export's checkpoint signs the title", 'changed');
      } else if (title !== undefined && (await digestHex(title)) !== end.titleDigest) {
        r.add('$.document.title', "is not the title the export's checkpoint signed", 'changed');
      }
      if (end.exportedAt === undefined) {
        r.add(`${last}.exportedAt`, "is missing: the export's checkpoint signs the export time", 'changed');
      } else if (exportedAt !== undefined && exportedAt !== end.exportedAt) {
        r.add('$.exportedAt', "is not the export time the export's checkpoint signed", 'changed');
      }
      if (!keys.perLink) {
        r.add('$.deviceKeys', 'missing');
      } else if (end.namedKey !== undefined && device.keyId !== '' && end.namedKey !== device.keyId) {
        // The device the file names is the one that exported it: its key signed the last link.
        r.add('$.device.keyId', "is not the key that signed the export's checkpoint", 'changed');
      }
    }
  } else if (verdict.version === 2) {
    verdict.notes.push(
      "this is a version-2 proof: the declared origin of each paste and the session entries are the writer's own statement, not signed; only their totals are (inside each checkpoint)",
    );
  }
  if (complete && end.stats) {
    STAT_KEYS.forEach((key, k) => {
      if ((sums[k] ?? 0) < (end.stats?.[k] ?? 0)) {
        r.add('$.sessions', `their ${key} add up to less than the last checkpoint signed`, 'sessions');
      }
    });
    if (end.active !== undefined && active < end.active) {
      r.add('$.sessions', 'their active seconds add up to less than the last checkpoint signed', 'sessions');
    }
  }
  // What the file shows that no signature covers.
  verdict.unsignedMembers.push('$.device.name');
  if (verdict.version < 4) {
    verdict.unsignedMembers.push('$.document.title', '$.exportedAt');
  }
}
