// The points where the proof core meets the editor surface and the shell, gathered in one
// record so that tests can put fixtures in their place (`setProofHooks`).
import { downloadJson, errorText, showToast } from '../shell/helpers';
import { refreshTargetProgress } from '../workspace/inspector';
import { editorElement, editorPlainText, visibleText } from './editor';
import { refreshProofPane } from './pane';
import { saveDocumentNow } from './save';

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

// The defaults are the workspace's own operations; arrows keep them late-bound, because the
// editor module imports the proof core too.
export const defaultHooks: ProofHooks = {
  editorPlainText: () => editorPlainText(),
  editorRawText: () => {
    const editor = editorElement();
    return editor ? visibleText(editor) : '';
  },
  getEditorHtml: () => editorElement()?.innerHTML ?? '',
  setEditorHtml: (html) => {
    const editor = editorElement();
    if (editor) {
      editor.innerHTML = html;
    }
  },
  saveDocumentNow: (reason = 'save') => saveDocumentNow(reason),
  refreshTargetProgress: () => refreshTargetProgress(),
  refreshProofPane: () => refreshProofPane(),
  showToast: (text) => showToast(text),
  downloadJson: (value, fileName) => downloadJson(value, fileName),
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
