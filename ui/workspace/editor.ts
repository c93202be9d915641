// The editor: the formatting toolbar and the handlers of the editable page that feed the proof
// counters, and opening a document into the surface.
import { maybeById, setPressed } from '../shell/dom';
import { emit } from '../shell/events';
import { state } from '../shell/state';
import { appendCheckpoint, noteEditEvent } from '../proof/chain';
import { recordPasteDisclosure } from '../proof/disclosures';
import { closeDocumentProof, openDocumentProof } from '../proof/record';
import { sanitizeEditorHtml } from '../proof/sanitize';
import { countDeleteKey, countInput, countPaste, endSession } from '../proof/session';
import { applyWritingLanguage, isSnapshotsPaneVisible, renderInspector, renderSnapshots } from './inspector';
import { saveDocumentNow, scheduleSave, type SaveReason } from './save';
import { editorElement, showDocumentInSurface, surfaceDocumentId, titleElement } from './surface';

// ---------------------------------------------------------------------------------------------
// Event handlers

function classifyInput(event: InputEvent): SaveReason {
  const inputType = event.inputType ?? '';
  if (state.isPasting || inputType.includes('Paste')) {
    return 'paste';
  }
  if (inputType === 'historyUndo') {
    return 'undo';
  }
  if (inputType === 'historyRedo') {
    return 'redo';
  }
  return 'typing';
}

function reportCheckpointFailure(error: unknown): void {
  console.error('checkpoint request failed', error);
}

export function onEditorInput(event: Event): void {
  if (surfaceDocumentId() === null) {
    return;
  }
  const input = event as InputEvent;
  countInput(input.inputType ?? '', input.data ?? null);
  noteEditEvent();
  scheduleSave(classifyInput(input));
  emit('proof-changed');
  appendCheckpoint('activity').catch(reportCheckpointFailure);
}

/** Only plain text is ever pasted; the paste is counted and its disclosure recorded. */
export function onEditorPaste(event: ClipboardEvent): void {
  event.preventDefault();
  if (surfaceDocumentId() === null) {
    return;
  }
  const text = event.clipboardData?.getData('text/plain') ?? '';
  if (text === '') {
    return;
  }
  countPaste(text);
  recordPasteDisclosure(text).catch((error: unknown) =>
    console.error('recording the paste disclosure failed', error),
  );
  state.isPasting = true;
  try {
    document.execCommand('insertText', false, text);
  } finally {
    state.isPasting = false;
  }
}

export function onEditorKeyDown(event: KeyboardEvent): void {
  if (surfaceDocumentId() !== null && (event.key === 'Backspace' || event.key === 'Delete')) {
    countDeleteKey();
  }
}

const STATELESS_COMMANDS = new Set(['undo', 'redo', 'removeFormat']);

function selectionInEditor(): boolean {
  const editor = editorElement();
  const anchor = document.getSelection()?.anchorNode ?? null;
  return editor !== null && anchor !== null && editor.contains(anchor);
}

/** The current block's tag at the selection: "h2", "blockquote", … or "p". */
export function currentBlockTag(): string {
  let value = '';
  try {
    value = String(document.queryCommandValue('formatBlock') ?? '');
  } catch {
    value = '';
  }
  return value.toLowerCase().replace(/[<>]/g, '') || 'p';
}

/** Marks the toolbar buttons whose command or block is on at the selection. */
export function refreshToolbarState(): void {
  if (!selectionInEditor()) {
    return;
  }
  for (const button of document.querySelectorAll<HTMLElement>('#editorToolbar [data-command]')) {
    const command = button.dataset.command ?? '';
    if (STATELESS_COMMANDS.has(command)) {
      continue;
    }
    let on = false;
    try {
      on = document.queryCommandState(command);
    } catch {
      on = false;
    }
    setPressed(button, on);
  }
  const block = currentBlockTag();
  for (const button of document.querySelectorAll<HTMLElement>('#editorToolbar [data-format]')) {
    setPressed(button, button.dataset.format === block);
  }
}

function onToolbarClick(button: HTMLElement): void {
  const editor = editorElement();
  if (!editor || surfaceDocumentId() === null) {
    return;
  }
  editor.focus();
  if (button.dataset.format) {
    document.execCommand('formatBlock', false, button.dataset.format);
  } else if (button.dataset.command) {
    document.execCommand(button.dataset.command, false);
  }
  noteEditEvent();
  scheduleSave('formatting');
  refreshToolbarState();
}

/** Wires the toolbar, the surface and the title field (boot stage "event_binding"). */
export function wireEditor(): void {
  const editor = editorElement();
  const toolbar = maybeById('editorToolbar');
  const title = titleElement();
  for (const button of toolbar?.querySelectorAll<HTMLElement>('[data-command], [data-format]') ?? []) {
    // Keep the surface's selection: the press must not move the focus to the button.
    button.addEventListener('mousedown', (event) => event.preventDefault());
    button.addEventListener('click', () => onToolbarClick(button));
  }
  if (editor) {
    editor.addEventListener('input', onEditorInput);
    editor.addEventListener('paste', onEditorPaste, { capture: true });
    // Dropped content would bypass the plain-text paste; only plain text may arrive that way.
    editor.addEventListener('drop', (event) => event.preventDefault());
    editor.addEventListener('keydown', onEditorKeyDown);
    editor.addEventListener('keyup', refreshToolbarState);
    editor.addEventListener('mouseup', refreshToolbarState);
  }
  document.addEventListener('selectionchange', refreshToolbarState);
  title?.addEventListener('input', () => {
    if (surfaceDocumentId() !== null) {
      scheduleSave('metadata');
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Opening a document

let openChain: Promise<unknown> = Promise.resolve();

/**
 * Opens a document into the surface (null closes the open one). Calls are served one after
 * another, so a quick succession of switches saves every document before it leaves the surface.
 */
export function openDocument(id: string | null): Promise<void> {
  const run = openChain.catch(() => undefined).then(() => openDocumentNow(id));
  openChain = run;
  return run;
}

async function openDocumentNow(id: string | null): Promise<void> {
  if (id !== null && id === surfaceDocumentId() && state.sessionId !== null) {
    return;
  }
  if (surfaceDocumentId() !== null) {
    // Also when the same document is opened again without a session: its row is about to be
    // read back into the surface, so whatever was typed must be in the row first.
    await saveDocumentNow();
    await endSession();
  }
  const row = id === null ? undefined : state.documents.find((doc) => doc.id === id);
  if (!row) {
    // Nothing to show (none asked for, or a document that is not in this project): the
    // surface is closed rather than left editable with nothing to save into.
    state.documentId = null;
    showDocumentInSurface(null, '', '');
    await closeDocumentProof();
    applyWritingLanguage(null);
    renderInspector();
    if (isSnapshotsPaneVisible()) {
      await renderSnapshots();
    }
    emit('records-changed', {});
    emit('proof-changed');
    return;
  }
  state.documentId = row.id;
  showDocumentInSurface(row.id, String(row.title ?? ''), sanitizeEditorHtml(row.content));
  applyWritingLanguage(row);
  renderInspector();
  if (isSnapshotsPaneVisible()) {
    await renderSnapshots();
  }
  await openDocumentProof(row.id);
  appendCheckpoint('baseline').catch(reportCheckpointFailure);
  emit('records-changed', { documentId: row.id });
  emit('proof-changed');
}
