// The proof report made from the app: the local proof of the open document put into the report
// page (ui/proof/reportPage.ts, bundled with its template at build time), saved as one HTML
// file or printed through the host. The document text goes in only when the writer asks.
import { closeModal, element, maybeById, openModal, whenDialogBuilt } from '../shell/dom';
import { downloadBlob } from '../shell/helpers';
import { invoke } from '../shell/host';
import { t, uiLanguage } from '../shell/i18n';
import { resolvePendingDisclosures } from './disclosures';
import type { LocalProof } from './localProof';
import type { ReportOptions } from './reportPage';
import { logProofFailure, proofSurface } from './surface';

const OPTIONS_PLACEHOLDER = '@@TOLVANE_REPORT_OPTIONS@@';
const PROOF_PLACEHOLDER = '@@TOLVANE_REPORT_PROOF@@';

/** The report page with placeholders; built with the UI and loaded on first use. */
async function reportTemplate(): Promise<string> {
  const module = (await import('tolvane-report-template')) as { default: string };
  return module.default;
}

/** JSON for a data block of the page: every "<" escaped, so no text can end the block. */
export function scriptDataText(json: string): string {
  return json.replace(/</g, '\\u003c');
}

/** The file name of a document's proof report. */
export function reportFileName(documentId: string): string {
  return `tolvane-report-${documentId}.html`;
}

/** The proof as the report carries it: without the document text unless it is included. */
export function reportProof(proof: LocalProof, includeText: boolean): unknown {
  if (includeText) {
    return proof;
  }
  const { content: _content, ...document } = proof.document;
  return { ...proof, document };
}

/** Fills the template: the options and the proof, each as a JSON data block. */
export function fillReportTemplate(template: string, proofJson: string, options: ReportOptions): string {
  const at = template.indexOf(OPTIONS_PLACEHOLDER);
  const proofAt = template.indexOf(PROOF_PLACEHOLDER);
  if (at < 0 || proofAt < at) {
    throw new Error('report_template_invalid');
  }
  return (
    template.slice(0, at) +
    scriptDataText(JSON.stringify(options)) +
    template.slice(at + OPTIONS_PLACEHOLDER.length, proofAt) +
    scriptDataText(proofJson) +
    template.slice(proofAt + PROOF_PLACEHOLDER.length)
  );
}

/** The report page of a proof, as text. */
export async function reportHtml(proof: LocalProof, includeText: boolean): Promise<string> {
  const options: ReportOptions = {
    lang: uiLanguage(),
    textIncluded: includeText,
    words: proofSurface().wordCount(),
  };
  return fillReportTemplate(
    await reportTemplate(),
    JSON.stringify(reportProof(proof, includeText), null, 2),
    options,
  );
}

/** Declarations first, then a sealed proof; null when the writer cancelled a declaration. */
async function sealedProof(): Promise<LocalProof | null> {
  if (!(await resolvePendingDisclosures())) {
    return null;
  }
  // The proof builder loads with the first export.
  return (await import('./localProof')).buildLocalProof();
}

/** Saves the report of the open document; resolves with the file name, or null. */
export async function exportProofReport(includeText: boolean): Promise<string | null> {
  try {
    const proof = await sealedProof();
    if (!proof) {
      return null;
    }
    const fileName = reportFileName(proof.document.id);
    downloadBlob(
      new Blob([await reportHtml(proof, includeText)], { type: 'text/html;charset=utf-8' }),
      fileName,
    );
    proofSurface().notify(t('reportExportedToast'));
    return fileName;
  } catch (error) {
    logProofFailure('proof report export', error);
    return null;
  }
}

/**
 * Prints the report through the host, which lays pages out with scripts off: the report is
 * rendered and checked here, and its finished markup (with the report's styles) is printed.
 */
export async function printProofReport(includeText: boolean): Promise<void> {
  try {
    const proof = await sealedProof();
    if (!proof) {
      return;
    }
    const template = await reportTemplate();
    const style = /<style>([\s\S]*?)<\/style>/.exec(template)?.[1] ?? '';
    const { renderReport } = await import('./reportPage');
    const holder = element('main');
    const proofJson = JSON.stringify(reportProof(proof, includeText));
    await renderReport(holder, proofJson, {
      lang: uiLanguage(),
      textIncluded: includeText,
      words: proofSurface().wordCount(),
      printed: true,
    });
    const page = document.implementation.createHTMLDocument(t('reportHeading'));
    page.documentElement.lang = uiLanguage();
    const charset = page.createElement('meta');
    charset.setAttribute('charset', 'utf-8');
    page.head.prepend(charset);
    const styleNode = page.createElement('style');
    styleNode.textContent = style;
    page.head.append(styleNode);
    page.body.append(page.importNode(holder, true));
    await invoke('print_document', {
      html: `<!DOCTYPE html>${page.documentElement.outerHTML}`,
      title: reportFileName(proof.document.id).replace(/\.html$/, ''),
    });
  } catch (error) {
    logProofFailure('printing the proof report', error);
  }
}

/** The report dialog: the "include the text" choice, save and print. */
export function wireReportDialog(): void {
  const include = () => maybeById<HTMLInputElement>('reportIncludeText')?.checked === true;
  const run = (action: (withText: boolean) => Promise<unknown>) => () => {
    const withText = include();
    closeModal('reportDialog');
    void action(withText);
  };
  maybeById('exportReport')?.addEventListener('click', () => {
    const box = maybeById<HTMLInputElement>('reportIncludeText');
    if (box) {
      box.checked = false;
    }
    openModal('reportDialog', 'saveReport');
  });
  whenDialogBuilt('reportDialog', () => {
    maybeById('closeReport')?.addEventListener('click', () => closeModal('reportDialog'));
    maybeById('saveReport')?.addEventListener('click', run(exportProofReport));
    maybeById('printReport')?.addEventListener('click', run(printProofReport));
  });
}
