// Text helpers of the proof core: white space, word counts and the labels of declared origins.
import { studioDictionary } from '../shell/dictionary';
import { type InterfaceLanguage, isTextKey, uiLanguage } from '../shell/i18n';

/** The text with every run of white space made one space, trimmed. */
export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/gu, ' ').trim();
}

/** 0 for an empty text, else the number of pieces between runs of Unicode white space. */
export function countWords(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/u).length;
}

/** The label of a declared paste origin in the given language; an unknown origin as it is. */
export function originText(origin: string, language: InterfaceLanguage = uiLanguage()): string {
  const key = `origin_${origin}`;
  return isTextKey(key) ? studioDictionary[language][key] : origin;
}
