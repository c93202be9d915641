// The proof record of the open document as a whole: opening one loads its chain and ledger
// and starts its writing session from the counters' starting values; closing ends the session.
// The editor and every test fixture open documents through here, so both take the same path.
import { createDocumentState, state } from '../shell/state';
import { loadCheckpoints } from './chain';
import { loadOperations } from './ledger';
import { beginDocumentSession, endSession } from './session';

/** Starts the proof record of the document `state.documentId` names. */
export async function openDocumentProof(documentId: string): Promise<void> {
  Object.assign(state, createDocumentState());
  await loadCheckpoints(documentId);
  await loadOperations(documentId);
  await beginDocumentSession();
}

/** Ends the running session and leaves no document's counters, chain or ledger in memory. */
export async function closeDocumentProof(): Promise<void> {
  await endSession();
  Object.assign(state, createDocumentState());
}
