// The signed checkpoint chain of the open document.
// (Interface in place; filled in with the proof core.)
import { state } from '../shell/state';

export type CheckpointKind =
  'baseline' | 'activity' | 'timer' | 'document_switch' | 'export' | 'transformation';

/** Loads the open document's chain into the app state. */
export async function loadCheckpoints(_documentId: string): Promise<void> {
  state.checkpoints = [];
  state.previousHash = 'genesis';
  state.eventsSinceCheckpoint = 0;
}

/** Counts one edit event; an "activity" checkpoint follows after enough of them. */
export function noteEditEvent(): void {}

/** Appends a checkpoint of the given kind to the open document's chain. */
export async function appendCheckpoint(_kind: CheckpointKind): Promise<void> {}
