// Undo and redo around the app's own replacements of the text. The engine's history knows
// nothing of a text the app put in (a snapshot restored, a replace-all, a document opened): its
// older steps would apply to a text they no longer match. So the engine undoes only the
// writer's edits made since the last replacement, and the replacement itself is taken back and
// redone by the app, as a tracked transformation of its own.
import {
  latestTransformation,
  runTrackedTransformation,
  textDiffImpact,
  type LatestTransformation,
} from '../proof/ledger';
import { proofSurface } from '../proof/surface';

// The text as the app last put it into the surface; null before any.
let replacedText: string | null = null;
// The engine's undos since the writer's last edit: what its redo may give back.
let engineRedos = 0;

/** The app replaced the surface's text: the engine's steps before it no longer apply. */
export function markTextReplaced(text: string): void {
  replacedText = text;
  engineRedos = 0;
}

/** An input event of the engine (the writer's edit, or the engine's undo or redo). */
export function noteEngineInput(inputType: string): void {
  if (inputType === 'historyUndo') {
    engineRedos += 1;
  } else if (inputType === 'historyRedo') {
    engineRedos = Math.max(0, engineRedos - 1);
  } else {
    engineRedos = 0;
  }
}

export type HistoryCommand = 'undo' | 'redo';
export type HistoryStep = 'engine' | 'app' | 'none';

function appStep(command: HistoryCommand, text: string): LatestTransformation | null {
  const latest = latestTransformation();
  if (latest === null) {
    return null;
  }
  if (command === 'undo') {
    return !latest.undone && text === latest.afterText ? latest : null;
  }
  return latest.undone && text === latest.beforeText ? latest : null;
}

/** Who takes the next undo or redo: the engine, the app (a transformation), or no one. */
export function historyStep(command: HistoryCommand): HistoryStep {
  if (command === 'redo' && engineRedos > 0) {
    return 'engine';
  }
  const text = proofSurface().plainText();
  // Once every edit since the replacement is undone, the text is the replaced one again.
  if (command === 'undo' && replacedText !== null && text !== replacedText) {
    return 'engine';
  }
  if (command === 'undo' && replacedText === null) {
    return 'engine';
  }
  return appStep(command, text) !== null ? 'app' : 'none';
}

let running = false;

/**
 * Takes the latest transformation back (or redoes it) as a tracked transformation: one ledger
 * entry and one checkpoint. False when there was nothing to do. Throws on failure.
 */
export async function runAppHistory(command: HistoryCommand): Promise<boolean> {
  if (running) {
    return false;
  }
  const latest = appStep(command, proofSurface().plainText());
  if (latest === null) {
    return false;
  }
  running = true;
  try {
    const html = command === 'undo' ? latest.beforeHtml : latest.afterHtml;
    const result = await runTrackedTransformation({
      type: command === 'undo' ? 'undo_transformation' : 'redo_transformation',
      source: 'typed_command',
      mutate: () => {
        proofSurface().setHtml(html);
        return true;
      },
      impact: ({ beforeRawText, afterRawText }) => textDiffImpact(beforeRawText, afterRawText),
      metadata: () => ({ operationId: latest.operationId }),
    });
    return result.changed;
  } finally {
    running = false;
  }
}
