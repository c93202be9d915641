// The editor: the formatting toolbar and the handlers of the editable page that feed the proof
// counters, and opening a document into the surface.
import { maybeById, oncePerFrame, setPressed } from '../shell/dom';
import { showToast } from '../shell/helpers';
import { t } from '../shell/i18n';
import { emit } from '../shell/events';
import { state } from '../shell/state';
import { appendCheckpoint, noteEditEvent } from '../proof/chain';
import { recordPasteDisclosure } from '../proof/disclosures';
import { TransformationSealError } from '../proof/ledger';
import { closeDocumentProof, openDocumentProof } from '../proof/record';
import { sanitizeEditorHtml } from '../proof/sanitize';
import { countDeleteKey, countInput, countPaste, dropSession, endSession } from '../proof/session';
import { withContent } from './content';
import { historyStep, noteEngineInput, runAppHistory, type HistoryCommand } from './history';
import { applyWritingLanguage, renderInspector } from './inspector';
import {
  followHistory,
  forgetPlacedLines,
  insertManyLines,
  pastedParagraphs,
  pasteInputEvents,
} from './paste';
import { flushMetadataSaves } from './planning';
import { saveDocumentNow, scheduleSave, type SaveReason } from './save';
import { isSnapshotsPaneVisible, renderSnapshots } from './snapshots';
import {
  fitTextWindow,
  followSelection,
  onWindowBeforeInput,
  onWindowKeyDown,
  windowAtStart,
} from './textWindow';
import {
  editorElement,
  refreshEmptyState,
  setSaveIndicator,
  warmSurface,
  showDocumentInSurface,
  surfaceDocumentId,
  titleElement,
} from './surface';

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

function reportWarmFailure(error: unknown): void {
  console.error('preparing the text for saving failed', error);
}

function reportCheckpointFailure(error: unknown): void {
  console.error('checkpoint request failed', error);
}

// While a paste of many lines is being inserted, the engine's input events for its pieces are
// not handled one by one: the paste is counted once it is all in.
let insertingLines = false;

export function onEditorInput(event: Event): void {
  if (surfaceDocumentId() === null || insertingLines) {
    return;
  }
  const input = event as InputEvent;
  const inputType = input.inputType ?? '';
  noteEngineInput(inputType);
  if (inputType === 'historyUndo' || inputType === 'historyRedo') {
    followHistory(inputType);
  }
  recordEdit(inputType, input.data ?? null, classifyInput(input), 1);
}

/** What every edit of the surface does: `events` input events of the engine, counted as one edit. */
function recordEdit(inputType: string, data: string | null, reason: SaveReason, events: number): void {
  ensureParagraph();
  refreshEmptyState();
  countInput(inputType, data);
  noteEditEvent(events);
  scheduleSave(reason);
  emit('proof-changed');
  appendCheckpoint('activity').catch(reportCheckpointFailure);
}

/**
 * An empty surface that has the caret gets one empty paragraph for the text to go into, so a
 * new text starts in a `p` like every paragraph after it (the engine would type bare text
 * there). Changing the markup from script raises no input event: nothing is counted for it, and
 * an empty paragraph is stored as the empty text.
 */
export function ensureParagraph(): void {
  const editor = editorElement();
  if (!editor || surfaceDocumentId() === null || document.activeElement !== editor) {
    return;
  }
  const only = editor.firstChild;
  if (only !== null && !(only.nodeName === 'BR' && only.nextSibling === null)) {
    return;
  }
  const paragraph = document.createElement('p');
  paragraph.append(document.createElement('br'));
  editor.replaceChildren(paragraph);
  const range = document.createRange();
  range.setStart(paragraph, 0);
  range.collapse(true);
  const selection = document.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

/**
 * Inserts plain text from outside at the selection: counted and declared as it was pasted, and
 * put in with its blank lines between paragraphs as paragraph breaks only.
 */
function insertPastedText(pasted: string): void {
  countPaste(pasted);
  recordPasteDisclosure(pasted).catch((error: unknown) =>
    console.error('recording the paste disclosure failed', error),
  );
  const text = pastedParagraphs(pasted);
  state.isPasting = true;
  try {
    const editor = editorElement();
    let inserted = false;
    insertingLines = true;
    try {
      inserted = editor !== null && insertManyLines(editor, text);
    } finally {
      insertingLines = false;
    }
    if (inserted) {
      // Counted as the engine's insertion of the whole text would have been: the same number of
      // edit events, nothing typed, a save for the paste; the checkpoint, if one is due, takes
      // the text with every line in.
      recordEdit('insertText', null, 'paste', pasteInputEvents(text));
    } else {
      document.execCommand('insertText', false, text);
    }
    if (editor !== null) {
      // A paste can make the text long: it is then edited through a window around the caret.
      fitTextWindow(editor);
    }
    if (inserted) {
      warmSurface()?.catch(reportWarmFailure);
    }
  } finally {
    state.isPasting = false;
  }
}

/** Only plain text is ever pasted; the paste is counted and its disclosure recorded. */
export function onEditorPaste(event: ClipboardEvent): void {
  event.preventDefault();
  if (surfaceDocumentId() === null) {
    return;
  }
  const text = event.clipboardData?.getData('text/plain') ?? '';
  if (text !== '') {
    insertPastedText(text);
  }
}

// Whether the drag under way started inside the surface (text moved within the document).
let draggingWithinSurface = false;

/**
 * A drop of text dragged within the surface moves it as the engine does. Anything dropped from
 * outside is a paste: only its plain text arrives, at the drop point, counted and declared.
 */
export function onEditorDrop(event: DragEvent): void {
  if (draggingWithinSurface) {
    return;
  }
  event.preventDefault();
  if (surfaceDocumentId() === null) {
    return;
  }
  const text = event.dataTransfer?.getData('text/plain') ?? '';
  if (text === '') {
    return;
  }
  const caret = document.caretRangeFromPoint?.(event.clientX, event.clientY) ?? null;
  const editor = editorElement();
  if (caret && editor?.contains(caret.startContainer)) {
    const selection = document.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(caret);
  }
  editor?.focus();
  insertPastedText(text);
}

/**
 * Undo or redo: the engine's for the writer's own edits, the app's for a transformation that
 * replaced the text (which the engine's history does not know), or nothing.
 */
function runHistoryCommand(command: HistoryCommand): void {
  const editor = editorElement();
  if (!editor || surfaceDocumentId() === null) {
    return;
  }
  const step = historyStep(command);
  if (step === 'engine') {
    runFormatting({ command }, true);
  } else if (step === 'app') {
    editor.focus();
    runAppHistory(command)
      .then((changed) => {
        if (changed) {
          caretAtEnd(editor);
        }
      })
      .catch((error: unknown) => {
        console.error(`${command} of the transformation failed`, error);
        if (!(error instanceof TransformationSealError)) {
          showToast(t('databaseError'));
        }
      });
  }
}

/** Puts the caret at the end of the surface's last block (its text was put in whole). */
function caretAtEnd(editor: HTMLElement): void {
  const last = editor.lastElementChild ?? editor;
  const range = document.createRange();
  range.selectNodeContents(last);
  range.collapse(false);
  const selection = document.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

/** The engine's undo or redo when it would reach past a replacement of the text: refused. */
function onEditorBeforeInput(event: InputEvent): void {
  if (
    (event.inputType === 'historyUndo' || event.inputType === 'historyRedo') &&
    historyStep(event.inputType === 'historyUndo' ? 'undo' : 'redo') !== 'engine'
  ) {
    event.preventDefault();
  }
}

/** Runs a toolbar command on the surface, counted and saved as formatting. */
function runFormatting(command: { format?: string; command?: string }, history = false): void {
  const editor = editorElement();
  if (!editor || surfaceDocumentId() === null) {
    return;
  }
  if (!history && (command.command === 'undo' || command.command === 'redo')) {
    runHistoryCommand(command.command);
    return;
  }
  editor.focus();
  if (command.format) {
    document.execCommand('formatBlock', false, command.format);
  } else if (command.command) {
    document.execCommand(command.command, false);
  }
  noteEditEvent();
  scheduleSave('formatting');
  refreshToolbarState();
}

// Toolbar commands the engine has no key for, by key (with "shift+" when Shift is held).
const SHORTCUTS: Partial<Record<string, string>> = {
  u: 'underline',
  z: 'undo',
  'shift+z': 'redo',
  y: 'redo',
};

export function onEditorKeyDown(event: KeyboardEvent): void {
  if (surfaceDocumentId() === null) {
    return;
  }
  if (event.key === 'Backspace' || event.key === 'Delete') {
    countDeleteKey();
    return;
  }
  // The engine binds bold and italic to their keys but not underline, undo or redo, which the
  // toolbar's tooltips promise as Ctrl+U, Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y).
  if (!(event.ctrlKey || event.metaKey) || event.altKey) {
    return;
  }
  const command = SHORTCUTS[`${event.shiftKey ? 'shift+' : ''}${event.key.toLowerCase()}`];
  if (command !== undefined) {
    event.preventDefault();
    runFormatting({ command });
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
  const { format, command } = button.dataset;
  runFormatting(format ? { format } : command ? { command } : {});
}

/** Puts the caret at the start of the text (Enter in the title; a text just created). */
export function focusSurfaceStart(): void {
  const editor = editorElement();
  if (!editor || surfaceDocumentId() === null) {
    return;
  }
  windowAtStart();
  editor.focus();
  ensureParagraph();
  const first = editor.firstChild;
  const range = document.createRange();
  range.setStart(first !== null && first.nodeType === Node.ELEMENT_NODE ? first : editor, 0);
  range.collapse(true);
  const selection = document.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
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
  // Every key moves the selection and ends in a key-up: the pressed state is read once a frame,
  // not for each of them (reading it costs more the longer the document).
  const refreshToolbarSoon = oncePerFrame(refreshToolbarState);
  // Enter makes paragraphs (the engine's default would be a division).
  document.execCommand('defaultParagraphSeparator', false, 'p');
  if (editor) {
    editor.addEventListener('focus', ensureParagraph);
    editor.addEventListener('input', onEditorInput);
    editor.addEventListener('paste', onEditorPaste, { capture: true });
    editor.addEventListener('dragstart', () => {
      draggingWithinSurface = true;
    });
    editor.addEventListener('dragend', () => {
      draggingWithinSurface = false;
    });
    // Dropped content would bypass the plain-text paste; only plain text may arrive that way.
    editor.addEventListener('drop', onEditorDrop, { capture: true });
    editor.addEventListener('keydown', onEditorKeyDown);
    // A long text's window follows the selection (textWindow.ts).
    editor.addEventListener('keydown', onWindowKeyDown, { capture: true });
    editor.addEventListener('beforeinput', onWindowBeforeInput);
    editor.addEventListener('beforeinput', onEditorBeforeInput);
    editor.addEventListener('keyup', refreshToolbarSoon);
    editor.addEventListener('mouseup', refreshToolbarSoon);
  }
  document.addEventListener('selectionchange', refreshToolbarSoon);
  document.addEventListener('selectionchange', followSelection);
  title?.addEventListener('input', () => {
    if (surfaceDocumentId() !== null) {
      scheduleSave('metadata');
    }
  });
  title?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      focusSurfaceStart();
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
/** The key under which the workspace's key/value table keeps the last document opened. */
export const OPEN_DOCUMENT_KEY = 'open-document';

/** Keeps the opened document so that the next start opens it again; a failure stops nothing. */
async function rememberOpenDocument(id: string): Promise<void> {
  await state.db
    ?.execute('INSERT OR REPLACE INTO sync_meta (key,value) VALUES ($1,$2)', [OPEN_DOCUMENT_KEY, id])
    .catch((error: unknown) => console.error('remembering the open document failed', error));
}

export function openDocument(id: string | null): Promise<void> {
  const run = openChain.catch(() => undefined).then(() => openDocumentNow(id));
  openChain = run;
  return run;
}

async function openDocumentNow(id: string | null): Promise<void> {
  if (id !== null && id === surfaceDocumentId() && state.sessionId !== null) {
    return;
  }
  const leaving = surfaceDocumentId();
  let leftRemoved = false;
  if (
    leaving !== null &&
    state.db &&
    (await state.db.select('SELECT 1 FROM documents WHERE id=$1', [leaving])).length === 0
  ) {
    // The document was removed under the editor (a sync or a resolution took it): nothing of it
    // can be stored, and its session's rows went with it.
    leftRemoved = true;
    if (state.saveTimer !== null) {
      clearTimeout(state.saveTimer);
      state.saveTimer = null;
    }
    dropSession();
  } else if (leaving !== null) {
    // Also when the same document is opened again without a session: its row is about to be
    // read back into the surface, so whatever was typed must be in the row first.
    await saveDocumentNow();
    // Planning fields typed for the document being left are stored now as well; a failed
    // write stays in memory and is tried again with the next one.
    await flushMetadataSaves().catch((error: unknown) =>
      console.error('writing document metadata failed', error),
    );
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
  const { content } = await withContent(row);
  state.documentId = row.id;
  forgetPlacedLines();
  showDocumentInSurface(row.id, String(row.title ?? ''), sanitizeEditorHtml(content));
  if (leftRemoved) {
    // The indicator spoke of the removed text; what is shown now is what is stored.
    setSaveIndicator(false);
  }
  warmSurface()?.catch(reportWarmFailure);
  applyWritingLanguage(row);
  renderInspector();
  if (isSnapshotsPaneVisible()) {
    await renderSnapshots();
  }
  await openDocumentProof(row.id);
  await rememberOpenDocument(row.id);
  appendCheckpoint('baseline').catch(reportCheckpointFailure);
  emit('records-changed', { documentId: row.id });
  emit('proof-changed');
}
