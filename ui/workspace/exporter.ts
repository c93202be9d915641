// Document export to Markdown, print (PDF) and Word. (Interface in place; filled in with the
// export module.)
import { maybeById } from '../shell/dom';

export async function exportDocumentMarkdown(): Promise<void> {}

export async function printDocument(): Promise<void> {}

export async function exportDocumentWord(): Promise<void> {}

export function wireExport(): void {
  const menu = maybeById<HTMLDetailsElement>('exportMenu');
  const run = (action: () => Promise<void>) => () => {
    if (menu) {
      menu.open = false;
    }
    action().catch((error: unknown) => console.error('document export failed', error));
  };
  maybeById('exportMarkdown')?.addEventListener('click', run(exportDocumentMarkdown));
  maybeById('exportPdf')?.addEventListener('click', run(printDocument));
  maybeById('exportWord')?.addEventListener('click', run(exportDocumentWord));
}
