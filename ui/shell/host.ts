// The UI layer's only ways to reach the host: named requests over the web view's message
// channel, and events the host delivers by calling the dispatcher that `installHostEvents`
// registers (the composition root does, before the boot).
import { nextTask } from './util';

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __tolvaneEmit?: (event: string, payload: unknown) => void;
  }
}

// The page's global object (`window` in the web view; the global scope in Node tests).
function page(): Window {
  return globalThis as unknown as Window;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

function dispatch(event: string, payload: unknown): void {
  for (const listener of listeners.get(event) ?? []) {
    try {
      listener(payload);
    } catch (error) {
      console.error(`listener of ${event} failed`, error);
    }
  }
}

/** Registers the dispatcher the host calls to deliver its events. */
export function installHostEvents(): void {
  page().__tolvaneEmit = dispatch;
}

// JSON text escapes a lone surrogate as \udXXX (a paired one is written as itself), and the host's
// strict UTF-8 JSON reader refuses such an escape: the whole request would fail, and a document
// holding one stray half of a pair could never be saved again. Each lone half becomes U+FFFD,
// which is also what the UTF-8 encoder puts in its place when the text is hashed, so stored
// text and proof digests agree.
const loneSurrogateEscape = /(\\+)u(d[89a-f][0-9a-f]{2})/gi;

/** A request's JSON text with every lone surrogate half replaced by U+FFFD. */
export function wellFormedRequest(request: unknown): string {
  const text = JSON.stringify(request);
  if (!text.includes('\\ud') && !text.includes('\\uD')) {
    return text;
  }
  return text.replace(loneSurrogateEscape, (match, slashes: string) =>
    slashes.length % 2 === 1 ? `${slashes}ufffd` : match,
  );
}

// Requests longer than this many characters cross in parts (host/bridge/parts.hpp): the engine's
// message channel stalls the page's frames for about 30 ms per megabyte of one message, so a
// 5 MB save sent whole drew no frame for 150 ms and more.
export const PART_CHARS = 256 * 1024;

/** The text cut into parts of at most `size` characters, never between a pair's two halves. */
export function requestParts(text: string, size = PART_CHARS): string[] {
  const parts: string[] = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + size);
    const code = text.charCodeAt(end);
    if (end < text.length && code >= 0xdc00 && code <= 0xdfff) {
      // Before the pair, or after it when the part would be empty.
      end += end - 1 > at ? -1 : 1;
    }
    parts.push(text.slice(at, end));
    at = end;
  }
  return parts;
}

let partTransfers = 0;

/** Whether a request carries a text long enough to be sent in parts (a document's content, a
 * sync record of it): making that text was a long step, and encoding the request is another. */
function carriesLongText(args: Record<string, unknown>): boolean {
  const long = (value: unknown): boolean => typeof value === 'string' && value.length > PART_CHARS;
  return Object.values(args).some((value) => long(value) || (Array.isArray(value) && value.some(long)));
}

/**
 * Sends a request to the host. Resolves with the JSON result; rejects with the host's bare
 * error string (never an Error object), so callers compare codes directly.
 */
export async function invoke<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = page().webkit?.messageHandlers?.tolvane;
  if (!handler) {
    throw 'host_unavailable';
  }
  if (carriesLongText(args)) {
    // The request is encoded in a task apart from what made its text.
    await nextTask();
  }
  let raw: unknown;
  try {
    const text = wellFormedRequest({ op, args });
    if (text.length <= PART_CHARS) {
      raw = await handler.postMessage(text);
    } else {
      // Unique for the page: the host forgets unfinished transfers when a page loads.
      const id = `${Date.now().toString(36)}-${(partTransfers++).toString(36)}`;
      // Encoding the request was a long step: its parts go from a task of their own.
      await nextTask();
      for (const part of requestParts(text)) {
        await handler.postMessage(JSON.stringify({ op: 'bridge:part', args: { id, text: part } }));
      }
      raw = await handler.postMessage(JSON.stringify({ op: 'bridge:end', args: { id } }));
    }
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
  return JSON.parse(String(raw)) as T;
}

/** Subscribes to a host event; returns the function that removes the subscription. */
export function listen(event: string, listener: Listener): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}

/** The URLs of the most recent deep-link open request, or null if none arrived. */
export function currentDeepLinks(): Promise<string[] | null> {
  return invoke<string[] | null>('deep-link:get_current');
}

/** Opens a URL in the default browser; the host refuses anything outside its scope. */
export function openUrl(url: string): Promise<null> {
  return invoke<null>('opener:open_url', { url });
}

/** The spelling dictionaries ("it_IT", "en_US", "en_GB"); the host refuses one not installed. */
export function setSpellingLanguages(languages: readonly string[]): Promise<null> {
  return invoke<null>('spelling:set_languages', { languages });
}

export const DEEP_LINK_EVENT = 'deep-link://new-url';
