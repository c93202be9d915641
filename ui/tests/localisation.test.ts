// The studio dictionary is complete in both languages, and the markup is localised from it.
import './dom';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { studioDictionary } from '../shell/dictionary';
import { builtDialog, closeModal, dialogElement, maybeById, whenDialogBuilt } from '../shell/dom';
import { applyLocalisation, setInterfaceLanguage } from '../shell/i18n';
import { loadMarkup } from './dom';

const italian = studioDictionary.it as unknown as Record<string, unknown>;
const textKeys = Object.keys(italian).filter((key) => typeof italian[key] === 'string');
const formatterKeys = Object.keys(italian).filter((key) => typeof italian[key] === 'function');

/** Builds every dialog still waiting in its template, as first opening each would. */
function buildAllDialogs(): void {
  for (const template of document.querySelectorAll<HTMLTemplateElement>('template[data-dialog]')) {
    assert.ok(dialogElement(template.dataset.dialog ?? ''), template.dataset.dialog);
  }
}

test('both tables have every key, of the same kind, and no empty text', () => {
  const it = italian;
  const en = studioDictionary.en as unknown as Record<string, unknown>;
  assert.deepEqual(Object.keys(it).sort(), Object.keys(en).sort());
  assert.equal(textKeys.length + formatterKeys.length, Object.keys(it).length);
  for (const key of textKeys) {
    for (const [language, table] of [
      ['it', it],
      ['en', en],
    ] as const) {
      assert.equal(typeof table[key], 'string', `${language}.${key}`);
      assert.notEqual((table[key] as string).trim(), '', `${language}.${key}`);
    }
  }
  for (const key of formatterKeys) {
    assert.equal(typeof it[key], 'function', `it.${key}`);
    assert.equal(typeof en[key], 'function', `en.${key}`);
  }
});

test('every data-i18n key of the markup is a text key', () => {
  loadMarkup();
  buildAllDialogs();
  const keys = new Set<string>(textKeys);
  for (const attribute of ['data-i18n', 'data-i18n-placeholder', 'data-i18n-title', 'data-i18n-label']) {
    for (const element of document.querySelectorAll(`[${attribute}]`)) {
      const key = element.getAttribute(attribute) ?? '';
      assert.ok(keys.has(key), `${attribute}="${key}"`);
    }
  }
});

test('formatters write plain digits and the right word forms', () => {
  const { it, en } = studioDictionary;
  assert.equal(en.folderItems(12000), '12000 items');
  assert.equal(it.planningSummary(3, 1250), '3 testi · 1250 parole');
  assert.equal(en.wordTargetSummary(120, 0), '120 words · no target');
  assert.equal(it.wordTargetSummary(120, 500), '120 di 500 parole');
  assert.equal(en.syncReview(1), '1 sync conflict to review');
  assert.equal(it.syncReview(2), '2 conflitti da rivedere');
  assert.equal(it.syncLocalItems(1), 'Sincronizzato · 1 elemento resta locale');
  assert.equal(en.disclosureDescription(5), '5 pasted characters need an origin before certification.');
  assert.equal(en.replaceDone(3), '3 occurrences replaced.');
});

test('applyLocalisation writes texts, placeholders and tooltips of the current language', () => {
  loadMarkup();
  for (const [language, expected] of [
    [
      'it',
      {
        lang: 'it',
        newText: 'Nuovo testo',
        search: 'Cerca',
        startWriting: 'Inizia a scrivere…',
        bold: 'Grassetto (Ctrl+B)',
      },
    ],
    [
      'en',
      {
        lang: 'en',
        newText: 'New text',
        search: 'Search',
        startWriting: 'Start writing…',
        bold: 'Bold (Ctrl+B)',
      },
    ],
  ] as const) {
    setInterfaceLanguage(language);
    applyLocalisation();
    const bold = document.querySelector('[data-command="bold"]');
    const editor = document.getElementById('editor');
    assert.deepEqual(
      {
        lang: document.documentElement.lang,
        newText: document.getElementById('newDocument')?.textContent,
        search: document.getElementById('search')?.getAttribute('placeholder'),
        startWriting: editor?.getAttribute('data-placeholder'),
        bold: bold?.getAttribute('title'),
      },
      expected,
    );
    assert.equal(bold?.getAttribute('aria-label'), expected.bold);
  }
  setInterfaceLanguage('en');
});

test('no dictionary value holds several texts pasted together', () => {
  for (const [language, table] of Object.entries(studioDictionary)) {
    for (const [key, value] of Object.entries(table as unknown as Record<string, unknown>)) {
      if (typeof value === 'string') {
        assert.ok(!/", "|" \/ "/.test(value), `${language}.${key}: ${value}`);
      }
    }
  }
});

test('a localised interface shows no text of the other language', () => {
  loadMarkup();
  for (const [language, other] of [
    ['en', 'it'],
    ['it', 'en'],
  ] as const) {
    setInterfaceLanguage(language);
    applyLocalisation();
    // The first pass builds the dialogs in this language; the second localises them again.
    buildAllDialogs();
    const own = studioDictionary[language] as unknown as Record<string, unknown>;
    const foreign = studioDictionary[other] as unknown as Record<string, unknown>;
    // Texts of the other table that differ from this table's text of the same key.
    const otherTexts = new Set(
      textKeys.filter((key) => own[key] !== foreign[key]).map((key) => String(foreign[key])),
    );
    for (const own of new Set(textKeys.map((key) => String(studioDictionary[language][key as 'search'])))) {
      otherTexts.delete(own);
    }
    const shown: string[] = [];
    for (const element of document.body.querySelectorAll<HTMLElement>('*')) {
      if (element.children.length === 0) {
        shown.push((element.textContent ?? '').trim());
      }
      for (const attribute of ['title', 'aria-label', 'placeholder', 'data-placeholder']) {
        shown.push(element.getAttribute(attribute) ?? '');
      }
    }
    const mixed = shown.filter((text) => otherTexts.has(text));
    assert.deepEqual(mixed, [], `${language} interface`);
  }
  setInterfaceLanguage('en');
});

test('dialogs are built on first use, localised, and set up once', () => {
  loadMarkup();
  setInterfaceLanguage('en');
  assert.equal(document.querySelectorAll('dialog').length, 0, 'no dialog in the first document');
  const setUp: HTMLDialogElement[] = [];
  whenDialogBuilt('searchDialog', (dialog) => setUp.push(dialog));
  closeModal('searchDialog');
  assert.equal(builtDialog('searchDialog'), null, 'asking and closing build nothing');
  assert.equal(maybeById('noSuchElement'), null);
  assert.equal(setUp.length, 0);

  // Any element of the dialog builds it: in place of its template, localised, set up once.
  const input = maybeById<HTMLInputElement>('searchInput');
  const dialog = builtDialog('searchDialog');
  assert.ok(input && dialog && dialog.contains(input));
  assert.equal(input.getAttribute('placeholder'), studioDictionary.en.searchPlaceholder);
  assert.equal(dialog.parentElement?.id, 'dialogs');
  assert.equal(document.querySelector('template[data-dialog="searchDialog"]'), null);
  assert.deepEqual(setUp, [dialog]);
  maybeById('closeSearch');
  let late = 0;
  whenDialogBuilt('searchDialog', () => late++);
  assert.equal(setUp.length, 1, 'built once');
  assert.equal(late, 1, 'a setup asked for after the build runs at once');
  assert.equal(builtDialog('replaceDialog'), null, 'the other dialogs wait');

  // Markup put in again starts clean: setups of the old markup do not run for the new.
  loadMarkup();
  let fresh = 0;
  whenDialogBuilt('searchDialog', () => fresh++);
  assert.ok(dialogElement('searchDialog'));
  assert.equal(fresh, 1);
  assert.equal(setUp.length, 1);
});

test('counted words take their singular form for one', () => {
  const { it, en } = studioDictionary;
  assert.deepEqual(
    [en.tlSessionCount(1), en.tlSessionCount(2), en.tlCheckpointCount(1), it.tlSessionCount(1)],
    ['1 session', '2 sessions', '1 checkpoint', '1 sessione'],
  );
  const cases: [string, string][] = [
    [en.planningSummary(1, 1), '1 text · 1 word'],
    [en.planningSummary(2, 0), '2 texts · 0 words'],
    [it.planningSummary(1, 1), '1 testo · 1 parola'],
    [en.folderItems(1), '1 item'],
    [it.folderItems(1), '1 elemento'],
    [en.wordTargetSummary(1, 0), '1 word · no target'],
    [it.wordTargetSummary(0, 1), '0 di 1 parola'],
    [en.replaceDone(1), '1 occurrence replaced.'],
    [it.replaceDone(1), '1 occorrenza sostituita.'],
    [en.disclosureDescription(1), '1 pasted character needs an origin before certification.'],
    [
      it.disclosureDescription(1),
      '1 carattere incollato richiede una dichiarazione prima della certificazione.',
    ],
    [en.syncConflictWords(1), '1 word'],
    [it.syncConflictCharacters(1), '1 carattere'],
  ];
  assert.deepEqual(
    cases.map(([shown]) => shown),
    cases.map(([, expected]) => expected),
  );
});

test('captions and eyebrows of the markup are in the interface language', () => {
  loadMarkup();
  for (const language of ['it', 'en'] as const) {
    setInterfaceLanguage(language);
    applyLocalisation();
    buildAllDialogs();
    const table = studioDictionary[language];
    const captions = [
      ...document.querySelectorAll('#inspectorPane .pane-caption, #snapshotsPane .pane-caption'),
    ].map((e) => e.textContent);
    assert.ok(captions.length > 0);
    assert.deepEqual(new Set(captions), new Set([table.paneCaption]), language);
    assert.equal(
      document.querySelector('#disclosureDialog .eyebrow')?.textContent,
      table.disclosureEyebrow,
      language,
    );
  }
  setInterfaceLanguage('en');
});
