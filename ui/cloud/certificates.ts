// Proof certificates: the link to the latest certificate, and the review dialog's buttons. The
// certification itself (certify.ts) loads on first use.
import { closeModal, maybeById, setShown, whenDialogBuilt } from '../shell/dom';
import { openUrl } from '../shell/host';
import { state } from '../shell/state';

/** At boot: the verify link of the most recent stored receipt. */
export async function loadLastCertificate(): Promise<void> {
  const rows = await (state.db?.select<{ verify_url: unknown }>(
    'SELECT verify_url FROM certificate_receipts ORDER BY created_at DESC LIMIT 1',
  ) ?? Promise.resolve([]));
  const url = rows[0]?.verify_url;
  state.lastCertificateUrl = typeof url === 'string' && url !== '' ? url : null;
  refreshLastCertificateLink();
}

export function refreshLastCertificateLink(): void {
  setShown('lastCertificate', state.lastCertificateUrl !== null);
}

/** The top bar's "Certify online". */
export async function openCertification(): Promise<void> {
  await (await import('./certify')).openCertification();
}

/** The dialog's confirmation. */
export async function issueCertificate(): Promise<void> {
  try {
    await (await import('./certify')).issueCertificate();
  } finally {
    refreshLastCertificateLink();
  }
}

export function wireCertificateDialog(): void {
  const run = (action: () => Promise<void>, what: string) => () => {
    action().catch((error: unknown) => console.error(`${what} failed`, error));
  };
  maybeById('certifyOnline')?.addEventListener('click', run(openCertification, 'opening the certification'));
  whenDialogBuilt('certificateDialog', () => {
    maybeById('confirmCertificate')?.addEventListener('click', run(issueCertificate, 'the certification'));
    for (const id of ['closeCertificate', 'cancelCertificate']) {
      maybeById(id)?.addEventListener('click', () => closeModal('certificateDialog'));
    }
  });
  maybeById('lastCertificate')?.addEventListener('click', () => {
    if (state.lastCertificateUrl) {
      openUrl(state.lastCertificateUrl).catch((error: unknown) =>
        console.error('opening the certificate failed', error),
      );
    }
  });
}
