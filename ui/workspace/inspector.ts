// The side panel's panes and the inspector: the open document's planning metadata, writing
// language, notes and keywords, and the progress towards its word target. Edits go into the
// in-memory row at once and into the database 500 ms later (updateDocumentMetadata).
import { element, maybeById, setShown, setText } from '../shell/dom';
import { emit } from '../shell/events';
import { t, tf, uiLanguage } from '../shell/i18n';
import { setSpellingLanguages } from '../shell/host';
import { diagnosticsEnabled } from '../shell/settings';
import { type DocumentRow, state } from '../shell/state';
import { runMirrorDiagnostic } from '../studio/mirror';
import {
  LABEL_TEXT,
  LABELS,
  normaliseLabel,
  normaliseStatus,
  normaliseTarget,
  progressPercent,
  STATUS_TEXT,
  updateDocumentMetadata,
  WRITING_STATUSES,
} from './planning';
import { renderSnapshots } from './snapshots';
import { surfaceDocumentId, surfaceWordCount } from './surface';

export type SidePane = 'proof' | 'inspector' | 'snapshots' | 'migration';

const PANES: Readonly<Record<SidePane, { pane: string; tab: string }>> = {
  proof: { pane: 'proofPane', tab: 'showProofPane' },
  inspector: { pane: 'inspectorPane', tab: 'showInspectorPane' },
  snapshots: { pane: 'snapshotsPane', tab: 'showSnapshotsPane' },
  migration: { pane: 'migrationPane', tab: 'showMigrationPane' },
};

/** Shows one pane of the side panel; "migration" only while diagnostics are switched on. */
export function showSidePane(name: unknown): void {
  let pane: SidePane = Object.prototype.hasOwnProperty.call(PANES, String(name))
    ? (name as SidePane)
    : 'proof';
  if (pane === 'migration' && !diagnosticsEnabled()) {
    pane = 'proof';
  }
  for (const [key, ids] of Object.entries(PANES) as [SidePane, { pane: string; tab: string }][]) {
    const shown = key === pane;
    const tab = maybeById(ids.tab);
    setShown(ids.pane, shown);
    tab?.classList.toggle('active', shown);
    tab?.setAttribute('aria-selected', shown ? 'true' : 'false');
  }
  if (pane === 'inspector') {
    renderInspector();
  } else if (pane === 'snapshots') {
    renderSnapshots().catch((error: unknown) => console.error('listing the snapshots failed', error));
  } else if (pane === 'migration') {
    runMirrorDiagnostic().catch((error: unknown) => console.error('the mirror diagnostic failed', error));
  }
}

function isPaneVisible(id: string): boolean {
  const pane = maybeById(id);
  return pane !== null && !pane.hidden;
}

export function isInspectorVisible(): boolean {
  return isPaneVisible('inspectorPane');
}

/** The document's language for spell checking: its own "it"/"en", else the interface's. */
export function effectiveWritingLanguage(
  row: Pick<DocumentRow, 'lang'> | null | undefined,
): 'it' | 'en' | 'en-GB' {
  const lang = row?.lang;
  return lang === 'it' || lang === 'en' || lang === 'en-GB' ? lang : uiLanguage();
}

/** Sets the spell-checking language of the editor, the title and the synopsis. */
export function applyWritingLanguage(row: Pick<DocumentRow, 'lang'> | null | undefined): void {
  const lang = effectiveWritingLanguage(row);
  for (const id of ['editor', 'documentTitle', 'inspectorSynopsis']) {
    maybeById(id)?.setAttribute('lang', lang);
  }
  // The host's spell checker follows the document's own language; both without one.
  const dictionaries = spellingDictionaries(row?.lang);
  if (dictionaries.join() !== sentDictionaries) {
    sentDictionaries = dictionaries.join();
    void Promise.resolve()
      .then(() => setSpellingLanguages(dictionaries))
      .catch(() => {
        sentDictionaries = '';
      });
  }
}

let sentDictionaries = '';

/** The dictionaries that check a document of this writing language. */
export function spellingDictionaries(lang: unknown): string[] {
  if (lang === 'it') return ['it_IT'];
  if (lang === 'en') return ['en_US'];
  if (lang === 'en-GB') return ['en_GB'];
  return ['en_US', 'it_IT'];
}

/** The writing languages offered, under the same names in both interface languages. */
const WRITING_LANGUAGES: readonly { value: 'it' | 'en' | 'en-GB'; name: string }[] = [
  { value: 'it', name: 'Italiano' },
  { value: 'en', name: 'English' },
  { value: 'en-GB', name: 'English (UK)' },
];

/** The keywords of a keywords text: the pieces between commas, trimmed, non-empty, first 30. */
export function keywordList(text: unknown): string[] {
  return String(text ?? '')
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '')
    .slice(0, 30);
}

function openRow(): DocumentRow | null {
  const id = state.documentId;
  return id === null ? null : (state.documents.find((doc) => doc.id === id) ?? null);
}

const TEXT_FIELDS = ['inspectorSynopsis', 'inspectorTarget', 'inspectorNotes', 'inspectorKeywords'] as const;
const CHOOSERS = ['inspectorStatus', 'inspectorLabel', 'inspectorLang'] as const;

// The document whose values the inspector's fields hold: a field that has the focus keeps
// what is being typed only while it still shows that same document.
let shownDocumentId: string | null = null;

function field(id: string): HTMLInputElement | null {
  return maybeById<HTMLInputElement>(id);
}

function fillChooser(id: string, options: readonly { value: string; text: string }[], current: string): void {
  const select = maybeById<HTMLSelectElement>(id);
  if (!select) {
    return;
  }
  select.replaceChildren(
    ...options.map(({ value, text }) => {
      const node = element('option', { text, attrs: { value } });
      node.selected = value === current;
      return node;
    }),
  );
  select.value = current;
}

/** Fills the inspector from the open document (everything disabled and empty with none). */
export function renderInspector(): void {
  const row = openRow();
  for (const id of [...TEXT_FIELDS, ...CHOOSERS]) {
    const control = field(id);
    if (control) {
      control.disabled = row === null;
    }
  }
  const sameDocument = row !== null && row.id === shownDocumentId;
  shownDocumentId = row?.id ?? null;
  const setValue = (id: string, value: string): void => {
    const control = field(id);
    if (control && !(sameDocument && control === document.activeElement)) {
      control.value = value;
    }
  };
  if (!row) {
    setValue('inspectorSynopsis', '');
    setValue('inspectorNotes', '');
    setValue('inspectorKeywords', '');
    setValue('inspectorTarget', '0');
    for (const id of CHOOSERS) {
      maybeById(id)?.replaceChildren();
    }
    renderKeywordChips('');
    refreshTargetProgress();
    return;
  }
  setValue('inspectorSynopsis', String(row.synopsis ?? ''));
  setValue('inspectorNotes', String(row.notes ?? ''));
  setValue('inspectorKeywords', String(row.keywords ?? ''));
  setValue('inspectorTarget', String(normaliseTarget(row.target_words)));
  fillChooser(
    'inspectorStatus',
    WRITING_STATUSES.map((value) => ({ value, text: t(STATUS_TEXT[value]) })),
    normaliseStatus(row.writing_status),
  );
  fillChooser(
    'inspectorLabel',
    LABELS.map((value) => ({ value, text: t(LABEL_TEXT[value]) })),
    normaliseLabel(row.label),
  );
  fillChooser(
    'inspectorLang',
    WRITING_LANGUAGES.map(({ value, name }) => ({ value, text: name })),
    effectiveWritingLanguage(row),
  );
  renderKeywordChips(String(row.keywords ?? ''));
  refreshTargetProgress();
}

/**
 * An edit made elsewhere (a card, a row) of the open document shows in the inspector; an edit
 * made in the inspector itself needs no redraw.
 */
export function refreshInspectorFor(documentId: string): void {
  const pane = maybeById('inspectorPane');
  if (
    documentId === state.documentId &&
    pane !== null &&
    !pane.hidden &&
    !pane.contains(document.activeElement)
  ) {
    renderInspector();
  }
}

/** One button per keyword; clicking one filters the binder by it. */
export function renderKeywordChips(text: string): void {
  const row = maybeById('inspectorKeywordChips');
  row?.replaceChildren(
    ...keywordList(text).map((keyword) =>
      element('button', {
        className: 'keyword-chip',
        text: keyword,
        attrs: { type: 'button', title: t('keywordFilterHint') },
        dataset: { keyword },
      }),
    ),
  );
}

/** Puts a keyword into the binder's filter field and redraws the binder. */
export function filterBinderByKeyword(keyword: string): void {
  const search = maybeById<HTMLInputElement>('search');
  if (search) {
    search.value = keyword;
  }
  emit('records-changed', {});
}

/** Redraws the word-target meter from the live word count of the open document. */
export function refreshTargetProgress(): void {
  const row = openRow();
  const words = row !== null && surfaceDocumentId() === row.id ? surfaceWordCount() : 0;
  const target = row ? normaliseTarget(row.target_words) : 0;
  const percent = progressPercent(words, target);
  setText('inspectorProgress', percent === null ? '-' : `${percent}%`);
  const bar = maybeById('inspectorProgressBar');
  if (bar) {
    bar.style.width = `${percent ?? 0}%`;
  }
  setText('inspectorWordSummary', tf('wordTargetSummary', words, target));
}

// ---------------------------------------------------------------------------------------------
// Field edits

function editOpenDocument(fields: Parameters<typeof updateDocumentMetadata>[1]): DocumentRow | null {
  const row = openRow();
  if (row) {
    updateDocumentMetadata(row.id, fields);
  }
  return row;
}

function onTargetInput(target: HTMLInputElement, showNormalised: boolean): void {
  const value = normaliseTarget(target.value);
  if (showNormalised) {
    target.value = String(value);
  }
  editOpenDocument({ target_words: value });
  refreshTargetProgress();
}

/** Wires the pane tabs, the inspector fields and the keyword chips. */
export function wireSidePanel(): void {
  for (const tab of document.querySelectorAll<HTMLElement>('.pane-tab[data-pane]')) {
    tab.addEventListener('click', () => showSidePane(tab.dataset.pane));
  }
  setShown('showMigrationPane', diagnosticsEnabled());
  const synopsis = field('inspectorSynopsis');
  synopsis?.addEventListener('input', () => editOpenDocument({ synopsis: synopsis.value }));
  const notes = field('inspectorNotes');
  notes?.addEventListener('input', () => editOpenDocument({ notes: notes.value }));
  const status = field('inspectorStatus');
  status?.addEventListener('change', () => editOpenDocument({ writing_status: status.value }));
  const label = field('inspectorLabel');
  label?.addEventListener('change', () => {
    const row = editOpenDocument({ label: label.value });
    if (row) {
      // The binder's label dot and the planning views follow.
      emit('records-changed', { documentId: row.id });
    }
  });
  const lang = field('inspectorLang');
  lang?.addEventListener('change', () => {
    const row = editOpenDocument({ lang: lang.value });
    if (row) {
      applyWritingLanguage(row);
    }
  });
  const target = field('inspectorTarget');
  // While typing the value is taken as it comes; once set (Enter, leaving the field, the
  // arrows) the field shows it normalised.
  target?.addEventListener('input', () => onTargetInput(target, false));
  target?.addEventListener('change', () => onTargetInput(target, true));
  const keywords = field('inspectorKeywords');
  keywords?.addEventListener('input', () => {
    editOpenDocument({ keywords: keywords.value });
    renderKeywordChips(keywords.value);
  });
  maybeById('inspectorKeywordChips')?.addEventListener('click', (event) => {
    const chip = event.target instanceof Element ? event.target.closest<HTMLElement>('.keyword-chip') : null;
    if (chip?.dataset.keyword !== undefined) {
      filterBinderByKeyword(chip.dataset.keyword);
    }
  });
}
