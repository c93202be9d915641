// Project search and find/replace. (Interface in place: the dialogs open and close; searching
// and replacing arrive with the search module.)

function openModal(dialogId: string, focusId: string): void {
  const dialog = document.getElementById(dialogId) as HTMLDialogElement | null;
  if (!dialog) {
    return;
  }
  if (!dialog.open) {
    dialog.showModal();
  }
  (document.getElementById(focusId) as HTMLInputElement | null)?.focus();
}

export function openSearchDialog(): void {
  openModal('searchDialog', 'searchInput');
}

export function openReplaceDialog(): void {
  openModal('replaceDialog', 'replaceFind');
}

export function wireSearch(): void {
  document.getElementById('searchButton')?.addEventListener('click', openSearchDialog);
  document.getElementById('replaceButton')?.addEventListener('click', openReplaceDialog);
  document
    .getElementById('closeSearch')
    ?.addEventListener('click', () =>
      (document.getElementById('searchDialog') as HTMLDialogElement | null)?.close(),
    );
  document
    .getElementById('closeReplace')
    ?.addEventListener('click', () =>
      (document.getElementById('replaceDialog') as HTMLDialogElement | null)?.close(),
    );
}
