// Start-up: the boot stages in their fixed order, the boot error block, the recurring timers
// and window listeners, and the controls wired at "event_binding".
import { accountState, authenticatedRequest, openAccountDialog, startAccount } from '../cloud/account';
import {
  loadLastCertificate,
  refreshLastCertificateLink,
  wireCertificateDialog,
} from '../cloud/certificates';
import { companionAccountChanged, startCompanionImports } from '../cloud/companion';
import { refreshConflictCount } from '../cloud/conflictCount';
import {
  initialSyncStatus,
  refreshExcludedCount,
  resetSyncRetry,
  runSync,
  showSyncStatus,
} from '../cloud/sync';
import { checkForUpdates, onUpdateButton } from '../cloud/updates';
import { appendCheckpoint, keepDeviceKey, loadKeptDeviceKeys } from '../proof/chain';
import { wireReportDialog } from '../proof/reportExport';
import {
  activeTick,
  endAbandonedSessions,
  endSessionAtClose,
  settlePasteWrites,
  writeSessionRow,
} from '../proof/session';
import { Database } from '../shell/database';
import { closeModal, maybeById, onClick, onMenuKey, setShown, setText } from '../shell/dom';
import { downloadJson, showToast } from '../shell/helpers';
import { invoke } from '../shell/host';
import { t, uiLanguage } from '../shell/i18n';
import { applyWorkMode, fillModeSelect, setWorkMode } from '../shell/modes';
import { type DeviceIdentity, state } from '../shell/state';
import { switchWorkspaceView, toggleFocusMode } from '../shell/views';
import { rebuildMirrorComparison } from '../studio/mirror';
import { wireBinder } from '../workspace/binder';
import { wireEditor } from '../workspace/editor';
import { wireSidePanel } from '../workspace/inspector';
import { flushMetadataSaves } from '../workspace/planning';
import { wirePlanningViews } from '../workspace/planningViews';
import { ensureFirstProject, loadWorkspace, wireRecords } from '../workspace/records';
import { flushPendingSaves } from '../workspace/save';
import { openReplaceDialog, openSearchDialog, wireSearch } from '../workspace/search';
import { wireSnapshots } from '../workspace/snapshots';
import { flushRedraws } from './wiring';

export const DATABASE_URL = 'sqlite:tolvane.db';

export type BootStage =
  | 'database'
  | 'device_identity'
  | 'initial_project'
  | 'event_binding'
  | 'workspace'
  | 'companion'
  | 'account'
  | 'receipts'
  | 'ready';

/** The stage the boot is in (recorded before each stage's work begins). */
export let bootStage: BootStage | null = null;

function enterStage(stage: BootStage): void {
  bootStage = stage;
  document.documentElement.dataset.bootStage = stage;
}

/** A failure of one of the stages run side by side, naming that stage. */
class StageFailure {
  constructor(
    readonly stage: BootStage,
    readonly cause: unknown,
  ) {}
}

/**
 * Runs stages at the same time and waits for all of them; when any fails, the first failing one
 * in the given order is the one the boot error names.
 */
async function sideBySide(stages: [BootStage, () => Promise<unknown>][]): Promise<void> {
  const outcomes = await Promise.allSettled(
    stages.map(([stage, run]) => {
      enterStage(stage);
      return run();
    }),
  );
  outcomes.forEach((outcome, i) => {
    if (outcome.status === 'rejected') {
      throw new StageFailure(stages[i]![0], outcome.reason);
    }
  });
}

/** "name: message" for an error object; otherwise the value as text, or "unknown". */
export function bootErrorDetail(error: unknown): string {
  if (error instanceof Error) {
    return `${error.name}: ${error.message}`;
  }
  if (error === null || error === undefined || error === '') {
    return 'unknown';
  }
  return String(error);
}

function showBootError(stage: BootStage | null, error: unknown): void {
  console.error('Tolvane desktop boot failed', error);
  setText('bootErrorMessage', `${stage ?? 'unknown'} · ${bootErrorDetail(error)}`);
  setShown('bootError', true);
  document.documentElement.dataset.bootFailed = stage ?? 'unknown';
  showToast(t('databaseError'));
}

function reportFailure(what: string) {
  return (error: unknown): void => console.error(`${what} failed`, error);
}

/** Ctrl/Cmd+Shift+F opens the search dialog; Ctrl/Cmd+H the replace dialog. */
export function onGlobalKeyDown(event: KeyboardEvent): void {
  if (
    event.key === 'Escape' &&
    !event.defaultPrevented &&
    document.querySelector('dialog[open]') === null &&
    document.querySelector('.app-shell.focus') !== null
  ) {
    // Escape ends focus mode when no dialog or menu took it.
    event.preventDefault();
    toggleFocusMode(false);
    return;
  }
  if (!event.ctrlKey && !event.metaKey) {
    return;
  }
  const key = event.key.toLowerCase();
  if (event.shiftKey && key === 'f') {
    event.preventDefault();
    openSearchDialog();
  } else if (!event.shiftKey && key === 'h') {
    event.preventDefault();
    openReplaceDialog();
  }
}

function onAccountChange(): void {
  companionAccountChanged();
  resetSyncRetry();
  showSyncStatus(null);
  runSync().catch(reportFailure('sync'));
}

/** Every control of the workspace (stage "event_binding"). */
function bindEvents(): void {
  wireEditor();
  for (const tab of document.querySelectorAll<HTMLElement>('.workspace-tab[data-view]')) {
    tab.addEventListener('click', () => switchWorkspaceView(tab.dataset.view));
  }
  wireSidePanel();
  wireSnapshots();
  wirePlanningViews();
  const modeSelect = maybeById<HTMLSelectElement>('modeSelect');
  if (modeSelect) {
    fillModeSelect(modeSelect);
    modeSelect.addEventListener('change', () => setWorkMode(modeSelect.value));
  }
  wireRecords();
  wireBinder();
  onClick('focusMode', () => toggleFocusMode(), 'focus mode');
  const exportMenu = maybeById<HTMLDetailsElement>('exportMenu');
  exportMenu?.addEventListener('keydown', (event) => onMenuKey(exportMenu, event));
  // Exports load their code with the first use.
  onClick(
    'exportProof',
    async () => (await import('../proof/localProof')).exportLocalProof(),
    'the local proof export',
  );
  wireReportDialog();
  onClick(
    'exportMarkdown',
    async () => (await import('../workspace/exporter')).exportDocumentMarkdown(),
    'Markdown export',
  );
  onClick('exportPdf', async () => (await import('../workspace/exporter')).printDocument(), 'printing');
  onClick(
    'exportWord',
    async () => (await import('../workspace/exporter')).exportDocumentWord(),
    'Word export',
  );
  onClick('checkUpdates', onUpdateButton, 'the update check');
  onClick('accountButton', openAccountDialog, 'opening the account');
  wireSearch();
  onClick('refreshCanonicalMirror', rebuildMirrorComparison, 'the mirror rebuild');
  document.addEventListener('keydown', onGlobalKeyDown);
  wireCertificateDialog();
  refreshLastCertificateLink();
  // The conflict review is needed only when there are conflicts: it loads on first use.
  onClick(
    'openSyncConflicts',
    async () => (await import('../cloud/conflicts')).openConflictDialog(),
    'opening conflicts',
  );
}

let timersStarted = false;

function flushOnHide(): void {
  flushMetadataSaves().catch(reportFailure('writing metadata'));
  writeSessionRow().catch(reportFailure('writing the session'));
}

/** The recurring work that runs once the boot is through "receipts". */
function startTimers(): void {
  if (timersStarted) {
    return;
  }
  timersStarted = true;
  setInterval(() => {
    activeTick(document.hasFocus()).catch(reportFailure('the active-time tick'));
  }, 10000);
  setInterval(() => {
    writeSessionRow().catch(reportFailure('writing the session'));
  }, 10000);
  setInterval(() => {
    appendCheckpoint('timer').catch(reportFailure('the timer checkpoint'));
  }, 60000);
  setInterval(() => {
    runSync().catch(reportFailure('sync'));
  }, 30000);
  setTimeout(() => {
    checkForUpdates({ silent: true }).catch(reportFailure('the update check'));
  }, 1200);
  window.addEventListener('online', () => {
    resetSyncRetry();
    runSync().catch(reportFailure('sync'));
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') {
      flushOnHide();
    }
  });
  window.addEventListener('beforeunload', flushOnHide);
}

/**
 * Before the window closes: the document save still waiting for its delay runs now, metadata
 * is written, and the writing session ends at its last activity (after the disclosures of
 * pastes still being written, which belong to it). The host waits for this before it closes
 * the window, so nothing typed in the last moments is lost.
 */
export async function prepareForClose(): Promise<void> {
  const endSession = async () => {
    await settlePasteWrites();
    await endSessionAtClose();
  };
  // Metadata is flushed on its own as well: a failing document save must not keep it back.
  const results = await Promise.allSettled([flushPendingSaves(), flushMetadataSaves(), endSession()]);
  for (const result of results) {
    if (result.status === 'rejected') {
      console.error('writing before close failed', result.reason);
    }
  }
}

/** The boot's first two requests, which need nothing from the page and nothing of each other. */
export interface EarlyRequests {
  database: Promise<Database>;
  identity: Promise<DeviceIdentity>;
}

/**
 * Asks the host to open the database and read the device identity. Sent before the first paint,
 * they are answered while the page paints; each is awaited in its own stage, so a failure still
 * names that stage (and is not an unhandled rejection before then). Neither shows anything.
 */
export function sendEarlyRequests(): EarlyRequests {
  const database = Database.load(DATABASE_URL);
  const identity = invoke<DeviceIdentity>('device_identity');
  database.catch(() => undefined);
  identity.catch(() => undefined);
  return { database, identity };
}

/** Runs the boot stages in order; a failing stage stops the boot and shows the error block. */
export async function boot(early: EarlyRequests = sendEarlyRequests()): Promise<void> {
  maybeById('reloadAfterBootError')?.addEventListener('click', () => window.location.reload());
  (window as unknown as { __tolvaneBeforeClose?: () => Promise<void> }).__tolvaneBeforeClose =
    prepareForClose;
  try {
    enterStage('database');
    state.db = await early.database;
    // Sessions a killed process left open end before this start stores one of its own. A
    // failure leaves them open (the next start tries again); it does not stop the workspace.
    await endAbandonedSessions().catch(reportFailure('ending the sessions left open'));

    enterStage('device_identity');
    state.device = await early.identity;
    // The device's public keys are kept so that an export carries the key of every link. A
    // failure leaves the current key to be kept at its first signature; it stops nothing.
    const device = state.device;
    await loadKeptDeviceKeys()
      .then(() => (device ? keepDeviceKey(device) : undefined))
      .catch((error: unknown) => console.error('device key record', error));

    enterStage('initial_project');
    await ensureFirstProject();

    enterStage('event_binding');
    bindEvents();

    enterStage('workspace');
    await loadWorkspace();
    applyWorkMode();

    // These read what they need on their own and change nothing the others read.
    const db = state.db;
    await sideBySide([
      [
        'companion',
        () =>
          startCompanionImports({
            db,
            language: uiLanguage(),
            authenticatedRequest,
            accountState,
            openAccount: () => {
              closeModal('companionImportDialog');
              openAccountDialog();
            },
            notify: showToast,
            downloadJson,
          }),
      ],
      ['account', () => startAccount(uiLanguage(), onAccountChange)],
      [
        'receipts',
        () =>
          Promise.all([
            loadLastCertificate(),
            refreshConflictCount(),
            refreshExcludedCount(),
            initialSyncStatus(),
          ]),
      ],
    ]);

    startTimers();
    flushRedraws();
    enterStage('ready');
    // The host reloads the page with this mark when the web process ended on its own.
    if (new URLSearchParams(location.search).has('recovered')) {
      showToast(t('pageRecovered'));
    }
  } catch (error) {
    if (error instanceof StageFailure) {
      showBootError(error.stage, error.cause);
    } else {
      showBootError(bootStage, error);
    }
  }
}
