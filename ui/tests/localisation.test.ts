// The studio dictionary is complete in both languages, and the markup is localised from it.
import './dom';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { studioDictionary } from '../shell/dictionary';
import { applyLocalisation, setInterfaceLanguage } from '../shell/i18n';
import { loadMarkup } from './dom';

const italian = studioDictionary.it as unknown as Record<string, unknown>;
const textKeys = Object.keys(italian).filter((key) => typeof italian[key] === 'string');
const formatterKeys = Object.keys(italian).filter((key) => typeof italian[key] === 'function');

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
  const keys = new Set<string>(textKeys);
  for (const attribute of ['data-i18n', 'data-i18n-placeholder', 'data-i18n-title']) {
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
    // Texts the markup keeps in every language.
    assert.equal(document.getElementById('reloadAfterBootError')?.textContent, 'Riprova');
    assert.equal(document.getElementById('newProject')?.getAttribute('title'), 'New project');
  }
  setInterfaceLanguage('en');
});
