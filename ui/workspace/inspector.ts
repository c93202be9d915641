// The side panel's panes, the inspector and snapshots. (Interface in place: pane switching and
// the writing language work; the inspector fields and snapshots arrive with the inspector
// module.)
import { maybeById, setShown } from '../shell/dom';
import { uiLanguage } from '../shell/i18n';
import { diagnosticsEnabled } from '../shell/settings';
import type { DocumentRow } from '../shell/state';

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
    void renderSnapshots();
  }
}

export function isSnapshotsPaneVisible(): boolean {
  const pane = maybeById('snapshotsPane');
  return pane !== null && !pane.hidden;
}

/** The document's language for spell checking: its own "it"/"en", else the interface's. */
export function effectiveWritingLanguage(row: Pick<DocumentRow, 'lang'> | null | undefined): 'it' | 'en' {
  const lang = row?.lang;
  return lang === 'it' || lang === 'en' ? lang : uiLanguage();
}

/** Sets the spell-checking language of the editor, the title and the synopsis. */
export function applyWritingLanguage(row: Pick<DocumentRow, 'lang'> | null | undefined): void {
  const lang = effectiveWritingLanguage(row);
  for (const id of ['editor', 'documentTitle', 'inspectorSynopsis']) {
    maybeById(id)?.setAttribute('lang', lang);
  }
}

/** Fills the inspector from the open document. */
export function renderInspector(): void {}

/** Redraws the word-target progress meter. */
export function refreshTargetProgress(): void {}

/** Lists the open document's snapshots. */
export async function renderSnapshots(): Promise<void> {}

/** Wires the pane tabs, the inspector fields and the snapshot button. */
export function wireSidePanel(): void {
  for (const tab of document.querySelectorAll<HTMLElement>('.pane-tab[data-pane]')) {
    tab.addEventListener('click', () => showSidePane(tab.dataset.pane));
  }
  setShown('showMigrationPane', diagnosticsEnabled());
}
