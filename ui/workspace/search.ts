// Project search and find/replace. (Interface in place: the dialogs open and close; searching
// and replacing arrive with the search module.)
import { closeModal, maybeById, openModal } from '../shell/dom';

export function openSearchDialog(): void {
  openModal('searchDialog', 'searchInput');
}

export function openReplaceDialog(): void {
  openModal('replaceDialog', 'replaceFind');
}

export function wireSearch(): void {
  maybeById('searchButton')?.addEventListener('click', openSearchDialog);
  maybeById('replaceButton')?.addEventListener('click', openReplaceDialog);
  maybeById('closeSearch')?.addEventListener('click', () => closeModal('searchDialog'));
  maybeById('closeReplace')?.addEventListener('click', () => closeModal('replaceDialog'));
}
