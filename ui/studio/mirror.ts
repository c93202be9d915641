// The canonical mirror of saved documents and its diagnostics pane: what the workspace and the
// sync engine call. Everything behind it (the studio model, the converter, the editor kit) is
// loaded on first use, and only while a diagnostics switch is on, so a normal start loads none
// of it.
import { diagnosticsEnabled } from '../shell/settings';
import { state } from '../shell/state';
import { proofSurface } from '../proof/surface';
import type { MirrorSource } from './legacy';

export type { MirrorSource } from './legacy';

function core() {
  return import('./mirrorCore');
}

/**
 * A document to mirror. Its HTML may be given as a function, called only when mirroring is on:
 * a save or a metadata write then never reads a long text just to skip the mirror.
 */
export type MirrorRequest = Omit<MirrorSource, 'html'> & { html: string | (() => string | Promise<string>) };

/**
 * Mirrors a just-written document into its canonical form when mirroring is switched on. Never
 * fails its caller: failures are logged by name only. Callers: every save (with the save's
 * reason), every metadata write ("metadata"), and the sync engine for each remote document it
 * stores ("cloud_apply").
 */
export async function mirrorDocument(source: MirrorRequest, reason: string): Promise<void> {
  if (!diagnosticsEnabled() || !source.id || !source.projectId) {
    return;
  }
  try {
    const html = typeof source.html === 'function' ? await source.html() : source.html;
    await (await core()).storeMirror({ ...source, html }, reason);
  } catch (error) {
    console.error('canonical_document_mirror_failed', error instanceof Error ? error.name : typeof error);
  }
}

/** Runs the diagnostic shown in the document diagnostics pane. */
export async function runMirrorDiagnostic(): Promise<void> {
  if (!diagnosticsEnabled()) {
    return;
  }
  await (await core()).runDiagnostic();
}

/** The pane's rebuild button: saves the open document (which stores a new mirror), then runs the diagnostic again. */
export async function rebuildMirrorComparison(): Promise<void> {
  if (!diagnosticsEnabled()) {
    return;
  }
  if (state.documentId) {
    await proofSurface().save('diagnostic');
  }
  await runMirrorDiagnostic();
}
