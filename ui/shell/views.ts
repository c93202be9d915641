// The centre views of the writing room and focus mode.
import { renderTimeline } from '../proof/pane';
import { renderPlanning, renderScrivenings } from '../workspace/planning';
import { t } from './i18n';
import { setViewSwitcher } from './modes';
import { state, type WorkspaceView } from './state';

export const WORKSPACE_VIEWS: readonly WorkspaceView[] = [
  'editor',
  'corkboard',
  'outliner',
  'timeline',
  'scrivenings',
];

const VIEW_ELEMENTS: Readonly<Record<Exclude<WorkspaceView, 'editor'>, string>> = {
  corkboard: 'corkboardView',
  outliner: 'outlinerView',
  timeline: 'timelineView',
  scrivenings: 'scriveningsView',
};

export function normaliseView(value: unknown): WorkspaceView {
  return WORKSPACE_VIEWS.includes(value as WorkspaceView) ? (value as WorkspaceView) : 'editor';
}

function setShown(id: string, shown: boolean): void {
  const element = document.getElementById(id);
  if (element) {
    element.hidden = !shown;
  }
}

/** Shows one centre view, marks its tab and renders what that view needs. */
export function switchWorkspaceView(value: unknown): void {
  const view = normaliseView(value);
  state.workspaceView = view;
  for (const tab of document.querySelectorAll<HTMLElement>('.workspace-tab[data-view]')) {
    const active = tab.dataset.view === view;
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
  setShown('editorToolbar', view === 'editor');
  setShown('editorScroll', view === 'editor');
  for (const [name, id] of Object.entries(VIEW_ELEMENTS)) {
    setShown(id, view === name);
  }
  setShown('planningScope', view === 'corkboard' || view === 'outliner' || view === 'scrivenings');
  const report = (error: unknown): void => console.error(`rendering the ${view} view failed`, error);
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
}

setViewSwitcher(switchWorkspaceView);

/** Toggles focus mode: only the writing room stays; never stored. */
export function toggleFocusMode(force?: boolean): boolean {
  const shell = document.querySelector('.app-shell');
  const on = shell?.classList.toggle('focus', force) ?? false;
  const button = document.getElementById('focusMode');
  if (button) {
    button.textContent = on ? t('exitFocus') : t('focus');
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  return on;
}
