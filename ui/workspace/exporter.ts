// Document export from the top bar's menu: Markdown, print (the system print dialog, which can
// save a PDF) and Word. Each takes what the editor shows at that moment, the title field and the
// text, and records nothing in the proof.
import { maybeById } from '../shell/dom';
import { downloadBlob, showToast } from '../shell/helpers';
import { invoke } from '../shell/host';
import { t } from '../shell/i18n';
import { state } from '../shell/state';
import {
  FALLBACK_TITLE,
  htmlToWordParagraphs,
  markdownDocument,
  printPage,
  safeFileName,
} from './exportFormats';
import { effectiveWritingLanguage } from './inspector';
import { surfaceStoredHtml, titleElement } from './surface';
import type { PaperSize } from './wordPackage';

const WORD_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';

/** The title field's value, else the stored title, else "documento"; trimmed. */
export function exportTitle(): string {
  const field = titleElement()?.value ?? '';
  if (field !== '') {
    return field.trim();
  }
  const stored = state.documents.find((doc) => doc.id === state.documentId)?.title ?? '';
  return (stored !== '' ? stored : FALLBACK_TITLE).trim();
}

/** The text as the editor shows it, in its stored form (strike-through kept as <s>). */
function editorHtml(): string {
  return surfaceStoredHtml();
}

/** Hands a text to the web view as a download typed with the media type and UTF-8. */
export function downloadText(text: string, fileName: string, mediaType: string): void {
  downloadBlob(new Blob([text], { type: `${mediaType};charset=utf-8` }), fileName);
}

function closeExportMenu(): void {
  const menu = maybeById<HTMLDetailsElement>('exportMenu');
  if (menu) {
    menu.open = false;
  }
}

export async function exportDocumentMarkdown(): Promise<void> {
  if (!state.documentId) {
    closeExportMenu();
    return;
  }
  const title = exportTitle();
  downloadText(markdownDocument(title, editorHtml()), `${safeFileName(title)}.md`, 'text/markdown');
  closeExportMenu();
  showToast(t('documentExported'));
}

type WordWriter = Pick<typeof import('./wordPackage'), 'packWord'>;

/**
 * The locale's paper as the host's printing knows it (A4, or Letter where that is the custom),
 * so a Word file and a printout share one page size; A4 when the host cannot say.
 */
async function localePaper(): Promise<PaperSize> {
  try {
    const answer = await invoke<{ widthMm?: unknown; heightMm?: unknown }>('paper_size');
    const { widthMm, heightMm } = answer ?? {};
    if (
      typeof widthMm === 'number' &&
      typeof heightMm === 'number' &&
      [widthMm, heightMm].every((mm) => Number.isFinite(mm) && mm >= 50 && mm <= 2000)
    ) {
      return { widthMm, heightMm };
    }
  } catch {
    // no answer: the default below
  }
  return { widthMm: 210, heightMm: 297 };
}

/** Loads the Word writer (its own chunk, fetched the first time only). */
function loadWordWriter(): Promise<WordWriter> {
  return import('./wordPackage');
}

// A Word export under way: another click waits for it rather than building a second file.
let wordExport: Promise<void> | null = null;

/** Exports to Word; `loadWriter` is the writer's loader (tests hand in one that fails). */
export function exportDocumentWord(loadWriter: () => Promise<WordWriter> = loadWordWriter): Promise<void> {
  wordExport ??= runWordExport(loadWriter).finally(() => {
    wordExport = null;
  });
  return wordExport;
}

async function runWordExport(loadWriter: () => Promise<WordWriter>): Promise<void> {
  if (!state.documentId) {
    closeExportMenu();
    return;
  }
  // What the editor shows now; edits made while the writer loads are not in the file.
  const title = exportTitle();
  const content = htmlToWordParagraphs(editorHtml());
  let data: Blob;
  try {
    const [writer, paper] = await Promise.all([loadWriter(), localePaper()]);
    data = await writer.packWord(title, content, paper);
  } catch (error) {
    // Nothing was handed over, so no file exists; the menu stays where it is, ready again.
    console.error('Word export failed', error);
    showToast(t('exportFailed'));
    return;
  }
  downloadBlob(
    data.type === WORD_TYPE ? data : new Blob([data], { type: WORD_TYPE }),
    `${safeFileName(title)}.docx`,
  );
  closeExportMenu();
  showToast(t('documentExported'));
}

/**
 * Hands the print page to the host, which lays it out in a view of its own (no scripts, no
 * network) and opens the system print dialog, where it can also be saved as PDF.
 */
export async function printDocument(): Promise<void> {
  closeExportMenu();
  if (!state.documentId) {
    return;
  }
  const row = state.documents.find((doc) => doc.id === state.documentId) ?? null;
  const title = exportTitle();
  const page = printPage(title, editorHtml(), effectiveWritingLanguage(row));
  try {
    await invoke('print_document', { html: page, title: safeFileName(title) });
  } catch (error) {
    console.error('printing failed', error);
    showToast(t('exportFailed'));
  }
}
