// The app state: the UI layer's single in-memory workspace record. Every module reads and
// writes the one `state` object below; it lives as long as the window.
import type { Database } from './database';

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
  content: string;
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

export const state = {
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
  savePromise: Promise.resolve() as Promise<unknown>,
  pendingShadowReason: 'save',
  syncResolutionGuards: new Set<string>(),
  activeSeconds: 0,
  priorTotals: zeroTotals(),
  lastActivity: 0,
  lastInputAt: 0,
  stats: zeroStats(),
  sessionId: null as string | null,
  sessionStartedAt: null as string | null,
  checkpoints: [] as CheckpointRecord[],
  previousHash: 'genesis',
  eventsSinceCheckpoint: 0,
  operations: [] as OperationRecord[],
  operationHead: 'genesis',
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
  isPasting: false,
  replaceInputPasted: false,
};

export type AppState = typeof state;
