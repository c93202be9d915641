// The seams between features, installed by the composition root before any control is wired:
// the editing surface the proof core reads and saves through, and who redraws what when a
// feature announces a change.
import { provideSyncHost } from '../cloud/syncHost';
import { refreshProofPane } from '../proof/pane';
import { provideProofSurface } from '../proof/surface';
import { renderTimeline } from '../proof/timeline';
import { builtDialog, oncePerFrame } from '../shell/dom';
import { clearSubscriptions, on } from '../shell/events';
import { state } from '../shell/state';
import { refreshSidebar } from '../workspace/binder';
import { refreshInspectorFor, refreshTargetProgress, renderInspector } from '../workspace/inspector';
import {
  redrawShownPlanningView,
  refreshPlanningItem,
  renderPlanning,
  renderScrivenings,
} from '../workspace/planningViews';
import { openDocument } from '../workspace/editor';
import { loadWorkspace, reloadWorkspaceLists } from '../workspace/records';
import { flushPendingSaves, saveDocumentNow } from '../workspace/save';
import { refreshSnapshotDifferences } from '../workspace/snapshots';
import { editorProofSurface, setSaveIndicator, showDocumentInSurface } from '../workspace/surface';
import { mirrorDocument } from '../studio/mirror';

let flushes: (() => void)[] = [];

/** Draws now whatever redraw is waiting for its frame. */
export function flushRedraws(): void {
  for (const flush of flushes) {
    flush();
  }
}

function reportViewFailure(view: string) {
  return (error: unknown): void => console.error(`rendering the ${view} view failed`, error);
}

/** Wires the features together (from nothing: earlier subscriptions end). */
export function installSeams(): void {
  clearSubscriptions();
  provideProofSurface(editorProofSurface((reason) => saveDocumentNow(reason)));
  provideSyncHost({
    flushPendingSaves,
    reloadWorkspaceLists,
    loadWorkspace,
    openDocument,
    showStoredDocument: (id, title, html) => {
      showDocumentInSurface(id, title, html);
      setSaveIndicator(false);
    },
    renderInspector,
    // An open dialog means the module has loaded already.
    reloadConflictsIfOpen: async () => {
      if (builtDialog('syncConflictDialog')?.open === true) {
        await (await import('../cloud/conflicts')).reloadConflictsIfOpen();
      }
    },
    mirrorDocument,
  });
  // Redraws follow the announcements at most once a frame: typing in a long text announces
  // a change with every keystroke.
  const redrawProof = oncePerFrame(() => {
    refreshProofPane();
    refreshTargetProgress();
    refreshSnapshotDifferences();
  });
  const redrawSidebar = oncePerFrame(refreshSidebar);
  flushes = [redrawProof.flush, redrawSidebar.flush];
  on('proof-changed', redrawProof);
  on('records-changed', ({ documentId }) => {
    // A document outside the shown project changes nothing the binder shows.
    if (documentId === undefined || state.documents.some((doc) => doc.id === documentId)) {
      redrawSidebar();
    }
  });
  on('view-shown', ({ view }) => {
    const report = reportViewFailure(view);
    if (view === 'timeline') {
      renderTimeline().catch(report);
    } else if (view === 'scrivenings') {
      renderScrivenings().catch(report);
    } else if (view === 'corkboard' || view === 'outliner') {
      renderPlanning().catch(report);
    }
  });
  on('planning-changed', () => {
    redrawShownPlanningView().catch(reportViewFailure(state.workspaceView));
  });
  on('metadata-changed', ({ documentId }) => {
    refreshPlanningItem(documentId);
    refreshInspectorFor(documentId);
  });
}
