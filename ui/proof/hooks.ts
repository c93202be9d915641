// The points where the proof core meets the editor surface and the shell. Each has a working
// default over the page's own elements (the surface `editor`, the `toast` element); the
// workspace replaces them with its own operations through `setProofHooks`, and tests with
// fixtures. Keeping them here lets the proof core run without the workspace being loaded.
import { refreshProofPane } from './pane';
import { errorText } from './text';

export interface ProofHooks {
  /** The surface's rendered text with whitespace runs collapsed to one space, trimmed. */
  editorPlainText(): string;
  /** The surface's rendered text as it is (not collapsed). */
  editorRawText(): string;
  /** The surface's HTML, kept for rolling back a transformation. */
  getEditorHtml(): string;
  /** Puts HTML back into the surface (a rollback). */
  setEditorHtml(html: string): void;
  /** Saves the open document now; resolves when the save has run. */
  saveDocumentNow(reason?: string): Promise<unknown>;
  /** Redraws the word-target progress of the inspector. */
  refreshTargetProgress(): void;
  /** Redraws the proof pane (after counted active time, a checkpoint, a transformation). */
  refreshProofPane(): void;
  showToast(text: string): void;
  downloadJson(value: unknown, fileName: string): void;
  /** Whether the application window has the keyboard focus. */
  windowHasFocus(): boolean;
}

function surface(): HTMLElement | null {
  return typeof document === 'undefined' ? null : document.getElementById('editor');
}

function rawText(): string {
  const el = surface();
  if (!el) {
    return '';
  }
  // innerText is the rendered text; where a DOM has no layout it may be missing.
  return typeof el.innerText === 'string' ? el.innerText : (el.textContent ?? '');
}

let toastTimer: ReturnType<typeof setTimeout> | null = null;

export const defaultHooks: ProofHooks = {
  editorPlainText: () => rawText().replace(/\s+/g, ' ').trim(),
  editorRawText: rawText,
  getEditorHtml: () => surface()?.innerHTML ?? '',
  setEditorHtml: (html) => {
    const el = surface();
    if (el) {
      el.innerHTML = html;
    }
  },
  saveDocumentNow: async () => undefined,
  refreshTargetProgress: () => undefined,
  // Late-bound: the pane module imports the proof core that calls it.
  refreshProofPane: () => refreshProofPane(),
  showToast: (text) => {
    const el = typeof document === 'undefined' ? null : document.getElementById('toast');
    if (!el) {
      return;
    }
    el.textContent = text;
    el.classList.add('visible');
    el.hidden = false;
    if (toastTimer) {
      clearTimeout(toastTimer);
    }
    toastTimer = setTimeout(() => {
      el.classList.remove('visible');
      el.hidden = true;
      toastTimer = null;
    }, 2600);
  },
  downloadJson: (value, fileName) => {
    const blob = new Blob([JSON.stringify(value, null, 2)], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = fileName;
    link.rel = 'noopener';
    link.style.display = 'none';
    document.body.appendChild(link);
    try {
      link.click();
    } finally {
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    }
  },
  windowHasFocus: () => (typeof document === 'undefined' ? false : document.hasFocus()),
};

export const hooks: ProofHooks = { ...defaultHooks };

/** Replaces some of the hooks (the workspace at start-up, tests with fixtures). */
export function setProofHooks(next: Partial<ProofHooks>): void {
  Object.assign(hooks, next);
}

/** Puts every hook back to its default. */
export function resetProofHooks(): void {
  Object.assign(hooks, defaultHooks);
}

/** Failures of background proof work that reach no handler: to the console, nothing more. */
export function logProofFailure(what: string, error: unknown): void {
  console.warn(`${what} failed: ${errorText(error)}`);
}
