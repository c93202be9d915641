// The content-operation ledger and tracked transformations of the open document's text.
// (Interface in place; filled in with the proof core.)
import { state } from '../shell/state';

/** Loads the open document's ledger into the app state. */
export async function loadOperations(_documentId: string): Promise<void> {
  state.operations = [];
  state.operationHead = 'genesis';
}
