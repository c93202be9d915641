// Test support for the planning views, the inspector and snapshots: the whole workspace markup
// in a DOM, wired as the application wires it, over the real headless bridge, with a record of
// the host calls and a switch to make chosen ones fail.
import { loadMarkup } from './dom';
import { after } from 'node:test';
import { Database } from '../shell/database';
import { invoke } from '../shell/host';
import { applyLocalisation, setInterfaceLanguage } from '../shell/i18n';
import { type DeviceIdentity, type DocumentRow, newDocumentRow, resetState, state } from '../shell/state';
import { nowIso, uuidv4 } from '../shell/util';
import { flushRedraws, installSeams } from '../app/wiring';
import { wireBinder } from '../workspace/binder';
import { openDocument } from '../workspace/editor';
import { wireSidePanel } from '../workspace/inspector';
import { wirePlanningViews } from '../workspace/planningViews';
import {
  ensureFirstProject,
  insertDocumentRow,
  loadWorkspace,
  reloadWorkspaceLists,
} from '../workspace/records';
import { wireSnapshots } from '../workspace/snapshots';
import { flushPendingSaves } from '../workspace/save';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';

export interface PlanningWorkspace {
  db: Database;
  /** SQL statements sent so far ("execute UPDATE documents SET …", "select SELECT …"). */
  statements: string[];
  /** Makes matching host calls fail with "injected_failure" while it returns true. */
  failWhen: ((op: string, args: Record<string, unknown>) => boolean) | null;
}

let bridge: HeadlessBridge | null = null;

/** Writes what is still waiting for its delay, then stops the bridge. */
async function stop(): Promise<void> {
  await flushPendingSaves().catch(() => undefined);
  await bridge?.stop();
  bridge = null;
}

after(stop);

/** A new database with the first project, the markup wired, the first document open. */
export async function freshWorkspace(language: 'it' | 'en' = 'en'): Promise<PlanningWorkspace> {
  await stop();
  bridge = startBridge();
  const workspace = { statements: [], failWhen: null } as unknown as PlanningWorkspace;
  installHostChannel(bridge, (op, args) => {
    if (typeof args.query === 'string') {
      workspace.statements.push(`${op.replace('sql:', '')} ${args.query}`);
    }
    if (workspace.failWhen?.(op, args)) {
      throw new Error('injected_failure');
    }
  });
  loadMarkup();
  setInterfaceLanguage(language);
  applyLocalisation();
  resetState();
  installSeams();
  wireBinder();
  wireSidePanel();
  wireSnapshots();
  wirePlanningViews();
  workspace.db = await Database.load('sqlite:tolvane.db');
  state.db = workspace.db;
  state.device = await invoke<DeviceIdentity>('device_identity');
  await openDocument(null);
  await ensureFirstProject();
  await loadWorkspace();
  flushRedraws();
  return workspace;
}

export interface FolderRecord {
  folder: string;
  parent?: string | null;
  position: number;
}

export interface DocumentRecord {
  title: string;
  position: number;
  html?: string;
  folder_id?: string | null;
  synopsis?: string;
  keywords?: string;
  target_words?: number;
  lang?: string;
}

/** Stored documents and folders added to the current project; the lists are read again. */
export async function addRecords(
  records: (FolderRecord | DocumentRecord)[],
): Promise<Record<string, string>> {
  const ids: Record<string, string> = {};
  const db = state.db!;
  for (const record of records) {
    const id = uuidv4();
    const now = nowIso();
    if ('folder' in record) {
      await db.execute(
        'INSERT INTO folders (id,project_id,parent_id,name,position,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$6)',
        [id, state.projectId, record.parent ?? null, record.folder, record.position, now],
      );
      ids[record.folder] = id;
    } else {
      const { html, ...fields } = record;
      await insertDocumentRow(
        newDocumentRow({
          ...fields,
          id,
          project_id: state.projectId ?? '',
          content: html ?? '',
          created_at: now,
        }),
      );
      ids[record.title] = id;
    }
  }
  await reloadWorkspaceLists();
  flushRedraws();
  return ids;
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

export function text(id: string): string {
  return byId(id).textContent ?? '';
}

/** Sets a control's value and raises the event its listener waits for. */
export function edit(control: Element | null, value: string, kind: 'input' | 'change' = 'input'): void {
  const field = control as HTMLInputElement;
  field.value = value;
  field.dispatchEvent(new Event(kind, { bubbles: true }));
}

export function click(target: Element | null): void {
  (target as HTMLElement).dispatchEvent(new MouseEvent('click', { bubbles: true }));
}

export function documentRow(id: string): DocumentRow {
  return state.documents.find((doc) => doc.id === id)!;
}

/** Waits until a condition holds (work started by a click), at most two seconds. */
export async function until(condition: () => boolean): Promise<void> {
  const end = Date.now() + 2000;
  while (!condition()) {
    if (Date.now() > end) {
      throw new Error('condition not met in time');
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
}
