// Sync payloads: the whitelisted fields of each synchronised record, built from its local row.
// Notes, keywords and the writing language never leave the device, so they are not here.
import type { CardRow, DocumentRow, FolderRow, ProjectRow } from '../shell/state';

export type EntityType = 'project' | 'folder' | 'document' | 'card';

export interface ProjectPayload {
  name: string;
  kind: string;
  createdAt: string;
  updatedAt: string;
}

export interface FolderPayload {
  projectId: string;
  parentId: string | null;
  name: string;
  position: number;
  createdAt: string;
  updatedAt: string;
}

export interface DocumentPayload {
  projectId: string;
  folderId: string | null;
  title: string;
  content: string;
  documentType: string;
  position: number;
  synopsis: string;
  writingStatus: string;
  label: string;
  targetWords: number;
  createdAt: string;
  updatedAt: string;
}

export interface CardPayload {
  projectId: string;
  cardType: string;
  title: string;
  summary: string | null;
  data: unknown;
  createdAt: string;
  updatedAt: string;
}

function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

function orNull(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function count(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function projectPayload(row: ProjectRow): ProjectPayload {
  return {
    name: text(row.name),
    kind: text(row.kind),
    createdAt: text(row.created_at),
    updatedAt: text(row.updated_at),
  };
}

export function folderPayload(row: FolderRow): FolderPayload {
  return {
    projectId: text(row.project_id),
    parentId: orNull(row.parent_id),
    name: text(row.name),
    position: row.position === null || row.position === undefined ? 0 : count(row.position),
    createdAt: text(row.created_at),
    updatedAt: text(row.updated_at),
  };
}

/** A document's sync payload; its content must have been loaded (a payload never guesses it). */
export function documentPayload(row: DocumentRow & { content: string }): DocumentPayload {
  return {
    projectId: text(row.project_id),
    folderId: orNull(row.folder_id),
    title: text(row.title),
    content: text(row.content),
    documentType: text(row.document_type, 'document'),
    position: row.position === null || row.position === undefined ? 0 : count(row.position),
    synopsis: text(row.synopsis),
    writingStatus: text(row.writing_status, 'draft'),
    label: text(row.label, 'none'),
    targetWords: row.target_words === null || row.target_words === undefined ? 0 : count(row.target_words),
    createdAt: text(row.created_at),
    updatedAt: text(row.updated_at),
  };
}

// `documentPayload` composed by SQLite from the stored row `d`, as a JSON object text with the
// same fields in the same order: a save of a long text then never carries the text through the
// page a second time, for its outbox record.
const sqlText = (column: string, fallback = '') =>
  `CASE WHEN typeof(${column})='text' AND ${column}<>'' THEN ${column} ELSE '${fallback}' END`;
const sqlOrNull = (column: string) =>
  `CASE WHEN typeof(${column})='text' AND ${column}<>'' THEN ${column} END`;
// (A number column holds text only when it is not a number: the column's affinity turned any
// numeral into one.)
const sqlCount = (column: string) =>
  `CASE WHEN typeof(${column}) IN ('integer','real') THEN ${column} ELSE 0 END`;
export const DOCUMENT_PAYLOAD_SQL = `json_object('projectId',${sqlText('d.project_id')},'folderId',${sqlOrNull('d.folder_id')},'title',${sqlText('d.title')},'content',${sqlText('d.content')},'documentType',${sqlText('d.document_type', 'document')},'position',${sqlCount('d.position')},'synopsis',${sqlText('d.synopsis')},'writingStatus',${sqlText('d.writing_status', 'draft')},'label',${sqlText('d.label', 'none')},'targetWords',${sqlCount('d.target_words')},'createdAt',${sqlText('d.created_at')},'updatedAt',${sqlText('d.updated_at')})`;

export function cardPayload(row: CardRow): CardPayload {
  let data: unknown = {};
  try {
    data = JSON.parse(String(row.data_json ?? '{}'));
  } catch {
    data = {};
  }
  return {
    projectId: text(row.project_id),
    cardType: text(row.card_type),
    title: text(row.title),
    summary: row.summary ?? null,
    data,
    createdAt: text(row.created_at),
    updatedAt: text(row.updated_at),
  };
}
