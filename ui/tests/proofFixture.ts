// Test support for the proof core: the real headless bridge behind the web view's channel,
// with a switch to make chosen host calls fail, a loaded database with one project, and a
// stand-in editor surface whose HTML and rendered text the tests control.
import { after, before, beforeEach } from 'node:test';
import { Database } from '../shell/database';
import { clearSubscriptions, on } from '../shell/events';
import { invoke } from '../shell/host';
import { type DeviceIdentity, newDocumentRow, resetState, state } from '../shell/state';
import { nowIso, uuidv4 } from '../shell/util';
import { refreshProofPane } from '../proof/pane';
import { closeDocumentProof, openDocumentProof } from '../proof/record';
import { countWords } from '../proof/text';
import { provideProofSurface, resetProofSurface } from '../proof/surface';
import { insertDocumentRow } from '../workspace/records';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';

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

/** Puts the stand-in surface (and a focused window) behind the proof core. */
export function installSurfaceHooks(): void {
  resetProofSurface();
  provideProofSurface({
    html: () => surface.html,
    setHtml: (html) => {
      surface.html = html;
    },
    rawText: () => renderedText(surface.html),
    plainText: () => renderedText(surface.html).replace(/\s+/g, ' ').trim(),
    wordCount: () => countWords(renderedText(surface.html)),
    save: async (reason = 'save') => {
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
  installHostChannel(bridge, (op, args) => {
    const query = typeof args.query === 'string' ? args.query : '';
    calls.push(query ? `${op} ${query.split(/\s+/, 1)[0]}` : op);
    const failure = failures.find((f) => f.test(op, args));
    if (failure) {
      throw new Error(failure.error);
    }
  });
  resetState();
  // The proof pane redraws on the proof core's announcements, as the application wires it.
  clearSubscriptions();
  on('proof-changed', refreshProofPane);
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
      resetProofSurface();
      clearSubscriptions();
      resetState();
      await bridge.stop();
    },
  };
}

/** Creates a document with the given stored HTML and opens it as the editor does. */
export async function openNewDocument(fixture: ProofFixture, html = '', title = 'Draft'): Promise<string> {
  const id = uuidv4();
  await insertDocumentRow(
    newDocumentRow({ id, project_id: fixture.projectId, title, content: html, created_at: nowIso() }),
  );
  await openDocument(id, html);
  return id;
}

/** The proof part of opening a document, as the editor takes it. */
export async function openDocument(id: string, html: string): Promise<void> {
  await closeDocumentProof();
  state.documentId = id;
  surface.html = html;
  await openDocumentProof(id);
}

/** Ends the open document's session and puts its proof fields back to their starting values. */
export async function closeDocument(): Promise<void> {
  await closeDocumentProof();
  state.documentId = null;
  surface.html = '';
  surface.failSave = null;
  surface.savedReasons = [];
}

/**
 * The fixture for one test file: started before its tests (then `setUp` runs, in the same hook:
 * this Node runs a file's top-level `before` hooks side by side), stopped after them, and before
 * each test the open document closed and injected failures cleared. Its members are filled in
 * when the file's tests start.
 */
export function useProofFixture(setUp?: (fixture: ProofFixture) => Promise<void>): ProofFixture {
  const fixture = {} as ProofFixture;
  before(async () => {
    Object.assign(fixture, await startProofFixture());
    await setUp?.(fixture);
  });
  after(() => fixture.stop());
  beforeEach(async () => {
    fixture.clearFailures();
    await closeDocument();
  });
  return fixture;
}
