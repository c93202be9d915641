// Shell helpers every part of the UI layer uses: toasts, date and duration formats, error
// texts and downloads. `escapeHtml`, `nowIso` and `uuidv4` live in util.ts, the DOM
// helpers in dom.ts.
import { maybeById } from './dom';
import { uiLocale } from './i18n';

export const TOAST_MS = 2600;
let toastTimer: ReturnType<typeof setTimeout> | null = null;

/** Shows a transient message for 2600 ms; a newer toast replaces the text of a visible one. */
export function showToast(text: string): void {
  const toast = maybeById('toast');
  if (!toast) {
    return;
  }
  toast.textContent = text;
  toast.classList.add('visible');
  if (toastTimer !== null) {
    clearTimeout(toastTimer);
  }
  toastTimer = setTimeout(() => {
    toastTimer = null;
    toast.classList.remove('visible');
  }, TOAST_MS);
}

/** A timestamp in the interface locale, medium date and short time; "" when unparsable. */
export function formatDateTime(value: unknown): string {
  if (value === null || value === undefined || value === '') {
    return '';
  }
  const date = value instanceof Date ? value : new Date(value as string | number);
  if (Number.isNaN(date.getTime())) {
    return '';
  }
  return new Intl.DateTimeFormat(uiLocale(), { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

/** The time of day of a timestamp in the interface locale, short ("14:32"). */
export function formatTime(value: Date): string {
  return new Intl.DateTimeFormat(uiLocale(), { timeStyle: 'short' }).format(value);
}

/** Whole seconds as "50s" below a minute, otherwise whole minutes rounded down as "12m". */
export function formatDuration(seconds: number): string {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return whole < 60 ? `${whole}s` : `${Math.floor(whole / 60)}m`;
}

/** A short text for any caught value: an error's message, a trimmed text, or cut JSON. */
export function errorText(error: unknown): string {
  if (error instanceof Error && error.message) {
    return error.message;
  }
  if (
    typeof error === 'object' &&
    error !== null &&
    typeof (error as { message?: unknown }).message === 'string'
  ) {
    const message = (error as { message: string }).message;
    if (message) {
      return message;
    }
  }
  if (typeof error === 'string' && error.trim() !== '') {
    return error.trim();
  }
  let json = '';
  try {
    json = JSON.stringify(error) ?? '';
  } catch {
    json = '';
  }
  json = json.slice(0, 180);
  return json === '' || json === '{}' ? 'unknown_error' : json;
}

/**
 * Hands data to the web view as a download under the file name (the host saves it in the
 * download folder, never over an existing file); the object URL is released 1000 ms later.
 */
export function downloadBlob(data: Blob, fileName: string): void {
  const url = URL.createObjectURL(data);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** Hands a value to the web view as a JSON download (two-space indent) under the file name. */
export function downloadJson(value: unknown, fileName: string): void {
  downloadBlob(new Blob([JSON.stringify(value, null, 2)], { type: 'application/json' }), fileName);
}
