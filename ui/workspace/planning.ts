// Planning metadata of a document (synopsis, writing status, label, word target, and the
// inspector's writing language, notes and keywords): vocabularies, limits and normalisation,
// stored word counts and progress, and the delayed write that stores every edit. The views that
// show it are in planningViews.ts and inspector.ts.
import { queueStoredDocument } from '../cloud/sync';
import { emit } from '../shell/events';
import { type TextKey, uiLanguage } from '../shell/i18n';
import { type DocumentRow, state } from '../shell/state';
import { nowIso } from '../shell/util';
import { countWords } from '../proof/text';
import { mirrorDocument } from '../studio/mirror';
import { parseStoredHtml, withContent } from './content';
import { setSaveIndicator, visibleText } from './surface';

/** A burst of edits of one document is written once, this long after the last edit. */
export const METADATA_DELAY_MS = 500;

export const SYNOPSIS_MAX_LENGTH = 2000;
export const NOTES_MAX_LENGTH = 20000;
export const KEYWORDS_MAX_LENGTH = 2000;
export const TARGET_MAX_WORDS = 10_000_000;

export const WRITING_STATUSES = ['draft', 'writing', 'revision', 'done'] as const;
export type WritingStatus = (typeof WRITING_STATUSES)[number];

export const STATUS_TEXT: Readonly<Record<WritingStatus, TextKey>> = {
  draft: 'statusDraft',
  writing: 'statusWriting',
  revision: 'statusRevision',
  done: 'statusDone',
};

export const LABELS = ['none', 'focus', 'research', 'revision', 'final'] as const;
export type Label = (typeof LABELS)[number];

export const LABEL_TEXT: Readonly<Record<Label, TextKey>> = {
  none: 'labelNone',
  focus: 'labelFocus',
  research: 'labelResearch',
  revision: 'labelRevision',
  final: 'labelFinal',
};

/** The metadata columns a planning edit may change. */
export type MetadataFields = Pick<
  DocumentRow,
  'synopsis' | 'writing_status' | 'label' | 'target_words' | 'lang' | 'notes' | 'keywords'
>;

function textOf(value: unknown): string {
  if (typeof value === 'string') {
    return value;
  }
  return value === null || value === undefined ? '' : String(value);
}

/**
 * The first `max` UTF-16 code units of a value as text (what an input's maxlength keeps). A cut
 * that would split a surrogate pair keeps the pair out: half a character is not text, and the
 * host refuses to store it.
 */
export function limitText(value: unknown, max: number): string {
  const text = textOf(value);
  if (text.length <= max) {
    return text;
  }
  const high = text.charCodeAt(max - 1);
  return text.slice(0, high >= 0xd800 && high <= 0xdbff ? max - 1 : max);
}

/** A word target: rounded (halves upwards) and held between 0 and 10000000; non-numbers 0. */
export function normaliseTarget(value: unknown): number {
  let n: number;
  if (typeof value === 'number') {
    n = value;
  } else if (typeof value === 'string' && value.trim() !== '') {
    n = Number(value);
  } else {
    return 0;
  }
  if (Number.isNaN(n)) {
    return 0;
  }
  return Math.min(TARGET_MAX_WORDS, Math.max(0, Math.round(n)));
}

export function normaliseStatus(value: unknown): WritingStatus {
  return WRITING_STATUSES.includes(value as WritingStatus) ? (value as WritingStatus) : 'draft';
}

export function normaliseLabel(value: unknown): Label {
  return LABELS.includes(value as Label) ? (value as Label) : 'none';
}

/** "" (follow the interface language), "it", "en" or "en-GB" (British English). */
export function normaliseLang(value: unknown): '' | 'it' | 'en' | 'en-GB' {
  return value === 'it' || value === 'en' || value === 'en-GB' ? value : '';
}

/** Every metadata field within its vocabulary or limit. */
export function normaliseMetadata(fields: Partial<Record<keyof MetadataFields, unknown>>): MetadataFields {
  return {
    synopsis: limitText(fields.synopsis, SYNOPSIS_MAX_LENGTH),
    writing_status: normaliseStatus(fields.writing_status),
    label: normaliseLabel(fields.label),
    target_words: normaliseTarget(fields.target_words),
    lang: normaliseLang(fields.lang),
    notes: limitText(fields.notes, NOTES_MAX_LENGTH),
    keywords: limitText(fields.keywords, KEYWORDS_MAX_LENGTH),
  };
}

/** The progress towards a target in whole per cent (halves upwards, at most 100); null without. */
export function progressPercent(words: number, target: unknown): number | null {
  const goal = normaliseTarget(target);
  if (goal <= 0) {
    return null;
  }
  return Math.min(100, Math.round((Math.max(0, words) / goal) * 100));
}

/** "25%", or "-" with no target. */
export function progressText(words: number, target: unknown): string {
  const percent = progressPercent(words, target);
  return percent === null ? '-' : `${percent}%`;
}

/** The words of stored HTML: sanitised, block edges and line breaks read as white space. */
export function htmlWordCount(html: string): number {
  if (html === '') {
    return 0;
  }
  return countWords(visibleText(parseStoredHtml(html)));
}

// Counts of stored content by row, kept while the row's content is the same text: a redraw of
// a level of long texts recounts only the texts that changed.
const countedContent = new WeakMap<object, { content: string; words: number }>();

/** Words of a document's stored content (0 when it is empty or not loaded). */
export function storedWordCount(row: Pick<DocumentRow, 'content'>): number {
  const content = typeof row.content === 'string' ? row.content : '';
  const known = countedContent.get(row);
  if (known !== undefined && known.content === content) {
    return known.words;
  }
  const words = htmlWordCount(content);
  countedContent.set(row, { content, words });
  return words;
}

// ---------------------------------------------------------------------------------------------
// The delayed write

// Documents whose last write failed: the next write (of any document) or flush tries again.
const unwritten = new Set<string>();
// One write at a time per document, so an older write never lands after a newer one.
const writing = new Map<string, Promise<void>>();

function reportWriteFailure(error: unknown): void {
  console.error('writing document metadata failed', error);
}

/**
 * Keeps a metadata change of a document in memory (normalised) and writes it 500 ms after the
 * last change. `redraw` asks the planning views to draw again (a new label recolours a card).
 */
export function updateDocumentMetadata(
  documentId: string,
  fields: Partial<Record<keyof MetadataFields, unknown>>,
  redraw = false,
): void {
  const row = state.documents.find((doc) => doc.id === documentId);
  if (!row) {
    return;
  }
  Object.assign(row, normaliseMetadata({ ...row, ...fields }));
  setSaveIndicator(true);
  const pending = state.metadataTimers.get(documentId);
  if (pending !== undefined) {
    clearTimeout(pending);
  }
  state.metadataTimers.set(
    documentId,
    setTimeout(() => {
      const ids = new Set([documentId, ...unwritten]);
      for (const id of ids) {
        writeDocumentMetadata(id).catch(reportWriteFailure);
      }
    }, METADATA_DELAY_MS),
  );
  emit('metadata-changed', { documentId });
  if (redraw) {
    emit('planning-changed');
  }
}

/** Stores a document's metadata now (the row as it is in memory). */
export function writeDocumentMetadata(documentId: string): Promise<void> {
  const pending = state.metadataTimers.get(documentId);
  if (pending !== undefined) {
    clearTimeout(pending);
    state.metadataTimers.delete(documentId);
  }
  const run = (writing.get(documentId) ?? Promise.resolve())
    .catch(() => undefined)
    .then(() => storeMetadata(documentId));
  writing.set(documentId, run);
  const forget = (): void => {
    if (writing.get(documentId) === run) {
      writing.delete(documentId);
    }
  };
  run.then(forget, forget);
  return run;
}

async function storeMetadata(documentId: string): Promise<void> {
  const row = state.documents.find((doc) => doc.id === documentId);
  const db = state.db;
  if (!row || !db) {
    // No longer loaded (another project is shown): a reload read what the database holds.
    unwritten.delete(documentId);
    return;
  }
  try {
    const fields = normaliseMetadata(row);
    const updatedAt = nowIso();
    await db.execute(
      'UPDATE documents SET synopsis=$1,writing_status=$2,label=$3,target_words=$4,lang=$5,notes=$6,keywords=$7,updated_at=$8 WHERE id=$9',
      [
        fields.synopsis,
        fields.writing_status,
        fields.label,
        fields.target_words,
        fields.lang,
        fields.notes,
        fields.keywords,
        updatedAt,
        documentId,
      ],
    );
    row.updated_at = updatedAt;
    // Only the mirror needs the text (the outbox record is composed from the stored row).
    await mirrorDocument(
      {
        id: row.id,
        projectId: row.project_id,
        title: row.title,
        language: row.lang || uiLanguage(),
        createdAt: row.created_at,
        updatedAt,
        html: async () => (await withContent(row)).content,
      },
      'metadata',
    );
    await queueStoredDocument(row.id);
  } catch (error) {
    // The values stay in memory and the indicator on "Saving…"; the next write tries again.
    unwritten.add(documentId);
    throw error;
  }
  unwritten.delete(documentId);
  // "Saved" only when nothing else is waiting: no metadata write, no delayed document save.
  if (state.metadataTimers.size === 0 && unwritten.size === 0 && state.saveTimer === null) {
    setSaveIndicator(false);
  }
}

/**
 * Writes every pending change now, all started together, retries writes that failed, and
 * waits for these and for writes already under way. Rejects with the first failure once all
 * have settled.
 */
export async function flushMetadataSaves(): Promise<void> {
  const ids = new Set([...state.metadataTimers.keys(), ...unwritten]);
  for (const timer of state.metadataTimers.values()) {
    clearTimeout(timer);
  }
  state.metadataTimers.clear();
  const underWay = [...writing].filter(([id]) => !ids.has(id)).map(([, run]) => run);
  const results = await Promise.allSettled([...[...ids].map((id) => writeDocumentMetadata(id)), ...underWay]);
  const failed = results.find((result): result is PromiseRejectedResult => result.status === 'rejected');
  if (failed) {
    throw failed.reason;
  }
}
