// The binder: the tree of the current project (root, folders to any depth, texts), its filter,
// selection, open folders and drag-and-drop moves, and the character and source lists.
import { folderPayload } from '../cloud/payloads';
import { queueStoredDocument, queueSyncChange } from '../cloud/sync';
import { maybeById } from '../shell/dom';
import { emit } from '../shell/events';
import { showToast } from '../shell/helpers';
import { t, uiLocale } from '../shell/i18n';
import { type CardRow, type DocumentRow, type FolderRow, state } from '../shell/state';
import { nowIso } from '../shell/util';
import { switchWorkspaceView } from '../shell/views';
import { openDocument } from './editor';
import { nextPosition, parentKey, positionOf } from './records';

export type BinderItem = FolderRow | DocumentRow;

export interface TreeIndex {
  /** Folders by parent folder id; the root under "". */
  folders: Map<string, FolderRow[]>;
  /** Documents by folder id; the root under "". */
  documents: Map<string, DocumentRow[]>;
}

let collator: Intl.Collator | null = null;
let collatorLocale = '';

function baseCollator(): Intl.Collator {
  const locale = uiLocale();
  if (!collator || collatorLocale !== locale) {
    collator = new Intl.Collator(locale, { sensitivity: 'base' });
    collatorLocale = locale;
  }
  return collator;
}

function itemName(item: BinderItem): string {
  const value = 'name' in item && typeof item.name === 'string' ? item.name : (item as DocumentRow).title;
  return typeof value === 'string' ? value : '';
}

/** Position first; equal positions by name or title, ignoring case and accents. */
export function comparePlanningItems(a: BinderItem, b: BinderItem): number {
  const byPosition = positionOf(a) - positionOf(b);
  if (byPosition !== 0) {
    return byPosition;
  }
  return baseCollator().compare(itemName(a), itemName(b));
}

export function isFolder(item: BinderItem): item is FolderRow {
  return 'parent_id' in item && !('folder_id' in item);
}

/** Folders by parent and documents by folder, each list in planning order. */
export function buildTree(folders: readonly FolderRow[], documents: readonly DocumentRow[]): TreeIndex {
  const index: TreeIndex = { folders: new Map(), documents: new Map() };
  for (const folder of folders) {
    const key = parentKey(folder.parent_id);
    const list = index.folders.get(key) ?? [];
    list.push(folder);
    index.folders.set(key, list);
  }
  for (const doc of documents) {
    const key = parentKey(doc.folder_id);
    const list = index.documents.get(key) ?? [];
    list.push(doc);
    index.documents.set(key, list);
  }
  for (const list of index.folders.values()) {
    list.sort(comparePlanningItems);
  }
  for (const list of index.documents.values()) {
    list.sort(comparePlanningItems);
  }
  return index;
}

/**
 * Which folders and documents a filter text shows. A document shows when its title or
 * keywords contain the text; a folder when its name does, or when a document directly inside
 * it or one of its subfolders shows. A folder met again on its own path counts as not shown, so
 * a loop of parents cannot recurse for ever.
 */
export function filterTree(
  index: TreeIndex,
  filter: string,
): { showsFolder: (folder: FolderRow) => boolean; showsDocument: (doc: DocumentRow) => boolean } {
  const needle = filter.trim().toLowerCase();
  if (needle === '') {
    return { showsFolder: () => true, showsDocument: () => true };
  }
  const showsDocument = (doc: DocumentRow): boolean =>
    String(doc.title ?? '')
      .toLowerCase()
      .includes(needle) ||
    String(doc.keywords ?? '')
      .toLowerCase()
      .includes(needle);
  const answers = new Map<string, boolean>();
  const onPath = new Set<string>();
  const showsFolder = (folder: FolderRow): boolean => {
    const known = answers.get(folder.id);
    if (known !== undefined) {
      return known;
    }
    if (onPath.has(folder.id)) {
      return false;
    }
    onPath.add(folder.id);
    let shown = String(folder.name ?? '')
      .toLowerCase()
      .includes(needle);
    if (!shown) {
      shown = (index.documents.get(folder.id) ?? []).some(showsDocument);
    }
    if (!shown) {
      shown = (index.folders.get(folder.id) ?? []).some((child) => showsFolder(child));
    }
    onPath.delete(folder.id);
    answers.set(folder.id, shown);
    return shown;
  };
  return { showsFolder, showsDocument };
}

/**
 * Whether a folder may move under a target (null: the root). The root always accepts; the
 * folder itself, anything inside it and any folder on a loop of parents refuse.
 */
export function canMoveFolder(
  folders: readonly FolderRow[],
  folderId: string,
  targetId: string | null,
): boolean {
  if (targetId === null || targetId === '') {
    return true;
  }
  if (targetId === folderId) {
    return false;
  }
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  const visited = new Set<string>();
  let current: string | null = targetId;
  while (current !== null && current !== '') {
    if (current === folderId || visited.has(current)) {
      return false;
    }
    visited.add(current);
    const parent: string | null | undefined = byId.get(current)?.parent_id;
    current = typeof parent === 'string' && parent !== '' ? parent : null;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Drawing

export const LABEL_COLOURS: Readonly<Record<string, string>> = {
  focus: '#3f7657',
  research: '#b4823f',
  revision: '#a65b42',
  final: '#1d4f38',
};
export const NEUTRAL_LABEL = '#aab2ac';

function currentFilter(): string {
  const field = maybeById<HTMLInputElement>('search');
  return (field?.value ?? '').trim().toLowerCase();
}

function icon(kind: 'book' | 'folder' | 'document' | 'person' | 'page'): HTMLSpanElement {
  const span = document.createElement('span');
  span.className = `binder-icon icon-${kind}`;
  span.setAttribute('aria-hidden', 'true');
  return span;
}

/** Colours a label dot: the label's colour, or the hollow dot of no label. */
function paintLabelDot(dot: HTMLElement, label: unknown): void {
  const value = typeof label === 'string' ? label : '';
  if (value === '' || value === 'none') {
    dot.classList.add('label-none');
  } else {
    dot.style.backgroundColor = LABEL_COLOURS[value] ?? NEUTRAL_LABEL;
  }
}

function textSpan(text: string, className: string): HTMLSpanElement {
  const span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  return span;
}

function clearDropTargets(): void {
  for (const element of document.querySelectorAll('.drop-target')) {
    element.classList.remove('drop-target');
  }
}

function reportOpenFailure(error: unknown): void {
  console.error('opening the document failed', error);
}

// Every text's row starts as a copy of one row built once: copying a small tree is quicker than
// building it element by element, which counts in a binder of thousands of texts.
let documentRowModel: HTMLElement | null = null;

function documentRowCopy(): HTMLElement {
  if (!documentRowModel || documentRowModel.ownerDocument !== document) {
    const row = document.createElement('div');
    row.className = 'binder-row binder-document-row';
    row.dataset.type = 'document';
    row.setAttribute('role', 'treeitem');
    row.setAttribute('aria-selected', 'false');
    row.tabIndex = -1;
    row.draggable = true;
    const dot = document.createElement('span');
    dot.className = 'label-dot';
    dot.setAttribute('aria-hidden', 'true');
    row.append(dot, icon('document'), textSpan('', 'binder-title'));
    documentRowModel = row;
  }
  return documentRowModel.cloneNode(true) as HTMLElement;
}

function documentRow(doc: DocumentRow, depth: number): HTMLElement {
  const row = documentRowCopy();
  row.dataset.id = doc.id;
  row.style.setProperty('--depth', String(depth));
  const active = doc.id === state.documentId;
  if (active) {
    row.setAttribute('aria-selected', 'true');
    row.classList.add('active');
    row.setAttribute('aria-current', 'true');
  }
  paintLabelDot(row.firstElementChild as HTMLElement, doc.label);
  const title = String(doc.title ?? '');
  (row.lastElementChild as HTMLElement).textContent = title;
  // A title the panel's width cuts still reads in full on hover.
  row.title = title;
  return row;
}

function folderRow(folder: FolderRow, depth: number, open: boolean): HTMLElement {
  const row = document.createElement('div');
  row.className = 'binder-row binder-folder-row';
  row.dataset.id = folder.id;
  row.dataset.type = 'folder';
  row.style.setProperty('--depth', String(depth));
  row.setAttribute('role', 'treeitem');
  row.setAttribute('aria-expanded', open ? 'true' : 'false');
  row.tabIndex = -1;
  // The chevron shows what the tree shows: a filter opens every folder it keeps.
  if (open) {
    row.classList.add('expanded');
  }
  const selected = state.selectedFolderId === folder.id;
  row.setAttribute('aria-selected', selected ? 'true' : 'false');
  if (selected) {
    row.classList.add('selected-folder');
  }
  const chevron = textSpan('\u25B6', 'binder-chevron');
  chevron.setAttribute('aria-hidden', 'true');
  row.draggable = true;
  const name = String(folder.name ?? '');
  row.title = name;
  row.append(chevron, icon('folder'), textSpan(name, 'binder-title'));
  return row;
}

function rootRow(): HTMLElement {
  const row = document.createElement('div');
  row.className = 'binder-row binder-root-row';
  row.dataset.type = 'root';
  row.setAttribute('role', 'treeitem');
  row.tabIndex = -1;
  row.setAttribute('aria-selected', state.selectedFolderId === null ? 'true' : 'false');
  if (state.selectedFolderId === null) {
    row.classList.add('selected-folder');
  }
  row.append(icon('book'), textSpan(t('manuscript'), 'binder-title'));
  return row;
}

// The tree draws only the rows in view and a margin around them: a project of thousands of
// texts costs about as much to draw, lay out and redraw as one screenful. Rows are one pitch
// apart (the stylesheet gives `.binder-row` a height of 28 px and `.binder-tree` a gap of 1 px);
// the tree's padding above and below the drawn rows stands for the rows not drawn, so the
// panel scrolls over the whole tree. Keyboard moves, the Tab key's row and the focus work on
// the whole list and draw a row before they focus it; every row says where it sits in the tree
// (aria-level, aria-setsize, aria-posinset), since the tree holds only some of them.
const ROW_PITCH = 29;
/** Rows drawn beyond each edge of the view, so that a short scroll draws nothing. */
const MARGIN_ROWS = 20;
/** The view's height before it has been measured (and where nothing is laid out). */
const FALLBACK_VIEW_HEIGHT = 1000;

interface BinderEntry {
  type: 'root' | 'folder' | 'document';
  item: BinderItem | null;
  /** The row's `--depth`: 0 for the root, 1 for what lies directly in it. */
  depth: number;
  open: boolean;
  /** The index of the row of the folder (or root) it lies in; -1 for the root. */
  parent: number;
  setSize: number;
  posInSet: number;
}

interface BinderView {
  tree: HTMLElement;
  scroller: HTMLElement | null;
  entries: BinderEntry[];
  /** The drawn rows: entries first … last - 1. */
  first: number;
  last: number;
  rows: HTMLElement[];
  /** The row that takes the Tab key. */
  current: number;
  /** What was in view at the last measure: from `viewTop` pixels below the tree's top, `viewHeight` pixels. */
  viewTop: number;
  viewHeight: number;
  measureAsked: boolean;
}

const views = new WeakMap<HTMLElement, BinderView>();
const rowIndexes = new WeakMap<Element, number>();

function entryKey(entry: BinderEntry): string {
  return `${entry.type}:${entry.item?.id ?? ''}`;
}

function fallbackViewHeight(): number {
  const height = typeof window === 'undefined' ? 0 : Number(window.innerHeight);
  return Number.isFinite(height) && height > 0 ? height : FALLBACK_VIEW_HEIGHT;
}

function binderView(tree: HTMLElement): BinderView {
  let view = views.get(tree);
  if (!view) {
    const scroller = tree.closest<HTMLElement>('.workspace-panel');
    view = {
      tree,
      scroller,
      entries: [],
      first: 0,
      last: 0,
      rows: [],
      current: 0,
      viewTop: 0,
      viewHeight: fallbackViewHeight(),
      measureAsked: false,
    };
    const created = view;
    // The panel scrolls the tree; so does the page where the panel is not held to the window.
    scroller?.addEventListener('scroll', () => askMeasure(created), { passive: true });
    if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
      window.addEventListener('scroll', () => askMeasure(created), { passive: true });
      window.addEventListener('resize', () => askMeasure(created));
    }
    tree.addEventListener('focus', (event) => {
      // The tree itself takes the Tab key only while the row that should is not drawn.
      if (event.target === tree) {
        focusEntry(created, created.current);
      }
    });
    views.set(tree, view);
  }
  return view;
}

/** The entries a view shows (with a margin) at its last measured place. */
function rangeInView(view: BinderView): [number, number] {
  const count = view.entries.length;
  const top = view.viewTop;
  const first = Math.min(count, Math.max(0, Math.floor(top / ROW_PITCH)));
  const last = Math.min(count, Math.max(first, Math.ceil((top + view.viewHeight) / ROW_PITCH)));
  return [first, last];
}

function withMargin(view: BinderView, [first, last]: [number, number]): [number, number] {
  return [Math.max(0, first - MARGIN_ROWS), Math.min(view.entries.length, last + MARGIN_ROWS)];
}

/** Reads where the tree is once a frame (scrolling, resizing, after a draw) and draws what came into view. */
function askMeasure(view: BinderView): void {
  if (view.measureAsked || typeof requestAnimationFrame !== 'function') {
    return;
  }
  view.measureAsked = true;
  requestAnimationFrame(() => {
    view.measureAsked = false;
    if (!view.tree.isConnected) {
      return;
    }
    // In view: the part of the window the panel covers (the whole window where nothing is laid out).
    const windowHeight = fallbackViewHeight();
    const panel = view.scroller?.getBoundingClientRect();
    const laidOut = panel !== undefined && panel.height > 0;
    const top = laidOut ? Math.max(0, panel.top) : 0;
    const bottom = laidOut ? Math.min(windowHeight, panel.bottom) : windowHeight;
    view.viewTop = top - view.tree.getBoundingClientRect().top;
    view.viewHeight = Math.max(0, bottom - top);
    const [first, last] = rangeInView(view);
    if (first < view.first || last > view.last) {
      drawRange(view, ...withMargin(view, [first, last]));
    }
  });
}

function entryRow(entry: BinderEntry): HTMLElement {
  let row: HTMLElement;
  if (entry.type === 'document') {
    row = documentRow(entry.item as DocumentRow, entry.depth);
  } else if (entry.type === 'folder') {
    row = folderRow(entry.item as FolderRow, entry.depth, entry.open);
  } else {
    row = rootRow();
  }
  row.setAttribute('aria-level', String(entry.depth + 1));
  row.setAttribute('aria-setsize', String(entry.setSize));
  row.setAttribute('aria-posinset', String(entry.posInSet));
  return row;
}

function drawnRow(view: BinderView, index: number): HTMLElement | undefined {
  return index >= view.first && index < view.last ? view.rows[index - view.first] : undefined;
}

/**
 * Draws entries first … last - 1. Rows already drawn are kept (a scroll moves no focus and
 * rebuilds nothing it keeps); `rebuild` draws every row anew from the state.
 */
function drawRange(view: BinderView, first: number, last: number, rebuild = false): void {
  const { tree } = view;
  const keep = !rebuild && first < view.last && last > view.first;
  const rows: HTMLElement[] = [];
  for (let index = first; index < last; index++) {
    const kept = keep ? drawnRow(view, index) : undefined;
    const row = kept ?? entryRow(view.entries[index]!);
    row.tabIndex = index === view.current ? 0 : -1;
    rowIndexes.set(row, index);
    rows.push(row);
  }
  if (keep) {
    for (const row of view.rows) {
      const index = rowIndexes.get(row) ?? -1;
      if (index < first || index >= last) {
        row.remove();
      }
    }
    const keptFirst = Math.max(first, view.first);
    const keptLast = Math.min(last, view.last);
    tree.prepend(...rows.slice(0, keptFirst - first));
    tree.append(...rows.slice(keptLast - first));
  } else {
    tree.replaceChildren(...rows);
  }
  view.first = first;
  view.last = last;
  view.rows = rows;
  tree.style.paddingTop = `${first * ROW_PITCH}px`;
  tree.style.paddingBottom = `${(view.entries.length - last) * ROW_PITCH}px`;
  markTabStop(view);
}

/** The drawn row of `current` takes the Tab key; the tree does while that row is not drawn. */
function markTabStop(view: BinderView): void {
  if (drawnRow(view, view.current)) {
    view.tree.removeAttribute('tabindex');
  } else {
    view.tree.tabIndex = 0;
  }
}

function setCurrent(view: BinderView, index: number): void {
  const before = drawnRow(view, view.current);
  if (before) {
    before.tabIndex = -1;
  }
  view.current = index;
  const row = drawnRow(view, index);
  if (row) {
    row.tabIndex = 0;
  }
  markTabStop(view);
}

/**
 * Focuses a row of the list, drawn first when it is not; focusing it scrolls it into view.
 */
function focusEntry(view: BinderView, index: number): void {
  if (index < 0 || index >= view.entries.length) {
    return;
  }
  const [first, last] = rangeInView(view);
  if (index < first || index >= last) {
    // Where focusing the row will have scrolled to, until the next measure says.
    view.viewTop = index < first ? index * ROW_PITCH : (index + 1) * ROW_PITCH - view.viewHeight;
  }
  if (!drawnRow(view, index)) {
    drawRange(view, ...withMargin(view, rangeInView(view)));
  }
  setCurrent(view, index);
  drawnRow(view, index)?.focus();
}

/** The entry index of the tree's row that has the focus, if one has. */
function focusedRowIndex(tree: HTMLElement): number | undefined {
  const focused = document.activeElement;
  return focused instanceof Element && focused.parentElement === tree ? rowIndexes.get(focused) : undefined;
}

/** The rows of the tree in order, as shown: what the filter keeps, inside open folders. */
function binderEntries(filter: string): BinderEntry[] {
  const index = buildTree(state.folders, state.documents);
  const { showsFolder, showsDocument } = filterTree(index, filter);
  const entries: BinderEntry[] = [
    { type: 'root', item: null, depth: 0, open: true, parent: -1, setSize: 1, posInSet: 1 },
  ];
  const addChildren = (parent: string, parentIndex: number, path: Set<string>, depth: number): void => {
    const items: BinderItem[] = [
      ...(index.folders.get(parent) ?? []).filter((folder) => showsFolder(folder) && !path.has(folder.id)),
      ...(index.documents.get(parent) ?? []).filter(showsDocument),
    ].sort(comparePlanningItems);
    items.forEach((item, position) => {
      const folder = isFolder(item);
      const open = folder && (state.expandedFolderIds.has(item.id) || filter !== '');
      entries.push({
        type: folder ? 'folder' : 'document',
        item,
        depth,
        open,
        parent: parentIndex,
        setSize: items.length,
        posInSet: position + 1,
      });
      if (open) {
        path.add(item.id);
        addChildren(item.id, entries.length - 1, path, depth + 1);
        path.delete(item.id);
      }
    });
  };
  addChildren('', 0, new Set(), 1);
  return entries;
}

/** Draws the binder tree into a container: the rows in view, the others stood for by padding. */
export function drawBinder(container: HTMLElement, filter: string): void {
  const view = binderView(container);
  const focusedIndex = focusedRowIndex(container);
  const focusedKey =
    focusedIndex === undefined || !view.entries[focusedIndex] ? null : entryKey(view.entries[focusedIndex]);
  view.entries = binderEntries(filter);
  // One row takes the Tab key (the open text, else the selected folder, else the root); arrows
  // move between rows.
  const active = view.entries.findIndex(
    (entry) => entry.type === 'document' && entry.item?.id === state.documentId,
  );
  const selected =
    active >= 0
      ? active
      : view.entries.findIndex((entry) =>
          state.selectedFolderId === null
            ? entry.type === 'root'
            : entry.type === 'folder' && entry.item?.id === state.selectedFolderId,
        );
  view.current = Math.max(0, selected);
  drawRange(view, ...withMargin(view, rangeInView(view)), true);
  // A row that had the focus keeps it when it is still drawn.
  if (focusedKey !== null) {
    const index = view.entries.findIndex((entry) => entryKey(entry) === focusedKey);
    const row = drawnRow(view, index);
    if (row) {
      setCurrent(view, index);
      row.focus({ preventScroll: true });
    }
  }
  askMeasure(view);
}

/** Opens or closes a folder from the keyboard, keeping the focus on its row. */
function setFolderOpen(view: BinderView, folderId: string, open: boolean): void {
  if (open) {
    state.expandedFolderIds.add(folderId);
  } else {
    state.expandedFolderIds.delete(folderId);
  }
  drawBinder(view.tree, currentFilter());
  focusEntry(
    view,
    view.entries.findIndex((entry) => entry.type === 'folder' && entry.item?.id === folderId),
  );
}

/**
 * Arrow keys in the tree: up and down move between rows; right opens a closed folder or moves
 * into an open one; left closes an open folder or moves to the row's parent; Home and End go
 * to the first and last row.
 */
export function onBinderKeyDown(container: HTMLElement, event: KeyboardEvent): void {
  const view = binderView(container);
  const index = focusedRowIndex(container) ?? -1;
  const entry = view.entries[index];
  if (!entry) {
    return;
  }
  const folderId = entry.type === 'folder' ? (entry.item?.id ?? '') : null;
  let handled = true;
  if (event.key === 'ArrowDown') {
    focusEntry(view, index + 1);
  } else if (event.key === 'ArrowUp') {
    focusEntry(view, index - 1);
  } else if (event.key === 'Home') {
    focusEntry(view, 0);
  } else if (event.key === 'End') {
    focusEntry(view, view.entries.length - 1);
  } else if (event.key === 'ArrowRight' && folderId !== null && !entry.open) {
    setFolderOpen(view, folderId, true);
  } else if (event.key === 'ArrowRight' && folderId !== null) {
    if (view.entries[index + 1]?.parent === index) {
      focusEntry(view, index + 1);
    }
  } else if (event.key === 'ArrowLeft' && folderId !== null && entry.open && currentFilter() === '') {
    setFolderOpen(view, folderId, false);
  } else if (event.key === 'ArrowLeft') {
    focusEntry(view, entry.parent);
  } else {
    handled = false;
  }
  if (handled) {
    event.preventDefault();
  }
}

function drawCards(
  container: HTMLElement,
  cards: readonly CardRow[],
  kind: 'person' | 'page',
  filter: string,
): void {
  container.replaceChildren(
    ...cards
      .filter((card) =>
        String(card.title ?? '')
          .toLowerCase()
          .includes(filter),
      )
      .map((card) => {
        const row = document.createElement('div');
        row.className = 'card-row';
        row.dataset.id = card.id;
        row.append(icon(kind), textSpan(String(card.title ?? ''), 'binder-title'));
        return row;
      }),
  );
}

/** Redraws the binder and the card lists from the app state, and the planning views if shown. */
export function refreshSidebar(): void {
  const filter = currentFilter();
  const list = maybeById('documentList');
  if (list) {
    drawBinder(list, filter);
  }
  const characters = maybeById('characterList');
  if (characters) {
    drawCards(
      characters,
      state.cards.filter((card) => card.card_type === 'character'),
      'person',
      filter,
    );
  }
  const sources = maybeById('sourceList');
  if (sources) {
    drawCards(
      sources,
      state.cards.filter((card) => card.card_type === 'source'),
      'page',
      filter,
    );
  }
  if (state.workspaceView !== 'editor') {
    emit('planning-changed');
  }
}

// ---------------------------------------------------------------------------------------------
// Moving

/** Moves a folder or document to the end of a target folder's children (null: the root). */
export async function moveBinderItem(
  item: { type: 'folder' | 'document'; id: string },
  targetId: string | null,
): Promise<void> {
  const now = nowIso();
  const target = targetId === '' ? null : targetId;
  const db = state.db;
  if (item.type === 'folder') {
    const folder = state.folders.find((f) => f.id === item.id);
    if (!folder || parentKey(folder.parent_id) === parentKey(target)) {
      return;
    }
    if (!canMoveFolder(state.folders, folder.id, target)) {
      showToast(t('invalidFolderMove'));
      return;
    }
    folder.parent_id = target;
    folder.position = nextPosition(target, folder.id);
    folder.updated_at = now;
    if (!db) {
      throw new Error('database_unavailable');
    }
    await db.execute('UPDATE folders SET parent_id=$1,position=$2,updated_at=$3 WHERE id=$4', [
      target,
      folder.position,
      now,
      folder.id,
    ]);
    await queueSyncChange('folder', folder.id, folderPayload(folder));
  } else {
    const doc = state.documents.find((d) => d.id === item.id);
    if (!doc || parentKey(doc.folder_id) === parentKey(target)) {
      return;
    }
    doc.folder_id = target;
    doc.position = nextPosition(target, doc.id);
    doc.updated_at = now;
    if (!db) {
      throw new Error('database_unavailable');
    }
    await db.execute('UPDATE documents SET folder_id=$1,position=$2,updated_at=$3 WHERE id=$4', [
      target,
      doc.position,
      now,
      doc.id,
    ]);
    await queueStoredDocument(doc.id);
  }
  state.selectedFolderId = target;
  if (target !== null) {
    state.expandedFolderIds.add(target);
  }
  state.draggedItem = null;
  refreshSidebar();
  showToast(t('moved'));
}

function rowOf(event: Event): HTMLElement | null {
  const target = event.target;
  return target instanceof Element ? target.closest<HTMLElement>('.binder-row') : null;
}

/** A row's action: a text opens in the editor; a folder or the root is selected and shown. */
function activateRow(row: HTMLElement): void {
  const id = row.dataset.id ?? '';
  if (row.dataset.type === 'document') {
    const doc = state.documents.find((d) => d.id === id);
    state.selectedFolderId =
      typeof doc?.folder_id === 'string' && doc.folder_id !== '' ? doc.folder_id : null;
    openDocument(id)
      .then(() => switchWorkspaceView('editor'))
      .catch(reportOpenFailure);
    return;
  }
  if (row.dataset.type === 'folder') {
    state.selectedFolderId = id;
    if (state.expandedFolderIds.has(id)) {
      state.expandedFolderIds.delete(id);
    } else {
      state.expandedFolderIds.add(id);
    }
  } else {
    state.selectedFolderId = null;
  }
  switchWorkspaceView('corkboard');
  refreshSidebar();
}

/** The folder a row takes drops into: its own id, null for the root; undefined for a text. */
function dropFolderOf(row: HTMLElement): string | null | undefined {
  if (row.dataset.type === 'folder') {
    return row.dataset.id ?? null;
  }
  return row.dataset.type === 'root' ? null : undefined;
}

/** One listener of each kind for the whole tree, whatever the number of rows. */
function wireTree(tree: HTMLElement): void {
  tree.addEventListener('click', (event) => {
    const row = rowOf(event);
    if (row) {
      activateRow(row);
    }
  });
  tree.addEventListener('keydown', (event) => {
    const row = rowOf(event);
    if (row && event.key === 'Enter') {
      activateRow(row);
      return;
    }
    onBinderKeyDown(tree, event);
  });
  tree.addEventListener('dragstart', (event) => {
    const row = rowOf(event);
    const type = row?.dataset.type;
    if (!row || (type !== 'folder' && type !== 'document')) {
      return;
    }
    const id = row.dataset.id ?? '';
    state.draggedItem = { type, id };
    row.classList.add('dragging');
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', `${type}:${id}`);
    }
  });
  tree.addEventListener('dragend', (event) => {
    state.draggedItem = null;
    rowOf(event)?.classList.remove('dragging');
    clearDropTargets();
  });
  tree.addEventListener('dragover', (event) => {
    const row = rowOf(event);
    if (!state.draggedItem || !row || dropFolderOf(row) === undefined) {
      return;
    }
    event.preventDefault();
    if (event.dataTransfer) {
      event.dataTransfer.dropEffect = 'move';
    }
    row.classList.add('drop-target');
  });
  tree.addEventListener('dragleave', (event) => rowOf(event)?.classList.remove('drop-target'));
  tree.addEventListener('drop', (event) => {
    const row = rowOf(event);
    const folderId = row ? dropFolderOf(row) : undefined;
    if (!row || folderId === undefined) {
      return;
    }
    event.preventDefault();
    row.classList.remove('drop-target');
    const item = state.draggedItem;
    if (item) {
      moveBinderItem(item, folderId).catch((error: unknown) =>
        console.error('moving the item failed', error),
      );
    }
  });
}

/** Wires the filter field and the tree. */
export function wireBinder(): void {
  maybeById('search')?.addEventListener('input', () => refreshSidebar());
  const tree = maybeById('documentList');
  if (tree) {
    wireTree(tree);
  }
}
