// The canonical mirror of saved documents and its diagnostics pane. (Interface in place;
// filled in with the studio document model.)

/** The record a save hands to the mirror. */
export interface MirrorSource {
  id: string;
  projectId: string;
  title: string;
  language: string;
  createdAt: string;
  updatedAt: string;
  html: string;
}

/**
 * Mirrors a just-saved document into its canonical form when mirroring is switched on. Never
 * fails the save that calls it: mirror failures are logged by the mirror itself.
 */
export async function mirrorDocument(_source: MirrorSource, _reason: string): Promise<void> {}

/** Runs the diagnostic shown in the document diagnostics pane. */
export async function runMirrorDiagnostic(): Promise<void> {}
