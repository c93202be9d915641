// Work modes: each enables a set of planning features; a mode only hides elements, it never
// changes data. The mode is the one setting that persists between starts.
import { setShown } from './dom';
import { type TextKey, t } from './i18n';
import { readSetting, WORK_MODE_KEY, writeSetting } from './settings';
import { state } from './state';
import { switchWorkspaceView } from './views';

export type Feature = 'corkboard' | 'outliner' | 'scrivenings' | 'characters' | 'sources' | 'keywords';

export const WORK_MODES = [
  {
    value: 'completo',
    features: ['corkboard', 'outliner', 'scrivenings', 'characters', 'sources', 'keywords'],
  },
  { value: 'studente', features: ['outliner', 'sources'] },
  { value: 'docente', features: ['outliner', 'sources', 'keywords'] },
  {
    value: 'scrittore',
    features: ['corkboard', 'outliner', 'scrivenings', 'characters', 'sources', 'keywords'],
  },
  { value: 'giornalista', features: ['outliner', 'sources', 'keywords'] },
  { value: 'ricercatore', features: ['outliner', 'scrivenings', 'sources', 'keywords'] },
] as const satisfies readonly { value: string; features: readonly Feature[] }[];

export type WorkMode = (typeof WORK_MODES)[number]['value'];

/** The element ids each feature governs. */
export const FEATURE_ELEMENTS: Readonly<Record<Feature, readonly string[]>> = {
  corkboard: ['viewCorkboard'],
  outliner: ['viewOutliner'],
  scrivenings: ['viewScrivenings'],
  characters: ['charactersSection'],
  sources: ['sourcesSection'],
  keywords: ['keywordField', 'inspectorKeywordChips'],
};

/** A known mode value, else "completo". */
export function normaliseWorkMode(value: unknown): WorkMode {
  return WORK_MODES.find((mode) => mode.value === value)?.value ?? 'completo';
}

export function modeFeatures(mode: WorkMode): ReadonlySet<Feature> {
  return new Set(WORK_MODES.find((m) => m.value === mode)?.features ?? WORK_MODES[0].features);
}

export function storedWorkMode(): WorkMode {
  return normaliseWorkMode(readSetting(WORK_MODE_KEY));
}

export function workModeLabel(mode: WorkMode): string {
  return t(`mode_${mode}` as TextKey);
}

/** Fills the chooser with the six modes in table order, the stored one selected. */
export function fillModeSelect(select: HTMLSelectElement): void {
  const current = storedWorkMode();
  select.replaceChildren(
    ...WORK_MODES.map((mode) => {
      const option = document.createElement('option');
      option.value = mode.value;
      option.textContent = workModeLabel(mode.value);
      option.selected = mode.value === current;
      return option;
    }),
  );
  select.value = current;
}

/** Shows or hides every governed element for the stored mode; leaves a hidden planning view. */
export function applyWorkMode(): void {
  const features = modeFeatures(storedWorkMode());
  for (const [feature, ids] of Object.entries(FEATURE_ELEMENTS) as [Feature, readonly string[]][]) {
    for (const id of ids) {
      setShown(id, features.has(feature));
    }
  }
  const view = state.workspaceView;
  if ((view === 'corkboard' || view === 'outliner' || view === 'scrivenings') && !features.has(view)) {
    switchWorkspaceView('editor');
  }
}

export function setWorkMode(value: unknown): void {
  writeSetting(WORK_MODE_KEY, normaliseWorkMode(value));
  applyWorkMode();
}
