// The binder: the tree of the current project (root, folders to any depth, texts), its filter,
// selection, open folders and drag-and-drop moves, and the character and source lists.
import { documentPayload, folderPayload } from '../cloud/payloads';
import { queueSyncChange } from '../cloud/sync';
import { maybeById } from '../shell/dom';
import { emit } from '../shell/events';
import { showToast } from '../shell/helpers';
import { t, uiLocale } from '../shell/i18n';
import { type CardRow, type DocumentRow, type FolderRow, state } from '../shell/state';
import { nowIso } from '../shell/util';
import { switchWorkspaceView } from '../shell/views';
import { openDocument } from './editor';
import { withContent } from './content';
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
  (row.lastElementChild as HTMLElement).textContent = String(doc.title ?? '');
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
  row.append(chevron, icon('folder'), textSpan(String(folder.name ?? ''), 'binder-title'));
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

/** Draws the binder tree into a container. */
export function drawBinder(container: HTMLElement, filter: string): void {
  const index = buildTree(state.folders, state.documents);
  const { showsFolder, showsDocument } = filterTree(index, filter);
  const rows: HTMLElement[] = [rootRow()];
  const drawChildren = (parent: string, path: Set<string>, depth: number): void => {
    const items: BinderItem[] = [
      ...(index.folders.get(parent) ?? []).filter((folder) => showsFolder(folder)),
      ...(index.documents.get(parent) ?? []).filter(showsDocument),
    ].sort(comparePlanningItems);
    for (const item of items) {
      if (!isFolder(item)) {
        rows.push(documentRow(item, depth));
        continue;
      }
      if (path.has(item.id)) {
        continue;
      }
      const open = state.expandedFolderIds.has(item.id) || filter !== '';
      rows.push(folderRow(item, depth, open));
      if (open) {
        path.add(item.id);
        drawChildren(item.id, path, depth + 1);
        path.delete(item.id);
      }
    }
  };
  drawChildren('', new Set(), 1);
  // One row takes the Tab key (the open text, else the selection); arrows move between rows.
  const current =
    rows.find((row) => row.classList.contains('active')) ??
    rows.find((row) => row.classList.contains('selected-folder')) ??
    rows[0];
  if (current) {
    current.tabIndex = 0;
  }
  container.replaceChildren(...rows);
}

function rowDepth(row: HTMLElement): number {
  return Number(row.style.getPropertyValue('--depth')) || 0;
}

function focusRow(row: HTMLElement | undefined): void {
  if (!row) {
    return;
  }
  for (const other of row.parentElement?.querySelectorAll<HTMLElement>('.binder-row') ?? []) {
    other.tabIndex = other === row ? 0 : -1;
  }
  row.focus();
}

/** Opens or closes a folder from the keyboard, keeping the focus on its row. */
function setFolderOpen(container: HTMLElement, folderId: string, open: boolean): void {
  if (open) {
    state.expandedFolderIds.add(folderId);
  } else {
    state.expandedFolderIds.delete(folderId);
  }
  drawBinder(container, currentFilter());
  focusRow(
    [...container.querySelectorAll<HTMLElement>('.binder-folder-row')].find(
      (row) => row.dataset.id === folderId,
    ),
  );
}

/**
 * Arrow keys in the tree: up and down move between rows; right opens a closed folder or moves
 * into an open one; left closes an open folder or moves to the row's parent; Home and End go
 * to the first and last row.
 */
export function onBinderKeyDown(container: HTMLElement, event: KeyboardEvent): void {
  const rows = [...container.querySelectorAll<HTMLElement>('.binder-row')];
  const index = rows.findIndex((row) => row === document.activeElement);
  if (index < 0) {
    return;
  }
  const row = rows[index]!;
  const isFolder = row.dataset.type === 'folder';
  const expanded = row.getAttribute('aria-expanded') === 'true';
  let handled = true;
  if (event.key === 'ArrowDown') {
    focusRow(rows[index + 1]);
  } else if (event.key === 'ArrowUp') {
    focusRow(rows[index - 1]);
  } else if (event.key === 'Home') {
    focusRow(rows[0]);
  } else if (event.key === 'End') {
    focusRow(rows.at(-1));
  } else if (event.key === 'ArrowRight' && isFolder && !expanded) {
    setFolderOpen(container, row.dataset.id ?? '', true);
  } else if (event.key === 'ArrowRight' && isFolder) {
    const next = rows[index + 1];
    if (next && rowDepth(next) > rowDepth(row)) {
      focusRow(next);
    }
  } else if (event.key === 'ArrowLeft' && isFolder && expanded && currentFilter() === '') {
    setFolderOpen(container, row.dataset.id ?? '', false);
  } else if (event.key === 'ArrowLeft') {
    const depth = rowDepth(row);
    const parent = rows
      .slice(0, index)
      .reverse()
      .find((r) => r.dataset.type !== 'document' && rowDepth(r) < depth);
    focusRow(parent);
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
    await queueSyncChange('document', doc.id, documentPayload(await withContent(doc)));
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
