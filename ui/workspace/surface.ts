// The editing surface: the title field and the editable page, which document they show, and
// the text and HTML read from them. The proof core reads the surface through the interface it
// defines (proof/surface.ts); `editorProofSurface` is this surface in that shape.
import { maybeById, setText } from '../shell/dom';
import { downloadJson, showToast } from '../shell/helpers';
import { t } from '../shell/i18n';
import { nextTask } from '../shell/util';
import { markTextReplaced } from './history';
import { forgetLatestTransformation } from '../proof/ledger';
import type { ProofSurface } from '../proof/surface';
import { sanitizeEditorHtml } from '../proof/sanitize';
import { collapseWhitespace, countWords } from '../proof/text';
import {
  firstTopLevel,
  hasTextOutsideWindow,
  isSurfaceContainer,
  loadSurfaceHtml,
  nextTopLevel,
  surfaceContainers,
  surfaceHtml,
  surfaceRoots,
} from './textWindow';

let shownDocumentId: string | null = null;
// Counts the loads of the surface: what a save knows of the stored text holds for one load.
let loads = 0;

/**
 * The document whose title and text the surface holds. It equals `documentId` except while a
 * new document has just been made current and is not yet loaded; saves write the surface only
 * into the row of the document it shows.
 */
export function surfaceDocumentId(): string | null {
  return shownDocumentId;
}

export function editorElement(): HTMLElement | null {
  return maybeById('editor');
}

export function titleElement(): HTMLInputElement | null {
  return maybeById<HTMLInputElement>('documentTitle');
}

/** Which load of a document the surface holds: changes each time a document is put into it. */
export function surfaceLoad(): number {
  return loads;
}

/** Puts a document's title and HTML into the surface (null: nothing shown, not editable). */
export function showDocumentInSurface(id: string | null, title: string, html: string): void {
  shownDocumentId = id;
  loads += 1;
  const editable = id !== null;
  const editor = editorElement();
  const titleField = titleElement();
  if (titleField) {
    titleField.value = title;
    titleField.disabled = !editable;
  }
  if (editor) {
    loadSurfaceHtml(editor, html);
    editor.setAttribute('contenteditable', editable ? 'true' : 'false');
  }
  forgetLatestTransformation();
  markTextReplaced(editorPlainText());
  refreshEmptyState();
}

/**
 * Whether the surface holds no text: nothing at all, a lone line break, or one empty paragraph
 * (what the engine leaves when everything is deleted). Looks at two nodes at most, whatever the
 * document's length.
 */
export function isSurfaceEmpty(editor: HTMLElement): boolean {
  // A long text edited through a window has text outside it.
  if (hasTextOutsideWindow(editor)) {
    return false;
  }
  const only = editor.firstChild;
  if (only === null) {
    return true;
  }
  if (only.nextSibling !== null) {
    return false;
  }
  if (only.nodeName === 'BR') {
    return true;
  }
  if (only.nodeName !== 'P' && only.nodeName !== 'DIV') {
    return false;
  }
  const inner = only.firstChild;
  return inner === null || (inner.nodeName === 'BR' && inner.nextSibling === null);
}

/** Shows the placeholder while the surface is empty (also after everything was deleted). */
export function refreshEmptyState(): void {
  const editor = editorElement();
  editor?.classList.toggle('is-empty', isSurfaceEmpty(editor));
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

/**
 * The surface's rendered text as `innerText` gives it: a line break for each <br>, block edges
 * as line breaks, white space as it is laid out. The ledger counts its characters. innerText
 * needs layout, so while the editor view is hidden a copy rendered off-screen gives the text.
 */
export function editorRawText(): string {
  const editor = editorElement();
  if (!editor) {
    return '';
  }
  const parts = surfaceContainers(editor);
  if (parts.length === 1 && editor.getClientRects().length > 0) {
    return editor.innerText;
  }
  // A text edited through a window is read as one: its parts' nodes copied into one element.
  const copy = editor.cloneNode(parts.length === 1) as HTMLElement;
  if (parts.length > 1) {
    for (const part of parts) {
      for (let node = part.firstChild; node !== null; node = node.nextSibling) {
        copy.append(node.cloneNode(true));
      }
    }
    copy.classList.remove('windowed');
  }
  copy.removeAttribute('id');
  copy.removeAttribute('contenteditable');
  copy.setAttribute('aria-hidden', 'true');
  copy.style.cssText = 'position: fixed; left: -100000px; top: 0; width: 760px;';
  document.body.append(copy);
  try {
    return copy.innerText;
  } finally {
    copy.remove();
  }
}

// Text, words and stored HTML of the surface's top-level blocks, kept until an edit touches the
// block. A keystroke changes one block, so counting the words of a long text, reading its text
// for a checkpoint, or sanitising it for a save, costs a look at each block and the work for
// one, not a pass over the whole text.
interface BlockText {
  /** The block's visible text, white space collapsed and trimmed. */
  text: string;
  words: number;
}
const blockTexts = new WeakMap<Node, BlockText>();
const blockHtml = new WeakMap<Node, string>();
// The same, joined, for each group of a long text's read-only parts (textWindow.ts) that holds
// blocks only: reading a text of 55,000 paragraphs is then a look at each of its 1,100 groups,
// not at each paragraph. A group holding other nodes is read node by node, so that a run of
// inline content is never cut where a group ends.
interface GroupText {
  blocksOnly: boolean;
  piece?: BlockText;
  html?: string;
}
const groupTexts = new WeakMap<Node, GroupText>();
let watched: HTMLElement | null = null;
let observer: MutationObserver | null = null;
// The whole count, kept between edits: a frame's pane, target progress and snapshot list all
// ask for it. While no run of inline text lies between the blocks, an edit takes the changed
// blocks' words out of it and the next count reads those blocks again, so typing in a long
// text reads one paragraph again, not all of them. A run's words depend on its neighbours (two
// runs meet when the block between them goes), so next to one any edit drops the count.
let totalWords: number | null = null;
let countFollowsBlocks = false;
// Top-level blocks in the surface whose words are not in `totalWords`: changed or come since.
let uncounted = new Set<Node>();

/** Whether a top-level node holds nothing that counts as a word (white space between blocks). */
function isBlank(node: Node): boolean {
  return node.nodeType === Node.TEXT_NODE && (node as Text).data.trim() === '';
}

/** Takes a top-level node's words out of the kept count: it changed or went. */
function uncount(node: Node): void {
  if (totalWords === null || uncounted.has(node)) {
    return;
  }
  if (!isBlock(node)) {
    if (!countFollowsBlocks || !isBlank(node)) {
      totalWords = null;
    }
    return;
  }
  const known = blockTexts.get(node);
  if (!countFollowsBlocks || known === undefined) {
    totalWords = null;
    return;
  }
  totalWords -= known.words;
  uncounted.add(node);
}

/** A top-level node that came into the surface: read when the count is next asked for. */
function countLater(node: Node): void {
  if (totalWords === null) {
    return;
  }
  if (isBlock(node)) {
    uncounted.add(node);
  } else if (!countFollowsBlocks || !isBlank(node)) {
    totalWords = null;
  }
}

/** Whether a node is a top-level node of the surface: in the window or a read-only part's group. */
function isTopLevel(node: Node): boolean {
  const parent = node.parentNode;
  return parent !== null && (parent === watched || isSurfaceContainer(parent));
}

function forgetTouchedBlocks(records: MutationRecord[]): void {
  for (const record of records) {
    const target = record.target;
    if (target === watched || isSurfaceContainer(target)) {
      // Top-level nodes came or went.
      if (target !== watched) {
        groupTexts.delete(target); // blocks moved into or out of a group
      }
      record.removedNodes.forEach((node) => {
        uncount(node);
        uncounted.delete(node);
      });
      record.addedNodes.forEach(countLater);
      continue;
    }
    let node: Node | null = target;
    while (node !== null && node.parentNode !== watched && !isSurfaceContainer(node.parentNode)) {
      node = node.parentNode;
    }
    if (node === null) {
      totalWords = null; // a group came or went in a read-only part
      continue;
    }
    uncount(node);
    blockTexts.delete(node);
    blockHtml.delete(node);
    if (node.parentNode !== null) {
      groupTexts.delete(node.parentNode);
    }
  }
}

// The parts observed: the editable page, and the read-only parts of a long text (textWindow.ts).
let observed = new WeakSet<Node>();

function watch(editor: HTMLElement): void {
  if (watched !== editor) {
    observer?.disconnect();
    watched = editor;
    totalWords = null;
    uncounted = new Set<Node>();
    observed = new WeakSet<Node>();
    observer = typeof MutationObserver === 'function' ? new MutationObserver(forgetTouchedBlocks) : null;
  }
  if (observer === null) {
    return;
  }
  for (const part of surfaceRoots(editor)) {
    if (!observed.has(part)) {
      observed.add(part);
      observer.observe(part, { childList: true, subtree: true, characterData: true });
      // What was put into it before it was watched came without a record.
      totalWords = null;
    }
  }
  forgetTouchedBlocks(observer.takeRecords());
}

function isBlock(node: Node): boolean {
  return node.nodeType === Node.ELEMENT_NODE && LINE_BREAKING.has(node.nodeName.toUpperCase());
}

/** A top-level block's collapsed text and words, from the cache when it has them. */
function blockText(node: Node, cache: boolean): BlockText {
  let known = cache ? blockTexts.get(node) : undefined;
  if (known === undefined) {
    const text = collapseWhitespace(visibleText(node));
    known = { text, words: countWords(text) };
    if (cache) {
      blockTexts.set(node, known);
    }
  }
  return known;
}

/** A group's entry, made when first asked for. */
function groupText(group: Node): GroupText {
  let known = groupTexts.get(group);
  if (known === undefined) {
    let blocksOnly = true;
    for (let node = group.firstChild; node !== null && blocksOnly; node = node.nextSibling) {
      blocksOnly = isBlock(node);
    }
    known = { blocksOnly };
    groupTexts.set(group, known);
  }
  return known;
}

/** A group of blocks as one piece: its blocks' non-empty texts joined by one space, their words
 * summed. Null for a group holding other nodes. */
function groupPiece(group: Node): BlockText | null {
  const known = groupText(group);
  if (!known.blocksOnly) {
    return null;
  }
  if (known.piece === undefined) {
    const texts: string[] = [];
    let words = 0;
    for (let node = group.firstChild; node !== null; node = node.nextSibling) {
      const piece = blockText(node, true);
      words += piece.words;
      if (piece.text !== '') {
        texts.push(piece.text);
      }
    }
    known.piece = { text: texts.join(' '), words };
  }
  return known.piece;
}

/** A group of blocks' stored HTML: its blocks' joined. Null for a group holding other nodes. */
function groupHtml(group: Node): string | null {
  const known = groupText(group);
  if (!known.blocksOnly) {
    return null;
  }
  if (known.html === undefined) {
    const parts: string[] = [];
    for (let node = group.firstChild; node !== null; node = node.nextSibling) {
      parts.push(storedBlockHtml(node, true));
    }
    known.html = parts.join('');
  }
  return known.html;
}

/** A block's stored HTML, from the cache when it has it. */
function storedBlockHtml(node: Node, cache: boolean): string {
  let html = cache ? blockHtml.get(node) : undefined;
  if (html === undefined) {
    html = sanitizeEditorHtml(markupOf([node]));
    if (cache) {
      blockHtml.set(node, html);
    }
  }
  return html;
}

/**
 * The surface's top-level nodes in order, given to `node`; a group of a long text's read-only
 * parts that `group` takes whole (it returns true) is not walked.
 */
function walkSurface(
  editor: HTMLElement,
  group: (group: HTMLElement) => boolean,
  node: (node: ChildNode) => void,
): void {
  for (const part of surfaceContainers(editor)) {
    if (part !== editor && group(part)) {
      continue;
    }
    for (let child = part.firstChild; child !== null; child = child.nextSibling) {
      node(child);
    }
  }
}

/**
 * The surface read in order as pieces: a group of a long text's read-only parts taken whole
 * (`group` gives its piece; null reads it node by node), each top-level block, and each run of
 * other nodes between blocks (`run` gives its piece, or null for none).
 */
function surfaceMap<T>(
  editor: HTMLElement,
  group: (group: HTMLElement) => T | null,
  block: (node: Node) => T,
  run: (nodes: Node[]) => T | null,
): T[] {
  const pieces: T[] = [];
  let nodes: Node[] = [];
  const endRun = (): void => {
    const piece = nodes.length > 0 ? run(nodes) : null;
    if (piece !== null) {
      pieces.push(piece);
    }
    nodes = [];
  };
  walkSurface(
    editor,
    (part) => {
      const piece = group(part);
      if (piece !== null) {
        endRun();
        pieces.push(piece);
      }
      return piece !== null;
    },
    (node) => {
      if (isBlock(node)) {
        endRun();
        pieces.push(block(node));
      } else {
        nodes.push(node);
      }
    },
  );
  endRun();
  return pieces;
}

/** The text of a node between blocks as it runs into its neighbours' (comments have none). */
function inlineText(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) {
    return (node as Text).data;
  }
  return node.nodeType === Node.ELEMENT_NODE ? visibleText(node) : '';
}

/**
 * The surface's text in pieces whose collapsed forms, joined by one space, are its collapsed
 * text: blocks are padded with white space in that text, so no word spans two pieces. Each
 * block is one piece (cached); each run of inline content between blocks is one (read each
 * time; only older texts have any at the top). `inlineText` tells whether any run holds text.
 */
function surfacePieces(editor: HTMLElement): { pieces: BlockText[]; inlineText: boolean } {
  watch(editor);
  const cache = observer !== null;
  let anyInlineText = false;
  const pieces = surfaceMap<BlockText>(
    editor,
    (group) => (cache ? groupPiece(group) : null),
    (node) => blockText(node, cache),
    (nodes) => {
      const raw = nodes.map(inlineText).join('');
      if (raw === '') {
        return null;
      }
      const text = collapseWhitespace(raw);
      anyInlineText ||= text !== '';
      return { text, words: countWords(text) };
    },
  );
  return { pieces, inlineText: anyInlineText };
}

/** The kept count with the blocks changed since read again; null when it must be counted whole. */
function followedCount(): number | null {
  if (totalWords === null) {
    return null;
  }
  let total = totalWords;
  for (const node of uncounted) {
    if (!isBlock(node) || !isTopLevel(node)) {
      return null;
    }
    total += blockText(node, true).words;
  }
  uncounted.clear();
  totalWords = total;
  return total;
}

/** `countWords` of the collapsed surface text: the sum over its pieces. */
export function surfaceWordCount(): number {
  const editor = editorElement();
  if (!editor) {
    return 0;
  }
  watch(editor);
  if (observer !== null) {
    const followed = followedCount();
    if (followed !== null) {
      return followed;
    }
  }
  const { pieces, inlineText } = surfacePieces(editor);
  let total = 0;
  for (const piece of pieces) {
    total += piece.words;
  }
  uncounted.clear();
  if (observer !== null) {
    totalWords = total;
    countFollowsBlocks = !inlineText;
  }
  return total;
}

/**
 * The surface's text with every run of white space made one space, trimmed (what a checkpoint
 * fingerprints): `collapseWhitespace(visibleText(editor))`, put together from its pieces.
 */
export function editorPlainText(): string {
  const editor = editorElement();
  if (!editor) {
    return '';
  }
  const texts: string[] = [];
  for (const piece of surfacePieces(editor).pieces) {
    if (piece.text !== '') {
      texts.push(piece.text);
    }
  }
  return texts.join(' ');
}

/** Markup of nodes with <strike> written as <s>: the sanitiser keeps <s> only. */
function markupOf(nodes: readonly Node[]): string {
  const holder = document.createElement('div');
  for (const node of nodes) {
    holder.append(node.cloneNode(true));
  }
  for (const strike of Array.from(holder.getElementsByTagName('strike'))) {
    const s = document.createElement('s');
    s.append(...Array.from(strike.childNodes));
    strike.replaceWith(s);
  }
  return holder.innerHTML;
}

/**
 * The surface's content as it is stored, in pieces: `sanitizeEditorHtml` of its HTML, with
 * <strike> kept as <s>, is their join. Top-level blocks are sanitised on their own (the
 * sanitiser treats sibling blocks independently) and kept until an edit touches them, so an
 * unchanged block gives the same string each time; inline content between blocks is sanitised
 * together each time. An empty surface has no pieces.
 */
export function surfaceStoredPieces(): string[] {
  const editor = editorElement();
  if (!editor || isSurfaceEmpty(editor)) {
    // An empty text is stored as the empty string, whatever empty paragraph the engine left.
    return [];
  }
  watch(editor);
  const cache = observer !== null;
  return surfaceMap(
    editor,
    (group) => (cache ? groupHtml(group) : null),
    (node) => storedBlockHtml(node, cache),
    (nodes) => sanitizeEditorHtml(markupOf(nodes)),
  );
}

/** The surface's content as it is stored: its stored pieces joined. */
export function surfaceStoredHtml(): string {
  return surfaceStoredPieces().join('');
}

// Blocks are prepared for a save in slices of this many milliseconds, the page drawing between.
const SLICE_MS = 8;
let warming: Promise<void> | null = null;

/** Whether a top-level block still lacks its cached text or stored HTML. */
function isCold(node: Node): boolean {
  return isBlock(node) && (!blockHtml.has(node) || !blockTexts.has(node));
}

async function warmBlocks(editor: HTMLElement): Promise<void> {
  let found = true;
  while (found && editor === watched) {
    found = false;
    let sliceEnd = performance.now() + SLICE_MS;
    let node = firstTopLevel(editor);
    while (node !== null && editor === watched) {
      const group = node.parentNode;
      if (group !== null && group !== editor && node === group.firstChild && isSurfaceContainer(group)) {
        // A group of a long text's read-only parts is made ready whole, its joined text and
        // HTML with its blocks', and then stepped over.
        const known = groupText(group);
        if (known.blocksOnly) {
          if (known.piece === undefined || known.html === undefined) {
            found = true;
            groupPiece(group);
            groupHtml(group);
          }
          node = group.lastChild!;
        }
      }
      if (isCold(node)) {
        found = true;
        blockText(node, true);
        if (!blockHtml.has(node)) {
          blockHtml.set(node, sanitizeEditorHtml(markupOf([node])));
        }
      }
      if (performance.now() >= sliceEnd) {
        await nextTask();
        forgetTouchedBlocks(observer?.takeRecords() ?? []);
        sliceEnd = performance.now() + SLICE_MS;
        // Edits meanwhile may have moved the node out: the pass starts over (cached blocks
        // cost a look each).
        if (!isSurfaceContainer(node.parentNode) && node.parentNode !== editor) {
          node = firstTopLevel(editor);
          continue;
        }
      }
      node = nextTopLevel(node);
    }
  }
}

/**
 * Prepares, a slice at a time between frames, the text and stored HTML of every top-level block
 * that has none cached (a document just opened, a large paste), so that neither a save nor a
 * checkpoint works through a whole long text in one go. Returns null when nothing needs it (or
 * nothing is cached, as where the page has no MutationObserver), else a promise that settles
 * when every block is ready; calls while one runs share it.
 */
export function warmSurface(): Promise<void> | null {
  if (warming !== null) {
    return warming;
  }
  const editor = editorElement();
  if (!editor || typeof MutationObserver !== 'function') {
    return null;
  }
  watch(editor);
  let cold = false;
  walkSurface(
    editor,
    (group) => {
      // A group read whole has every block of it ready.
      const known = groupTexts.get(group);
      return cold || (known?.piece !== undefined && known.html !== undefined);
    },
    (node) => {
      cold ||= isCold(node);
    },
  );
  if (!cold) {
    return null;
  }
  const run = warmBlocks(editor).finally(() => {
    warming = null;
  });
  warming = run;
  return run;
}

/**
 * Shows "Saving…" or "Saved" in the indicator, or "missing": a save found no row to write into
 * (the document was removed), so nothing of the text on the surface is stored.
 */
export function setSaveIndicator(saving: boolean | 'missing'): void {
  const indicator = maybeById('saveState');
  const shown = saving === 'missing' ? 'saveMissing' : saving ? 'saving' : 'saved';
  // Every key asks for "saving": the indicator is written only when it changes (a rewrite
  // replaces its text node and restyles the status bar for nothing). Its phrase key follows, so
  // a change of language shows the state it is in.
  if (indicator && indicator.dataset.state !== shown) {
    setText(indicator, t(shown));
    indicator.dataset.state = shown;
    indicator.dataset.i18n = shown;
  }
}

/** The editing surface as the proof core reads it; saving goes through `save`. */
export function editorProofSurface(save: (reason: string) => Promise<unknown>): ProofSurface {
  return {
    plainText: () => editorPlainText(),
    rawText: () => editorRawText(),
    wordCount: () => surfaceWordCount(),
    html: () => {
      const editor = editorElement();
      return editor ? surfaceHtml(editor) : '';
    },
    setHtml: (html) => {
      const editor = editorElement();
      if (editor) {
        loadSurfaceHtml(editor, html);
      }
    },
    textReplaced: () => markTextReplaced(editorPlainText()),
    save,
    windowHasFocus: () => document.hasFocus(),
    notify: (text) => showToast(text),
    download: (value, fileName) => downloadJson(value, fileName),
  };
}
