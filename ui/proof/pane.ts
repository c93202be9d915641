// The proof pane and the timeline view. (Interface in place; filled in with the proof core.)

/** Recomputes and writes every field of the proof pane. */
export function refreshProofPane(): void {}

/** Builds the timeline view's content. */
export async function renderTimeline(): Promise<void> {}
