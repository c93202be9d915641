// Interface language and localisation of the markup. The language follows the system language
// at every start ("it" for any Italian tag, English otherwise) and is never stored. This is the
// one source of the language and of the texts: everything visible comes through `t` and `tf`.
import {
  type DictionaryKey,
  type FormatterKey,
  type InterfaceLanguage,
  type StudioDictionary,
  studioDictionary,
  type TextKey,
} from './dictionary';

export type { DictionaryKey, FormatterKey, InterfaceLanguage, StudioDictionary, TextKey } from './dictionary';

/** "it" when the tag, lower-cased, begins with "it"; "en" for every other language. */
export function interfaceLanguageFor(tag: unknown): InterfaceLanguage {
  return typeof tag === 'string' && tag.toLowerCase().startsWith('it') ? 'it' : 'en';
}

function systemLanguageTag(): string | undefined {
  const nav = (globalThis as { navigator?: { language?: string } }).navigator;
  return nav?.language;
}

// Decided on first use from the system language, then kept for the life of the page.
let language: InterfaceLanguage | null = null;

/** The interface language. */
export function uiLanguage(): InterfaceLanguage {
  language ??= interfaceLanguageFor(systemLanguageTag());
  return language;
}

/** Chooses the language again (tests that need the other table). */
export function setInterfaceLanguage(next: InterfaceLanguage): void {
  language = next;
}

/** The studio dictionary table of the interface language. */
export function dictionary(): StudioDictionary {
  return studioDictionary[uiLanguage()];
}

/** The locale used for dates and for locale-aware comparison. */
export function uiLocale(): 'it-IT' | 'en-US' {
  return uiLanguage() === 'it' ? 'it-IT' : 'en-US';
}

/** A text of the current table. */
export function t(key: TextKey): string {
  return dictionary()[key];
}

/** A formatted text of the current table ("3 conflicts to review"). */
export function tf<K extends FormatterKey>(key: K, ...numbers: Parameters<StudioDictionary[K]>): string {
  return (dictionary()[key] as (...n: number[]) => string)(...numbers);
}

/** Whether a key names a text of the table (markup attributes are checked before use). */
export function isTextKey(key: unknown): key is TextKey {
  return (
    typeof key === 'string' &&
    Object.prototype.hasOwnProperty.call(studioDictionary.it, key) &&
    typeof studioDictionary.it[key as DictionaryKey] === 'string'
  );
}

function textOf(key: string | undefined): string | null {
  return isTextKey(key) ? t(key) : null;
}

/**
 * Writes the current table's texts into the markup: `data-i18n` replaces the content,
 * `data-i18n-placeholder` sets the placeholder (and `data-placeholder`, which the editor page
 * shows while empty), `data-i18n-title` sets both tooltip and accessible label. Formatter keys
 * are skipped.
 */
export function applyLocalisation(root: ParentNode = document): void {
  document.documentElement.lang = uiLanguage();
  for (const element of root.querySelectorAll<HTMLElement>('[data-i18n]')) {
    const text = textOf(element.dataset.i18n);
    if (text !== null) {
      element.textContent = text;
    }
  }
  for (const element of root.querySelectorAll<HTMLElement>('[data-i18n-placeholder]')) {
    const text = textOf(element.dataset.i18nPlaceholder);
    if (text === null) {
      continue;
    }
    element.setAttribute('placeholder', text);
    if (element.hasAttribute('data-placeholder')) {
      element.setAttribute('data-placeholder', text);
    }
  }
  for (const element of root.querySelectorAll<HTMLElement>('[data-i18n-label]')) {
    const text = textOf(element.dataset.i18nLabel);
    if (text !== null) {
      element.setAttribute('aria-label', text);
    }
  }
  for (const element of root.querySelectorAll<HTMLElement>('[data-i18n-title]')) {
    const text = textOf(element.dataset.i18nTitle);
    if (text !== null) {
      element.title = text;
      element.setAttribute('aria-label', text);
    }
  }
}
