// The keys of dialogs and menus: Escape closes them and gives the focus back, menus move with
// the arrow keys, and Escape ends focus mode.
import { loadMarkup } from './dom';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { onGlobalKeyDown } from '../app/boot';
import { maybeById, onMenuKey } from '../shell/dom';
import { applyLocalisation, setInterfaceLanguage } from '../shell/i18n';
import { toggleFocusMode } from '../shell/views';
import { openSearchDialog, wireSearch } from '../workspace/search';

function press(target: Element, key: string): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
}

test('Escape closes the project search, keeps nothing typed from being cleared first, and gives the focus back', () => {
  loadMarkup();
  setInterfaceLanguage('en');
  applyLocalisation();
  wireSearch();
  const opener = maybeById('searchButton')!;
  opener.focus();
  openSearchDialog();
  const input = maybeById<HTMLInputElement>('searchInput')!;
  const dialog = maybeById<HTMLDialogElement>('searchDialog')!;
  assert.equal(dialog.open, true);
  input.value = 'whale';
  const event = press(input, 'Escape');
  assert.equal(event.defaultPrevented, true, 'the search field does not spend the key clearing');
  assert.equal(dialog.open, false);
  assert.equal(document.activeElement, opener);
});

test('the export menu: arrows open it and move round its entries, Escape closes it onto its button', () => {
  loadMarkup();
  const menu = maybeById<HTMLDetailsElement>('exportMenu')!;
  menu.addEventListener('keydown', (event) => onMenuKey(menu, event));
  const summary = menu.querySelector('summary')!;
  summary.focus();
  const focusedId = () => (document.activeElement as HTMLElement | null)?.id;
  const seen: (string | undefined)[] = [];
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'Home']) {
    press(document.activeElement ?? summary, key);
    seen.push(focusedId());
  }
  assert.equal(menu.open, true);
  assert.deepEqual(seen, [
    'exportMarkdown',
    'exportPdf',
    'exportWord',
    'exportMarkdown',
    'exportWord',
    'exportWord',
    'exportMarkdown',
  ]);
  press(document.activeElement!, 'Escape');
  assert.equal(menu.open, false);
  assert.equal(document.activeElement, summary);
});

test('Escape ends focus mode when no dialog is open', () => {
  loadMarkup();
  setInterfaceLanguage('en');
  applyLocalisation();
  document.addEventListener('keydown', onGlobalKeyDown);
  try {
    toggleFocusMode(true);
    press(document.body, 'Escape');
    assert.equal(document.querySelector('.app-shell')?.classList.contains('focus'), false);
    assert.equal(maybeById('focusMode')?.getAttribute('aria-pressed'), 'false');
  } finally {
    document.removeEventListener('keydown', onGlobalKeyDown);
  }
});
