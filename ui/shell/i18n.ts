// Interface language and localisation of the markup. The language follows the system language
// at every start ("it" for any Italian tag, English otherwise) and is never stored.
import {
  type DictionaryKey,
  type InterfaceLanguage,
  type StudioDictionary,
  studioDictionary,
  type TextKey,
} from './dictionary';

export type { InterfaceLanguage, StudioDictionary, TextKey } from './dictionary';

/** "it" when the tag, lower-cased, begins with "it"; "en" for every other language. */
export function interfaceLanguageFor(tag: unknown): InterfaceLanguage {
  return typeof tag === 'string' && tag.toLowerCase().startsWith('it') ? 'it' : 'en';
}

function systemLanguageTag(): string | undefined {
  const nav = (globalThis as { navigator?: { language?: string } }).navigator;
  return nav?.language;
}

/** The interface language, decided once when the UI layer loads. */
export let uiLanguage: InterfaceLanguage = interfaceLanguageFor(systemLanguageTag());
/** The studio dictionary table of the interface language. */
export let dict: StudioDictionary = studioDictionary[uiLanguage];

/** Chooses the language again (start-up, and tests that need the other table). */
export function setInterfaceLanguage(language: InterfaceLanguage): void {
  uiLanguage = language;
  dict = studioDictionary[language];
}

/** The locale used for dates and for locale-aware comparison. */
export function uiLocale(): 'it-IT' | 'en-US' {
  return uiLanguage === 'it' ? 'it-IT' : 'en-US';
}

/** A text of the current table. */
export function t(key: TextKey): string {
  return dict[key];
}

function textOf(key: string | undefined): string | null {
  if (!key || !Object.prototype.hasOwnProperty.call(dict, key)) {
    return null;
  }
  const value = dict[key as DictionaryKey];
  return typeof value === 'string' ? value : null;
}

/**
 * Writes the current table's texts into the markup: `data-i18n` replaces the content,
 * `data-i18n-placeholder` sets the placeholder (and `data-placeholder`, which the editor page
 * shows while empty), `data-i18n-title` sets both tooltip and accessible label. Formatter keys
 * are skipped.
 */
export function applyLocalisation(root: ParentNode = document): void {
  document.documentElement.lang = uiLanguage;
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
  for (const element of root.querySelectorAll<HTMLElement>('[data-i18n-title]')) {
    const text = textOf(element.dataset.i18nTitle);
    if (text !== null) {
      element.title = text;
      element.setAttribute('aria-label', text);
    }
  }
}
