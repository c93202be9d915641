// Helpers shared by every part of the UI layer. Each lives here once; import, never copy.

/** Now as ISO 8601 UTC text with milliseconds and a trailing "Z". */
export function nowIso(date: Date = new Date()): string {
  return date.toISOString();
}

/** A random version-4 UUID in lower-case canonical text. */
export function uuidv4(): string {
  return crypto.randomUUID().toLowerCase();
}

/** Number of Unicode code points (an astral character counts once). */
export function codePointLength(text: string): number {
  let count = 0;
  for (const _ of text) {
    count++;
  }
  return count;
}

/**
 * Compact JSON with object keys sorted by UTF-16 code unit and undefined members left out;
 * the form every proof hash is computed over.
 */
export function stableJson(value: unknown): string {
  if (value === null || typeof value !== 'object') {
    // undefined, functions and symbols have no JSON text; inside arrays they read as null.
    return JSON.stringify(value) ?? 'null';
  }
  if (Array.isArray(value)) {
    return `[${value.map((item) => (item === undefined ? 'null' : stableJson(item))).join(',')}]`;
  }
  const record = value as Record<string, unknown>;
  if (typeof (record as { toJSON?: unknown }).toJSON === 'function') {
    return stableJson((record as { toJSON: () => unknown }).toJSON());
  }
  const keys = Object.keys(record)
    .filter((key) => record[key] !== undefined && typeof record[key] !== 'function')
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return `{${keys.map((key) => `${JSON.stringify(key)}:${stableJson(record[key])}`).join(',')}}`;
}

/** Resolves in a task of its own: the page draws a frame, if one is due, before what follows. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** The previous hash of the first link of every hash chain (checkpoints, content operations). */
export const GENESIS = 'genesis';

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

/** SHA-256 of the UTF-8 bytes of `text`, as 64 lower-case hex digits. */
export async function digestHex(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  let hex = '';
  for (const byte of digest) {
    hex += HEX[byte];
  }
  return hex;
}

const HTML_ESCAPES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

/** Text made safe to place inside HTML markup or a quoted attribute. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c] ?? c);
}

/**
 * Standard Base64 (with or without padding) to bytes; null for any other character or an
 * impossible length.
 */
export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> | null {
  const bare = text.replace(/=+$/, '');
  if (!/^[A-Za-z0-9+/]*$/.test(bare) || bare.length % 4 === 1 || text.length - bare.length > 2) {
    return null;
  }
  try {
    const binary = atob(bare.padEnd(Math.ceil(bare.length / 4) * 4, '='));
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

/** URL-safe Base64 without padding ("-" and "_") to bytes; null when it is not that. */
export function base64urlToBytes(text: string): Uint8Array<ArrayBuffer> | null {
  return /[+/=]/.test(text) ? null : base64ToBytes(text.replace(/-/g, '+').replace(/_/g, '/'));
}

/** Bytes as URL-safe Base64 without padding. */
export function bytesToBase64url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) {
    binary += String.fromCharCode(byte);
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
