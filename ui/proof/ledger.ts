// The content-operation ledger and tracked transformations of the open document's text. An
// entry keeps hashes and code-point counts of the text before and after a bulk change (replace
// all, snapshot restore, cloud apply), never the text itself; entries are hash-linked.
import { emit } from '../shell/events';
import { type OperationRecord, state } from '../shell/state';
import { codePointLength, digestHex, GENESIS, nowIso, stableJson, uuidv4 } from '../shell/util';
import { appendCheckpoint } from './chain';
import { deleteDisclosure, recordPasteDisclosure } from './disclosures';
import { ensureSessionStored, writeSessionRow } from './session';
import { proofSurface } from './surface';
/** Rendered text longer than this many code points is refused by transformations. */
export const MAX_DOCUMENT_CODE_POINTS = 1_000_000;

export type OperationType =
  'replace_all' | 'snapshot_restore' | 'cloud_apply' | 'undo_transformation' | 'redo_transformation';
export type OperationSource = 'typed_command' | 'clipboard_command' | 'local_snapshot' | 'cloud_sync';

/** The record whose stableJson is hashed into the entry's `hash`. */
export interface OperationPayload extends OperationInput {
  version: 1;
  documentId: string;
  sessionId: string;
  sequence: number;
  createdAt: string;
  previousHash: string;
}

export interface Impact {
  insertedCharacters: number;
  deletedCharacters: number;
}

export interface LedgerEntry extends OperationRecord {
  session_id: string;
  sequence_no: number;
  operation_type: OperationType;
  source: OperationSource;
  before_content_hash: string;
  after_content_hash: string;
  before_character_count: number;
  after_character_count: number;
  inserted_characters: number;
  deleted_characters: number;
  metadata_json: string;
  created_at: string;
}

const LEDGER_COLUMNS =
  'id,session_id,sequence_no,operation_type,source,previous_hash,hash,before_content_hash,after_content_hash,before_character_count,after_character_count,inserted_characters,deleted_characters,metadata_json,created_at';

/** Loads the open document's ledger into the app state. */
export async function loadOperations(documentId: string): Promise<void> {
  state.operations = [];
  state.operationHead = GENESIS;
  const db = state.db;
  if (!db) {
    return;
  }
  const rows = await db.select<LedgerEntry>(
    `SELECT ${LEDGER_COLUMNS} FROM content_operations WHERE document_id=$1 ORDER BY sequence_no`,
    [documentId],
  );
  if (state.documentId !== null && state.documentId !== documentId) {
    return;
  }
  state.operations = rows.map((row) => ({ ...row, document_id: documentId }));
  state.operationHead = rows.at(-1)?.hash ?? GENESIS;
}

/** Counts as a whole number of occurrences; anything else counts as 0. */
function occurrences(count: unknown): number {
  return typeof count === 'number' && Number.isInteger(count) && count > 0 ? count : 0;
}

/** Impact of replacing `count` occurrences of `find` by `replacement`, in code points. */
export function replacementImpact(find: string, replacement: string, count: unknown): Impact {
  const n = occurrences(count);
  return {
    insertedCharacters: codePointLength(replacement) * n,
    deletedCharacters: codePointLength(find) * n,
  };
}

/** Impact of turning `before` into `after`: what lies between their common prefix and suffix. */
export function textDiffImpact(before: string, after: string): Impact {
  const a = Array.from(before);
  const b = Array.from(after);
  let prefix = 0;
  while (prefix < a.length && prefix < b.length && a[prefix] === b[prefix]) {
    prefix++;
  }
  let suffix = 0;
  while (
    suffix < a.length - prefix &&
    suffix < b.length - prefix &&
    a[a.length - 1 - suffix] === b[b.length - 1 - suffix]
  ) {
    suffix++;
  }
  return { insertedCharacters: b.length - prefix - suffix, deletedCharacters: a.length - prefix - suffix };
}

export function operationHash(payload: OperationPayload): Promise<string> {
  return digestHex(stableJson(payload));
}

/** Parses metadata_json; {} when it cannot be read. */
export function parseMetadata(json: unknown): Record<string, unknown> {
  try {
    const parsed = JSON.parse(String(json)) as unknown;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      return parsed as Record<string, unknown>;
    }
  } catch {
    // unreadable: {} below
  }
  return {};
}

/** The hashed record of a stored entry, rebuilt from its columns. */
export function payloadOfEntry(entry: LedgerEntry, documentId = entry.document_id): OperationPayload {
  return {
    version: 1,
    documentId,
    sessionId: entry.session_id,
    sequence: Number(entry.sequence_no),
    createdAt: entry.created_at,
    previousHash: entry.previous_hash,
    type: entry.operation_type,
    source: entry.source,
    beforeContentHash: entry.before_content_hash,
    afterContentHash: entry.after_content_hash,
    beforeCharacterCount: Number(entry.before_character_count),
    afterCharacterCount: Number(entry.after_character_count),
    insertedCharacters: Number(entry.inserted_characters),
    deletedCharacters: Number(entry.deleted_characters),
    metadata: parseMetadata(entry.metadata_json),
  };
}

export interface OperationInput {
  type: OperationType;
  source: OperationSource;
  beforeContentHash: string;
  afterContentHash: string;
  beforeCharacterCount: number;
  afterCharacterCount: number;
  insertedCharacters: number;
  deletedCharacters: number;
  metadata: Record<string, unknown>;
}

/** Builds, hashes and inserts one entry; nothing in memory changes here. */
async function storeEntry(
  documentId: string,
  sessionId: string,
  sequence: number,
  previousHash: string,
  input: OperationInput,
): Promise<LedgerEntry> {
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  const payload: OperationPayload = {
    version: 1,
    documentId,
    sessionId,
    sequence,
    createdAt: nowIso(),
    previousHash,
    type: input.type,
    source: input.source,
    beforeContentHash: input.beforeContentHash,
    afterContentHash: input.afterContentHash,
    beforeCharacterCount: input.beforeCharacterCount,
    afterCharacterCount: input.afterCharacterCount,
    insertedCharacters: input.insertedCharacters,
    deletedCharacters: input.deletedCharacters,
    metadata: input.metadata,
  };
  const entry: LedgerEntry = {
    id: uuidv4(),
    document_id: documentId,
    session_id: sessionId,
    sequence_no: sequence,
    operation_type: input.type,
    source: input.source,
    previous_hash: previousHash,
    hash: await operationHash(payload),
    before_content_hash: payload.beforeContentHash,
    after_content_hash: payload.afterContentHash,
    before_character_count: payload.beforeCharacterCount,
    after_character_count: payload.afterCharacterCount,
    inserted_characters: payload.insertedCharacters,
    deleted_characters: payload.deletedCharacters,
    metadata_json: JSON.stringify(payload.metadata),
    created_at: payload.createdAt,
  };
  await db.execute(
    `INSERT INTO content_operations (${LEDGER_COLUMNS.replace('id,session_id', 'id,document_id,session_id')}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16)`,
    [
      entry.id,
      documentId,
      sessionId,
      sequence,
      entry.operation_type,
      entry.source,
      entry.previous_hash,
      entry.hash,
      entry.before_content_hash,
      entry.after_content_hash,
      entry.before_character_count,
      entry.after_character_count,
      entry.inserted_characters,
      entry.deleted_characters,
      entry.metadata_json,
      entry.created_at,
    ],
  );
  return entry;
}

/** Appends an entry to the open document's ledger (in memory and stored). */
export async function appendOperation(input: OperationInput): Promise<LedgerEntry> {
  const documentId = state.documentId;
  const sessionId = state.sessionId;
  if (!documentId || !sessionId) {
    throw new Error('no_open_session');
  }
  await ensureSessionStored();
  const entry = await storeEntry(
    documentId,
    sessionId,
    state.operations.length + 1,
    state.operationHead,
    input,
  );
  state.operations.push(entry);
  state.operationHead = entry.hash;
  return entry;
}

/** Rolls an entry back: deletes its row and puts the head back to the entry before it. */
export async function removeOperation(entry: OperationRecord): Promise<void> {
  await state.db?.execute('DELETE FROM content_operations WHERE id=$1', [entry.id]);
  const index = state.operations.findIndex((op) => op.id === entry.id);
  if (index >= 0) {
    state.operations.splice(index, 1);
    state.operationHead = entry.previous_hash;
  }
}

export interface TransformationTexts {
  beforeText: string;
  afterText: string;
  beforeRawText: string;
  afterRawText: string;
}

export interface TrackedTransformation {
  type: OperationType;
  source: OperationSource;
  /** Changes the surface; returns false when it changed nothing. */
  mutate: () => boolean | Promise<boolean>;
  impact: (texts: TransformationTexts) => Impact;
  metadata: (texts: { beforeText: string; afterText: string }) => Record<string, unknown>;
  /** The text the operation inserted from the clipboard, when it did. */
  disclosedPayload?: () => string;
}

export interface TransformationResult {
  changed: boolean;
  operation?: LedgerEntry;
}

/**
 * The change, its entry and its save were all kept, but the session write or the
 * "transformation" checkpoint that seals it failed. The caller reports the action as failed.
 */
export class TransformationSealError extends Error {
  constructor(
    readonly operation: LedgerEntry,
    readonly reason: unknown,
  ) {
    super(reason instanceof Error ? reason.message : String(reason));
    this.name = 'TransformationSealError';
  }
}

/**
 * The latest transformation of the open document's text, kept in memory only (never stored) so
 * that the author can take it back and redo it: the engine's own history does not know the
 * text the app put in. `undone` is true once it was taken back.
 */
export interface LatestTransformation {
  documentId: string;
  operationId: string;
  beforeHtml: string;
  afterHtml: string;
  beforeText: string;
  afterText: string;
  undone: boolean;
}

let latest: LatestTransformation | null = null;

/** The open document's latest transformation, if the app still holds it. */
export function latestTransformation(): LatestTransformation | null {
  return latest !== null && latest.documentId === state.documentId ? latest : null;
}

/** Drops the held transformation (another document opened). */
export function forgetLatestTransformation(): void {
  latest = null;
}

function keepLatest(
  spec: TrackedTransformation,
  operation: LedgerEntry,
  html: { before: string; after: string },
  texts: { beforeText: string; afterText: string },
): void {
  const documentId = state.documentId;
  if (documentId === null) {
    return;
  }
  if (spec.type === 'undo_transformation' || spec.type === 'redo_transformation') {
    if (latest !== null) {
      latest.undone = spec.type === 'undo_transformation';
    }
    return;
  }
  latest = {
    documentId,
    operationId: operation.id,
    beforeHtml: html.before,
    afterHtml: html.after,
    beforeText: texts.beforeText,
    afterText: texts.afterText,
    undone: false,
  };
}

/** The one way the UI changes the open document's text in bulk. Throws on failure. */
export async function runTrackedTransformation(spec: TrackedTransformation): Promise<TransformationResult> {
  if (!state.documentId || !state.sessionId) {
    return { changed: false };
  }
  const surface = proofSurface();
  const keptHtml = surface.html();
  const beforeText = surface.plainText();
  const beforeRawText = surface.rawText();
  const restore = () => {
    surface.setHtml(keptHtml);
    surface.textReplaced();
  };

  let mutated: boolean;
  try {
    mutated = await spec.mutate();
  } catch (error) {
    restore();
    throw error;
  }
  const afterText = surface.plainText();
  const afterRawText = surface.rawText();
  if (!mutated || afterText === beforeText) {
    restore(); // formatting or whitespace alone is undone and not recorded
    return { changed: false };
  }
  const afterRawLength = codePointLength(afterRawText);
  if (afterRawLength > MAX_DOCUMENT_CODE_POINTS) {
    restore();
    throw new Error('document_too_large');
  }

  let operation: LedgerEntry;
  try {
    const texts = { beforeText, afterText, beforeRawText, afterRawText };
    const impact = spec.impact(texts);
    operation = await appendOperation({
      type: spec.type,
      source: spec.source,
      beforeContentHash: await digestHex(beforeText),
      afterContentHash: await digestHex(afterText),
      beforeCharacterCount: codePointLength(beforeRawText),
      afterCharacterCount: afterRawLength,
      insertedCharacters: impact.insertedCharacters,
      deletedCharacters: impact.deletedCharacters,
      metadata: spec.metadata({ beforeText, afterText }),
    });
  } catch (error) {
    restore();
    throw error;
  }

  const pastedBefore = state.stats.pasted;
  const pastesBefore = state.stats.pastes;
  let disclosureId: string | null = null;
  try {
    if (spec.disclosedPayload && operation.inserted_characters > 0) {
      state.stats.pasted += operation.inserted_characters;
      state.stats.pastes += 1;
      disclosureId = await recordPasteDisclosure(spec.disclosedPayload());
    }
    await surface.save(spec.type);
  } catch (error) {
    restore();
    state.stats.pasted = pastedBefore;
    state.stats.pastes = pastesBefore;
    // The rollback's own failures must not hide the error that caused it.
    if (disclosureId) {
      await deleteDisclosure(disclosureId).catch(() => undefined);
    }
    await removeOperation(operation).catch(() => undefined);
    throw error;
  }

  keepLatest(spec, operation, { before: keptHtml, after: surface.html() }, { beforeText, afterText });
  surface.textReplaced();
  state.eventsSinceCheckpoint += 1;
  state.lastActivity = Date.now();
  try {
    await writeSessionRow();
    await appendCheckpoint('transformation');
  } catch (error) {
    emit('proof-changed');
    throw new TransformationSealError(operation, error);
  }
  emit('proof-changed');
  return { changed: true, operation };
}

/** What the sync engine hands over to seal a remote version that replaces a document's text. */
export interface RemoteApplyInput {
  documentId: string;
  /** The instant session that owns the entry. */
  sessionId: string;
  localText: string;
  remoteText: string;
  remoteRevision: number;
}

/**
 * Writes the "cloud_apply" entry of a remote apply for a document that need not be open: the
 * sequence follows the stored entries. The in-memory ledger is not touched; the caller reloads
 * the open document afterwards, and deletes the entry (`deleteOperationRow`) if the apply fails.
 */
export async function appendRemoteApplyOperation(input: RemoteApplyInput): Promise<LedgerEntry> {
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  const rows = await db.select<{ sequence_no: number; hash: string }>(
    'SELECT sequence_no,hash FROM content_operations WHERE document_id=$1 ORDER BY sequence_no',
    [input.documentId],
  );
  const last = rows.at(-1);
  const impact = textDiffImpact(input.localText, input.remoteText);
  return storeEntry(
    input.documentId,
    input.sessionId,
    last ? Number(last.sequence_no) + 1 : 1,
    last?.hash ?? GENESIS,
    {
      type: 'cloud_apply',
      source: 'cloud_sync',
      beforeContentHash: await digestHex(input.localText),
      afterContentHash: await digestHex(input.remoteText),
      beforeCharacterCount: codePointLength(input.localText),
      afterCharacterCount: codePointLength(input.remoteText),
      insertedCharacters: impact.insertedCharacters,
      deletedCharacters: impact.deletedCharacters,
      metadata: { remoteRevision: input.remoteRevision },
    },
  );
}

/** Deletes a stored entry by id (rollback of a remote apply). */
export async function deleteOperationRow(id: string): Promise<void> {
  await state.db?.execute('DELETE FROM content_operations WHERE id=$1', [id]);
}
