// Text helpers of the proof core: white space, word counts and the labels of declared origins.
import { studioDictionary } from '../shell/dictionary';
import { type InterfaceLanguage, isTextKey, uiLanguage } from '../shell/i18n';

/** The text with every run of white space made one space, trimmed. */
export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/gu, ' ').trim();
}

/** Whether a UTF-16 unit is white space as `\s` and `trim` read it (all of it is in the BMP). */
function isSpace(code: number): boolean {
  if (code > 0x20 && code < 0xa0) {
    return false;
  }
  return (
    code === 0x20 ||
    (code >= 0x09 && code <= 0x0d) ||
    code === 0xa0 ||
    code === 0x1680 ||
    (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 ||
    code === 0x2029 ||
    code === 0x202f ||
    code === 0x205f ||
    code === 0x3000 ||
    code === 0xfeff
  );
}

/**
 * 0 for an empty text, else the number of pieces between runs of Unicode white space. Counted
 * in place: the pane counts the changed paragraph on every frame while the writer types, and
 * splitting it made an array of its words each time.
 */
export function countWords(text: string): number {
  let words = 0;
  let inWord = false;
  for (let i = 0; i < text.length; i++) {
    const space = isSpace(text.charCodeAt(i));
    if (!space && !inWord) {
      words += 1;
    }
    inWord = !space;
  }
  return words;
}

/** The label of a declared paste origin in the given language; an unknown origin as it is. */
export function originText(origin: string, language: InterfaceLanguage = uiLanguage()): string {
  const key = `origin_${origin}`;
  return isTextKey(key) ? studioDictionary[language][key] : origin;
}
