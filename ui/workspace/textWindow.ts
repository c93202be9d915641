// Long texts are edited through a window. WebKit's editing does work in proportion to the whole
// editable element on every key: in 5 MB of paragraphs about 120 ms a key, half of it even with
// the caret at the start, while the same paragraphs outside the editable element cost it
// nothing (2 ms a key with 500 of them editable). So in a text longer than `LONG_TEXT`
// characters only the blocks around the selection sit in the editable page; the blocks before
// and after it sit unchanged in two read-only neighbours drawn as the same page, and move in
// and out as the selection moves. The surface's readers (text, stored HTML, word count, search)
// read the three in order, so the text is the same as if it were in one element; undo and redo,
// select-all and edits of a selection reaching out of the window take the whole text in first.

/** Characters above which an opened or pasted text is edited through a window. */
export const LONG_TEXT = 1_000_000;
// A stretch of blocks measured from a block: as far as the first of its two limits. Every block
// is a line at least and a line holds about a hundred characters at most, so either limit
// reached means as many lines at least.
interface Span {
  blocks: number;
  chars: number;
}
// The window reaches this far on each side of the selection…
const HALF_WINDOW: Span = { blocks: 180, chars: 40_000 };
// …and moves when the selection comes closer than this to its edge: more than two pages, so
// the caret never reaches the edge (where the engine would stop it) before the window moves.
const MARGIN: Span = { blocks: 60, chars: 10_000 };
// The window a long text opens with, at its start.
const OPENING_WINDOW: Span = { blocks: 2 * HALF_WINDOW.blocks, chars: 2 * HALF_WINDOW.chars };
// The read-only parts hold their blocks in groups of this many at most. Taking a dozen blocks
// from the start of a part of 1,000 paragraphs made the engine lay out every paragraph after
// them again (50–130 ms); taken from the start of a group, only that group is laid out again
// (1–5 ms), the groups after it just move down.
const GROUP_BLOCKS = 50;

interface Regions {
  above: HTMLElement;
  below: HTMLElement;
}

let editorNode: HTMLElement | null = null;
let regions: Regions | null = null;
// Set while the window moves: the selection it restores must not move it again.
let moving = false;

/** The elements holding the surface's top-level nodes, in order: the editable page alone, or
 * the groups of the part above the window, the window (the editable page) and the groups of the
 * part below it. */
export function surfaceContainers(editor: HTMLElement): HTMLElement[] {
  if (regions === null || editorNode !== editor) {
    return [editor];
  }
  return [
    ...(Array.from(regions.above.children) as HTMLElement[]),
    editor,
    ...(Array.from(regions.below.children) as HTMLElement[]),
  ];
}

/** The elements whose changes change the surface's text: the editable page, and the read-only
 * parts of a long text. */
export function surfaceRoots(editor: HTMLElement): HTMLElement[] {
  return regions !== null && editorNode === editor ? [regions.above, editor, regions.below] : [editor];
}

/** Whether any of the text lies outside the window (in a read-only part): a look at two nodes,
 * asked on every key. */
export function hasTextOutsideWindow(editor: HTMLElement): boolean {
  return (
    regions !== null &&
    editorNode === editor &&
    (regions.above.firstChild !== null || regions.below.firstChild !== null)
  );
}

/** A group of a read-only part. */
function isGroup(node: Node | null): boolean {
  return (
    node !== null &&
    regions !== null &&
    (node.parentNode === regions.above || node.parentNode === regions.below)
  );
}

/** Whether a node holds top-level nodes of the surface. */
export function isSurfaceContainer(node: Node | null): boolean {
  return node !== null && (node === editorNode || isGroup(node));
}

/** The read-only part that holds a top-level node, or null (the window, or none). */
function partOf(node: Node): 'above' | 'below' | null {
  const part = node.parentNode?.parentNode ?? null;
  if (regions === null || part === null) {
    return null;
  }
  return part === regions.above ? 'above' : part === regions.below ? 'below' : null;
}

function makeRegion(editor: HTMLElement, where: 'above' | 'below'): HTMLElement {
  const region = document.createElement('div');
  region.className = `editor-paper editor-rest editor-rest-${where}`;
  region.dataset.textWindow = where;
  const lang = editor.getAttribute('lang');
  if (lang !== null) {
    region.setAttribute('lang', lang);
  }
  return region;
}

/** Makes `editor` the surface, with no window. */
function adopt(editor: HTMLElement): void {
  if (regions !== null) {
    regions.above.remove();
    regions.below.remove();
    regions = null;
  }
  editorNode?.classList.remove('windowed');
  editorNode = editor;
}

/** Puts the read-only parts beside the editable page. */
function attachRegions(editor: HTMLElement, above: HTMLElement, below: HTMLElement): void {
  editor.before(above);
  editor.after(below);
  editor.classList.add('windowed');
  regions = { above, below };
}

/** The surface's HTML: its containers' markup joined. */
export function surfaceHtml(editor: HTMLElement): string {
  return surfaceContainers(editor)
    .map((part) => part.innerHTML)
    .join('');
}

/**
 * Puts HTML into the surface. A text longer than `LONG_TEXT` characters is edited through a
 * window, which starts at the beginning of the text.
 */
export function loadSurfaceHtml(editor: HTMLElement, html: string): void {
  adopt(editor);
  if (html.length <= LONG_TEXT) {
    editor.innerHTML = html;
    return;
  }
  // Parsed outside the page, so that the part that goes below the window is laid out once, in
  // its place; the window at the start of the text is then taken out of it.
  const parsed = document.createElement('div');
  parsed.innerHTML = html;
  editor.replaceChildren();
  const first = parsed.firstChild;
  if (first === null) {
    return;
  }
  const long = (parsed.textContent?.length ?? 0) > LONG_TEXT;
  const last = long ? reach(first, (node) => node.nextSibling, OPENING_WINDOW) : parsed.lastChild!;
  const window = document.createDocumentFragment();
  takeRun(first, last, window);
  editor.append(window);
  if (long) {
    const below = makeRegion(editor, 'below');
    below.append(grouped(parsed));
    attachRegions(editor, makeRegion(editor, 'above'), below);
  }
}

/**
 * After a change that may have made the text long (a paste), or to put a place of the text in
 * the window: when the text is longer than `LONG_TEXT` characters, the window is put around
 * `around`'s block (or the selection's when it is null).
 */
export function fitTextWindow(editor: HTMLElement, around: Node | null = null): void {
  if (editorNode !== editor) {
    adopt(editor);
  }
  if (regions === null) {
    if ((editor.textContent?.length ?? 0) <= LONG_TEXT) {
      return;
    }
    attachRegions(editor, makeRegion(editor, 'above'), makeRegion(editor, 'below'));
  }
  const block = blockOf(around ?? document.getSelection()?.focusNode ?? null) ?? editor.firstChild;
  if (block !== null) {
    centreOn(block);
  }
}

/** The top-level node of the surface that holds `node`, or null. */
function blockOf(node: Node | null): ChildNode | null {
  let at = node;
  while (at !== null && !isSurfaceContainer(at.parentNode)) {
    at = at.parentNode;
  }
  return at as ChildNode | null;
}

/** The first top-level node of the surface, whichever part holds it. */
export function firstTopLevel(editor: HTMLElement): ChildNode | null {
  if (regions === null || editorNode !== editor) {
    return editor.firstChild;
  }
  return (
    regions.above.firstChild?.firstChild ?? editor.firstChild ?? regions.below.firstChild?.firstChild ?? null
  );
}

/** The last top-level node of the surface, whichever part holds it. */
function lastTopLevel(editor: HTMLElement): ChildNode | null {
  if (regions === null || editorNode !== editor) {
    return editor.lastChild;
  }
  return regions.below.lastChild?.lastChild ?? editor.lastChild ?? regions.above.lastChild?.lastChild ?? null;
}

// The container before or after a container in text order (groups are never empty; the window
// may be).
function previousContainer(part: Node): Node | null {
  if (regions === null) {
    return null;
  }
  if (part === editorNode) {
    return regions.above.lastChild;
  }
  return isGroup(part)
    ? (part.previousSibling ?? (part.parentNode === regions.below ? editorNode : null))
    : null;
}

function nextContainer(part: Node): Node | null {
  if (regions === null) {
    return null;
  }
  if (part === editorNode) {
    return regions.below.firstChild;
  }
  return isGroup(part) ? (part.nextSibling ?? (part.parentNode === regions.above ? editorNode : null)) : null;
}

// The top-level node before or after `node` in the whole text, across the parts.
function previousTopLevel(node: ChildNode): ChildNode | null {
  if (node.previousSibling !== null || regions === null || node.parentNode === null) {
    return node.previousSibling;
  }
  for (let part = previousContainer(node.parentNode); part !== null; part = previousContainer(part)) {
    if (part.lastChild !== null) {
      return part.lastChild;
    }
  }
  return null;
}

export function nextTopLevel(node: ChildNode): ChildNode | null {
  if (node.nextSibling !== null || regions === null || node.parentNode === null) {
    return node.nextSibling;
  }
  for (let part = nextContainer(node.parentNode); part !== null; part = nextContainer(part)) {
    if (part.firstChild !== null) {
      return part.firstChild;
    }
  }
  return null;
}

function nodeChars(node: Node): number {
  return node.textContent?.length ?? 0;
}

/** Walks `span` from `from` (or to the text's end): the last node reached. */
function reach(from: ChildNode, step: (node: ChildNode) => ChildNode | null, span: Span): ChildNode {
  let at = from;
  let chars = 0;
  for (let count = 0; count < span.blocks && chars < span.chars; count++) {
    const next = step(at);
    if (next === null) {
      break;
    }
    at = next;
    chars += nodeChars(at);
  }
  return at;
}

interface SavedSelection {
  anchor: Node;
  anchorOffset: number;
  focus: Node;
  focusOffset: number;
}

// A point given as a surface part and an offset would point elsewhere once nodes move: it is
// given by the node there instead.
function stablePoint(node: Node, offset: number): [Node, number] {
  if (!isSurfaceContainer(node)) {
    return [node, offset];
  }
  const child = node.childNodes[offset];
  if (child !== undefined) {
    return [child, 0];
  }
  const last = node.lastChild;
  if (last === null) {
    return [node, 0];
  }
  return [last, last.nodeType === Node.TEXT_NODE ? (last as Text).length : last.childNodes.length];
}

function saveSelection(): SavedSelection | null {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || !selection.anchorNode || !selection.focusNode) {
    return null;
  }
  const [anchor, anchorOffset] = stablePoint(selection.anchorNode, selection.anchorOffset);
  const [focus, focusOffset] = stablePoint(selection.focusNode, selection.focusOffset);
  return { anchor, anchorOffset, focus, focusOffset };
}

function restoreSelection(saved: SavedSelection | null): void {
  const editor = editorNode;
  if (saved === null || editor === null || !saved.anchor.isConnected || !saved.focus.isConnected) {
    return;
  }
  if (editor.contains(saved.focus) && document.activeElement !== editor) {
    editor.focus({ preventScroll: true });
  }
  document.getSelection()?.setBaseAndExtent(saved.anchor, saved.anchorOffset, saved.focus, saved.focusOffset);
}

/** Moves the siblings `first` … `last` (in one parent) to the end of `into`. */
function takeRun(first: ChildNode, last: ChildNode, into: Node): void {
  // Node by node: a range's extractContents takes seconds for 50,000 nodes.
  const end = last.nextSibling;
  for (let node: ChildNode | null = first; node !== null && node !== end;) {
    const next: ChildNode | null = node.nextSibling;
    into.appendChild(node);
    node = next;
  }
}

/** Moves the nodes of `from` into new groups, in order: the groups, in a fragment. */
function grouped(from: Node): DocumentFragment {
  const groups = document.createDocumentFragment();
  while (from.firstChild !== null) {
    const group = document.createElement('div');
    group.className = 'editor-rest-group';
    for (let count = 0; count < GROUP_BLOCKS && from.firstChild !== null; count++) {
      group.appendChild(from.firstChild);
    }
    groups.appendChild(group);
  }
  return groups;
}

/**
 * Takes the blocks of a read-only part from `first` to the part's end (`first` above the window)
 * or from the part's start to `first` (below it), in text order. Groups taken whole leave the
 * page before their blocks do, so no layout follows their blocks out.
 */
function takeFromPart(first: ChildNode, side: 'above' | 'below', into: Node): void {
  const edge = first.parentNode as HTMLElement;
  const whole: Node[] = [];
  if (side === 'above') {
    if (first.previousSibling === null) {
      whole.push(edge);
    } else {
      takeRun(first, edge.lastChild!, into);
    }
    for (let group = edge.nextSibling; group !== null; group = group.nextSibling) {
      whole.push(group);
    }
  } else {
    for (let group = regions!.below.firstChild; group !== null && group !== edge; group = group.nextSibling) {
      whole.push(group);
    }
    if (first.nextSibling === null) {
      whole.push(edge);
    }
  }
  for (const group of whole) {
    (group as ChildNode).remove();
    takeRun(group.firstChild!, group.lastChild!, into);
  }
  if (side === 'below' && first.nextSibling !== null) {
    takeRun(edge.firstChild!, first, into);
  }
}

/** Makes the window hold exactly `first` … `last` (in text order), keeping the selection. */
function setWindow(first: ChildNode, last: ChildNode): void {
  const editor = editorNode;
  if (regions === null || editor === null) {
    return;
  }
  const { above, below } = regions;
  const saved = saveSelection();
  moving = true;
  try {
    if (partOf(first) === 'above') {
      const nodes = document.createDocumentFragment();
      takeFromPart(first, 'above', nodes);
      editor.prepend(nodes);
    }
    if (partOf(last) === 'below') {
      const nodes = document.createDocumentFragment();
      takeFromPart(last, 'below', nodes);
      editor.append(nodes);
    }
    if (first !== editor.firstChild && first.previousSibling !== null) {
      const nodes = document.createDocumentFragment();
      takeRun(editor.firstChild!, first.previousSibling, nodes);
      above.append(grouped(nodes));
    }
    if (last !== editor.lastChild && last.nextSibling !== null) {
      const nodes = document.createDocumentFragment();
      takeRun(last.nextSibling, editor.lastChild!, nodes);
      below.prepend(grouped(nodes));
    }
    restoreSelection(saved);
  } finally {
    moving = false;
  }
}

function centreOn(block: ChildNode): void {
  setWindow(reach(block, previousTopLevel, HALF_WINDOW), reach(block, nextTopLevel, HALF_WINDOW));
}

/** Whether `block` lies in the window with `MARGIN` of the window (or the text's end) on the
 * side given. */
function hasMargin(
  block: ChildNode,
  step: (node: ChildNode) => ChildNode | null,
  side: 'above' | 'below',
): boolean {
  if (block.parentNode !== editorNode) {
    return false;
  }
  const edge = reach(block, step, MARGIN);
  return step(edge) === null || partOf(edge) !== side;
}

/**
 * Keeps the selection in the window with room around it (called on each selection change): a
 * caret is centred again when it nears an edge or is placed outside (a click in the read-only
 * parts); a selection is widened to hold both its ends.
 */
export function followSelection(): void {
  const editor = editorNode;
  const selection = document.getSelection();
  if (moving || regions === null || editor === null || !selection || selection.rangeCount === 0) {
    return;
  }
  const focus = blockOf(selection.focusNode);
  const anchor = blockOf(selection.anchorNode);
  if (focus === null || anchor === null) {
    return;
  }
  if (selection.isCollapsed) {
    if (!hasMargin(focus, previousTopLevel, 'above') || !hasMargin(focus, nextTopLevel, 'below')) {
      centreOn(focus);
    }
    return;
  }
  const order = anchor.compareDocumentPosition(focus);
  const [start, end] = order & Node.DOCUMENT_POSITION_PRECEDING ? [focus, anchor] : [anchor, focus];
  if (!hasMargin(start, previousTopLevel, 'above') || !hasMargin(end, nextTopLevel, 'below')) {
    const first = reach(start, previousTopLevel, MARGIN);
    const last = reach(end, nextTopLevel, MARGIN);
    const current = editor.firstChild;
    // Only widened: the part of the window already there stays.
    const keepFirst =
      current !== null &&
      partOf(first) !== 'above' &&
      current.compareDocumentPosition(first) & Node.DOCUMENT_POSITION_FOLLOWING;
    const keepLast =
      editor.lastChild !== null &&
      partOf(last) !== 'below' &&
      editor.lastChild.compareDocumentPosition(last) & Node.DOCUMENT_POSITION_PRECEDING;
    setWindow(keepFirst ? current : first, keepLast ? editor.lastChild! : last);
  }
}

/** Puts the whole text in the window (undo and redo, select-all): the engine's history and its
 * selection of everything reach every block. The next caret placed narrows it again. */
export function widenToWholeText(): void {
  const editor = editorNode;
  if (regions === null || editor === null) {
    return;
  }
  const first = firstTopLevel(editor);
  const last = lastTopLevel(editor);
  if (first !== null && last !== null) {
    setWindow(first, last);
  }
}

/**
 * Ctrl+Home and Ctrl+End in a long text: the window moves to that end of the text and the caret
 * goes there (the engine's own move would stop at the window's edge).
 */
function caretToEdge(end: 'start' | 'end'): void {
  const editor = editorNode;
  if (regions === null || editor === null) {
    return;
  }
  const block = end === 'start' ? firstTopLevel(editor) : lastTopLevel(editor);
  if (block === null) {
    return;
  }
  centreOn(block);
  editor.focus({ preventScroll: true });
  const range = document.createRange();
  range.selectNodeContents(block);
  range.collapse(end === 'start');
  const selection = document.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
  (block.nodeType === Node.ELEMENT_NODE ? (block as Element) : block.parentElement)?.scrollIntoView({
    block: end === 'start' ? 'start' : 'end',
  });
}

/** Puts the first block of the text in the window (before the caret is put at the start). */
export function windowAtStart(): void {
  const first = regions?.above.firstChild?.firstChild ?? null;
  if (first !== null) {
    centreOn(first);
  }
}

/** Puts the block holding `node` in the window (before a caret is placed there by script). */
export function windowAround(node: Node): void {
  if (regions === null) {
    return;
  }
  const block = blockOf(node);
  if (
    block !== null &&
    !(hasMargin(block, previousTopLevel, 'above') && hasMargin(block, nextTopLevel, 'below'))
  ) {
    centreOn(block);
  }
}

/**
 * The keys that reach past the window: select-all, and selecting to an end of the text, take the
 * whole text; Ctrl+Home and Ctrl+End go to the text's ends. (A selection made otherwise widens the
 * window as it grows, in `followSelection`; undo and redo widen it in `onWindowBeforeInput`.)
 */
export function onWindowKeyDown(event: KeyboardEvent): void {
  const editor = editorNode;
  if (regions === null || editor === null) {
    return;
  }
  const command = event.ctrlKey || event.metaKey;
  const key = event.key.toLowerCase();
  if (command && !event.altKey && key === 'a') {
    widenToWholeText();
  } else if (command && !event.altKey && (key === 'home' || key === 'end')) {
    if (event.shiftKey) {
      // Selecting to an end of the text: the window reaches from there to the other end of the
      // selection.
      widenToWholeText();
    } else {
      event.preventDefault();
      caretToEdge(key === 'home' ? 'start' : 'end');
    }
  }
}

/** Undo and redo, from the keys, the toolbar or the menu: the whole text is in the window first. */
export function onWindowBeforeInput(event: InputEvent): void {
  if (event.inputType === 'historyUndo' || event.inputType === 'historyRedo') {
    widenToWholeText();
  }
}
