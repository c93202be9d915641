// The app state: the UI layer's single in-memory workspace record. Every module reads and
// writes the one `state` object below; it lives as long as the window. `createState` is the
// only place its starting values are written.
import type { Database } from './database';
import { GENESIS } from './util';

export type WorkspaceView = 'editor' | 'corkboard' | 'outliner' | 'timeline' | 'scrivenings';

export interface ProjectRow {
  id: string;
  name: string;
  kind: string;
  created_at: string;
  updated_at: string;
}

export interface FolderRow {
  id: string;
  project_id: string;
  parent_id: string | null;
  name: string;
  position: number;
  created_at: string;
  updated_at: string;
  [column: string]: unknown;
}

export interface DocumentRow {
  id: string;
  project_id: string;
  folder_id: string | null;
  title: string;
  /**
   * The stored HTML. The project's list is read without it (a project of long texts would
   * otherwise be read whole to draw a binder); it is loaded when the document opens.
   */
  content?: string;
  document_type: string;
  position: number;
  synopsis: string;
  writing_status: string;
  label: string;
  target_words: number;
  lang: string;
  notes: string;
  keywords: string;
  created_at: string;
  updated_at: string;
  [column: string]: unknown;
}

/**
 * A new document's row: the given fields over the values a new text starts with (the same
 * values the table's column defaults hold).
 */
export function newDocumentRow(
  fields: Pick<DocumentRow, 'id' | 'project_id' | 'title' | 'created_at'> & Partial<DocumentRow>,
): DocumentRow & { content: string } {
  return {
    folder_id: null,
    content: '',
    document_type: 'document',
    position: 0,
    synopsis: '',
    writing_status: 'draft',
    label: 'none',
    target_words: 0,
    lang: '',
    notes: '',
    keywords: '',
    updated_at: fields.created_at,
    ...fields,
  };
}

export interface CardRow {
  id: string;
  project_id: string;
  card_type: 'character' | 'source';
  title: string;
  summary: string | null;
  data_json: string;
  created_at: string;
  updated_at: string;
  [column: string]: unknown;
}

/** The five process counters, in the key order checkpoints and exports use. */
export interface Stats {
  typed: number;
  deleted: number;
  pasted: number;
  pastes: number;
  pauses: number;
}

export interface Totals {
  activeSeconds: number;
  stats: Stats;
}

export interface DeviceIdentity {
  keyId: string;
  name: string;
  platform: string;
  publicKey: string;
  trustLevel: string;
}

export interface CheckpointRecord {
  id: string;
  document_id: string;
  sequence_no: number;
  previous_hash: string;
  hash: string;
  content_hash: string;
  stats_json: string;
  created_at: string;
  [column: string]: unknown;
}

export interface OperationRecord {
  id: string;
  document_id: string;
  hash: string;
  previous_hash: string;
  [column: string]: unknown;
}

export function zeroStats(): Stats {
  return { typed: 0, deleted: 0, pasted: 0, pastes: 0, pauses: 0 };
}

export function zeroTotals(): Totals {
  return { activeSeconds: 0, stats: zeroStats() };
}

/**
 * The part of the app state that belongs to the open document: its proof counters, chain and
 * ledger. Opening a document starts from these values.
 */
export function createDocumentState() {
  return {
    activeSeconds: 0,
    priorTotals: zeroTotals(),
    lastActivity: 0,
    /** When an active-time tick last counted (epoch ms, 0 = none yet). */
    lastActiveTick: 0,
    lastInputAt: 0,
    stats: zeroStats(),
    checkpoints: [] as CheckpointRecord[],
    previousHash: GENESIS,
    eventsSinceCheckpoint: 0,
    operations: [] as OperationRecord[],
    operationHead: GENESIS,
    isPasting: false,
  };
}

/** The app state as it is when the window opens. */
export function createState() {
  return {
    db: null as Database | null,
    projects: [] as ProjectRow[],
    folders: [] as FolderRow[],
    documents: [] as DocumentRow[],
    cards: [] as CardRow[],
    projectId: null as string | null,
    documentId: null as string | null,
    workspaceView: 'editor' as WorkspaceView,
    selectedFolderId: null as string | null,
    expandedFolderIds: new Set<string>(),
    draggedItem: null as { type: 'folder' | 'document'; id: string } | null,
    metadataTimers: new Map<string, ReturnType<typeof setTimeout>>(),
    saveTimer: null as ReturnType<typeof setTimeout> | null,
    /** When the pending delayed save must run at the latest, however the typing goes on. */
    saveDueBy: 0,
    /** When the surface was last edited, for the pending delayed save. */
    saveLastEditAt: 0,
    /** Counts edits of the surface; a save that stored the latest one may say "Saved". */
    editRevision: 0,
    savePromise: Promise.resolve() as Promise<unknown>,
    pendingShadowReason: 'save',
    syncResolutionGuards: new Set<string>(),
    sessionId: null as string | null,
    sessionStartedAt: null as string | null,
    /** The document the running session belongs to. */
    sessionDocumentId: null as string | null,
    /** Whether the running session has its local_sessions row yet. */
    sessionStored: false,
    ...createDocumentState(),
    device: null as DeviceIdentity | null,
    syncRunning: false,
    syncLastError: null as string | null,
    syncFailureCount: 0,
    syncRetryAt: 0,
    syncExcludedCount: 0,
    syncConflictCount: 0,
    syncConflicts: [] as unknown[],
    activeSyncConflictId: null as string | null,
    activeSyncConflictLocalPayload: null as unknown,
    syncConflictChoice: null as string | null,
    lastCertificateUrl: null as string | null,
    replaceInputPasted: false,
  };
}

export type AppState = ReturnType<typeof createState>;

/** The one app state of the window. */
export const state: AppState = createState();

/** Puts the app state back to its starting values (test fixtures), keeping what is given. */
export function resetState(keep: Partial<AppState> = {}): void {
  Object.assign(state, createState(), keep);
}
