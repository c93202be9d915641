// The seams between features, installed by the composition root before any control is wired:
// the editing surface the proof core reads and saves through, and who redraws what when a
// feature announces a change.
import { refreshProofPane } from '../proof/pane';
import { provideProofSurface } from '../proof/surface';
import { renderTimeline } from '../proof/timeline';
import { clearSubscriptions, on } from '../shell/events';
import { refreshSidebar } from '../workspace/binder';
import { refreshTargetProgress } from '../workspace/inspector';
import { renderPlanning, renderScrivenings } from '../workspace/planning';
import { saveDocumentNow } from '../workspace/save';
import { editorProofSurface } from '../workspace/surface';

function reportViewFailure(view: string) {
  return (error: unknown): void => console.error(`rendering the ${view} view failed`, error);
}

/** Wires the features together (from nothing: earlier subscriptions end). */
export function installSeams(): void {
  clearSubscriptions();
  provideProofSurface(editorProofSurface((reason) => saveDocumentNow(reason)));
  on('proof-changed', () => {
    refreshProofPane();
    refreshTargetProgress();
  });
  on('records-changed', () => refreshSidebar());
  on('view-shown', ({ view }) => {
    const report = reportViewFailure(view);
    if (view === 'timeline') {
      renderTimeline().catch(report);
    } else if (view === 'scrivenings') {
      Promise.resolve()
        .then(() => renderScrivenings())
        .catch(report);
    } else if (view === 'corkboard' || view === 'outliner') {
      Promise.resolve()
        .then(() => renderPlanning())
        .catch(report);
    }
  });
}
