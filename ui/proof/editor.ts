// The editor surface: the title field, the formatting toolbar and the editable page, the
// handlers that feed the proof counters, and opening a document into the surface.
import { t } from '../shell/i18n';
import { state, zeroStats } from '../shell/state';
import { refreshSidebar } from '../workspace/binder';
import {
  applyWritingLanguage,
  isSnapshotsPaneVisible,
  renderInspector,
  renderSnapshots,
} from '../workspace/inspector';
import { appendCheckpoint, loadCheckpoints, noteEditEvent } from './chain';
import { recordPasteDisclosure } from './disclosures';
import { loadOperations } from './ledger';
import { refreshProofPane } from './pane';
import { sanitizeEditorHtml } from './sanitize';
import { saveDocumentNow, scheduleSave, type SaveReason } from './save';
import { countDeleteKey, countInput, countPaste, documentTotals, endSession, startSession } from './session';

let shownDocumentId: string | null = null;

/**
 * The document whose title and text the surface holds. It equals `documentId` except while a
 * new document has just been made current and is not yet loaded; saves write the surface only
 * into the row of the document it shows.
 */
export function surfaceDocumentId(): string | null {
  return shownDocumentId;
}

export function editorElement(): HTMLElement | null {
  return document.getElementById('editor');
}

export function titleElement(): HTMLInputElement | null {
  return document.getElementById('documentTitle') as HTMLInputElement | null;
}

/** Elements that end a line of text: their edges count as white space. */
const LINE_BREAKING = new Set([
  'P',
  'DIV',
  'BR',
  'H1',
  'H2',
  'H3',
  'H4',
  'H5',
  'H6',
  'UL',
  'OL',
  'LI',
  'BLOCKQUOTE',
  'PRE',
  'HR',
  'TABLE',
  'TR',
  'TD',
  'TH',
]);

/**
 * The visible text of a node with every block edge and line break read as white space. Unlike
 * innerText it does not depend on layout, so the text (and the checkpoint hashes made of it)
 * is the same whether or not the editor is shown.
 */
export function visibleText(root: Node): string {
  const parts: string[] = [];
  const walk = (node: Node): void => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) {
        parts.push((child as Text).data);
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const breaks = LINE_BREAKING.has(child.nodeName.toUpperCase());
        if (breaks) {
          parts.push(' ');
        }
        walk(child);
        if (breaks) {
          parts.push(' ');
        }
      }
    }
  };
  walk(root);
  return parts.join('');
}

/** The surface's text with every run of white space made one space, trimmed. */
export function editorPlainText(): string {
  const editor = editorElement();
  return editor ? collapseWhitespace(visibleText(editor)) : '';
}

export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/gu, ' ').trim();
}

/** 0 for an empty text, else the number of pieces between runs of Unicode white space. */
export function countWords(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/u).length;
}

/**
 * The surface's HTML as it is stored. The engine writes strike-through as <strike>, which the
 * sanitiser does not keep; it is handed over as <s> so the formatting survives the save.
 */
export function surfaceHtml(): string {
  const editor = editorElement();
  if (!editor) {
    return '';
  }
  if (editor.getElementsByTagName('strike').length === 0) {
    return editor.innerHTML;
  }
  const copy = editor.cloneNode(true) as HTMLElement;
  for (const strike of Array.from(copy.getElementsByTagName('strike'))) {
    const s = document.createElement('s');
    s.append(...Array.from(strike.childNodes));
    strike.replaceWith(s);
  }
  return copy.innerHTML;
}

/** Shows "Saving…" or "Saved" in the indicator. */
export function setSaveIndicator(saving: boolean): void {
  const indicator = document.getElementById('saveState');
  if (indicator) {
    indicator.textContent = saving ? t('saving') : t('saved');
    indicator.dataset.state = saving ? 'saving' : 'saved';
  }
}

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
  if (shownDocumentId === null) {
    return;
  }
  const input = event as InputEvent;
  countInput(input.inputType ?? '', input.data ?? null);
  noteEditEvent();
  scheduleSave(classifyInput(input));
  refreshProofPane();
  appendCheckpoint('activity').catch(reportCheckpointFailure);
}

/** Only plain text is ever pasted; the paste is counted and its disclosure recorded. */
export function onEditorPaste(event: ClipboardEvent): void {
  event.preventDefault();
  if (shownDocumentId === null) {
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
  if (shownDocumentId !== null && (event.key === 'Backspace' || event.key === 'Delete')) {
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
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  const block = currentBlockTag();
  for (const button of document.querySelectorAll<HTMLElement>('#editorToolbar [data-format]')) {
    const on = button.dataset.format === block;
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

function onToolbarClick(button: HTMLElement): void {
  const editor = editorElement();
  if (!editor || shownDocumentId === null) {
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
  const toolbar = document.getElementById('editorToolbar');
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
    if (shownDocumentId !== null) {
      scheduleSave('metadata');
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Opening a document

function showDocumentInSurface(id: string | null, title: string, html: string): void {
  shownDocumentId = id;
  const editable = id !== null;
  const editor = editorElement();
  const titleField = titleElement();
  if (titleField) {
    titleField.value = title;
    titleField.disabled = !editable;
  }
  if (editor) {
    editor.innerHTML = html;
    editor.setAttribute('contenteditable', editable ? 'true' : 'false');
  }
}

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
  if (id !== null && id === shownDocumentId && state.sessionId !== null) {
    return;
  }
  if (shownDocumentId !== null) {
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
    applyWritingLanguage(null);
    renderInspector();
    if (isSnapshotsPaneVisible()) {
      await renderSnapshots();
    }
    refreshSidebar();
    refreshProofPane();
    return;
  }
  state.documentId = row.id;
  showDocumentInSurface(row.id, String(row.title ?? ''), sanitizeEditorHtml(row.content));
  applyWritingLanguage(row);
  renderInspector();
  if (isSnapshotsPaneVisible()) {
    await renderSnapshots();
  }
  await loadCheckpoints(row.id);
  await loadOperations(row.id);
  state.stats = zeroStats();
  state.activeSeconds = 0;
  state.eventsSinceCheckpoint = 0;
  state.lastActivity = 0;
  state.lastInputAt = 0;
  state.priorTotals = await documentTotals(row.id);
  await startSession();
  appendCheckpoint('baseline').catch(reportCheckpointFailure);
  refreshSidebar();
  refreshProofPane();
}
