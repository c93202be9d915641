// Pasting plain text of many lines. The engine's `insertText` makes one paragraph per line, but
// each line break costs it a pass that grows with the text already there: 2,000 lines took 45 s
// and 55,000 never ended. A text of more than `ENGINE_LINES` lines therefore goes in in two
// parts. The engine inserts the first and the last line (with the empty lines after it) joined
// by one line break: that replaces the selection, splits the paragraph at the caret, and treats
// white space where the text meets the old one exactly as for the whole text, and it is one step
// of its undo history. The lines between then go in as paragraphs built here, shaped like the one
// the engine made for the last line (the same block element and attributes, the same inline
// formatting around the text), with the white space at their edges set as the engine sets it.
//
// Undo: the engine's step knows only its two lines. When an undo of the engine takes that step
// back, the paragraph it split is whole again and the paragraphs built here are taken out; a
// redo that splits it again puts them back between the same two paragraphs. Nothing else in the
// document is touched, so the engine's earlier and later steps still find their nodes.

/**
 * Texts of up to this many lines are the engine's alone: a short text costs it little, and it
 * marks misspelt words in the paragraphs it makes, which it does not do in the ones built here.
 */
export const ENGINE_LINES = 20;

/** Characters the engine treats as editing white space at the edges of an inserted line. */
const EDGE_SPACE = new Set([' ', '\t', '\u00a0']);

/** Elements a pasted line may become (or sit in) as a paragraph of its own. */
const PARAGRAPH_BLOCKS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'LI', 'BLOCKQUOTE']);

/** The lines of a pasted text: split at "\n" only; a "\r" stays in its line, as the engine keeps it. */
export function pastedLines(text: string): string[] {
  return text.split('\n');
}

// Runs of blank lines: a line break, then one or more lines of nothing but white space (the "\r"
// of a "\r\n" text among it) each ended by a line break. The line before keeps its own "\r".
const BLANK_LINE_RUN = /\n(?:[ \t\u00a0\r]*\n)+/g;

/**
 * The text a paste puts in the editor: a run of blank lines between two blocks of text separates
 * paragraphs and is not a paragraph of its own, so it becomes one line break; so do blank lines
 * at the start or the end of the paste (the paste still starts or ends a paragraph there, as its
 * text did), and a paste of nothing but line breaks is one break. The proof counts the text as
 * it was pasted, not this one.
 */
export function pastedParagraphs(text: string): string {
  return text.replace(BLANK_LINE_RUN, '\n');
}

/**
 * The input events the engine raises for an `insertText` of `text`: one per line that is not
 * empty and one per line break. The edit counter of the proof moves by that many.
 */
export function pasteInputEvents(text: string): number {
  const lines = pastedLines(text);
  return lines.length - 1 + lines.filter((line) => line !== '').length;
}

/**
 * A run of white space at an edge of a paragraph, as the engine writes it: no-break spaces at
 * the paragraph's edges and after each space, plain spaces otherwise.
 */
function rebalance(run: string, atStart: boolean, atEnd: boolean): string {
  let out = '';
  let afterSpace = false;
  for (let i = 0; i < run.length; i++) {
    if (afterSpace || (i === 0 && atStart) || (i === run.length - 1 && atEnd)) {
      out += '\u00a0';
      afterSpace = false;
    } else {
      out += ' ';
      afterSpace = true;
    }
  }
  return out;
}

/**
 * The text of a non-empty line that fills a paragraph of its own, as the engine inserts it: the
 * runs of white space at its start and end rewritten, everything between left as it is.
 */
export function paragraphText(line: string): string {
  let start = 0;
  while (start < line.length && EDGE_SPACE.has(line[start]!)) {
    start++;
  }
  if (start === line.length) {
    return rebalance(line, true, true);
  }
  let end = line.length;
  while (end > start && EDGE_SPACE.has(line[end - 1]!)) {
    end--;
  }
  return (
    rebalance(line.slice(0, start), true, false) +
    line.slice(start, end) +
    rebalance(line.slice(end), false, true)
  );
}

interface PlacedLines {
  /** The paragraph of the first line and the one of the last: the built ones go between them. */
  before: Element;
  after: Element;
  nodes: Node[];
}

// Pastes whose paragraphs may be taken out or put back by a later undo or redo, newest last.
const placed: PlacedLines[] = [];
const PLACED_KEPT = 32;

/** Forgets every paste (another document is shown). */
export function forgetPlacedLines(): void {
  placed.length = 0;
}

function isParagraphBlock(node: Node | null): node is Element {
  return node !== null && node.nodeType === Node.ELEMENT_NODE && PARAGRAPH_BLOCKS.has(node.nodeName);
}

/** The closest paragraph-like block around a node, inside the editor. */
function blockAround(node: Node | null, editor: HTMLElement): Element | null {
  for (let current = node; current !== null && current !== editor; current = current.parentNode) {
    if (isParagraphBlock(current)) {
      return current;
    }
  }
  return null;
}

/** Whether a selection end is in a paragraph, or between the editor's blocks next to one. */
function inParagraph(node: Node | null, offset: number, editor: HTMLElement): boolean {
  if (node === editor) {
    const near = editor.childNodes[offset - 1] ?? editor.childNodes[offset] ?? null;
    return isParagraphBlock(near);
  }
  return blockAround(node, editor) !== null;
}

function firstText(node: Node): Text | null {
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  return walker.nextNode() as Text | null;
}

/** A paragraph for each line, in the shape of `model` (its element, and the inline elements around `text`). */
function buildParagraphs(lines: readonly string[], model: Element, text: Text | null): DocumentFragment {
  const wrappers: Node[] = [];
  for (let node = text?.parentNode ?? null; node !== null && node !== model; node = node.parentNode) {
    wrappers.unshift(node);
  }
  const fragment = document.createDocumentFragment();
  for (const line of lines) {
    const paragraph = model.cloneNode(false);
    let inner: Node = paragraph;
    for (const wrapper of wrappers) {
      inner = inner.appendChild(wrapper.cloneNode(false));
    }
    // An empty line keeps the formatting too, around the line break that holds it open.
    inner.appendChild(
      line === '' ? document.createElement('br') : document.createTextNode(paragraphText(line)),
    );
    fragment.appendChild(paragraph);
  }
  return fragment;
}

/**
 * Inserts a text of more than `ENGINE_LINES` lines at the selection in the editor (see the top of
 * this file). Returns false, having changed nothing, for a text the engine may as well insert
 * whole: up to `ENGINE_LINES` lines, or nothing but empty lines after the first; and for a selection
 * outside any paragraph, which only older texts have. The engine's input events
 * are raised while this runs; the caller counts the paste once it returns.
 */
export function insertManyLines(editor: HTMLElement, text: string): boolean {
  const lines = pastedLines(text);
  let last = lines.length - 1;
  while (last > 0 && lines[last] === '') {
    last--;
  }
  const selection = document.getSelection();
  if (
    lines.length <= ENGINE_LINES ||
    last < 2 ||
    !inParagraph(selection?.anchorNode ?? null, selection?.anchorOffset ?? 0, editor) ||
    !inParagraph(selection?.focusNode ?? null, selection?.focusOffset ?? 0, editor)
  ) {
    // Few lines, or a selection in text outside any paragraph (older texts): the engine's own.
    return false;
  }
  const trailing = lines.length - 1 - last;
  if (!document.execCommand('insertText', false, `${lines[0]}\n${lines[last]}${'\n'.repeat(trailing)}`)) {
    return false; // the engine inserted nothing (nothing editable at the selection)
  }
  const middle = lines.slice(1, last);
  // The caret ends after the inserted text: in the paragraph of the last line, or in the last of
  // the empty ones after it.
  let after = blockAround(document.getSelection()?.focusNode ?? null, editor);
  for (let i = 0; i < trailing && after !== null; i++) {
    after = after.previousElementSibling;
  }
  const before = after?.previousElementSibling ?? null;
  if (
    after === null ||
    !isParagraphBlock(after) ||
    !isParagraphBlock(before) ||
    before.parentNode !== after.parentNode
  ) {
    // Not the shape expected: the engine's step is taken back and the engine inserts the whole
    // text itself.
    document.execCommand('undo');
    document.execCommand('insertText', false, text);
    return true;
  }
  const fragment = buildParagraphs(middle, after, firstText(after));
  const nodes = Array.from(fragment.childNodes);
  after.parentNode!.insertBefore(fragment, after);
  placed.push({ before, after, nodes });
  if (placed.length > PLACED_KEPT) {
    placed.shift();
  }
  return true;
}

/**
 * Follows the engine's undo and redo of a paste's own step (called on each "historyUndo" and
 * "historyRedo" input): its built paragraphs leave when the two paragraphs they sat between are
 * no longer both there, and come back when a redo has put those two back side by side.
 */
export function followHistory(inputType: string): void {
  if (inputType === 'historyUndo') {
    for (let i = placed.length - 1; i >= 0; i--) {
      const paste = placed[i]!;
      if (paste.nodes[0]?.isConnected === true && !(paste.before.isConnected && paste.after.isConnected)) {
        for (const node of paste.nodes) {
          node.parentNode?.removeChild(node);
        }
      }
    }
  } else if (inputType === 'historyRedo') {
    for (const paste of placed) {
      if (
        paste.nodes[0]?.isConnected === false &&
        paste.before.isConnected &&
        paste.after.isConnected &&
        paste.before.nextSibling === paste.after
      ) {
        const fragment = document.createDocumentFragment();
        fragment.append(...paste.nodes);
        paste.after.parentNode!.insertBefore(fragment, paste.after);
      }
    }
  }
}
