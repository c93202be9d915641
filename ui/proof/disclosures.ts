// Paste disclosures: one row per paste, written undeclared at the paste and declared with its
// origin before a proof leaves the device. Only the pasted text's hash and length are stored.
import { maybeById, openModal, setText } from '../shell/dom';
import { type InterfaceLanguage, tf, uiLanguage } from '../shell/i18n';
import { state } from '../shell/state';
import { codePointLength, digestHex, nowIso, uuidv4 } from '../shell/util';
import {
  countPaste,
  pasteCountersSql,
  SESSION_ROW_VALUES,
  settlePasteWrites,
  storeWithSessionRow,
  trackPasteWrite,
} from './session';
import { logProofFailure } from './surface';
import { originText } from './text';

/** The declarable origins, in the order the dialog lists them. */
export const DISCLOSURE_ORIGINS = [
  'appunti_personali',
  'documento_precedente',
  'citazione',
  'fonte_esterna',
  'ai_bozza',
  'ai_correzione',
  'ai_traduzione',
  'ai_riscrittura',
] as const;

export type DisclosureOrigin = (typeof DISCLOSURE_ORIGINS)[number];

export function originLabel(origin: DisclosureOrigin, language: InterfaceLanguage = uiLanguage()): string {
  return originText(origin, language);
}

// The start of each pasted passage, by disclosure id, for the dialog that asks its origin. Kept
// in memory only (never stored, never in a proof): after a restart the dialog gives the count.
const passageStarts = new Map<string, string>();
const PASSAGE_START_LENGTH = 80;

/** The first characters of a pasted text as the dialog shows them: white space collapsed. */
export function passageStart(text: string): string {
  const characters = [...text.replace(/\s+/g, ' ').trim()];
  return characters.length > PASSAGE_START_LENGTH
    ? `${characters.slice(0, PASSAGE_START_LENGTH).join('').trimEnd()}…`
    : characters.join('');
}

/**
 * Records a paste of `text` (hash and length only); returns the row id, or null. The editor does
 * not wait for it, so whoever asks for the pending declarations or the stored totals waits for
 * the writes under way first: a paste made just before an export is declared too.
 */
export function recordPasteDisclosure(text: string): Promise<string | null> {
  const write = writeDisclosure(text);
  trackPasteWrite(write);
  return write;
}

async function writeDisclosure(text: string): Promise<string | null> {
  const db = state.db;
  if (!db || !state.sessionId || !state.documentId) {
    return null;
  }
  const sessionId = state.sessionId;
  const documentId = state.documentId;
  const id = uuidv4();
  const payloadHash = await digestHex(text);
  const row = [id, codePointLength(text), payloadHash, nowIso()];
  const start = passageStart(text);
  // The disclosure and the session's paste counters that include it go in one transaction.
  if (state.sessionId === sessionId && state.sessionDocumentId === documentId) {
    const n = SESSION_ROW_VALUES;
    await storeWithSessionRow(
      `INSERT INTO paste_disclosures (id,session_id,document_id,origin,character_count,payload_hash,created_at) VALUES ($${n + 1},$1,$2,NULL,$${n + 2},$${n + 3},$${n + 4})`,
      row,
    );
  } else {
    // The session ended while the text was hashed (another document was opened): the paste
    // belongs to it all the same, and its ended row has its counters raised with it.
    await db.execute(
      `BEGIN IMMEDIATE;INSERT INTO paste_disclosures (id,session_id,document_id,origin,character_count,payload_hash,created_at) VALUES ($3,$1,$2,NULL,$4,$5,$6);${pasteCountersSql('$1')};COMMIT`,
      [sessionId, documentId, ...row],
    );
  }
  passageStarts.set(id, start);
  return id;
}

/**
 * Removes a disclosure (the rollback of a failed transformation), and its paste from its
 * session's stored counters in the same transaction.
 */
export async function deleteDisclosure(id: string): Promise<void> {
  await state.db?.execute(
    'BEGIN IMMEDIATE;UPDATE local_sessions SET pasted=(SELECT COALESCE(SUM(character_count),0) FROM paste_disclosures d WHERE d.session_id=local_sessions.id AND d.id<>$1),paste_events=(SELECT COUNT(*) FROM paste_disclosures d WHERE d.session_id=local_sessions.id AND d.id<>$1) WHERE id=(SELECT session_id FROM paste_disclosures WHERE id=$1);DELETE FROM paste_disclosures WHERE id=$1;COMMIT',
    [id],
  );
  passageStarts.delete(id);
}

/**
 * The editor's paste, counted and disclosed: the counters move at once, the disclosure row is
 * written in the background (a failure goes to the console; the paste still happens). The
 * returned promise settles when the row is written; the editor need not wait for it.
 */
export function notePaste(text: string, now = Date.now()): Promise<string | null> {
  if (!text) {
    return Promise.resolve(null);
  }
  countPaste(text, now);
  return recordPasteDisclosure(text).catch((error: unknown) => {
    logProofFailure('paste disclosure', error);
    return null;
  });
}

/** Pending (undeclared) disclosures of the open document, oldest first. */
export async function pendingDisclosures(): Promise<{ id: string; character_count: number }[]> {
  await settlePasteWrites();
  const db = state.db;
  if (!db || !state.documentId) {
    return [];
  }
  const rows = await db.select<{ id: string; character_count: number }>(
    'SELECT id,character_count FROM paste_disclosures WHERE document_id=$1 AND origin IS NULL ORDER BY created_at',
    [state.documentId],
  );
  return rows.map((row) => ({ id: row.id, character_count: Number(row.character_count) }));
}

/** The question for one paste: its length, and the start of its text while this run knows it. */
export type OriginQuestion = (characterCount: number, start?: string) => Promise<DisclosureOrigin | null>;

/**
 * Opens the disclosure dialog for one paste; resolves with the chosen origin, or null when the
 * author cancels or closes it another way (Escape). One opening answers exactly once.
 */
export const askDisclosureOrigin: OriginQuestion = (characterCount, start) => {
  if (typeof document === 'undefined') {
    return Promise.resolve(null);
  }
  const dialog = maybeById<HTMLDialogElement>('disclosureDialog');
  const select = maybeById<HTMLSelectElement>('disclosureOrigin');
  const save = maybeById('saveDisclosure');
  const cancel = maybeById('cancelDisclosure');
  if (!dialog || !select || !save || !cancel) {
    // Without the dialog no declaration can be asked: answer like Cancel, so nothing leaves.
    return Promise.resolve(null);
  }
  setText('disclosureDescription', tf('disclosureDescription', characterCount));
  const passage = maybeById('disclosurePassage');
  if (passage) {
    passage.textContent = start ?? '';
    passage.hidden = start === undefined || start === '';
  }
  select.replaceChildren(
    ...DISCLOSURE_ORIGINS.map((origin) => {
      const option = document.createElement('option');
      option.value = origin;
      option.textContent = originLabel(origin);
      return option;
    }),
  );
  select.selectedIndex = 0;
  return new Promise((resolve) => {
    let answered = false;
    const answer = (origin: DisclosureOrigin | null) => {
      if (answered) {
        return;
      }
      answered = true;
      save.removeEventListener('click', onSave);
      cancel.removeEventListener('click', onCancel);
      dialog.removeEventListener('close', onClose);
      dialog.removeEventListener('cancel', onClose);
      if (dialog.open) {
        dialog.close();
      }
      resolve(origin);
    };
    const onSave = (event: Event) => {
      event.preventDefault();
      const value = select.value as DisclosureOrigin;
      answer(DISCLOSURE_ORIGINS.includes(value) ? value : null);
    };
    const onCancel = (event: Event) => {
      event.preventDefault();
      answer(null);
    };
    const onClose = () => answer(null);
    save.addEventListener('click', onSave);
    cancel.addEventListener('click', onCancel);
    dialog.addEventListener('close', onClose);
    dialog.addEventListener('cancel', onClose);
    openModal('disclosureDialog');
  });
};

/** Asks the origin of each pending disclosure; false when the author cancels. */
export async function resolvePendingDisclosures(ask: OriginQuestion = askDisclosureOrigin): Promise<boolean> {
  const db = state.db;
  for (const pending of await pendingDisclosures()) {
    const origin = await ask(pending.character_count, passageStarts.get(pending.id));
    if (!origin) {
      return false; // declarations already saved stay saved
    }
    await db?.execute('UPDATE paste_disclosures SET origin=$1 WHERE id=$2', [origin, pending.id]);
    passageStarts.delete(pending.id); // declared: never asked again
  }
  return true;
}
