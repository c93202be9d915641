// The update check: asks the service for its newest release and turns the top bar's button into
// a link to the release page when it is newer than this program. Nothing is downloaded here.
import { maybeById } from '../shell/dom';
import { showToast } from '../shell/helpers';
import { openUrl } from '../shell/host';
import { t } from '../shell/i18n';
import { sendAuthDiagnostic, serviceOrigin } from './account';

/** The version of this program. */
export const RUNNING_VERSION = '0.6.8';

const mod = { downloadUrl: null as string | null };

/**
 * 1 when `a` is the newer version, -1 when older, 0 when equal. Pieces split at "." compare as
 * the numbers their leading digits form (none: 0); a missing piece counts as 0.
 */
export function compareVersions(a: unknown, b: unknown): number {
  const pieces = (v: unknown) =>
    (typeof v === 'string' ? v : '0').split('.').map((piece) => {
      const digits = /^\d+/.exec(piece)?.[0];
      return digits ? BigInt(digits) : 0n;
    });
  const left = pieces(a);
  const right = pieces(b);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = left[i] ?? 0n;
    const y = right[i] ?? 0n;
    if (x !== y) {
      return x > y ? 1 : -1;
    }
  }
  return 0;
}

/** What a release answer announces: a newer version with its page, or nothing. */
export function announcedRelease(answer: unknown): { version: string; downloadUrl: string } | null {
  const release =
    answer !== null && typeof answer === 'object' && !Array.isArray(answer)
      ? (answer as Record<string, unknown>)
      : null;
  if (!release) {
    throw new Error('release_invalid');
  }
  const { version, downloadUrl } = release;
  if (version !== undefined && typeof version !== 'string') {
    throw new Error('release_invalid_version');
  }
  if (compareVersions(version, RUNNING_VERSION) !== 1 || typeof downloadUrl !== 'string') {
    return null;
  }
  // Only a web page is opened: a link of another scheme would hand the service's answer to
  // whatever program handles that scheme.
  let protocol = '';
  try {
    protocol = new URL(downloadUrl).protocol;
  } catch {
    throw new Error('release_invalid_url');
  }
  if (protocol !== 'https:' && protocol !== 'http:') {
    throw new Error('release_invalid_url');
  }
  return { version: version as string, downloadUrl };
}

function showState(caption: string, available: { version: string; downloadUrl: string } | null): void {
  const button = maybeById('checkUpdates');
  mod.downloadUrl = available?.downloadUrl ?? null;
  if (!button) {
    return;
  }
  button.textContent = caption;
  button.classList.toggle('update-available', available !== null);
  if (available) {
    button.title = available.version;
  } else {
    button.removeAttribute('title');
  }
}

/** The button's click: opens an announced release's page, then checks again. */
export async function onUpdateButton(): Promise<void> {
  if (mod.downloadUrl) {
    openUrl(mod.downloadUrl).catch((error: unknown) =>
      console.error('opening the release page failed', error),
    );
  }
  await checkForUpdates({ silent: false });
}

/** Asks the service for its newest release; `silent` (the check after start) shows no toast. */
export async function checkForUpdates(options: { silent: boolean } = { silent: false }): Promise<void> {
  const manual = !options.silent;
  if (manual) {
    showState(t('checkingUpdates'), null);
  }
  try {
    const origin = await serviceOrigin();
    if (!origin) {
      throw new Error('release_no_service');
    }
    const response = await fetch(new URL('/api/desktop/releases', origin).href, {
      headers: { Accept: 'application/json' },
    });
    if (!response.ok) {
      throw new Error(`release_${response.status}`);
    }
    const available = announcedRelease(JSON.parse(await response.text()) as unknown);
    if (available) {
      showState(t('updateAvailable'), available);
      if (manual) {
        showToast(`${t('updateAvailable')}: ${available.version}`);
      }
      return;
    }
    showState(t('upToDate'), null);
    if (manual) {
      showToast(t('upToDate'));
    }
  } catch (error) {
    const code =
      error instanceof SyntaxError
        ? 'release_unreadable'
        : error instanceof Error
          ? error.message
          : 'release_failed';
    void sendAuthDiagnostic('update_check_error', code.slice(0, 240));
    // The button keeps its own short label (a longer one widened the top bar); the toast and
    // the tooltip say that the check failed.
    showState(t('checkUpdates'), null);
    if (manual) {
      maybeById('checkUpdates')?.setAttribute('title', t('updateFailed'));
      showToast(t('updateFailed'));
    }
  }
}
