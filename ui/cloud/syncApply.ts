// Writing what the cloud sends into the local records: upserts per type, deletions through the
// schema's cascades, and remote document text, which is sealed in the proof record (a
// "cloud_apply" ledger entry between two signed checkpoints) when it replaces text of a
// document that has a chain.
import { appendStoredCheckpoint, loadCheckpoints } from '../proof/chain';
import {
  appendRemoteApplyOperation,
  deleteOperationRow,
  loadOperations,
  MAX_DOCUMENT_CODE_POINTS,
} from '../proof/ledger';
import { sanitizeEditorHtml } from '../proof/sanitize';
import { deleteSession, insertInstantSession, refreshPriorTotals, writeSessionRow } from '../proof/session';
import { emit } from '../shell/events';
import { uiLanguage } from '../shell/i18n';
import { state, type CardRow, type DocumentRow, type FolderRow, type ProjectRow } from '../shell/state';
import { codePointLength, digestHex, GENESIS, nowIso } from '../shell/util';
import { cardPayload, documentPayload, type EntityType, folderPayload, projectPayload } from './payloads';
import { syncHost } from './syncHost';

export const CLOUD_DOCUMENTS_PROJECT_ID = '00000000-0000-4000-8000-000000000001';

export type RemotePayload = Record<string, unknown>;

function db() {
  const handle = state.db;
  if (!handle) {
    throw new Error('database_unavailable');
  }
  return handle;
}

function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

function orNull(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function number(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

const TABLES: Record<EntityType, string> = {
  project: 'projects',
  folder: 'folders',
  document: 'documents',
  card: 'cards',
};

/** The current local payload of an entity, or null when its row does not exist. */
export async function readLocalPayload(type: EntityType, id: string): Promise<RemotePayload | null> {
  const [row] = await db().select(`SELECT * FROM ${TABLES[type]} WHERE id=$1`, [id]);
  if (!row) {
    return null;
  }
  switch (type) {
    case 'project':
      return { ...projectPayload(row as unknown as ProjectRow) };
    case 'folder':
      return { ...folderPayload(row as unknown as FolderRow) };
    case 'document':
      return { ...documentPayload(row as unknown as DocumentRow & { content: string }) };
    case 'card':
      return { ...cardPayload(row as unknown as CardRow) };
  }
}

/** The project that holds remote records without one, created with its fixed id on first need. */
export async function ensureCloudDocumentsProject(): Promise<string> {
  const now = nowIso();
  await db().execute(
    'INSERT OR IGNORE INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,$2,$3,$4,$4)',
    [
      CLOUD_DOCUMENTS_PROJECT_ID,
      uiLanguage() === 'it' ? 'Documenti cloud' : 'Cloud documents',
      'general',
      now,
    ],
  );
  return CLOUD_DOCUMENTS_PROJECT_ID;
}

/** The payload's project when it exists here; else the Cloud documents project. */
async function projectFor(payload: RemotePayload): Promise<string> {
  const id = orNull(payload.projectId);
  if (id) {
    const rows = await db().select('SELECT id FROM projects WHERE id=$1', [id]);
    if (rows.length > 0) {
      return id;
    }
  }
  return ensureCloudDocumentsProject();
}

/** Writes a remote record of any type (a document's content passes the editor's sanitiser). */
export async function applyRemoteUpsert(type: EntityType, id: string, payload: RemotePayload): Promise<void> {
  const now = nowIso();
  const createdAt = text(payload.createdAt, now);
  const updatedAt = text(payload.updatedAt, now);
  if (type === 'project') {
    await db().execute(
      'INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,$2,$3,$4,$5) ON CONFLICT(id) DO UPDATE SET name=excluded.name,kind=excluded.kind,updated_at=excluded.updated_at',
      [id, text(payload.name), text(payload.kind, 'general'), createdAt, updatedAt],
    );
    return;
  }
  const projectId = await projectFor(payload);
  if (type === 'folder') {
    // A parent that is not here (never sent, or removed) leaves the folder at the top level.
    await db().execute(
      'INSERT INTO folders (id,project_id,parent_id,name,position,created_at,updated_at) VALUES ($1,$2,(SELECT id FROM folders WHERE id=$3 AND id<>$1),$4,$5,$6,$7) ON CONFLICT(id) DO UPDATE SET project_id=excluded.project_id,parent_id=excluded.parent_id,name=excluded.name,position=excluded.position,updated_at=excluded.updated_at',
      [
        id,
        projectId,
        orNull(payload.parentId),
        text(payload.name),
        number(payload.position),
        createdAt,
        updatedAt,
      ],
    );
    return;
  }
  if (type === 'card') {
    const cardType = payload.cardType === 'source' ? 'source' : 'character';
    const data = payload.data !== null && typeof payload.data === 'object' ? payload.data : {};
    await db().execute(
      'INSERT INTO cards (id,project_id,card_type,title,summary,data_json,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT(id) DO UPDATE SET project_id=excluded.project_id,card_type=excluded.card_type,title=excluded.title,summary=excluded.summary,data_json=excluded.data_json,updated_at=excluded.updated_at',
      [
        id,
        projectId,
        cardType,
        text(payload.title),
        typeof payload.summary === 'string' ? payload.summary : null,
        JSON.stringify(data),
        createdAt,
        updatedAt,
      ],
    );
    return;
  }
  const content = sanitizeEditorHtml(payload.content);
  const title = text(payload.title);
  await db().execute(
    'INSERT INTO documents (id,project_id,folder_id,title,content,document_type,position,synopsis,writing_status,label,target_words,created_at,updated_at) VALUES ($1,$2,(SELECT id FROM folders WHERE id=$3),$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) ON CONFLICT(id) DO UPDATE SET project_id=excluded.project_id,folder_id=excluded.folder_id,title=excluded.title,content=excluded.content,document_type=excluded.document_type,position=excluded.position,synopsis=excluded.synopsis,writing_status=excluded.writing_status,label=excluded.label,target_words=excluded.target_words,updated_at=excluded.updated_at',
    [
      id,
      projectId,
      orNull(payload.folderId),
      title,
      content,
      text(payload.documentType, 'document'),
      number(payload.position),
      text(payload.synopsis),
      text(payload.writingStatus, 'draft'),
      text(payload.label, 'none'),
      number(payload.targetWords),
      createdAt,
      updatedAt,
    ],
  );
  await syncHost().mirrorDocument(
    {
      id,
      projectId,
      title,
      language: text(payload.lang, uiLanguage()),
      createdAt,
      updatedAt,
      html: content,
    },
    'cloud_apply',
  );
}

/**
 * The records a local deletion of a record removes with it through the schema's cascades,
 * itself first: a project takes its folders, documents and cards, a folder the folders under it
 * (its documents stay, at the top level). A `WITH` clause naming them `members(entity_type,
 * entity_id)`, with the record's id as $1.
 */
export function cascadeMembersSql(type: EntityType): string {
  switch (type) {
    case 'project':
      return "WITH members(entity_type,entity_id) AS (SELECT 'project',$1 UNION ALL SELECT 'folder',id FROM folders WHERE project_id=$1 UNION ALL SELECT 'document',id FROM documents WHERE project_id=$1 UNION ALL SELECT 'card',id FROM cards WHERE project_id=$1)";
    case 'folder':
      return "WITH RECURSIVE tree(id) AS (SELECT $1 UNION SELECT f.id FROM folders f JOIN tree t ON f.parent_id=t.id), members(entity_type,entity_id) AS (SELECT 'folder',id FROM tree)";
    default:
      return `WITH members(entity_type,entity_id) AS (SELECT '${type}',$1)`;
  }
}

/** The records a local deletion of the record removes (itself first; see `cascadeMembersSql`). */
export async function cascadeMembers(
  type: EntityType,
  id: string,
): Promise<{ entity_type: EntityType; entity_id: string }[]> {
  return db().select(`${cascadeMembersSql(type)} SELECT entity_type,entity_id FROM members`, [id]);
}

/**
 * Whether a deletion of the record would take local work with it: a change of the record or of
 * anything under it still in the outbox, or an open conflict among them, or one of `sentAlong`
 * (the entity keys, `type:id`, of changes the cloud took in the request that brought the
 * deletion: it was made without them).
 */
export async function hasUnpushedWork(
  type: EntityType,
  id: string,
  sentAlong: readonly string[] = [],
): Promise<boolean> {
  const [row] = await db().select<{ n: number }>(
    `${cascadeMembersSql(type)} SELECT COUNT(*) n FROM members m WHERE EXISTS (SELECT 1 FROM sync_queue q WHERE q.entity_type=m.entity_type AND q.entity_id=m.entity_id) OR EXISTS (SELECT 1 FROM sync_conflicts c WHERE c.entity_type=m.entity_type AND c.entity_id=m.entity_id AND c.resolved_at IS NULL) OR (m.entity_type||':'||m.entity_id) IN (SELECT value FROM json_each($2))`,
    [id, JSON.stringify(sentAlong)],
  );
  return Number(row?.n ?? 0) > 0;
}

/** Removes a record; the schema's cascades remove what hangs on it. */
export async function applyRemoteDeletion(type: EntityType, id: string): Promise<void> {
  await db().execute(`DELETE FROM ${TABLES[type]} WHERE id=$1`, [id]);
}

/** The text a document shows, for comparing versions: tags and runs of white space become one blank. */
export function visibleText(html: unknown): string {
  return sanitizeEditorHtml(html)
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/&amp;/g, '&')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/\s+/g, ' ')
    .trim();
}

/**
 * Writes a remote document. When its visible text differs from the local one and the document
 * has a signed chain, the local state is sealed first, the change is recorded as a
 * "cloud_apply" ledger entry of an instant session, and the remote text gets a checkpoint; a
 * failure there undoes the entry, the session and the text.
 */
export async function applyRemoteDocument(
  id: string,
  payload: RemotePayload,
  revision: unknown,
): Promise<void> {
  const local = await readLocalPayload('document', id);
  if (!local) {
    await applyRemoteUpsert('document', id, payload);
    return;
  }
  const content = sanitizeEditorHtml(payload.content);
  const remote = { ...payload, content };
  const localText = visibleText(local.content);
  const remoteText = visibleText(content);
  if (localText === remoteText) {
    await applyRemoteUpsert('document', id, remote);
    return;
  }
  if (typeof revision !== 'number' || !Number.isSafeInteger(revision) || revision < 1) {
    throw new Error('invalid_remote_revision');
  }
  if (codePointLength(remoteText) > MAX_DOCUMENT_CODE_POINTS) {
    throw new Error('document_too_large');
  }
  const [last] = await db().select<{ hash: string; content_hash: string }>(
    'SELECT hash,content_hash FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2 ORDER BY sequence_no DESC LIMIT 1',
    [id],
  );
  if (!last) {
    await applyRemoteUpsert('document', id, remote);
    return;
  }
  if (!state.device) {
    throw new Error('device_identity_unavailable');
  }
  if (state.documentId === id) {
    await writeSessionRow();
  }
  let previousHash = String(last.hash);
  const [head] = await db().select<{ hash: string }>(
    'SELECT hash FROM content_operations WHERE document_id=$1 ORDER BY sequence_no DESC LIMIT 1',
    [id],
  );
  const operationHead = head ? String(head.hash) : GENESIS;
  if (String(last.content_hash) !== (await digestHex(localText))) {
    previousHash = await appendStoredCheckpoint(id, localText, previousHash, operationHead);
  }
  const sessionId = await insertInstantSession(id);
  let entryId: string | null = null;
  try {
    const entry = await appendRemoteApplyOperation({
      documentId: id,
      sessionId,
      localText,
      remoteText,
      remoteRevision: revision,
    });
    entryId = entry.id;
    await applyRemoteUpsert('document', id, remote);
    await appendStoredCheckpoint(id, remoteText, previousHash, entry.hash);
  } catch (error) {
    const ignore = () => undefined;
    if (entryId) {
      await deleteOperationRow(entryId).catch(ignore);
    }
    await deleteSession(sessionId).catch(ignore);
    await applyRemoteUpsert('document', id, local).catch(ignore);
    throw error;
  }
}

/**
 * Puts the stored version of the open document back into the editor after a remote apply or a
 * resolution: a scheduled save is dropped, the chain, ledger and prior totals are read again.
 */
export async function reloadOpenDocument(documentId: string): Promise<void> {
  if (state.documentId !== documentId) {
    return;
  }
  if (state.saveTimer !== null) {
    clearTimeout(state.saveTimer);
    state.saveTimer = null;
    state.pendingShadowReason = 'save';
  }
  const [row] = await db().select<{ title: string; content: string }>(
    'SELECT title,content FROM documents WHERE id=$1',
    [documentId],
  );
  if (!row || state.documentId !== documentId) {
    return;
  }
  const listed = state.documents.find((doc) => doc.id === documentId);
  if (listed) {
    listed.title = String(row.title ?? '');
    listed.content = String(row.content ?? '');
  }
  syncHost().showStoredDocument(documentId, String(row.title ?? ''), sanitizeEditorHtml(row.content));
  await loadCheckpoints(documentId);
  await loadOperations(documentId);
  await refreshPriorTotals();
  syncHost().renderInspector();
  emit('proof-changed');
}
