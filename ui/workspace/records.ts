// Projects, folders, documents and character cards: the first project, loading the current
// project into memory, the project chooser, the name dialog and every creation.
import { maybeById, whenDialogBuilt } from '../shell/dom';
import { cardPayload, documentPayload, folderPayload, projectPayload } from '../cloud/payloads';
import { queueSyncChange } from '../cloud/sync';
import { emit } from '../shell/events';
import { showToast } from '../shell/helpers';
import { t, type TextKey, uiLanguage } from '../shell/i18n';
import {
  type CardRow,
  type DocumentRow,
  type FolderRow,
  newDocumentRow,
  type ProjectRow,
  state,
} from '../shell/state';
import { nowIso, uuidv4 } from '../shell/util';
import { switchWorkspaceView } from '../shell/views';
import { endSession } from '../proof/session';
import { focusSurfaceStart, OPEN_DOCUMENT_KEY, openDocument } from './editor';
import { flushMetadataSaves } from './planning';
import { flushPendingSaves, saveDocumentNow } from './save';

export const NAME_MAX_LENGTH = 120;

function database() {
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  return db;
}

/** A stored position as a number: missing, non-finite or negative counts as 0. */
export function positionOf(item: { position?: unknown }): number {
  const value = typeof item.position === 'number' ? item.position : Number(item.position ?? NaN);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

/** The parent key of an item: its folder id, or "" for the project root. */
export function parentKey(id: string | null | undefined): string {
  return typeof id === 'string' ? id : '';
}

/**
 * One more than the highest position among the folders and documents under a parent (none for
 * the root), leaving out the item being moved; 0 when the parent has no other children.
 */
export function nextPosition(
  parentId: string | null,
  leaveOutId: string | null = null,
  folders: readonly FolderRow[] = state.folders,
  documents: readonly DocumentRow[] = state.documents,
): number {
  const parent = parentKey(parentId);
  let highest = -1;
  for (const folder of folders) {
    if (folder.id !== leaveOutId && parentKey(folder.parent_id) === parent) {
      highest = Math.max(highest, positionOf(folder));
    }
  }
  for (const doc of documents) {
    if (doc.id !== leaveOutId && parentKey(doc.folder_id) === parent) {
      highest = Math.max(highest, positionOf(doc));
    }
  }
  return highest + 1;
}

/** The folder new texts and folders go into: the selected folder if it is in this project. */
function targetFolderId(): string | null {
  const id = state.selectedFolderId;
  return id !== null && state.folders.some((folder) => folder.id === id) ? id : null;
}

// ---------------------------------------------------------------------------------------------
// Loading

/** On an empty database: one project with one empty document. Nothing is queued for sync. */
export async function ensureFirstProject(): Promise<void> {
  const db = database();
  const existing = await db.select('SELECT id FROM projects LIMIT 1');
  if (existing.length > 0) {
    return;
  }
  const projectId = uuidv4();
  const now = nowIso();
  const name = uiLanguage() === 'it' ? 'Il mio primo progetto' : 'My first project';
  await db.execute(
    "INSERT INTO projects (id, name, kind, created_at, updated_at) VALUES ($1,$2,'writing',$3,$3)",
    [projectId, name, now],
  );
  await insertDocumentRow(
    newDocumentRow({ id: uuidv4(), project_id: projectId, title: t('untitled'), created_at: now }),
  );
}

/** Stores a new document's row, every column as the row has it. */
export async function insertDocumentRow(row: DocumentRow & { content: string }): Promise<void> {
  await database().execute(
    'INSERT INTO documents (id,project_id,folder_id,title,content,document_type,position,synopsis,writing_status,label,target_words,lang,notes,keywords,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16)',
    [
      row.id,
      row.project_id,
      row.folder_id,
      row.title,
      row.content,
      row.document_type,
      row.position,
      row.synopsis,
      row.writing_status,
      row.label,
      row.target_words,
      row.lang,
      row.notes,
      row.keywords,
      row.created_at,
      row.updated_at,
    ],
  );
}

const FOLDERS_QUERY =
  'SELECT id,project_id,parent_id,name,position,created_at,updated_at FROM folders WHERE project_id=$1 ORDER BY position,name';
const DOCUMENTS_QUERY =
  'SELECT id,project_id,folder_id,title,document_type,position,synopsis,writing_status,label,target_words,lang,notes,keywords,created_at,updated_at FROM documents WHERE project_id=$1 ORDER BY position,title';
const CARDS_QUERY =
  'SELECT id,project_id,card_type,title,summary,data_json,created_at,updated_at FROM cards WHERE project_id=$1 ORDER BY updated_at DESC';

/** A project's three lists, read side by side (the bridge's pool answers them together). */
function readProjectLists(projectId: string): Promise<[FolderRow[], DocumentRow[], CardRow[]]> {
  const db = database();
  return Promise.all([
    db.select<FolderRow>(FOLDERS_QUERY, [projectId]),
    db.select<DocumentRow>(DOCUMENTS_QUERY, [projectId]),
    db.select<CardRow>(CARDS_QUERY, [projectId]),
  ]);
}

async function loadLists(): Promise<void> {
  const db = database();
  // The shown project's lists are read together with the project list, not after it: only when
  // that project is gone are the lists of the one shown instead read again.
  const guess = state.projectId;
  const [projects, guessed] = await Promise.all([
    db.select<ProjectRow & Record<string, unknown>>(
      'SELECT id,name,kind,created_at,updated_at FROM projects ORDER BY updated_at DESC',
    ),
    guess === null ? Promise.resolve(null) : readProjectLists(guess),
  ]);
  state.projects = projects;
  if (!state.projects.some((project) => project.id === state.projectId)) {
    state.projectId = state.projects[0]?.id ?? null;
  }
  const projectId = state.projectId;
  if (projectId === null) {
    state.folders = [];
    state.documents = [];
    state.cards = [];
    return;
  }
  const [folders, documents, cards] =
    guessed !== null && projectId === guess ? guessed : await readProjectLists(projectId);
  state.folders = folders;
  state.documents = documents;
  state.cards = cards;
}

/** Fills the project chooser with every project, the current one selected. */
export function fillProjectSelect(): void {
  const select = maybeById<HTMLSelectElement>('projectSelect');
  if (!select) {
    return;
  }
  select.replaceChildren(
    ...state.projects.map((project) => {
      const option = document.createElement('option');
      option.value = project.id;
      option.textContent = project.name;
      option.selected = project.id === state.projectId;
      return option;
    }),
  );
  select.value = state.projectId ?? '';
}

/** Reloads everything, opens every folder and opens a document. */
export async function loadWorkspace(): Promise<void> {
  await flushMetadataSaves();
  let remembered = state.documentId;
  if (remembered === null && state.projectId === null) {
    // At the start: the document open when the app last closed, with its project; the first
    // document of the latest project when that one is gone.
    const [last] = await database().select<{ id: string; project_id: string }>(
      'SELECT d.id,d.project_id FROM sync_meta m JOIN documents d ON d.id=m.value WHERE m.key=$1',
      [OPEN_DOCUMENT_KEY],
    );
    if (last) {
      remembered = last.id;
      state.projectId = last.project_id;
    }
  }
  await loadLists();
  for (const folder of state.folders) {
    state.expandedFolderIds.add(folder.id);
  }
  fillProjectSelect();
  emit('records-changed', {});
  const next = state.documents.find((doc) => doc.id === remembered) ?? state.documents[0] ?? null;
  await openDocument(next?.id ?? null);
}

/** Reloads the records without touching the open document. */
export async function reloadWorkspaceLists(): Promise<void> {
  await loadLists();
  fillProjectSelect();
  emit('records-changed', {});
}

/** The project chooser: completes the open document's save, then shows the chosen project. */
export async function chooseProject(projectId: string): Promise<void> {
  await flushPendingSaves();
  state.projectId = projectId;
  state.selectedFolderId = null;
  state.expandedFolderIds.clear();
  await loadWorkspace();
}

// ---------------------------------------------------------------------------------------------
// The name dialog

let dialogAction: ((name: string) => void) | null = null;

/** Asks for a name; the trimmed, non-empty name goes to the action when confirmed. */
export function openNameDialog(label: string, action: (name: string) => void): void {
  const dialog = maybeById<HTMLDialogElement>('nameDialog');
  const labelElement = maybeById('dialogLabel');
  const input = maybeById<HTMLInputElement>('dialogInput');
  if (!dialog || !input) {
    return;
  }
  if (dialog.open) {
    dialog.close('cancel');
  }
  if (labelElement) {
    labelElement.textContent = label;
  }
  input.value = '';
  dialog.returnValue = '';
  dialogAction = action;
  dialog.showModal();
  input.focus();
}

function onNameDialogClose(dialog: HTMLDialogElement, input: HTMLInputElement): void {
  const action = dialogAction;
  dialogAction = null;
  const name = input.value.trim().slice(0, NAME_MAX_LENGTH);
  if (action && dialog.returnValue === 'default' && name !== '') {
    action(name);
  }
}

function wireNameDialog(): void {
  whenDialogBuilt('nameDialog', setUpNameDialog);
}

function setUpNameDialog(dialog: HTMLDialogElement): void {
  const input = maybeById<HTMLInputElement>('dialogInput');
  const form = maybeById<HTMLFormElement>('nameForm');
  if (!input) {
    return;
  }
  input.maxLength = NAME_MAX_LENGTH;
  input.required = true;
  // The form's own submission (button or Enter) confirms; an empty field blocks it.
  form?.addEventListener('submit', (event) => {
    event.preventDefault();
    if (input.value === '') {
      return;
    }
    dialog.close('default');
  });
  maybeById('dialogCancel')?.addEventListener('click', () => dialog.close('cancel'));
  dialog.addEventListener('close', () => onNameDialogClose(dialog, input));
}

// ---------------------------------------------------------------------------------------------
// Creation

/** Saves and closes the open document so that its session never spans two documents. */
async function closeOpenDocumentWork(): Promise<void> {
  if (state.documentId !== null) {
    await saveDocumentNow();
  }
  await endSession();
}

export async function createProject(name: string): Promise<void> {
  await closeOpenDocumentWork();
  const db = database();
  const id = uuidv4();
  const now = nowIso();
  await db.execute(
    "INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,$2,'writing',$3,$3)",
    [id, name, now],
  );
  await queueSyncChange(
    'project',
    id,
    projectPayload({ id, name, kind: 'writing', created_at: now, updated_at: now }),
  );
  state.projectId = id;
  state.folders = [];
  state.documents = [];
  state.selectedFolderId = null;
  state.expandedFolderIds.clear();
  await createDocument(t('untitled'), false);
  await loadWorkspace();
  showToast(t('created'));
}

export async function createDocument(title: string, open = true): Promise<void> {
  await closeOpenDocumentWork();
  const id = uuidv4();
  const folderId = targetFolderId();
  const row = newDocumentRow({
    id,
    project_id: state.projectId ?? '',
    folder_id: folderId,
    title,
    position: nextPosition(folderId),
    created_at: nowIso(),
  });
  await insertDocumentRow(row);
  await queueSyncChange('document', id, documentPayload(row));
  state.documentId = id;
  if (open) {
    await loadWorkspace();
    switchWorkspaceView('editor');
    focusSurfaceStart();
  }
  showToast(t('created'));
}

export async function createFolder(name: string): Promise<void> {
  const db = database();
  const id = uuidv4();
  const now = nowIso();
  const parentId = targetFolderId();
  const position = nextPosition(parentId);
  const projectId = state.projectId;
  await db.execute(
    'INSERT INTO folders (id,project_id,parent_id,name,position,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$6)',
    [id, projectId, parentId, name, position, now],
  );
  const row: FolderRow = {
    id,
    project_id: projectId ?? '',
    parent_id: parentId,
    name,
    position,
    created_at: now,
    updated_at: now,
  };
  await queueSyncChange('folder', id, folderPayload(row));
  // The folder that received the new one stays selected, so that the next one goes beside it.
  state.expandedFolderIds.add(id);
  if (parentId !== null) {
    state.expandedFolderIds.add(parentId);
  }
  await reloadWorkspaceLists();
  showToast(t('created'));
}

export async function createCard(
  title: string,
  cardType: 'character' | 'source' = 'character',
): Promise<void> {
  const db = database();
  const id = uuidv4();
  const now = nowIso();
  const projectId = state.projectId;
  await db.execute(
    "INSERT INTO cards (id,project_id,card_type,title,data_json,created_at,updated_at) VALUES ($1,$2,$3,$4,'{}',$5,$5)",
    [id, projectId, cardType, title, now],
  );
  await queueSyncChange(
    'card',
    id,
    cardPayload({
      id,
      project_id: projectId ?? '',
      card_type: cardType,
      title,
      summary: null,
      data_json: '{}',
      created_at: now,
      updated_at: now,
    }),
  );
  await loadWorkspace();
  showToast(t('created'));
}

// ---------------------------------------------------------------------------------------------
// Wiring

function reportFailure(what: string) {
  return (error: unknown): void => console.error(`${what} failed`, error);
}

function askThen(labelKey: TextKey, create: (name: string) => Promise<void>, what: string): () => void {
  return () => openNameDialog(t(labelKey), (name) => void create(name).catch(reportFailure(what)));
}

/** Wires the project chooser, the creation buttons and the name dialog. */
export function wireRecords(): void {
  wireNameDialog();
  const select = maybeById<HTMLSelectElement>('projectSelect');
  select?.addEventListener('change', () => {
    void chooseProject(select.value).catch(reportFailure('switching the project'));
  });
  maybeById('newProject')?.addEventListener(
    'click',
    askThen('projectName', createProject, 'creating the project'),
  );
  maybeById('newDocument')?.addEventListener(
    'click',
    askThen('documentName', (name) => createDocument(name), 'creating the text'),
  );
  maybeById('newFolder')?.addEventListener(
    'click',
    askThen('folderName', createFolder, 'creating the folder'),
  );
  maybeById('newCharacter')?.addEventListener(
    'click',
    askThen('characterName', (name) => createCard(name, 'character'), 'creating the character'),
  );
}
