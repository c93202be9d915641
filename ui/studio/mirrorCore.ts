// The comparison mirror at work: storing it after each write, reading it back, comparing it with
// one rebuilt from the surface, the shadow comparisons with their counters, and the document
// diagnostics pane. Loaded on first use (mirror.ts), and only while a diagnostics switch is on.
// Log lines name events and error kinds only: never text, HTML, canonical JSON or hashes.
import type { Database } from '../shell/database';
import { maybeById, setText } from '../shell/dom';
import { t, uiLanguage, uiLocale } from '../shell/i18n';
import { readSetting, SHADOW_EDITOR_KEY } from '../shell/settings';
import { state } from '../shell/state';
import { nowIso } from '../shell/util';
import { sanitizeEditorHtml } from '../proof/sanitize';
import { proofSurface } from '../proof/surface';
import { MINIMUM_COMPARISONS, countDocument, countPage, pageCounters, readShadowCounters } from './counters';
import type { DocumentCounters } from './counters';
import { type CanonicalMirror, type MirrorSource, buildLegacyDesktopMirror } from './legacy';
import {
  type ShadowResult,
  type StudioShadowEditor,
  createStudioShadowEditor,
  validateStudioBodyAgainstEditorSchema,
} from './shadow';

export interface StoredMirror extends CanonicalMirror {
  sourceUpdatedAt: string;
  generatedAt: string;
}

export type MirrorState = 'missing' | 'stale' | 'mismatch' | 'ready';

export interface MirrorComparison {
  state: MirrorState;
  sourceTimestampMatches: boolean;
  canonicalPayloadMatches: boolean;
  contentHashMatches: boolean;
  documentHashMatches: boolean;
  metadataHashMatches: boolean;
  legacyHashMatches: boolean;
  normalizationChanged: boolean;
}

function errorName(error: unknown): string {
  return error instanceof Error ? error.name : typeof error;
}

export function shadowEnabled(): boolean {
  return readSetting(SHADOW_EDITOR_KEY) === '1';
}

export async function readStoredMirror(db: Database, documentId: string): Promise<StoredMirror | null> {
  const rows = await db.select(
    'SELECT schema_version,canonical_json,content_hash,document_hash,metadata_hash,legacy_content_hash,content_hash_compatible,source_updated_at,generated_at FROM document_canonical_mirrors WHERE document_id=$1',
    [documentId],
  );
  const row = rows[0];
  if (!row) {
    return null;
  }
  return {
    schemaVersion: Number(row.schema_version),
    canonicalJson: String(row.canonical_json),
    contentHash: String(row.content_hash),
    documentHash: String(row.document_hash),
    metadataHash: String(row.metadata_hash),
    legacyContentHash: String(row.legacy_content_hash),
    contentHashCompatible: Number(row.content_hash_compatible) === 1,
    sourceUpdatedAt: String(row.source_updated_at),
    generatedAt: String(row.generated_at),
  };
}

export function evaluateCanonicalMirror(
  stored: StoredMirror | null | undefined,
  fresh: CanonicalMirror,
  currentUpdatedAt: string,
): MirrorComparison {
  const normalizationChanged = !fresh.contentHashCompatible;
  if (!stored) {
    return {
      state: 'missing',
      sourceTimestampMatches: false,
      canonicalPayloadMatches: false,
      contentHashMatches: false,
      documentHashMatches: false,
      metadataHashMatches: false,
      legacyHashMatches: false,
      normalizationChanged,
    };
  }
  const flags = {
    sourceTimestampMatches: stored.sourceUpdatedAt === currentUpdatedAt,
    canonicalPayloadMatches: stored.canonicalJson === fresh.canonicalJson,
    contentHashMatches: stored.contentHash === fresh.contentHash,
    documentHashMatches: stored.documentHash === fresh.documentHash,
    metadataHashMatches: stored.metadataHash === fresh.metadataHash,
    legacyHashMatches: stored.legacyContentHash === fresh.legacyContentHash,
  };
  const allMatch =
    flags.canonicalPayloadMatches &&
    flags.contentHashMatches &&
    flags.documentHashMatches &&
    flags.metadataHashMatches &&
    flags.legacyHashMatches;
  const mirrorState: MirrorState = !flags.sourceTimestampMatches ? 'stale' : allMatch ? 'ready' : 'mismatch';
  return { state: mirrorState, ...flags, normalizationChanged };
}

// ---- shadow comparisons

let shadowEditor: StudioShadowEditor | null = null;
let shadowQueue: Promise<unknown> = Promise.resolve();

/** How long typing must have paused before a queued comparison runs. */
const QUIET_MS = 400;
/** The longest a comparison waits for a pause, so that counters do not fall behind for good. */
const MAX_WAIT_MS = 10_000;

const after = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Gives the page a turn, then waits until typing has paused: loading a long document into the
 * editor kit is one task of its own, which must not land between two keystrokes.
 */
async function waitForQuiet(): Promise<void> {
  const deadline = Date.now() + MAX_WAIT_MS;
  await after(0);
  for (;;) {
    const quietFor = Date.now() - (Number(state.lastInputAt) || 0);
    if (quietFor >= QUIET_MS || Date.now() >= deadline) {
      return;
    }
    await after(Math.min(QUIET_MS - quietFor, deadline - Date.now()));
  }
}

/** Runs `work` after every comparison queued before it; one at a time, each after a yield. */
function enqueue<T>(work: () => Promise<T>): Promise<T> {
  const run = shadowQueue.then(waitForQuiet).then(work);
  shadowQueue = run.catch(() => undefined);
  return run;
}

/** Settles when every queued mirror build and shadow comparison has run (also those queued meanwhile). */
export async function mirrorSettled(): Promise<void> {
  for (;;) {
    const tail = shadowQueue;
    await tail;
    if (tail === shadowQueue) {
      return;
    }
  }
}

/**
 * Loads the canonical JSON's body into the shadow editor and counts the result for the page and
 * the document. Nothing when the shadow editor is off. A thrown comparison is counted as an
 * error and rethrown.
 */
export function runShadowComparison(
  documentId: string,
  canonicalJson: string,
  reason: string,
): Promise<ShadowResult | undefined> {
  if (!shadowEnabled()) {
    return Promise.resolve(undefined);
  }
  return enqueue(async () => {
    const db = state.db;
    try {
      shadowEditor ??= createStudioShadowEditor();
      const parsed = JSON.parse(canonicalJson) as { body?: unknown };
      const result = shadowEditor.compare(parsed.body);
      countPage(reason, result.ok ? 'ok' : 'mismatch');
      await countDocument(db, documentId, reason, result.ok ? 'ok' : 'mismatch');
      return result;
    } catch (error) {
      countPage(reason, 'error');
      await countDocument(db, documentId, reason, 'error').catch(() => undefined);
      throw error;
    }
  });
}

// ---- storing

/**
 * Queues the build and storing of a just-written document's mirror and returns at once: the
 * build (conversion, validations, hashes: a few hundred milliseconds for a very long text) runs
 * once typing has paused, like the shadow comparison after it, so neither a save nor a keystroke
 * waits for it. Failures are logged by name and swallowed.
 */
export function storeMirror(source: MirrorSource, reason: string): Promise<void> {
  const db = state.db;
  if (db && source.id && source.projectId) {
    enqueue(() => buildAndStore(db, source, reason)).catch(() => undefined);
  }
  return Promise.resolve();
}

async function buildAndStore(db: Database, source: MirrorSource, reason: string): Promise<void> {
  let mirror: CanonicalMirror;
  try {
    mirror = await buildLegacyDesktopMirror(source);
    await db.execute(
      `INSERT INTO document_canonical_mirrors (document_id,schema_version,canonical_json,content_hash,document_hash,metadata_hash,legacy_content_hash,content_hash_compatible,source_updated_at,generated_at)
       VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)
       ON CONFLICT(document_id) DO UPDATE SET schema_version=excluded.schema_version,canonical_json=excluded.canonical_json,content_hash=excluded.content_hash,document_hash=excluded.document_hash,metadata_hash=excluded.metadata_hash,legacy_content_hash=excluded.legacy_content_hash,content_hash_compatible=excluded.content_hash_compatible,source_updated_at=excluded.source_updated_at,generated_at=excluded.generated_at`,
      [
        source.id,
        mirror.schemaVersion,
        mirror.canonicalJson,
        mirror.contentHash,
        mirror.documentHash,
        mirror.metadataHash,
        mirror.legacyContentHash,
        mirror.contentHashCompatible ? 1 : 0,
        source.updatedAt,
        nowIso(),
      ],
    );
  } catch (error) {
    console.error('canonical_document_mirror_failed', errorName(error));
    return;
  }
  // Queued behind this build (never awaited here: it waits for the queue this build is part of).
  runShadowComparison(source.id, mirror.canonicalJson, reason).then(
    (result) => {
      if (result && !result.ok) {
        console.warn('studio_shadow_editor_mismatch');
      }
    },
    (error: unknown) => console.error('studio_shadow_editor_failed', errorName(error)),
  );
}

// ---- the diagnostics pane

export interface DiagnosticView {
  state: MirrorState;
  fresh: CanonicalMirror | null;
  stored: StoredMirror | null;
  comparison: MirrorComparison | null;
  schemaOk: boolean | null;
  shadowOn: boolean;
  shadow: ShadowResult | undefined;
  counters: DocumentCounters | null;
}

/** Everything the pane shows for the open document. */
export async function diagnose(): Promise<DiagnosticView> {
  const shadowOn = shadowEnabled();
  const empty: DiagnosticView = {
    state: 'missing',
    fresh: null,
    stored: null,
    comparison: null,
    schemaOk: null,
    shadowOn,
    shadow: undefined,
    counters: null,
  };
  const documentId = state.documentId;
  const row = documentId ? state.documents.find((doc) => doc.id === documentId) : undefined;
  const db = state.db;
  if (!documentId || !row || !db) {
    return empty;
  }
  try {
    // Mirrors of saves still waiting in the queue first: the stored one is then the latest.
    await mirrorSettled();
    const source: MirrorSource = {
      id: row.id,
      projectId: row.project_id,
      title: row.title,
      language: row.lang || uiLanguage(),
      createdAt: row.created_at,
      updatedAt: row.updated_at,
      html: sanitizeEditorHtml(proofSurface().html()),
    };
    const [stored, fresh] = await Promise.all([
      readStoredMirror(db, documentId),
      buildLegacyDesktopMirror(source),
    ]);
    const body = (JSON.parse(fresh.canonicalJson) as { body: unknown }).body;
    const schemaOk = validateStudioBodyAgainstEditorSchema(body).ok;
    const shadow = shadowOn
      ? await runShadowComparison(documentId, fresh.canonicalJson, 'diagnostic')
      : undefined;
    await mirrorSettled();
    const counters = await readShadowCounters(db, documentId);
    const comparison = evaluateCanonicalMirror(stored, fresh, row.updated_at);
    const forced = !schemaOk || (shadowOn && !shadow?.ok);
    return {
      state: forced ? 'mismatch' : comparison.state,
      fresh,
      stored,
      comparison,
      schemaOk,
      shadowOn,
      shadow,
      counters,
    };
  } catch (error) {
    console.error('canonical_document_diagnostic_failed', errorName(error));
    return { ...empty, state: 'mismatch' };
  }
}

const STATUS = {
  ready: ['mirrorReady', 'mirrorReadySummary'],
  missing: ['mirrorMissing', 'mirrorMissingSummary'],
  stale: ['mirrorStale', 'mirrorStaleSummary'],
  mismatch: ['mirrorMismatch', 'mirrorMismatchSummary'],
} as const;

function alignedText(flag: boolean): string {
  return flag ? t('mirrorAligned') : t('mirrorDifferent');
}

function hashRow(view: DiagnosticView, hash: string | undefined, flag: boolean | undefined): string {
  if (!view.fresh || hash === undefined) {
    return '-';
  }
  const short = `${hash.slice(0, 12)}…`;
  return view.state === 'missing' ? short : `${alignedText(flag === true)} · ${short}`;
}

/** The pane's texts for a view (row id → text), kept apart from the drawing for tests. */
export function paneTexts(view: DiagnosticView): Record<string, string> {
  const { fresh, comparison, counters } = view;
  const shadowRows = view.shadowOn;
  const gateRows = Boolean(fresh && view.shadowOn && counters);
  const gate = counters?.gate;
  const lastAt = pageCounters.lastCheckedAt;
  return {
    mirrorStatus: t(STATUS[view.state][0]),
    mirrorSummary: t(STATUS[view.state][1]),
    mirrorSchema: fresh ? `v${fresh.schemaVersion}` : '-',
    mirrorContentHash: hashRow(view, fresh?.contentHash, comparison?.contentHashMatches),
    mirrorDocumentHash: hashRow(view, fresh?.documentHash, comparison?.documentHashMatches),
    mirrorMetadataHash: hashRow(view, fresh?.metadataHash, comparison?.metadataHashMatches),
    mirrorEditorSchemaState: fresh ? alignedText(view.schemaOk === true) : '-',
    mirrorShadowEditorState: !fresh
      ? '-'
      : !view.shadowOn
        ? t('mirrorShadowDisabled')
        : alignedText(view.shadow?.ok === true),
    mirrorShadowComparisons: shadowRows ? String(pageCounters.comparisons) : '-',
    mirrorShadowMismatches: shadowRows
      ? `${pageCounters.mismatches}${pageCounters.errors > 0 ? ` (+${pageCounters.errors} error)` : ''}`
      : '-',
    mirrorShadowLast:
      fresh && shadowRows && pageCounters.lastReason && lastAt
        ? `${pageCounters.lastReason} · ${new Date(lastAt).toLocaleTimeString(uiLocale())}`
        : '-',
    mirrorPromotionGate:
      gateRows && gate && counters
        ? gate.ready
          ? t('mirrorGateReady')
          : counters.mismatches > 0 || counters.errors > 0
            ? t('mirrorGateBlocked')
            : t('mirrorGateCollecting')
        : '-',
    mirrorOperationCoverage: gateRows && gate ? `${gate.covered}/${gate.required}` : '-',
    mirrorPersistentComparisons:
      gateRows && counters ? `${counters.comparisons}/${MINIMUM_COMPARISONS}` : '-',
    mirrorSourceState: fresh && comparison ? alignedText(comparison.sourceTimestampMatches) : '-',
    mirrorNormalizationState: fresh
      ? fresh.contentHashCompatible
        ? t('mirrorLegacyExact')
        : t('mirrorLegacyChanged')
      : '-',
  };
}

export function renderPane(view: DiagnosticView): void {
  for (const [id, text] of Object.entries(paneTexts(view))) {
    setText(id, text);
  }
  maybeById('mirrorStatus')?.setAttribute('data-state', view.state);
  const button = maybeById<HTMLButtonElement>('refreshCanonicalMirror');
  if (button) {
    button.disabled = view.fresh === null;
    button.title = view.stored?.generatedAt ?? '';
  }
}

let diagnosticRun = 0;

/** Fills the pane for the open document; a later run wins over an earlier one still going. */
export async function runDiagnostic(): Promise<DiagnosticView> {
  const run = ++diagnosticRun;
  const view = await diagnose();
  if (run === diagnosticRun) {
    renderPane(view);
  }
  return view;
}
