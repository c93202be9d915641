// Test support for features of the writing room (search, replace, export): the real headless
// bridge behind the web view's channel, the application's markup and seams, a device identity
// for checkpoints, and documents made straight in the database.
import { loadMarkup } from './dom';
import { Database } from '../shell/database';
import { invoke } from '../shell/host';
import { applyLocalisation, setInterfaceLanguage } from '../shell/i18n';
import { type DeviceIdentity, newDocumentRow, resetState, state } from '../shell/state';
import { nowIso, uuidv4 } from '../shell/util';
import { installSeams } from '../app/wiring';
import { openDocument } from '../workspace/editor';
import { wireSearch } from '../workspace/search';
import {
  ensureFirstProject,
  insertDocumentRow,
  loadWorkspace,
  reloadWorkspaceLists,
} from '../workspace/records';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';

export interface WritingRoom {
  bridge: HeadlessBridge;
  db: Database;
  /** SQL statements sent so far. */
  queries: string[];
  /** Holds back every host call whose statement matches until `release` is called. */
  holdQueries(test: (query: string) => boolean): { release: () => void };
  /** Makes host calls whose statement matches fail with the given error until cleared. */
  failQueries(test: (query: string) => boolean, error?: string): void;
  clearFailures(): void;
}

let current: HeadlessBridge | null = null;

/** A fresh database with the first project, its lists loaded and its document open. */
export async function startWritingRoom(language: 'it' | 'en' = 'en'): Promise<WritingRoom> {
  await current?.stop();
  const bridge = startBridge();
  current = bridge;
  const queries: string[] = [];
  let failures: { test: (query: string) => boolean; error: string }[] = [];
  installHostChannel(bridge, (_op, args) => {
    const query = typeof args.query === 'string' ? args.query : '';
    queries.push(query);
    const failure = failures.find((f) => query !== '' && f.test(query));
    if (failure) {
      throw new Error(failure.error);
    }
  });
  const channel = (
    globalThis as unknown as { webkit: { messageHandlers: { tolvane: { postMessage(m: string): unknown } } } }
  ).webkit.messageHandlers.tolvane;
  const send = channel.postMessage.bind(channel);
  let holds: { test: (query: string) => boolean; gate: Promise<void> }[] = [];
  channel.postMessage = async (message: string) => {
    const { args } = JSON.parse(message) as { args: { query?: unknown } };
    const query = typeof args.query === 'string' ? args.query : '';
    for (const hold of holds) {
      if (query !== '' && hold.test(query)) {
        await hold.gate;
      }
    }
    return send(message);
  };
  loadMarkup();
  setInterfaceLanguage(language);
  applyLocalisation();
  resetState();
  installSeams();
  wireSearch();
  const db = await Database.load('sqlite:tolvane.db');
  state.db = db;
  state.device = await invoke<DeviceIdentity>('device_identity');
  await openDocument(null);
  await ensureFirstProject();
  await loadWorkspace();
  return {
    bridge,
    db,
    queries,
    holdQueries(test) {
      let release = () => undefined as void;
      const gate = new Promise<void>((resolve) => {
        release = resolve;
      });
      const hold = { test, gate };
      holds.push(hold);
      return {
        release: () => {
          holds = holds.filter((h) => h !== hold);
          release();
        },
      };
    },
    failQueries(test, error = 'injected_failure') {
      failures.push({ test, error });
    },
    clearFailures() {
      failures = [];
    },
  };
}

export async function stopWritingRoom(): Promise<void> {
  await openDocument(null).catch(() => undefined);
  await current?.stop();
  current = null;
}

/** Stores a document in the current project (the lists are read again); returns its id. */
export async function addDocument(
  title: string,
  content: string,
  fields: { lang?: string } = {},
): Promise<string> {
  const id = uuidv4();
  await insertDocumentRow(
    newDocumentRow({ id, project_id: state.projectId!, title, content, created_at: nowIso(), ...fields }),
  );
  await reloadWorkspaceLists();
  return id;
}
