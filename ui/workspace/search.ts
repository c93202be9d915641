// Project search and find/replace. The search reads the stored text of every document of the
// shown project; replace-all changes the open document through a tracked transformation, so the
// ledger records it (with the replacement disclosed when it was pasted into its field).
import { closeModal, element, maybeById, openModal, whenDialogBuilt } from '../shell/dom';
import { t, tf } from '../shell/i18n';
import { state } from '../shell/state';
import { switchWorkspaceView } from '../shell/views';
import { replacementImpact, runTrackedTransformation, TransformationSealError } from '../proof/ledger';
import { collapseWhitespace } from '../proof/text';
import { parseStoredHtml } from './content';
import { openDocument } from './editor';
import { takeAutomaticSnapshot } from './snapshots';
import { editorElement, editorRawText, refreshEmptyState, visibleText } from './surface';
import { firstTopLevel, surfaceContainers, windowAround } from './textWindow';

export const SEARCH_MIN_LENGTH = 2;
export const SEARCH_RESULT_LIMIT = 50;
const SNIPPET_BEFORE = 32;
const SNIPPET_AFTER = 48;

// ---------------------------------------------------------------------------------------------
// Case folding

/**
 * The text lower-cased code unit for code unit: a character whose lower case is longer (the
 * dotted capital I becomes two units) stays as it is. Positions found in the folded text are
 * then positions in the text itself, which snippets and replacements cut by.
 */
export function foldCase(text: string): string {
  const lower = text.toLowerCase();
  if (lower.length === text.length) {
    return lower;
  }
  let folded = '';
  for (const char of text) {
    const low = char.toLowerCase();
    folded += low.length === char.length ? low : char;
  }
  return folded;
}

// ---------------------------------------------------------------------------------------------
// Project search

/** A stored document's text: sanitised, every block edge and line break as a space, collapsed. */
export function storedPlainText(content: unknown): string {
  return collapseWhitespace(visibleText(parseStoredHtml(content)));
}

export interface SearchResult {
  id: string;
  title: string;
  snippet?: { before: string; match: string; after: string };
}

/** The snippet around a match at `position` of `length` units, with "…" where text was cut. */
export function snippetAt(text: string, position: number, length: number): SearchResult['snippet'] {
  const start = Math.max(0, position - SNIPPET_BEFORE);
  const end = Math.min(text.length, position + length + SNIPPET_AFTER);
  return {
    before: (start > 0 ? '…' : '') + text.slice(start, position),
    match: text.slice(position, position + length),
    after: text.slice(position + length, end) + (end < text.length ? '…' : ''),
  };
}

interface CachedText {
  version: string;
  text: string;
}

// Plain texts of the shown project's documents, by id, with the version of the stored row they
// were made from. Each keystroke in the search field searches every document: reading and
// sanitising every stored text again for each one would cost the whole project's size per
// keystroke, so only rows that changed since are read and converted again.
let cachedProjectId: string | null = null;
const plainTexts = new Map<string, CachedText>();
const CONTENT_BATCH = 100;

interface StoredVersion {
  updated_at: unknown;
  size: unknown;
}

interface DocumentVersionRow extends StoredVersion {
  id: string;
  title: unknown;
  [column: string]: unknown;
}

interface ProjectText {
  id: string;
  title: string;
  text: string;
}

// Reads run one after another: a keystroke while the first read of a large project is under way
// waits for it and then finds the texts already converted, instead of reading them all again.
let reading: Promise<unknown> = Promise.resolve();

/** The project's documents (in the database's own order) with their plain texts. */
function projectTexts(projectId: string): Promise<ProjectText[]> {
  const run = reading.catch(() => undefined).then(() => readProjectTexts(projectId));
  reading = run;
  return run;
}

async function readProjectTexts(projectId: string): Promise<ProjectText[]> {
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  if (cachedProjectId !== projectId) {
    plainTexts.clear();
    cachedProjectId = projectId;
  }
  const rows = await db.select<DocumentVersionRow>(
    'SELECT id,title,updated_at,length(content) AS size FROM documents WHERE project_id=$1',
    [projectId],
  );
  const versionOf = (row: StoredVersion) => `${String(row.updated_at)}|${String(row.size)}`;
  const stale = rows.filter((row) => plainTexts.get(row.id)?.version !== versionOf(row));
  for (let index = 0; index < stale.length; index += CONTENT_BATCH) {
    const batch = stale.slice(index, index + CONTENT_BATCH);
    const placeholders = batch.map((_, i) => `$${i + 2}`).join(',');
    const contents = await db.select<{ id: string; content: unknown; updated_at: unknown; size: unknown }>(
      `SELECT id,content,updated_at,length(content) AS size FROM documents WHERE project_id=$1 AND id IN (${placeholders})`,
      [projectId, ...batch.map((row) => row.id)],
    );
    for (const row of contents) {
      plainTexts.set(row.id, {
        version: versionOf(row),
        text: storedPlainText(row.content),
      });
    }
  }
  const present = new Set(rows.map((row) => row.id));
  for (const id of plainTexts.keys()) {
    if (!present.has(id)) {
      plainTexts.delete(id);
    }
  }
  return rows.map((row) => ({
    id: row.id,
    title: typeof row.title === 'string' ? row.title : '',
    text: plainTexts.get(row.id)?.text ?? '',
  }));
}

/** Searches titles and texts of the project's documents; at most 50 results. */
export async function searchProject(projectId: string, query: string): Promise<SearchResult[]> {
  const needle = foldCase(query);
  const results: SearchResult[] = [];
  for (const doc of await projectTexts(projectId)) {
    const position = foldCase(doc.text).indexOf(needle);
    if (position < 0 && !foldCase(doc.title).includes(needle)) {
      continue;
    }
    const result: SearchResult = { id: doc.id, title: doc.title.trim() === '' ? t('untitled') : doc.title };
    if (position >= 0) {
      result.snippet = snippetAt(doc.text, position, needle.length);
    }
    results.push(result);
    if (results.length >= SEARCH_RESULT_LIMIT) {
      break;
    }
  }
  return results;
}

function showSearchHint(text: string): void {
  maybeById('searchResults')?.replaceChildren(element('p', { className: 'hint', text }));
}

/** Selects the first occurrence of the query in the open text and scrolls it into view. */
export function revealInEditor(query: string): void {
  const editor = editorElement();
  if (!editor) {
    return;
  }
  const needle = foldCase(query);
  const nodes: Text[] = [];
  let joined = '';
  const walk = (node: Node): void => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) {
        nodes.push(child as Text);
        joined += (child as Text).data;
      } else {
        walk(child);
      }
    }
  };
  const parts = surfaceContainers(editor);
  parts.forEach(walk);
  const at = needle === '' ? -1 : foldCase(joined).indexOf(needle);
  // The match's ends, kept as nodes and offsets: a range would collapse if the window of a long
  // text moved their blocks.
  const first = parts.length > 1 ? firstTopLevel(editor) : null;
  let start: [Node, number] = [first ?? editor, 0];
  let end: [Node, number] | null = null;
  if (at >= 0) {
    // Map the offsets in the joined text back to their text nodes.
    let offset = 0;
    let startSet = false;
    for (const node of nodes) {
      const next = offset + node.data.length;
      if (!startSet && at < next) {
        start = [node, at - offset];
        startSet = true;
      }
      if (startSet && at + needle.length <= next) {
        end = [node, at + needle.length - offset];
        break;
      }
      offset = next;
    }
  }
  // In a long text the place found is brought into the editable window first.
  windowAround(start[0]);
  editor.focus();
  const range = document.createRange();
  range.setStart(start[0], start[1]);
  if (end === null) {
    range.collapse(true);
  } else {
    range.setEnd(end[0], end[1]);
  }
  const selection = document.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
  const anchor =
    range.startContainer.nodeType === Node.TEXT_NODE ? range.startContainer.parentElement : editor;
  anchor?.scrollIntoView?.({ block: 'center' });
}

async function openResult(id: string, query: string): Promise<void> {
  await openDocument(id);
  switchWorkspaceView('editor');
  closeModal('searchDialog');
  if (state.documentId === id) {
    revealInEditor(query);
  }
}

function resultButton(result: SearchResult, query: string): HTMLButtonElement {
  const button = element('button', {
    className: 'search-result',
    attrs: { type: 'button' },
    dataset: { documentId: result.id },
  });
  button.append(element('strong', { text: result.title }));
  if (result.snippet) {
    // Text nodes and a <mark>: whatever the text holds is shown as text.
    button.append(
      element(
        'span',
        { className: 'search-snippet' },
        result.snippet.before,
        element('mark', { text: result.snippet.match }),
        result.snippet.after,
      ),
    );
  }
  button.addEventListener('click', () => {
    openResult(result.id, query).catch((error: unknown) =>
      console.error('opening a search result failed', error),
    );
  });
  return button;
}

// Every search gets the next number; only the latest one may draw its results.
let searchSequence = 0;

/** Searches for the field's text and shows the results, unless a later search started meanwhile. */
export async function runProjectSearch(text: string): Promise<void> {
  const sequence = ++searchSequence;
  const query = text.trim();
  if (query.length < SEARCH_MIN_LENGTH) {
    showSearchHint(t('searchHint'));
    return;
  }
  const projectId = state.projectId;
  if (!projectId) {
    showSearchHint(t('searchEmpty'));
    return;
  }
  // A failure leaves the previous results on screen.
  const results = await searchProject(projectId, query);
  if (sequence !== searchSequence) {
    return;
  }
  const list = maybeById('searchResults');
  if (!list) {
    return;
  }
  if (results.length === 0) {
    showSearchHint(t('searchEmpty'));
    return;
  }
  list.replaceChildren(...results.map((result) => resultButton(result, query)));
}

export function openSearchDialog(): void {
  const input = maybeById<HTMLInputElement>('searchInput');
  if (input) {
    input.value = '';
  }
  searchSequence++;
  showSearchHint(t('searchHint'));
  openModal('searchDialog', 'searchInput');
  // The texts are read while the author types the first characters.
  if (state.projectId && state.db) {
    projectTexts(state.projectId).catch(() => undefined);
  }
}

export function closeSearch(): void {
  closeModal('searchDialog');
}

// ---------------------------------------------------------------------------------------------
// Find and replace

/**
 * Replaces every occurrence of `find` (any letter case, from the left, never overlapping) by
 * `replacement` as typed, inside each text node under `root`; a match never spans two nodes.
 * Returns the number of occurrences replaced.
 */
export function replaceInTextNodes(root: Node, find: string, replacement: string): number {
  const needle = foldCase(find);
  if (needle === '') {
    return 0;
  }
  const nodes: Text[] = [];
  const collect = (node: Node): void => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) {
        nodes.push(child as Text);
      } else {
        collect(child);
      }
    }
  };
  collect(root);
  let count = 0;
  for (const node of nodes) {
    const value = node.data;
    const folded = foldCase(value);
    let at = folded.indexOf(needle);
    if (at < 0) {
      continue;
    }
    let rebuilt = '';
    let from = 0;
    while (at >= 0) {
      rebuilt += value.slice(from, at) + replacement;
      count++;
      from = at + needle.length;
      at = folded.indexOf(needle, from);
    }
    node.data = rebuilt + value.slice(from);
  }
  return count;
}

export function openReplaceDialog(): void {
  const result = maybeById('replaceResult');
  if (result) {
    result.textContent = '';
  }
  openModal('replaceDialog', 'replaceFind');
}

export function closeReplace(): void {
  closeModal('replaceDialog');
}

function showReplaceResult(text: string): void {
  const result = maybeById('replaceResult');
  if (result) {
    result.textContent = text;
  }
}

/** Replaces every occurrence in the open document, as one tracked "replace_all". */
export async function replaceAllInDocument(): Promise<void> {
  const find = maybeById<HTMLInputElement>('replaceFind')?.value ?? '';
  const replacement = maybeById<HTMLInputElement>('replaceWith')?.value ?? '';
  if (!state.documentId || find === '') {
    showReplaceResult(t('replaceNeedFind'));
    return;
  }
  const pasted = state.replaceInputPasted;
  let count = 0;
  let changed: boolean;
  try {
    if (editorRawText().includes(find)) {
      // The text the replacement changes is kept as a snapshot of its own.
      await takeAutomaticSnapshot('snapshotBeforeReplace');
    }
    const outcome = await runTrackedTransformation({
      type: 'replace_all',
      source: pasted ? 'clipboard_command' : 'typed_command',
      mutate: () => {
        const editor = editorElement();
        count = 0;
        for (const part of editor ? surfaceContainers(editor) : []) {
          count += replaceInTextNodes(part, find, replacement);
        }
        return count > 0;
      },
      impact: () => replacementImpact(find, replacement, count),
      metadata: () => ({ occurrenceCount: count }),
      ...(pasted ? { disclosedPayload: () => replacement.repeat(count) } : {}),
    });
    changed = outcome.changed;
  } catch (error) {
    if (error instanceof TransformationSealError) {
      // The text, its ledger entry and its save are kept; only the checkpoint that seals them
      // failed (the next checkpoint will carry the entry). Saying "not applied" would be false.
      console.error('Tracked replacement was applied but not sealed', error.reason);
      state.replaceInputPasted = false;
      refreshEmptyState();
      showReplaceResult(tf('replaceNotSealed', count));
      return;
    }
    console.error('Tracked replacement failed', error);
    showReplaceResult(t('replaceFailed'));
    return;
  }
  state.replaceInputPasted = false;
  refreshEmptyState();
  showReplaceResult(count === 0 || !changed ? t('replaceNone') : tf('replaceDone', count));
}

/** Whether the replacement field holds pasted text: a paste sets it, emptying the field clears it. */
function trackReplacementSource(field: HTMLInputElement): void {
  field.addEventListener('paste', () => {
    state.replaceInputPasted = true;
  });
  field.addEventListener('input', (event) => {
    const inputType = (event as InputEvent).inputType ?? '';
    if (inputType.startsWith('insertFromPaste')) {
      state.replaceInputPasted = true;
    }
    if (field.value === '') {
      state.replaceInputPasted = false;
    }
  });
}

export function wireSearch(): void {
  maybeById('searchButton')?.addEventListener('click', openSearchDialog);
  maybeById('replaceButton')?.addEventListener('click', openReplaceDialog);
  whenDialogBuilt('searchDialog', () => {
    maybeById('closeSearch')?.addEventListener('click', closeSearch);
    const input = maybeById<HTMLInputElement>('searchInput');
    // Escape closes the search at once: the search field would otherwise spend it clearing
    // what was typed.
    input?.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        closeSearch();
      }
    });
    input?.addEventListener('input', () => {
      runProjectSearch(input.value).catch((error: unknown) => console.error('project search failed', error));
    });
  });
  whenDialogBuilt('replaceDialog', () => {
    maybeById('closeReplace')?.addEventListener('click', closeReplace);
    maybeById('replaceAllBtn')?.addEventListener('click', () => {
      replaceAllInDocument().catch((error: unknown) => console.error('replace all failed', error));
    });
    const replaceWith = maybeById<HTMLInputElement>('replaceWith');
    if (replaceWith) {
      trackReplacementSource(replaceWith);
    }
  });
}
