// The proof pane: a live summary of what the proof core holds for the open document. It reads
// only counts, times and the chain head; it never shows or compares text.
import { maybeById, setShown, setText } from '../shell/dom';
import { formatDuration } from '../shell/helpers';
import { t } from '../shell/i18n';
import { state } from '../shell/state';
import { foreignKeyCheckpoints } from './chain';
import { displayTotals } from './session';
import { proofSurface } from './surface';

/**
 * Trace completeness in percent, rounded half up. Computed in twentieths so that the halves
 * are exact: 30·w/300 + 30·a/600 + 30·c/3 + 10·d = (2w + a + 200c + 200d) / 20.
 */
export function traceScore(
  words: number,
  activeSeconds: number,
  checkpoints: number,
  hasDevice: boolean,
): number {
  if (words <= 0) {
    return 0;
  }
  const clamp = (v: number, max: number) => Math.min(max, Math.max(0, Number.isFinite(v) ? v : 0));
  const twentieths =
    2 * clamp(words, 300) + clamp(activeSeconds, 600) + 200 * clamp(checkpoints, 3) + (hasDevice ? 200 : 0);
  return Math.min(100, Math.floor((twentieths + 10) / 20));
}

/** Whether the history note shows: no words now, but recorded activity. */
export function showsHistoryNote(words: number, totals: ReturnType<typeof displayTotals>): boolean {
  return (
    words === 0 &&
    (totals.activeSeconds > 0 ||
      totals.stats.typed > 0 ||
      totals.stats.deleted > 0 ||
      totals.stats.pasted > 0)
  );
}

/** Recomputes and writes every field of the proof pane. */
export function refreshProofPane(): void {
  if (typeof document === 'undefined') {
    return;
  }
  const words = state.documentId ? proofSurface().wordCount() : 0;
  const totals = displayTotals();
  setText('wordCount', String(words));
  setText('activeTime', formatDuration(totals.activeSeconds));
  setText('typedCount', String(totals.stats.typed));
  setText('pastedCount', String(totals.stats.pasted));
  setText('checkpointCount', String(state.checkpoints.length));
  setText('latestHash', state.previousHash);
  const latest = maybeById('latestHash');
  if (latest) {
    latest.title = state.previousHash;
  }

  const foreign = foreignKeyCheckpoints().length > 0;
  setText('deviceKeyNotice', foreign ? t('deviceKeyChanged') : '');
  setShown('deviceKeyNotice', foreign);

  const showNote = showsHistoryNote(words, totals);
  setText('proofContext', showNote ? t('historicalActivity') : '');
  setShown('proofContext', showNote);

  const score = traceScore(words, totals.activeSeconds, state.checkpoints.length, state.device !== null);
  setText('proofScore', `${score}%`);
  const bar = maybeById('proofBar');
  if (bar) {
    bar.style.width = `${score}%`;
  }
}
