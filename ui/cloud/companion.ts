// Proofs recorded by the browser companion and handed over by link: the transfer is fetched,
// decrypted and checked, previewed, then stored on this device (and in the account if asked),
// listed, exported and removed.
import type { Database } from '../shell/database';
import {
  builtDialog,
  closeModal,
  dialogElement,
  element,
  maybeById,
  openModal,
  setShown,
  whenDialogBuilt,
} from '../shell/dom';
import { currentDeepLinks, DEEP_LINK_EVENT, listen } from '../shell/host';
import { studioDictionary } from '../shell/dictionary';
import type { InterfaceLanguage, TextKey } from '../shell/i18n';
import { nowIso, uuidv4 } from '../shell/util';
import { sendAuthDiagnostic, serviceOrigin, type AccountState } from './account';
import {
  companionSummary,
  type CompanionSummary,
  decryptTransfer,
  formatActiveSeconds,
  type Handoff,
  parseHandoffLink,
  validateCompanionProof,
} from './companionProof';

export interface CompanionCollaborators {
  db: Database;
  language: InterfaceLanguage;
  authenticatedRequest: (path: string, init?: RequestInit, timeoutMs?: number) => Promise<Response>;
  accountState: () => AccountState;
  openAccount: () => void;
  notify: (text: string) => void;
  downloadJson: (value: unknown, fileName: string) => void;
}

type TextName =
  | 'title'
  | 'sourceLabel'
  | 'waiting'
  | 'invalid'
  | 'local'
  | 'sync'
  | 'login'
  | 'saved'
  | 'synced'
  | 'syncFailed'
  | 'savedLocation'
  | 'empty'
  | 'localState'
  | 'cloudState'
  | 'typed'
  | 'pasted'
  | 'active'
  | 'checkpoints'
  | 'export'
  | 'remove'
  | 'removeConfirm';

const DIALOG = 'companionImportDialog';

/** The verified line of the preview; it reads the same in both languages. */
const VERIFIED = 'Catena SHA-256 verificata. Il documento non e incluso.';

interface PendingImport {
  handoff: Handoff;
  proof: Record<string, unknown>;
  digest: string;
  summary: CompanionSummary;
}

const mod = {
  started: false,
  collaborators: null as CompanionCollaborators | null,
  pending: null as PendingImport | null,
  handoffs: 0,
};

/** A text of this dialog in the language the module was started with. */
function text(name: TextName): string {
  const key = `companion${name[0]!.toUpperCase()}${name.slice(1)}` as TextKey;
  return studioDictionary[mod.collaborators?.language === 'en' ? 'en' : 'it'][key];
}

function setMessage(message: string, success = false): void {
  const line = maybeById('companionImportMessage');
  if (line) {
    line.textContent = message;
    line.classList.toggle('success', success);
  }
}

function signedIn(): boolean {
  return mod.collaborators?.accountState().authenticated === true;
}

/** Starts the companion imports once at boot; a second call does nothing. */
export async function startCompanionImports(collaborators: CompanionCollaborators): Promise<void> {
  if (mod.started) {
    return;
  }
  mod.started = true;
  mod.collaborators = collaborators;
  const onClick = (id: string, action: () => Promise<void>, what: string) =>
    maybeById(id)?.addEventListener('click', () => {
      action().catch((error: unknown) => console.error(`${what} failed`, error));
    });
  whenDialogBuilt(DIALOG, () => {
    for (const [id, name] of [
      ['companionImportTitle', 'title'],
      ['companionImportSourceLabel', 'sourceLabel'],
      ['saveCompanionLocal', 'local'],
      ['saveCompanionCloud', 'sync'],
    ] as const) {
      const node = maybeById(id);
      if (node) {
        node.textContent = text(name);
      }
    }
    onClick('saveCompanionLocal', () => saveCompanionImport(false), 'saving the browser proof');
    onClick('saveCompanionCloud', () => saveCompanionImport(true), 'saving the browser proof');
    maybeById('closeCompanionImport')?.addEventListener('click', () => closeModal(DIALOG));
    // Built for an import arriving by link: the stored list under it is drawn as well.
    listCompanionImports(false).catch((error: unknown) =>
      console.error('listing the browser proofs failed', error),
    );
  });
  onClick(
    'openCompanionImports',
    async () => {
      mod.pending = null;
      if (builtDialog(DIALOG) === null) {
        dialogElement(DIALOG); // building it draws the list
      } else {
        await listCompanionImports();
      }
      setMessage('');
      openModal(DIALOG);
    },
    'opening the browser proofs',
  );

  await listCompanionImports();

  listen(DEEP_LINK_EVENT, (payload) => {
    for (const link of Array.isArray(payload) ? payload : [payload]) {
      void handleProofHandoff(link);
    }
  });
  for (const link of (await currentDeepLinks().catch(() => null)) ?? []) {
    void handleProofHandoff(link);
  }
}

/**
 * The account changed (a sign-in, a sign-out, a session restored at start). Signed in with an
 * import still waiting, its preview comes back with the cloud save offered. The account module
 * tells of every change, so a sign-out followed at once by a sign-in is not missed as it would
 * be by sampling the state now and then.
 */
export function companionAccountChanged(): void {
  if (!mod.pending || !signedIn()) {
    return;
  }
  renderPreview();
  openModal(DIALOG);
}

/** A deep link: a valid handoff link starts an import; any other link is left alone. */
export async function handleProofHandoff(link: unknown): Promise<void> {
  const handoff = parseHandoffLink(link);
  const collaborators = mod.collaborators;
  if (!handoff || !collaborators) {
    // A link meant for the import that does not pass is noted, never written out: it may carry
    // a transfer token and a key.
    if (!handoff && typeof link === 'string' && /^tolvane:\/\/proof\//i.test(link)) {
      void sendAuthDiagnostic('companion_import_error', 'invalid_handoff_link');
    }
    return;
  }
  const turn = ++mod.handoffs;
  mod.pending = null;
  setShown('companionImportPreview', false);
  setShown('saveCompanionLocal', false);
  setShown('saveCompanionCloud', false);
  setMessage(text('waiting'));
  openModal(DIALOG);
  try {
    const origin = await serviceOrigin();
    if (!origin) {
      throw new Error('transfer_unavailable');
    }
    const response = await fetch(
      new URL(`/api/proof-transfers/${encodeURIComponent(handoff.id)}`, origin).href,
      {
        headers: { Authorization: `Bearer ${handoff.token}`, Accept: 'application/json' },
      },
    );
    const answer = (await response.json().catch(() => null)) as Record<string, unknown> | null;
    if (!response.ok || answer?.ok !== true) {
      throw new Error('transfer_unavailable');
    }
    const proof = await decryptTransfer(handoff.key, answer.iv, answer.ciphertext);
    const checked = await validateCompanionProof(proof);
    if (!checked.ok) {
      throw new Error(checked.code);
    }
    if (turn !== mod.handoffs) {
      return; // a newer handoff arrived meanwhile and replaces this one
    }
    mod.pending = {
      handoff,
      proof: checked.receipt,
      digest: checked.receiptSha256,
      summary: companionSummary(checked.receipt),
    };
    renderPreview();
  } catch (error) {
    if (turn !== mod.handoffs) {
      return;
    }
    mod.pending = null;
    void sendAuthDiagnostic('companion_import_error', error instanceof Error ? error.message : String(error));
    setMessage(text('invalid'));
  }
}

function metric(value: string, label: string): HTMLElement {
  return element(
    'div',
    { className: 'companion-metric' },
    element('strong', { text: value }),
    element('span', { text: label }),
  );
}

function renderPreview(): void {
  const pending = mod.pending;
  if (!pending) {
    return;
  }
  const { summary } = pending;
  const site = maybeById('companionImportSite');
  if (site) {
    site.textContent = summary.site;
  }
  maybeById('companionImportMetrics')?.replaceChildren(
    metric(String(summary.typedCharacters), text('typed')),
    metric(String(summary.pastedCharacters), text('pasted')),
    metric(formatActiveSeconds(summary.activeSeconds), text('active')),
    metric(String(summary.checkpointCount), text('checkpoints')),
  );
  setShown('companionImportPreview', true);
  setShown('saveCompanionLocal', true);
  setShown('saveCompanionCloud', true);
  const cloud = maybeById('saveCompanionCloud');
  if (cloud) {
    cloud.textContent = text(signedIn() ? 'sync' : 'login');
  }
  setMessage(VERIFIED, true);
}

/** Stores the pending import on this device, and in the account when `withCloud`. */
export async function saveCompanionImport(withCloud: boolean): Promise<void> {
  const pending = mod.pending;
  const collaborators = mod.collaborators;
  if (!pending || !collaborators) {
    return;
  }
  if (withCloud && !signedIn()) {
    collaborators.openAccount();
    return;
  }
  const { summary } = pending;
  await collaborators.db.execute(
    'INSERT INTO companion_imports (id,session_id,source_site,document_key_hash,receipt_sha256,receipt_json,typed_characters,pasted_characters,active_seconds,checkpoint_count,imported_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) ON CONFLICT(session_id) DO UPDATE SET receipt_sha256=excluded.receipt_sha256,receipt_json=excluded.receipt_json,typed_characters=excluded.typed_characters,pasted_characters=excluded.pasted_characters,active_seconds=excluded.active_seconds,checkpoint_count=excluded.checkpoint_count,imported_at=excluded.imported_at',
    [
      uuidv4(),
      summary.sessionId,
      summary.site,
      summary.documentKey,
      pending.digest,
      JSON.stringify(pending.proof),
      summary.typedCharacters,
      summary.pastedCharacters,
      summary.activeSeconds,
      summary.checkpointCount,
      nowIso(),
    ],
  );
  // The proof is stored: the transfer has served its purpose. A failed deletion only leaves it
  // to expire on the service.
  try {
    const origin = await serviceOrigin();
    if (origin) {
      await fetch(new URL(`/api/proof-transfers/${encodeURIComponent(pending.handoff.id)}`, origin).href, {
        method: 'DELETE',
        headers: { Authorization: `Bearer ${pending.handoff.token}` },
      });
    }
  } catch {
    // ignored
  }
  if (mod.pending === pending) {
    mod.pending = null;
  }
  collaborators.notify(text('saved'));
  if (withCloud) {
    await uploadCompanionImport(summary.sessionId);
  }
  await listCompanionImports();
  setMessage(text('savedLocation'), true);
}

/** Sends a stored import to the account. */
export async function uploadCompanionImport(sessionId: string): Promise<void> {
  const collaborators = mod.collaborators;
  if (!collaborators) {
    return;
  }
  if (!signedIn()) {
    collaborators.openAccount();
    return;
  }
  const rows = await collaborators.db.select<{ receipt_json: unknown }>(
    'SELECT receipt_json FROM companion_imports WHERE session_id=$1',
    [sessionId],
  );
  const stored = rows[0]?.receipt_json;
  if (typeof stored !== 'string') {
    return;
  }
  try {
    const response = await collaborators.authenticatedRequest('/api/desktop/proof-imports', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ receipt: JSON.parse(stored) as unknown }),
    });
    const answer = (await response.json().catch(() => null)) as Record<string, unknown> | null;
    if (!response.ok || answer?.ok !== true) {
      throw new Error(
        typeof answer?.error === 'string' && answer.error ? answer.error : `HTTP ${response.status}`,
      );
    }
    const proof = answer.proof as Record<string, unknown> | undefined;
    await collaborators.db.execute(
      'UPDATE companion_imports SET remote_import_id=$1,synced_at=$2,sync_error=NULL WHERE session_id=$3',
      [typeof proof?.id === 'string' ? proof.id : null, nowIso(), sessionId],
    );
    collaborators.notify(text('synced'));
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    await collaborators.db
      .execute('UPDATE companion_imports SET sync_error=$1 WHERE session_id=$2', [
        message.slice(0, 160),
        sessionId,
      ])
      .catch((e: unknown) => console.error('recording the upload failure failed', e));
    collaborators.notify(text('syncFailed'));
  }
  await listCompanionImports();
}

// The figures of each import are read from its stored proof's last checkpoint, the totals its
// hash chain covers, so that imports stored with the session's own claims show what was checked.
export const COMPANION_LIST_SQL =
  "SELECT session_id,source_site,CASE WHEN json_valid(receipt_json) THEN COALESCE(json_extract(receipt_json,'$.session.checkpoints[#-1].stats.typedCharacters'),0) ELSE 0 END typed_characters,CASE WHEN json_valid(receipt_json) THEN COALESCE(json_extract(receipt_json,'$.session.checkpoints[#-1].stats.activeSeconds'),0) ELSE 0 END active_seconds,checkpoint_count,imported_at,synced_at FROM companion_imports ORDER BY imported_at DESC LIMIT 30";

interface ImportRow {
  session_id: string;
  source_site: string;
  typed_characters: number;
  active_seconds: number;
  checkpoint_count: number;
  imported_at: string;
  synced_at: string | null;
}

/**
 * Draws the 30 newest stored imports and their count on the sidebar badge; `resetPreview` also
 * hides the preview of an import and its save buttons (after a save, on opening the list).
 */
export async function listCompanionImports(resetPreview = true): Promise<void> {
  const collaborators = mod.collaborators;
  if (!collaborators) {
    return;
  }
  const rows = await collaborators.db.select<ImportRow & Record<string, unknown>>(COMPANION_LIST_SQL);
  const badge = maybeById('companionImportCount');
  if (badge) {
    badge.textContent = String(rows.length);
  }
  // The list is drawn into the dialog once it exists; opening it builds it first.
  if (builtDialog(DIALOG) === null) {
    return;
  }
  const list = maybeById('companionImportList');
  if (resetPreview) {
    setShown('companionImportPreview', false);
    setShown('saveCompanionLocal', false);
    setShown('saveCompanionCloud', false);
  }
  if (!list) {
    return;
  }
  if (rows.length === 0) {
    list.replaceChildren(element('p', { className: 'companion-empty', text: text('empty') }));
    return;
  }
  const numbers = new Intl.NumberFormat(); // the system's number format
  list.replaceChildren(
    ...rows.map((row) => {
      const synced = row.synced_at !== null && row.synced_at !== '';
      const state = element('button', {
        className: synced ? 'companion-state synced' : 'companion-state',
        text: text(synced ? 'cloudState' : 'localState'),
        attrs: { type: 'button' },
      });
      if (!synced) {
        state.addEventListener('click', () => void uploadCompanionImport(row.session_id));
      }
      const exporter = element('button', {
        className: 'companion-row-link',
        text: text('export'),
        attrs: { type: 'button' },
      });
      exporter.addEventListener('click', () => void exportCompanionImport(row.session_id));
      const remover = element('button', {
        className: 'companion-row-link danger',
        text: text('remove'),
        attrs: { type: 'button' },
      });
      remover.addEventListener('click', () => void removeCompanionImport(row.session_id));
      const details = `${numbers.format(Number(row.typed_characters))} ${text('typed').toLowerCase()} · ${formatActiveSeconds(Number(row.active_seconds))} · ${Number(row.checkpoint_count)} checkpoint`;
      return element(
        'div',
        { className: 'companion-import-row', dataset: { sessionId: String(row.session_id) } },
        element(
          'div',
          {},
          element('strong', { text: String(row.source_site) }),
          element('small', { text: details }),
        ),
        element('div', { className: 'companion-row-actions' }, state, exporter, remover),
      );
    }),
  );
}

/** Downloads a stored proof as JSON. */
export async function exportCompanionImport(sessionId: string): Promise<void> {
  const collaborators = mod.collaborators;
  if (!collaborators) {
    return;
  }
  const rows = await collaborators.db.select<{ receipt_json: unknown }>(
    'SELECT receipt_json FROM companion_imports WHERE session_id=$1',
    [sessionId],
  );
  const stored = rows[0]?.receipt_json;
  if (typeof stored === 'string') {
    collaborators.downloadJson(JSON.parse(stored) as unknown, `tolvane-companion-${sessionId}.json`);
  }
}

/** Removes a stored proof from this device after the system confirmation; the cloud copy stays. */
export async function removeCompanionImport(sessionId: string): Promise<void> {
  const collaborators = mod.collaborators;
  if (!collaborators || typeof window.confirm !== 'function' || !window.confirm(text('removeConfirm'))) {
    return;
  }
  await collaborators.db.execute('DELETE FROM companion_imports WHERE session_id=$1', [sessionId]);
  await listCompanionImports();
}
