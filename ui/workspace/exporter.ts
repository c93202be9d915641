// Document export to Markdown, print (PDF) and Word. (Interface in place; filled in with the
// export module.)

export async function exportDocumentMarkdown(): Promise<void> {}

export async function printDocument(): Promise<void> {}

export async function exportDocumentWord(): Promise<void> {}

export function wireExport(): void {
  const menu = document.getElementById('exportMenu') as HTMLDetailsElement | null;
  const run = (action: () => Promise<void>) => () => {
    if (menu) {
      menu.open = false;
    }
    action().catch((error: unknown) => console.error('document export failed', error));
  };
  document.getElementById('exportMarkdown')?.addEventListener('click', run(exportDocumentMarkdown));
  document.getElementById('exportPdf')?.addEventListener('click', run(printDocument));
  document.getElementById('exportWord')?.addEventListener('click', run(exportDocumentWord));
}
