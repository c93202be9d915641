// Notifications between features. A feature that changed something announces it here; the
// features that show it subscribe (the composition root wires them), so no feature imports
// the one above it to ask for a redraw.
import type { WorkspaceView } from './state';

export interface AppEvents {
  /** The open document's proof counters, chain or ledger moved: the proof pane redraws. */
  'proof-changed': undefined;
  /**
   * Records of the shown project changed (a save, a move, a creation): the binder redraws.
   * `documentId` names the document concerned, when one is.
   */
  'records-changed': { documentId?: string };
  /** Planning metadata of a document changed in memory (its write follows later). */
  'metadata-changed': { documentId: string };
  /** What the planning views show changed as a whole: a shown planning view redraws. */
  'planning-changed': undefined;
  /** A centre view was made visible and wants its content. */
  'view-shown': { view: WorkspaceView };
}

export type AppEventName = keyof AppEvents;
type Handler<K extends AppEventName> = (payload: AppEvents[K]) => void;

const handlers = new Map<AppEventName, Set<Handler<never>>>();

/** Subscribes to an event; returns the function that ends the subscription. */
export function on<K extends AppEventName>(name: K, handler: Handler<K>): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler as Handler<never>);
  return () => {
    set.delete(handler as Handler<never>);
  };
}

/**
 * Tells every subscriber, synchronously and in subscription order. A failing subscriber is
 * reported and does not keep the others from hearing the event.
 */
export function emit<K extends AppEventName>(
  name: K,
  ...payload: AppEvents[K] extends undefined ? [] : [AppEvents[K]]
): void {
  for (const handler of [...(handlers.get(name) ?? [])]) {
    try {
      (handler as Handler<K>)(payload[0] as AppEvents[K]);
    } catch (error) {
      console.error(`a subscriber of ${name} failed`, error);
    }
  }
}

/** Ends every subscription (test fixtures that wire the features again). */
export function clearSubscriptions(): void {
  handlers.clear();
}
