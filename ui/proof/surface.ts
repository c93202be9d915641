// What the proof core needs from the workspace around it: the open document's text as the
// editing surface renders it, putting HTML back after a failed transformation, saving, and
// telling the author. The proof core never imports the editor; the composition root provides
// the real surface at start-up, test fixtures provide their own.
import { downloadJson, errorText, showToast } from '../shell/helpers';

export interface ProofSurface {
  /** The surface's rendered text with whitespace runs collapsed to one space, trimmed. */
  plainText(): string;
  /** The surface's rendered text as it is (not collapsed). */
  rawText(): string;
  /** `countWords` of `plainText`, which a surface may keep up to date piece by piece. */
  wordCount(): number;
  /** The surface's HTML, kept for rolling back a transformation. */
  html(): string;
  /** Puts HTML back into the surface (a rollback). */
  setHtml(html: string): void;
  /** The app replaced the surface's text: the editing engine's older history no longer applies. */
  textReplaced(): void;
  /** Saves the open document now; resolves when the save has run. */
  save(reason: string): Promise<unknown>;
  /** Whether the application window has the keyboard focus. */
  windowHasFocus(): boolean;
  /** A transient message to the author. */
  notify(text: string): void;
  /** Hands a JSON file to the author. */
  download(value: unknown, fileName: string): void;
}

/** A surface with no document: no text, nothing to save. */
export function detachedSurface(): ProofSurface {
  return {
    plainText: () => '',
    rawText: () => '',
    wordCount: () => 0,
    html: () => '',
    setHtml: () => undefined,
    textReplaced: () => undefined,
    save: () => Promise.resolve(),
    windowHasFocus: () => (typeof document === 'undefined' ? false : document.hasFocus()),
    notify: (text) => showToast(text),
    download: (value, fileName) => downloadJson(value, fileName),
  };
}

let current: ProofSurface | null = null;

/** The surface the proof core reads and saves through. */
export function proofSurface(): ProofSurface {
  current ??= detachedSurface();
  return current;
}

/** Installs the surface (the composition root at start-up; test fixtures), part or whole. */
export function provideProofSurface(surface: Partial<ProofSurface>): void {
  current = { ...proofSurface(), ...surface };
}

/** Puts the detached surface back. */
export function resetProofSurface(): void {
  current = null;
}

/** Failures of background proof work that reach no handler: to the console, nothing more. */
export function logProofFailure(what: string, error: unknown): void {
  console.warn(`${what} failed: ${errorText(error)}`);
}
