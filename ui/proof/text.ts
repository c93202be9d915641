// The proof core's visible texts come from the studio dictionary; only the labels of the
// disclosure origins (which are no dictionary keys) live here, in both interface languages.
import {
  dict,
  setInterfaceLanguage,
  t as dictionaryText,
  type TextKey,
  uiLanguage as currentLanguage,
} from '../shell/i18n';

export { errorText, formatDateTime, formatDuration } from '../shell/helpers';

export type Language = 'it' | 'en';

const originLabels: Record<Language, Record<string, string>> = {
  it: {
    appunti_personali: 'Appunti personali',
    documento_precedente: 'Documento precedente',
    citazione: 'Citazione',
    fonte_esterna: 'Fonte esterna',
    ai_bozza: 'Bozza AI',
    ai_correzione: 'Correzione AI',
    ai_traduzione: 'Traduzione AI',
    ai_riscrittura: 'Riscrittura AI',
  },
  en: {
    appunti_personali: 'Personal notes',
    documento_precedente: 'Previous document',
    citazione: 'Quotation',
    fonte_esterna: 'External source',
    ai_bozza: 'AI draft',
    ai_correzione: 'AI correction',
    ai_traduzione: 'AI translation',
    ai_riscrittura: 'AI rewrite',
  },
};

/** The interface language the shell decided at start. */
export function uiLanguage(): Language {
  return currentLanguage;
}

/** Fixes the interface language (tests pick one). */
export function setUiLanguage(language: Language | null): void {
  if (language) {
    setInterfaceLanguage(language);
  }
}

export function t(key: TextKey): string {
  return dictionaryText(key);
}

export function disclosureDescription(n: number): string {
  return dict.disclosureDescription(n);
}

export function originText(origin: string, language: Language = uiLanguage()): string {
  return originLabels[language][origin] ?? origin;
}
