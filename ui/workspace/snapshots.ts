// Snapshots: versions of the open document's text taken by hand, kept only in the local
// database (never synchronised, certified or exported), listed, restored through the ledger as
// a tracked "snapshot_restore", and deleted.
import { element, maybeById } from '../shell/dom';
import { formatDateTime, formatTime, showToast } from '../shell/helpers';
import { t } from '../shell/i18n';
import type { TextKey } from '../shell/i18n';
import { state } from '../shell/state';
import { nowIso, uuidv4 } from '../shell/util';
import { runTrackedTransformation, textDiffImpact, TransformationSealError } from '../proof/ledger';
import { sanitizeEditorHtml } from '../proof/sanitize';
import { proofSurface } from '../proof/surface';
import { flushPendingSaves, saveDocumentNow } from './save';
import { refreshEmptyState, surfaceDocumentId, surfaceStoredHtml, surfaceWordCount } from './surface';

type SnapshotRow = {
  id: string;
  title: unknown;
  word_count: unknown;
  created_at: unknown;
};

export function isSnapshotsPaneVisible(): boolean {
  const pane = maybeById('snapshotsPane');
  return pane !== null && !pane.hidden;
}

/** The live count against a snapshot's: "±0", "+30", "-20". */
export function wordDifference(now: number, then: number): string {
  const difference = now - then;
  if (difference === 0) {
    return '±0';
  }
  return difference > 0 ? `+${difference}` : String(difference);
}

function wordCountOf(row: SnapshotRow): number {
  const n = Number(row.word_count);
  return Number.isFinite(n) ? n : 0;
}

function metaLine(createdAt: unknown, words: number, liveWords: number): string {
  return `${formatDateTime(createdAt)} · ${words} ${t('wordsShort')} · ${wordDifference(liveWords, words)}`;
}

function snapshotEntry(row: SnapshotRow, liveWords: number): HTMLElement {
  const words = wordCountOf(row);
  const title = typeof row.title === 'string' ? row.title : '';
  return element(
    'div',
    { className: 'snapshot-row', dataset: { id: row.id, words: String(words) } },
    element(
      'div',
      { className: 'snapshot-info' },
      element('p', {
        className: 'snapshot-name',
        text: title === '' ? formatDateTime(row.created_at) : title,
      }),
      element('p', {
        className: 'snapshot-meta',
        text: metaLine(row.created_at, words, liveWords),
        dataset: { createdAt: String(row.created_at ?? '') },
      }),
    ),
    element(
      'div',
      { className: 'snapshot-actions' },
      element('button', {
        className: 'text-button',
        text: t('restore'),
        attrs: { type: 'button' },
        dataset: { action: 'restore' },
      }),
      element('button', {
        className: 'text-button danger',
        text: t('delete'),
        attrs: { type: 'button' },
        dataset: { action: 'delete' },
      }),
    ),
  );
}

function showEmpty(list: HTMLElement | null): void {
  list?.replaceChildren(element('p', { className: 'hint snapshot-empty', text: t('snapshotEmpty') }));
}

let listing = 0;

/** Lists the open document's snapshots, newest first, each against the live word count. */
export async function renderSnapshots(): Promise<void> {
  const button = maybeById<HTMLButtonElement>('takeSnapshotButton');
  const list = maybeById('snapshotList');
  const documentId = state.documentId;
  const db = state.db;
  const drawing = ++listing;
  if (button) {
    button.disabled = documentId === null;
  }
  if (documentId === null || !db) {
    showEmpty(list);
    return;
  }
  const rows = await db.select<SnapshotRow>(
    'SELECT id,title,word_count,created_at FROM snapshots WHERE document_id=$1 ORDER BY created_at DESC',
    [documentId],
  );
  if (drawing !== listing || state.documentId !== documentId) {
    return;
  }
  if (rows.length === 0) {
    showEmpty(list);
    return;
  }
  const liveWords = surfaceWordCount();
  list?.replaceChildren(...rows.map((row) => snapshotEntry(row, liveWords)));
}

/** Brings the word-count differences of the listed snapshots up to the live count. */
export function refreshSnapshotDifferences(): void {
  if (!isSnapshotsPaneVisible()) {
    return;
  }
  const liveWords = surfaceWordCount();
  for (const entry of maybeById('snapshotList')?.querySelectorAll<HTMLElement>('.snapshot-row') ?? []) {
    const meta = entry.querySelector<HTMLElement>('.snapshot-meta');
    if (meta) {
      meta.textContent = metaLine(meta.dataset.createdAt, Number(entry.dataset.words) || 0, liveWords);
    }
  }
}

/** Keeps the open document's text as it is now (saved first, so both agree). */
export async function takeSnapshot(): Promise<void> {
  const documentId = state.documentId;
  const db = state.db;
  if (documentId === null || !db || surfaceDocumentId() !== documentId) {
    return;
  }
  await saveDocumentNow();
  if (state.documentId !== documentId || surfaceDocumentId() !== documentId) {
    return;
  }
  await db.execute(
    'INSERT INTO snapshots (id,document_id,title,content,word_count,created_at) VALUES ($1,$2,$3,$4,$5,$6)',
    [uuidv4(), documentId, '', surfaceStoredHtml(), surfaceWordCount(), nowIso()],
  );
  showToast(t('snapshotTaken'));
  await renderSnapshots();
}

/**
 * Keeps the open document's text as it is, titled "Before restore · 14:32" and the like, before
 * a change that replaces it. The text is saved first (a delayed save may still be waiting).
 */
export async function takeAutomaticSnapshot(titleKey: TextKey): Promise<void> {
  const documentId = state.documentId;
  const db = state.db;
  if (documentId === null || !db || surfaceDocumentId() !== documentId) {
    return;
  }
  await flushPendingSaves();
  if (state.documentId !== documentId || surfaceDocumentId() !== documentId) {
    return;
  }
  await db.execute(
    'INSERT INTO snapshots (id,document_id,title,content,word_count,created_at) VALUES ($1,$2,$3,$4,$5,$6)',
    [
      uuidv4(),
      documentId,
      `${t(titleKey)} · ${formatTime(new Date())}`,
      surfaceStoredHtml(),
      surfaceWordCount(),
      nowIso(),
    ],
  );
  if (isSnapshotsPaneVisible()) {
    await renderSnapshots();
  }
}

function confirmed(text: string): boolean {
  return typeof window.confirm === 'function' && window.confirm(text);
}

/**
 * Puts a snapshot's text back into the open document, after the author confirms, as a tracked
 * transformation: one ledger entry and one "transformation" checkpoint, or nothing at all.
 */
export async function restoreSnapshot(snapshotId: string): Promise<void> {
  const documentId = state.documentId;
  const db = state.db;
  if (documentId === null || !db || !confirmed(t('restoreConfirm'))) {
    return;
  }
  try {
    const [row] = await db.select<{ content: unknown }>(
      'SELECT content FROM snapshots WHERE id=$1 AND document_id=$2',
      [snapshotId, documentId],
    );
    if (!row || state.documentId !== documentId) {
      return;
    }
    // A delayed save still waiting runs first: what was typed is stored before it is replaced.
    // Should it fail, the restore still may go on: the transformation records nothing unless
    // its own save succeeds, and otherwise puts the text back.
    await flushPendingSaves().catch((error: unknown) =>
      console.warn('saving before the restore failed', error),
    );
    const html = sanitizeEditorHtml(typeof row.content === 'string' ? row.content : '');
    if (html !== surfaceStoredHtml()) {
      // The text the restore replaces is kept as a snapshot of its own, so it can be found again.
      await takeAutomaticSnapshot('snapshotBeforeRestore');
    }
    const result = await runTrackedTransformation({
      type: 'snapshot_restore',
      source: 'local_snapshot',
      mutate: () => {
        proofSurface().setHtml(html);
        return true;
      },
      impact: ({ beforeRawText, afterRawText }) => textDiffImpact(beforeRawText, afterRawText),
      metadata: () => ({ snapshotId }),
    });
    if (result.changed) {
      showToast(t('restored'));
      await renderSnapshots();
    }
  } catch (error) {
    console.error('Tracked snapshot restore failed', error);
    showToast(t('databaseError'));
    if (error instanceof TransformationSealError) {
      // The text was restored and recorded; only its seal failed. The list follows the text.
      await renderSnapshots().catch(() => undefined);
    }
  } finally {
    refreshEmptyState();
  }
}

/** Deletes a snapshot of the open document after the author confirms; the proof is untouched. */
export async function deleteSnapshot(snapshotId: string): Promise<void> {
  const documentId = state.documentId;
  const db = state.db;
  if (documentId === null || !db || !confirmed(t('deleteSnapshotConfirm'))) {
    return;
  }
  await db.execute('DELETE FROM snapshots WHERE id=$1 AND document_id=$2', [snapshotId, documentId]);
  showToast(t('deleted'));
  await renderSnapshots();
}

function reportFailure(what: string) {
  return (error: unknown): void => console.error(`${what} failed`, error);
}

/** Wires the snapshot button and the list's buttons (one listener for the whole list). */
export function wireSnapshots(): void {
  maybeById('takeSnapshotButton')?.addEventListener('click', () => {
    takeSnapshot().catch(reportFailure('taking the snapshot'));
  });
  maybeById('snapshotList')?.addEventListener('click', (event) => {
    const button =
      event.target instanceof Element ? event.target.closest<HTMLElement>('[data-action]') : null;
    const id = button?.closest<HTMLElement>('.snapshot-row')?.dataset.id;
    if (!button || id === undefined) {
      return;
    }
    if (button.dataset.action === 'restore') {
      restoreSnapshot(id).catch(reportFailure('restoring the snapshot'));
    } else if (button.dataset.action === 'delete') {
      deleteSnapshot(id).catch(reportFailure('deleting the snapshot'));
    }
  });
}
