// The planning views of one level of the project (the planning scope): the corkboard, the
// outliner and the continuous text. Each drawing rebuilds its content from the app state; the
// metadata edited on cards and rows goes through updateDocumentMetadata (planning.ts).
import { element, maybeById, setText } from '../shell/dom';
import { emit } from '../shell/events';
import { t, tf } from '../shell/i18n';
import { type DocumentRow, type FolderRow, state } from '../shell/state';
import { switchWorkspaceView } from '../shell/views';
import { comparePlanningItems, isFolder, LABEL_COLOURS, NEUTRAL_LABEL, refreshSidebar } from './binder';
import { parseStoredHtml } from './content';
import { openDocument } from './editor';
import {
  LABEL_TEXT,
  LABELS,
  normaliseLabel,
  normaliseStatus,
  normaliseTarget,
  progressPercent,
  progressText,
  STATUS_TEXT,
  storedWordCount,
  SYNOPSIS_MAX_LENGTH,
  TARGET_MAX_WORDS,
  updateDocumentMetadata,
  WRITING_STATUSES,
} from './planning';
import { parentKey } from './records';
import { visibleText } from './surface';

type LevelItem = FolderRow | DocumentRow;

/** The planning scope: the selected folder when it is a folder of this project, else the root. */
export function planningScope(): FolderRow | null {
  return state.folders.find((folder) => folder.id === state.selectedFolderId) ?? null;
}

/** The planning scope's name: the selected folder's, or "Manuscript" for the root. */
export function planningScopeName(): string {
  return planningScope()?.name ?? t('manuscript');
}

export function labelColour(label: unknown): string {
  return LABEL_COLOURS[normaliseLabel(label)] ?? NEUTRAL_LABEL;
}

interface Level {
  items: LevelItem[];
  documents: DocumentRow[];
  /** Folders and documents directly inside each folder of the level. */
  childCounts: Map<string, number>;
}

/** The folders and documents directly inside the scope, in planning order. */
function currentLevel(): Level {
  const scope = parentKey(planningScope()?.id ?? null);
  const folders = state.folders.filter((folder) => parentKey(folder.parent_id) === scope);
  const documents = state.documents.filter((doc) => parentKey(doc.folder_id) === scope);
  const childCounts = new Map<string, number>(folders.map((folder) => [folder.id, 0]));
  const count = (parent: string): void => {
    const known = childCounts.get(parent);
    if (known !== undefined) {
      childCounts.set(parent, known + 1);
    }
  };
  for (const folder of state.folders) {
    count(parentKey(folder.parent_id));
  }
  for (const doc of state.documents) {
    count(parentKey(doc.folder_id));
  }
  return {
    items: [...folders, ...documents].sort(comparePlanningItems),
    documents: documents.sort(comparePlanningItems),
    childCounts,
  };
}

const CONTENT_BATCH = 500;

// Reads under way, by document: drawings asked for one after another share one read.
const contentReads = new Map<string, Promise<void>>();

async function readContents(documents: readonly DocumentRow[]): Promise<void> {
  const db = state.db;
  if (!db) {
    return;
  }
  for (let start = 0; start < documents.length; start += CONTENT_BATCH) {
    const batch = documents.slice(start, start + CONTENT_BATCH);
    const marks = batch.map((_, i) => `$${i + 1}`).join(',');
    const rows = await db.select<{ id: string; content: unknown }>(
      `SELECT id,content FROM documents WHERE id IN (${marks})`,
      batch.map((doc) => doc.id),
    );
    const byId = new Map(rows.map((row) => [row.id, row.content]));
    for (const doc of batch) {
      // A save may have filled it in while the query ran: that content is newer.
      if (typeof doc.content !== 'string') {
        const content = byId.get(doc.id);
        doc.content = typeof content === 'string' ? content : '';
      }
    }
  }
}

/**
 * Reads the stored content of the given documents that do not have it in memory yet, with one
 * query per 500 documents. The list rows are read without content; a level's word counts need
 * it.
 */
export async function loadContents(documents: readonly DocumentRow[]): Promise<void> {
  const waits = new Set<Promise<void>>();
  const missing: DocumentRow[] = [];
  for (const doc of documents) {
    if (typeof doc.content === 'string') {
      continue;
    }
    const reading = contentReads.get(doc.id);
    if (reading) {
      waits.add(reading);
    } else {
      missing.push(doc);
    }
  }
  if (missing.length > 0) {
    const run = readContents(missing);
    const forget = (): void => {
      for (const doc of missing) {
        if (contentReads.get(doc.id) === run) {
          contentReads.delete(doc.id);
        }
      }
    };
    run.then(forget, forget);
    for (const doc of missing) {
      contentReads.set(doc.id, run);
    }
    waits.add(run);
  }
  await Promise.all(waits);
}

function summaryText(documents: readonly DocumentRow[]): string {
  const words = documents.reduce((sum, doc) => sum + storedWordCount(doc), 0);
  return tf('planningSummary', documents.length, words);
}

// ---------------------------------------------------------------------------------------------
// Fields shared by cards and rows

function option(value: string, text: string, selected: boolean): HTMLOptionElement {
  const node = element('option', { text, attrs: { value } });
  node.selected = selected;
  return node;
}

function statusChooser(doc: DocumentRow): HTMLSelectElement {
  const current = normaliseStatus(doc.writing_status);
  const select = element(
    'select',
    { className: 'planning-status', dataset: { field: 'writing_status' } },
    ...WRITING_STATUSES.map((status) => option(status, t(STATUS_TEXT[status]), status === current)),
  );
  select.value = current;
  return select;
}

function labelChooser(doc: DocumentRow): HTMLSelectElement {
  const current = normaliseLabel(doc.label);
  const select = element(
    'select',
    { className: 'planning-label', dataset: { field: 'label' } },
    ...LABELS.map((label) => option(label, t(LABEL_TEXT[label]), label === current)),
  );
  select.value = current;
  return select;
}

function targetField(doc: DocumentRow): HTMLInputElement {
  const input = element('input', {
    className: 'planning-target',
    attrs: { type: 'number', min: '0', max: String(TARGET_MAX_WORDS), step: '100', inputmode: 'numeric' },
    dataset: { field: 'target_words' },
  });
  input.value = String(normaliseTarget(doc.target_words));
  return input;
}

function titleButton(text: string): HTMLButtonElement {
  return element('button', {
    className: 'planning-title',
    text,
    // A title the column cuts still reads in full on hover.
    attrs: { type: 'button', title: text },
    dataset: { action: 'open' },
  });
}

function documentTitle(doc: DocumentRow): string {
  const title = String(doc.title ?? '');
  return title === '' ? t('untitled') : title;
}

function progressBar(doc: DocumentRow): HTMLElement {
  const words = storedWordCount(doc);
  const percent = progressPercent(words, doc.target_words) ?? 0;
  const fill = element('span', { className: 'planning-progress-fill' });
  fill.style.width = `${percent}%`;
  return element(
    'div',
    { className: 'planning-progress', dataset: { progress: String(percent) } },
    fill,
    element('span', { className: 'planning-progress-text', text: progressText(words, doc.target_words) }),
  );
}

// ---------------------------------------------------------------------------------------------
// Corkboard

function folderCard(folder: FolderRow, children: number): HTMLElement {
  return element(
    'article',
    { className: 'planning-card folder-card', dataset: { id: folder.id, type: 'folder' } },
    element(
      'header',
      { className: 'planning-card-head' },
      titleButton(String(folder.name ?? '')),
      element('span', { className: 'badge', text: String(children) }),
    ),
    element('p', { className: 'planning-card-meta', text: tf('folderItems', children) }),
  );
}

function cardField(
  labelKey: 'statusLabel' | 'labelLabel' | 'targetLabel',
  control: HTMLElement,
): HTMLElement {
  return element(
    'label',
    { className: 'planning-card-field' },
    element('span', { text: t(labelKey) }),
    control,
  );
}

function documentCard(doc: DocumentRow): HTMLElement {
  const synopsis = element('textarea', {
    className: 'planning-synopsis',
    attrs: { maxlength: String(SYNOPSIS_MAX_LENGTH), rows: '4', placeholder: t('synopsisPlaceholder') },
    dataset: { field: 'synopsis' },
  });
  synopsis.value = String(doc.synopsis ?? '');
  const card = element(
    'article',
    { className: 'planning-card document-card', dataset: { id: doc.id, type: 'document' } },
    element(
      'header',
      { className: 'planning-card-head' },
      titleButton(documentTitle(doc)),
      element('span', { className: 'badge planning-words', text: String(storedWordCount(doc)) }),
    ),
    synopsis,
    element(
      'div',
      { className: 'planning-card-fields' },
      cardField('statusLabel', statusChooser(doc)),
      cardField('labelLabel', labelChooser(doc)),
      cardField('targetLabel', targetField(doc)),
    ),
  );
  card.style.setProperty('--label-colour', labelColour(doc.label));
  return card;
}

function drawCorkboard(grid: HTMLElement, level: Level): void {
  if (level.items.length === 0) {
    grid.replaceChildren(element('p', { className: 'planning-empty', text: t('emptyPlanning') }));
    return;
  }
  grid.replaceChildren(
    ...level.items.map((item) =>
      isFolder(item) ? folderCard(item, level.childCounts.get(item.id) ?? 0) : documentCard(item),
    ),
  );
}

// ---------------------------------------------------------------------------------------------
// Outliner

const OUTLINER_COLUMNS = 7;

function folderRow(folder: FolderRow, children: number): HTMLElement {
  const rest = element('td', { className: 'outline-folder-items', text: tf('folderItems', children) });
  rest.colSpan = OUTLINER_COLUMNS - 1;
  return element(
    'tr',
    { className: 'outline-row outline-folder', dataset: { id: folder.id, type: 'folder' } },
    element('td', { className: 'outline-title' }, titleButton(String(folder.name ?? ''))),
    rest,
  );
}

function documentRow(doc: DocumentRow): HTMLElement {
  const synopsis = element('input', {
    className: 'planning-synopsis',
    attrs: {
      type: 'text',
      maxlength: String(SYNOPSIS_MAX_LENGTH),
      placeholder: t('synopsisPlaceholder'),
      'aria-label': t('outlineSynopsis'),
    },
    dataset: { field: 'synopsis' },
  });
  synopsis.value = String(doc.synopsis ?? '');
  const status = statusChooser(doc);
  status.setAttribute('aria-label', t('outlineStatus'));
  const label = labelChooser(doc);
  label.setAttribute('aria-label', t('labelLabel'));
  const target = targetField(doc);
  target.setAttribute('aria-label', t('outlineTarget'));
  const row = element(
    'tr',
    { className: 'outline-row outline-document', dataset: { id: doc.id, type: 'document' } },
    element('td', { className: 'outline-title' }, titleButton(documentTitle(doc))),
    element('td', { className: 'outline-synopsis' }, synopsis),
    element('td', { className: 'outline-status' }, status),
    element('td', { className: 'outline-label' }, label),
    element('td', { className: 'outline-words planning-words', text: String(storedWordCount(doc)) }),
    element('td', { className: 'outline-target' }, target),
    element('td', { className: 'outline-progress' }, progressBar(doc)),
  );
  row.style.setProperty('--label-colour', labelColour(doc.label));
  return row;
}

function drawOutliner(body: HTMLElement, level: Level): void {
  if (level.items.length === 0) {
    const cell = element('td', {}, element('p', { className: 'planning-empty', text: t('emptyPlanning') }));
    cell.colSpan = OUTLINER_COLUMNS;
    body.replaceChildren(element('tr', { className: 'outline-empty' }, cell));
    return;
  }
  body.replaceChildren(
    ...level.items.map((item) =>
      isFolder(item) ? folderRow(item, level.childCounts.get(item.id) ?? 0) : documentRow(item),
    ),
  );
}

// ---------------------------------------------------------------------------------------------
// Drawing

interface FocusMark {
  id: string;
  field: string;
  start: number | null;
  end: number | null;
}

/** Which planning field has the keyboard focus inside a container, to give it back after a redraw. */
function focusMark(container: HTMLElement): FocusMark | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !container.contains(active)) {
    return null;
  }
  const id = active.closest<HTMLElement>('[data-id]')?.dataset.id;
  const field = active.dataset.field;
  if (id === undefined || field === undefined) {
    return null;
  }
  const text = active as HTMLInputElement | HTMLTextAreaElement;
  let start: number | null = null;
  let end: number | null = null;
  try {
    start = text.selectionStart ?? null;
    end = text.selectionEnd ?? null;
  } catch {
    // number fields have no selection
  }
  return { id, field, start, end };
}

function itemElement(container: HTMLElement, id: string): HTMLElement | null {
  for (const child of container.children) {
    if (child instanceof HTMLElement && child.dataset.id === id) {
      return child;
    }
  }
  return null;
}

function fieldOf(item: HTMLElement, field: string): HTMLInputElement | null {
  for (const control of item.querySelectorAll<HTMLInputElement>('[data-field]')) {
    if (control.dataset.field === field) {
      return control;
    }
  }
  return null;
}

function restoreFocus(container: HTMLElement, mark: FocusMark | null): void {
  if (!mark) {
    return;
  }
  const item = itemElement(container, mark.id);
  const control = item ? fieldOf(item, mark.field) : null;
  if (!control) {
    return;
  }
  control.focus();
  if (mark.start !== null && mark.end !== null) {
    try {
      control.setSelectionRange(mark.start, mark.end);
    } catch {
      // number fields have no selection
    }
  }
}

function redraw(container: HTMLElement, draw: () => void): void {
  const mark = focusMark(container);
  draw();
  restoreFocus(container, mark);
}

let planningDrawing = 0;
let scriveningsDrawing = 0;

/** Fills the corkboard or the outliner (the one shown) for the current scope. */
export async function renderPlanning(): Promise<void> {
  if (state.workspaceView === 'editor') {
    return;
  }
  const drawing = ++planningDrawing;
  setText('planningScope', planningScopeName());
  const level = currentLevel();
  await loadContents(level.documents);
  if (drawing !== planningDrawing) {
    return;
  }
  const summary = summaryText(level.documents);
  setText('corkboardSummary', summary);
  setText('outlinerSummary', summary);
  const grid = maybeById('corkboardGrid');
  const body = maybeById('outlinerBody');
  if (grid && state.workspaceView === 'corkboard') {
    redraw(grid, () => drawCorkboard(grid, level));
  }
  if (body && state.workspaceView === 'outliner') {
    redraw(body, () => drawOutliner(body, level));
  }
}

function scrivening(doc: DocumentRow): HTMLElement {
  const body = element('div', { className: 'scrivening-body' });
  // Stored HTML is shown as formatted text once it has passed the editor's sanitiser.
  const content = parseStoredHtml(String(doc.content ?? ''));
  if (visibleText(content).trim() === '') {
    body.append(element('p', { className: 'scrivening-blank', text: t('scriveningsBlank') }));
  } else {
    body.append(content);
  }
  return element(
    'section',
    { className: 'scrivening', dataset: { id: doc.id, type: 'document' } },
    element(
      'header',
      { className: 'scrivening-head' },
      element('h3', { className: 'scrivening-title', text: documentTitle(doc) }),
      element('span', {
        className: 'scrivening-words',
        text: `${storedWordCount(doc)} ${t('wordsShort')}`,
      }),
      element('button', {
        className: 'text-button',
        text: t('scrivOpen'),
        attrs: { type: 'button' },
        dataset: { action: 'open' },
      }),
    ),
    body,
  );
}

/** Fills the continuous text: the documents directly inside the scope, read-only. */
export async function renderScrivenings(): Promise<void> {
  const drawing = ++scriveningsDrawing;
  setText('planningScope', planningScopeName());
  const { documents } = currentLevel();
  await loadContents(documents);
  if (drawing !== scriveningsDrawing) {
    return;
  }
  setText('scriveningsSummary', summaryText(documents));
  const scroll = maybeById('scriveningsScroll');
  if (!scroll) {
    return;
  }
  if (documents.length === 0) {
    scroll.replaceChildren(element('p', { className: 'planning-empty', text: t('scriveningsEmpty') }));
    return;
  }
  scroll.replaceChildren(...documents.map(scrivening));
}

/** Redraws whichever planning view is shown (records or metadata changed as a whole). */
export function redrawShownPlanningView(): Promise<void> {
  if (state.workspaceView === 'scrivenings') {
    return renderScrivenings();
  }
  return renderPlanning();
}

/**
 * Brings one document's card or row up to date with its in-memory metadata (an edit made
 * elsewhere, such as the inspector), leaving alone the field that has the keyboard focus.
 */
export function refreshPlanningItem(documentId: string): void {
  const doc = state.documents.find((d) => d.id === documentId);
  const view = state.workspaceView;
  const container =
    view === 'corkboard'
      ? maybeById('corkboardGrid')
      : view === 'outliner'
        ? maybeById('outlinerBody')
        : null;
  const item = doc && container ? itemElement(container, documentId) : null;
  if (!doc || !item) {
    return;
  }
  const values: Record<string, string> = {
    synopsis: String(doc.synopsis ?? ''),
    writing_status: normaliseStatus(doc.writing_status),
    label: normaliseLabel(doc.label),
    target_words: String(normaliseTarget(doc.target_words)),
  };
  for (const [field, value] of Object.entries(values)) {
    const control = fieldOf(item, field);
    if (control && control !== document.activeElement && control.value !== value) {
      control.value = value;
    }
  }
  item.style.setProperty('--label-colour', labelColour(doc.label));
  const progress = item.querySelector('.planning-progress');
  progress?.replaceWith(progressBar(doc));
}

// ---------------------------------------------------------------------------------------------
// Wiring

function reportFailure(what: string) {
  return (error: unknown): void => console.error(`${what} failed`, error);
}

function openFromPlanning(item: HTMLElement): void {
  const id = item.dataset.id ?? '';
  if (item.dataset.type === 'folder') {
    state.selectedFolderId = id;
    state.expandedFolderIds.add(id);
    refreshSidebar();
    return;
  }
  openDocument(id)
    .then(() => switchWorkspaceView('editor'))
    .catch(reportFailure('opening the document'));
}

function onTitleClick(event: Event, selectFolder: boolean): void {
  const target = event.target instanceof Element ? event.target : null;
  const button = target?.closest<HTMLElement>('[data-action="open"]');
  const item = button?.closest<HTMLElement>('[data-id]');
  if (!item) {
    return;
  }
  if (selectFolder && item.dataset.type === 'document') {
    const doc = state.documents.find((d) => d.id === item.dataset.id);
    state.selectedFolderId =
      typeof doc?.folder_id === 'string' && doc.folder_id !== '' ? doc.folder_id : null;
  }
  openFromPlanning(item);
}

/**
 * A planning field was edited. Synopses update on each keystroke without a redraw; choosers
 * on their change; a target once its value is set (its own value normalised and shown first).
 */
function onFieldEdit(event: Event, kind: 'input' | 'change', redrawFor: ReadonlySet<string>): void {
  const control = event.target instanceof HTMLElement ? event.target : null;
  const field = control?.dataset.field;
  const item = control?.closest<HTMLElement>('[data-id]');
  const id = item?.dataset.id;
  if (!control || !field || !id || item.dataset.type !== 'document') {
    return;
  }
  const value = (control as HTMLInputElement).value;
  if (field === 'synopsis' && kind === 'input') {
    updateDocumentMetadata(id, { synopsis: value });
  } else if (field === 'target_words' && kind === 'change') {
    const target = normaliseTarget(value);
    (control as HTMLInputElement).value = String(target);
    updateDocumentMetadata(id, { target_words: target }, redrawFor.has(field));
  } else if (field === 'label' && kind === 'change') {
    updateDocumentMetadata(id, { label: value });
    // The binder's label dot follows; its drawing redraws the shown planning view as well.
    emit('records-changed', { documentId: id });
  } else if (field === 'writing_status' && kind === 'change') {
    updateDocumentMetadata(id, { writing_status: value }, redrawFor.has(field));
  }
}

const CARD_REDRAWS: ReadonlySet<string> = new Set(['writing_status', 'target_words']);
const ROW_REDRAWS: ReadonlySet<string> = new Set(['target_words']);

/** One listener of each kind per view, whatever the number of cards and rows. */
export function wirePlanningViews(): void {
  const grid = maybeById('corkboardGrid');
  grid?.addEventListener('click', (event) => onTitleClick(event, true));
  grid?.addEventListener('input', (event) => onFieldEdit(event, 'input', CARD_REDRAWS));
  grid?.addEventListener('change', (event) => onFieldEdit(event, 'change', CARD_REDRAWS));
  const body = maybeById('outlinerBody');
  body?.addEventListener('click', (event) => onTitleClick(event, true));
  body?.addEventListener('input', (event) => onFieldEdit(event, 'input', ROW_REDRAWS));
  body?.addEventListener('change', (event) => onFieldEdit(event, 'change', ROW_REDRAWS));
  maybeById('scriveningsScroll')?.addEventListener('click', (event) => onTitleClick(event, false));
}
