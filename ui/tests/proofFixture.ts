// Test support for the proof core: the real headless bridge behind the web view's channel,
// with a switch to make chosen host calls fail, a loaded database with one project, and a
// stand-in editor surface whose HTML and rendered text the tests control.
import { Database } from '../shell/database';
import { invoke } from '../shell/host';
import { type DeviceIdentity, state, zeroStats, zeroTotals } from '../shell/state';
import { nowIso, uuidv4 } from '../shell/util';
import { loadCheckpoints } from '../proof/chain';
import { resetProofHooks, setProofHooks } from '../proof/hooks';
import { loadOperations } from '../proof/ledger';
import { beginDocumentSession, endSession } from '../proof/session';
import { type HeadlessBridge, startBridge } from './bridge';

export type Interceptor = (op: string, args: Record<string, unknown>) => void;

export interface ProofFixture {
  bridge: HeadlessBridge;
  projectId: string;
  /** Host calls made so far, by op (sql ops by their statement's first word too). */
  calls: string[];
  /** Makes the next matching calls throw the given error string until cleared. */
  failWhen(test: (op: string, args: Record<string, unknown>) => boolean, error?: string): void;
  clearFailures(): void;
  stop(): Promise<void>;
}

/** A stand-in surface: the HTML is the source, the rendered text is the HTML without tags. */
export const surface = {
  html: '',
  savedReasons: [] as string[],
  failSave: null as string | null,
};

export function renderedText(html: string): string {
  return html
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(p|div|h[1-3]|li|blockquote)>/gi, '\n')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, '\u00a0')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
}

export function installSurfaceHooks(): void {
  setProofHooks({
    getEditorHtml: () => surface.html,
    setEditorHtml: (html) => {
      surface.html = html;
    },
    editorRawText: () => renderedText(surface.html),
    editorPlainText: () => renderedText(surface.html).replace(/\s+/g, ' ').trim(),
    saveDocumentNow: async (reason = 'save') => {
      if (surface.failSave) {
        throw new Error(surface.failSave);
      }
      surface.savedReasons.push(reason);
      if (state.documentId && state.db) {
        await state.db.execute('UPDATE documents SET content=$1,updated_at=$2 WHERE id=$3', [
          surface.html,
          nowIso(),
          state.documentId,
        ]);
      }
    },
    windowHasFocus: () => true,
  });
}

export async function startProofFixture(): Promise<ProofFixture> {
  const bridge = startBridge();
  const calls: string[] = [];
  let failures: { test: (op: string, args: Record<string, unknown>) => boolean; error: string }[] = [];
  (globalThis as { webkit?: unknown }).webkit = {
    messageHandlers: {
      tolvane: {
        async postMessage(message: string) {
          const { op, args } = JSON.parse(message) as { op: string; args: Record<string, unknown> };
          const query = typeof args.query === 'string' ? args.query : '';
          calls.push(query ? `${op} ${query.split(/\s+/, 1)[0]}` : op);
          const failure = failures.find((f) => f.test(op, args));
          if (failure) {
            throw new Error(failure.error);
          }
          try {
            return JSON.stringify(await bridge.request(op, args));
          } catch (error) {
            throw new Error(String(error));
          }
        },
      },
    },
  };
  state.db = await Database.load('sqlite:tolvane.db');
  state.device = await invoke<DeviceIdentity>('device_identity');
  const projectId = uuidv4();
  const now = nowIso();
  await state.db.execute(
    'INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,$2,$3,$4,$4)',
    [projectId, 'Test', 'writing', now],
  );
  installSurfaceHooks();
  return {
    bridge,
    projectId,
    calls,
    failWhen(test, error = 'injected_failure') {
      failures.push({ test, error });
    },
    clearFailures() {
      failures = [];
    },
    async stop() {
      resetProofHooks();
      state.db = null;
      await bridge.stop();
    },
  };
}

/** Creates a document with the given stored HTML and opens it as the editor does. */
export async function openNewDocument(fixture: ProofFixture, html = '', title = 'Draft'): Promise<string> {
  const id = uuidv4();
  const now = nowIso();
  await state.db!.execute(
    'INSERT INTO documents (id,project_id,title,content,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$5)',
    [id, fixture.projectId, title, html, now],
  );
  await openDocument(id, html);
  return id;
}

/** The proof part of opening a document: end the old session, load chain and ledger, start a session. */
export async function openDocument(id: string, html: string): Promise<void> {
  await endSession();
  state.documentId = id;
  surface.html = html;
  await loadCheckpoints(id);
  await loadOperations(id);
  await beginDocumentSession();
}

/** Puts the app state's proof fields back to their starting values. */
export async function closeDocument(): Promise<void> {
  await endSession();
  state.documentId = null;
  state.checkpoints = [];
  state.previousHash = 'genesis';
  state.operations = [];
  state.operationHead = 'genesis';
  state.stats = zeroStats();
  state.priorTotals = zeroTotals();
  state.activeSeconds = 0;
  state.eventsSinceCheckpoint = 0;
  state.lastActivity = 0;
  state.lastInputAt = 0;
  state.isPasting = false;
  surface.html = '';
  surface.failSave = null;
  surface.savedReasons = [];
}
