// The centre views of the writing room and focus mode. Switching shows one view and marks its
// tab; the features that draw a view's content hear "view-shown".
import { maybeById, setPressed, setShown, setText } from './dom';
import { emit } from './events';
import { t } from './i18n';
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

/** Shows one centre view, marks its tab and asks for what that view needs. */
export function switchWorkspaceView(value: unknown): void {
  const view = normaliseView(value);
  state.workspaceView = view;
  for (const tab of document.querySelectorAll<HTMLElement>('.workspace-tab[data-view]')) {
    setPressed(tab, tab.dataset.view === view);
  }
  setShown('editorToolbar', view === 'editor');
  setShown('editorScroll', view === 'editor');
  for (const [name, id] of Object.entries(VIEW_ELEMENTS)) {
    setShown(id, view === name);
  }
  setShown('planningScope', view === 'corkboard' || view === 'outliner' || view === 'scrivenings');
  emit('view-shown', { view });
}

/** Toggles focus mode: only the writing room stays; never stored. */
export function toggleFocusMode(force?: boolean): boolean {
  const shell = document.querySelector('.app-shell');
  const on = shell?.classList.toggle('focus', force) ?? false;
  const button = maybeById('focusMode');
  if (button) {
    setText(button, on ? t('exitFocus') : t('focus'));
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  return on;
}
