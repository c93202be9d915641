// What the sync engine needs from around it: the service request, a clock, and the workspace
// operations it may not import (saving, reloading lists, the editor surface, the inspector and
// the canonical mirror). The composition root provides the real ones at start-up; tests provide
// their own.
import { accountState, authenticatedRequest } from './account';

/** The record handed to the canonical mirror after a remote document was written. */
export interface MirrorRecord {
  id: string;
  projectId: string;
  title: string;
  language: string;
  createdAt: string;
  updatedAt: string;
  html: string;
}

export interface SyncHost {
  /** Whether somebody is signed in: sync runs only then. */
  signedIn(): boolean;
  /** A call to an authenticated endpoint of the service. */
  request(path: string, init: RequestInit, timeoutMs?: number): Promise<Response>;
  /** The clock of the retry schedule, in epoch milliseconds. */
  now(): number;
  /** Runs a scheduled document save and pending metadata saves now (each queues its change). */
  flushPendingSaves(): Promise<void>;
  /** Reloads the record lists without touching the open document. */
  reloadWorkspaceLists(): Promise<void>;
  /** Reloads everything and opens a document again. */
  loadWorkspace(): Promise<void>;
  /** Opens a document in the editor (null: none). */
  openDocument(id: string | null): Promise<void>;
  /** Puts a title and stored HTML into the editor, cancelling a scheduled save; shows "saved". */
  showStoredDocument(id: string, title: string, html: string): void;
  /** Draws the inspector of the open document again. */
  renderInspector(): void;
  /** Reloads the conflict dialog's list when the dialog is open. */
  reloadConflictsIfOpen(): Promise<void>;
  /** Hands a written document to the canonical mirror. Never fails. */
  mirrorDocument(record: MirrorRecord, reason: string): Promise<void>;
}

function detachedHost(): SyncHost {
  return {
    signedIn: () => accountState().authenticated,
    request: (path, init, timeoutMs) => authenticatedRequest(path, init, timeoutMs),
    now: () => Date.now(),
    flushPendingSaves: () => Promise.resolve(),
    reloadWorkspaceLists: () => Promise.resolve(),
    loadWorkspace: () => Promise.resolve(),
    openDocument: () => Promise.resolve(),
    showStoredDocument: () => undefined,
    renderInspector: () => undefined,
    reloadConflictsIfOpen: () => Promise.resolve(),
    mirrorDocument: () => Promise.resolve(),
  };
}

let current: SyncHost | null = null;

export function syncHost(): SyncHost {
  current ??= detachedHost();
  return current;
}

/** Installs the host (the composition root at start-up; test fixtures), part or whole. */
export function provideSyncHost(host: Partial<SyncHost>): void {
  current = { ...syncHost(), ...host };
}

export function resetSyncHost(): void {
  current = null;
}
