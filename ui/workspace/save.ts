// Saving the open document: a delayed save after each edit, and one save chain through which
// every write of title and content passes in order.
import { queueStoredDocument } from '../cloud/sync';
import type { Database } from '../shell/database';
import { emit } from '../shell/events';
import { t, uiLanguage } from '../shell/i18n';
import { state } from '../shell/state';
import { nowIso } from '../shell/util';
import { mirrorDocument } from '../studio/mirror';
import { setStoredContent } from './content';
import { spliceOf, type StoredText, storedSizes } from './contentSplice';
import { flushMetadataSaves } from './planning';
import {
  setSaveIndicator,
  surfaceDocumentId,
  surfaceLoad,
  surfaceStoredPieces,
  titleElement,
  warmSurface,
} from './surface';

export type SaveReason =
  | 'save'
  | 'typing'
  | 'formatting'
  | 'paste'
  | 'undo'
  | 'redo'
  | 'metadata'
  | 'diagnostic'
  | 'replace_all'
  | 'snapshot_restore'
  | 'undo_transformation'
  | 'redo_transformation';

export const SAVE_DELAY_MS = 800;
/**
 * While edits keep coming, the delayed save still runs this long after the first edit it
 * holds: steady typing is stored at least every 3 s, not only once the writer pauses.
 */
export const SAVE_MAX_WAIT_MS = 3000;

function reportSaveFailure(error: unknown): void {
  // The indicator stays on "Saving…"; the next save is still attempted.
  console.error('saving the document failed', error);
}

function runDelayedSave(): void {
  // Typing does not move the timer (that would be a timer per key): when it fires early, it is
  // armed again for what is left of the delay.
  const left = Math.min(state.saveLastEditAt + SAVE_DELAY_MS, state.saveDueBy) - performance.now();
  if (left > 0) {
    state.saveTimer = setTimeout(runDelayedSave, left);
    return;
  }
  state.saveTimer = null;
  const taken = state.pendingShadowReason as SaveReason;
  state.pendingShadowReason = 'save';
  saveDocumentNow(taken).catch(reportSaveFailure);
}

/**
 * Saves 800 ms after the last call; each call restarts the delay, but never past 3 s after the
 * first call the pending save holds. Every call counts as an edit of the surface.
 */
export function scheduleSave(reason: SaveReason = 'save'): void {
  state.pendingShadowReason = reason;
  state.editRevision += 1;
  setSaveIndicator(true);
  // The page's monotonic clock: a change of the wall clock neither delays nor hastens the save.
  const now = performance.now();
  state.saveLastEditAt = now;
  if (state.saveTimer === null) {
    state.saveDueBy = now + SAVE_MAX_WAIT_MS;
    state.saveTimer = setTimeout(runDelayedSave, SAVE_DELAY_MS);
  }
}

/**
 * Appends a save of the document open now to the save chain. The save runs after the one
 * before it has settled (its failure ignored) and writes the surface as it is at that moment,
 * but only while the same document is still open.
 */
export function saveDocumentNow(reason: SaveReason | string = 'save'): Promise<void> {
  const documentId = surfaceDocumentId();
  const run: Promise<void> = state.savePromise
    .catch(() => undefined)
    .then(() => writeOpenDocument(documentId, reason, () => state.savePromise === run));
  state.savePromise = run;
  return run;
}

// What the last save stored from the surface; null until a save has written the whole text.
let lastStored: StoredText | null = null;

/**
 * Writes the title and the pieces that changed since `base` was stored, when the row still
 * holds what `base` stored (same length, same `updated_at`: no other write came between).
 * Resolves with the new pieces' sizes, or null when the text must be written whole.
 */
async function writeSplice(
  db: Database,
  documentId: string,
  title: string,
  now: string,
  base: StoredText,
  pieces: readonly string[],
): Promise<number[] | null> {
  const splice = spliceOf(base, pieces);
  if (splice === null) {
    return null;
  }
  const { rowsAffected } = await db.execute(
    'UPDATE documents SET title=$1,content=substr(content,1,$2)||$3||substr(content,$4),updated_at=$5 WHERE id=$6 AND length(content)=$7 AND updated_at=$8',
    [title, splice.keep, splice.text, splice.resume, now, documentId, base.length, base.updatedAt],
  );
  return rowsAffected > 0 ? splice.sizes : null;
}

async function writeOpenDocument(
  documentId: string | null,
  reason: string,
  isLatestSave: () => boolean,
): Promise<void> {
  if (
    documentId === null ||
    documentId !== surfaceDocumentId() ||
    state.syncResolutionGuards.has(`document:${documentId}`)
  ) {
    return;
  }
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  const revision = state.editRevision;
  // Blocks not sanitised yet (a long text just opened, a large paste) are prepared between
  // frames first; the content is then read at once.
  const warm = warmSurface();
  if (warm !== null) {
    await warm;
    if (documentId !== surfaceDocumentId()) {
      return;
    }
  }
  const now = nowIso();
  const title = (titleElement()?.value ?? '').trim() || t('untitled');
  const pieces = surfaceStoredPieces();
  const load = surfaceLoad();
  const base = lastStored?.load === load ? lastStored : null;
  // Until this write is known to have landed, the next save writes the whole text.
  lastStored = null;
  let sizes = base === null ? null : await writeSplice(db, documentId, title, now, base, pieces);
  if (sizes === null) {
    const { rowsAffected } = await db.execute(
      'UPDATE documents SET title=$1,content=$2,updated_at=$3 WHERE id=$4',
      [title, pieces.join(''), now, documentId],
    );
    if (rowsAffected === 0) {
      // The row is gone (removed by a sync or a resolution): the text stays on the surface and
      // the indicator says it is stored nowhere, never "Saved".
      console.warn('saving the document found no row', documentId);
      setSaveIndicator('missing');
      return;
    }
    sizes = storedSizes(pieces);
  }
  if (sizes !== null) {
    lastStored = {
      load,
      pieces,
      sizes,
      length: sizes.reduce((a, b) => a + b, 0),
      updatedAt: now,
    };
  }
  const row = state.documents.find((doc) => doc.id === documentId);
  const titleChanged = row !== undefined && row.title !== title;
  if (row) {
    row.title = title;
    setStoredContent(row, pieces);
    row.updated_at = now;
    await mirrorDocument(
      {
        id: row.id,
        projectId: row.project_id,
        title,
        language: row.lang || uiLanguage(),
        createdAt: row.created_at,
        updatedAt: now,
        html: () => row.content ?? '',
      },
      reason,
    );
    await queueStoredDocument(row.id);
  }
  // "Saved" only when what was stored is what the surface shows: no edit came in while this
  // save ran, none is waiting for its delay, and no other save is queued behind this one.
  if (state.editRevision === revision && state.saveTimer === null && isLatestSave()) {
    setSaveIndicator(false);
  }
  if (titleChanged) {
    // The binder shows titles: only a new title needs a redraw.
    emit('records-changed', { documentId });
  }
}

/**
 * Completes whatever save is outstanding: a pending delayed save runs now, otherwise the chain
 * is waited for (its failure ignored); then pending metadata is written.
 */
export async function flushPendingSaves(): Promise<void> {
  try {
    if (state.saveTimer !== null) {
      clearTimeout(state.saveTimer);
      state.saveTimer = null;
      const taken = state.pendingShadowReason;
      state.pendingShadowReason = 'save';
      await saveDocumentNow(taken);
    } else {
      await state.savePromise.catch(() => undefined);
    }
  } finally {
    // Planning fields are written even when the document save failed; its failure still reaches
    // the caller.
    await flushMetadataSaves();
  }
}
