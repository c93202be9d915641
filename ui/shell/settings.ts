// Browser-local settings. Only the work mode, the two diagnostics switches and certification
// request keys live in the web view's local storage; everything else is in the database.
// Storage may be unavailable (private mode, tests): reads then give null, writes do nothing.

export const WORK_MODE_KEY = 'tolvane_category';
export const MIRROR_DIAGNOSTICS_KEY = 'tolvane:studio-document-mirror-v1';
export const SHADOW_EDITOR_KEY = 'tolvane:studio-shadow-editor-v1';

function storage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function readSetting(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeSetting(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // a full or disabled storage keeps the previous value
  }
}

/** Whether either diagnostics switch is on (the document diagnostics tab is shown). */
export function diagnosticsEnabled(): boolean {
  return readSetting(MIRROR_DIAGNOSTICS_KEY) === '1' || readSetting(SHADOW_EDITOR_KEY) === '1';
}
