// The local proof: one JSON record of everything the proof core holds for the open document,
// saved as a file at the author's request. It is the only proof record that carries the
// document's text. Keys are built in the file's order; hashes and signatures are copied as
// stored so that anyone can recompute both chains.
import { t } from '../shell/i18n';
import { type DeviceIdentity, type Stats, type Totals, state } from '../shell/state';
import { digestHex, nowIso, stableJson } from '../shell/util';
import { appendCheckpoint, foreignKeyCheckpoints, numberRanges, parseStats } from './chain';
import { resolvePendingDisclosures } from './disclosures';
import { parseMetadata } from './ledger';
import { writeSessionRow } from './session';
import { logProofFailure, proofSurface } from './surface';

export const LOCAL_PROOF_FORMAT = 'tolvane-local-proof';

export interface LocalProofSession {
  id: string;
  startedAt: string;
  /** null while the session has no recorded end (it is running, or the app was stopped). */
  endedAt: string | null;
  activeSeconds: number;
  stats: Stats;
}

export interface LocalProofCheckpoint {
  id: string;
  sequence: number;
  previousHash: string;
  hash: string;
  contentHash: string;
  characterCount: number;
  stats: Stats;
  activeSeconds: number;
  createdAt: string;
  /** The key that signed this link, as the app stored it (not signed; tells a key change apart). */
  deviceKeyId: string;
  deviceSignature: string;
  operationHead?: string;
  declarationsDigest?: string;
  sessionsDigest?: string;
  titleDigest?: string;
  exportedAt?: string;
}

/** A device key that signed links of the exported chain (a reset keyring makes a new one). */
export interface LocalProofDeviceKey {
  keyId: string;
  publicKey: string;
}

export interface LocalProofDisclosure {
  id: string;
  sessionId: string;
  origin: string | null;
  characterCount: number;
  payloadHash: string;
  createdAt: string;
}

export interface LocalProofOperation {
  id: string;
  sessionId: string;
  sequence: number;
  type: string;
  source: string;
  previousHash: string;
  hash: string;
  beforeContentHash: string;
  afterContentHash: string;
  beforeCharacterCount: number;
  afterCharacterCount: number;
  insertedCharacters: number;
  deletedCharacters: number;
  metadata: Record<string, unknown>;
  createdAt: string;
}

/**
 * Version 4: the export's link signs digests of the listed declarations and sessions (version 3
 * on; version 2 left both unsigned), of the title, and the export time; the file lists the
 * public key of every device key that signed a link, and each link names its own. Versions 2
 * and 3 are still read and checked.
 */
export const LOCAL_PROOF_VERSION = 4;

export interface LocalProof {
  format: typeof LOCAL_PROOF_FORMAT;
  version: typeof LOCAL_PROOF_VERSION;
  exportedAt: string;
  document: { id: string; title: string; content: string; createdAt: string; updatedAt: string };
  sessions: LocalProofSession[];
  checkpoints: LocalProofCheckpoint[];
  disclosures: LocalProofDisclosure[];
  checkpointHead: string;
  device: DeviceIdentity | null;
  operations?: LocalProofOperation[];
  deviceKeys: LocalProofDeviceKey[];
}

type Row = Record<string, unknown>;
const str = (v: unknown) => (v === null || v === undefined ? '' : String(v));
const num = (v: unknown) => {
  const n = Number(v ?? 0);
  return Number.isFinite(n) ? n : 0;
};

/** The file name of a document's local proof. */
export function localProofFileName(documentId: string): string {
  return `tolvane-local-${documentId}.json`;
}

/** Sums the five counters and the active time of sessions as the proof lists them. */
function sumSessions(sessions: readonly LocalProofSession[]): Totals {
  const totals: Totals = {
    activeSeconds: 0,
    stats: { typed: 0, deleted: 0, pasted: 0, pastes: 0, pauses: 0 },
  };
  for (const session of sessions) {
    totals.activeSeconds += session.activeSeconds;
    for (const key of Object.keys(totals.stats) as (keyof Stats)[]) {
      totals.stats[key] += session.stats[key];
    }
  }
  return totals;
}

/**
 * Builds the local proof of the open document, sealed with an "export" checkpoint that signs
 * the totals of the sessions it lists and a digest of those sessions and of the declarations.
 */
export async function buildLocalProof(): Promise<LocalProof> {
  const db = state.db;
  const documentId = state.documentId;
  if (!db || !documentId) {
    throw new Error('no_open_document');
  }
  await proofSurface().save('save');
  await writeSessionRow();
  const exportedAt = nowIso();

  const sessionRows = await db.select(
    // A session with nothing in it that no declaration or ledger entry names was only a reading;
    // older versions stored such sessions, and they stay stored but are not part of the proof.
    'SELECT id,started_at,ended_at,active_seconds,typed,deleted,pasted,paste_events,pause_events FROM local_sessions s WHERE document_id=$1 AND (active_seconds>0 OR typed>0 OR deleted>0 OR pasted>0 OR paste_events>0 OR pause_events>0 OR EXISTS (SELECT 1 FROM paste_disclosures d WHERE d.session_id=s.id) OR EXISTS (SELECT 1 FROM content_operations o WHERE o.session_id=s.id)) ORDER BY started_at',
    [documentId],
  );
  const disclosureRows = await db.select(
    'SELECT id,session_id,origin,character_count,payload_hash,created_at FROM paste_disclosures WHERE document_id=$1 ORDER BY created_at',
    [documentId],
  );
  const sessions: LocalProofSession[] = sessionRows.map((s: Row) => ({
    id: str(s.id),
    startedAt: str(s.started_at),
    // An export never invents an end: a session without one (running, or stopped) has none.
    endedAt: s.ended_at ? str(s.ended_at) : null,
    activeSeconds: num(s.active_seconds),
    stats: {
      typed: num(s.typed),
      deleted: num(s.deleted),
      pasted: num(s.pasted),
      pastes: num(s.paste_events),
      pauses: num(s.pause_events),
    },
  }));
  const disclosures: LocalProofDisclosure[] = disclosureRows.map((d: Row) => ({
    id: str(d.id),
    sessionId: str(d.session_id),
    origin: d.origin === null || d.origin === undefined ? null : str(d.origin),
    characterCount: num(d.character_count),
    payloadHash: str(d.payload_hash),
    createdAt: str(d.created_at),
  }));

  // The export's link signs the title the file carries, so it is read before the link.
  const [doc] = await db.select('SELECT id,title,content,created_at,updated_at FROM documents WHERE id=$1', [
    documentId,
  ]);
  if (!doc) {
    throw new Error('document_not_found');
  }

  const sealed = await appendCheckpoint('export', {
    totals: sumSessions(sessions),
    declarationsDigest: await digestHex(stableJson(disclosures)),
    sessionsDigest: await digestHex(stableJson(sessions)),
    titleDigest: await digestHex(str(doc.title)),
    exportedAt,
  });
  if (!sealed) {
    // Without a device identity (or after a switch) the export cannot be sealed.
    throw new Error(state.device ? 'document_changed' : 'device_identity_unavailable');
  }
  // The chain up to this export's link: a link appended meanwhile belongs to the next export.
  const checkpoints = await db.select(
    'SELECT id,sequence_no,previous_hash,hash,content_hash,character_count,stats_json,created_at,device_key_id,device_signature,active_seconds,operation_head,declarations_digest,sessions_digest,title_digest,exported_at FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2 AND sequence_no<=$2 ORDER BY sequence_no',
    [documentId, sealed.sequence_no],
  );
  // The public key of every key that signed one of these links, in the order of first use. A
  // key used before the app kept its keys is missing: its links cannot be verified.
  const deviceKeys = await db.select(
    'SELECT k.key_id,k.public_key,MIN(c.sequence_no) first_sequence FROM checkpoints c JOIN device_keys k ON k.key_id=c.device_key_id WHERE c.document_id=$1 AND c.checkpoint_version=2 AND c.sequence_no<=$2 GROUP BY k.key_id,k.public_key ORDER BY first_sequence',
    [documentId, sealed.sequence_no],
  );
  const operations = await db.select(
    'SELECT id,session_id,sequence_no,operation_type,source,previous_hash,hash,before_content_hash,after_content_hash,before_character_count,after_character_count,inserted_characters,deleted_characters,metadata_json,created_at FROM content_operations WHERE document_id=$1 ORDER BY sequence_no',
    [documentId],
  );

  const record: Omit<LocalProof, 'deviceKeys'> = {
    format: LOCAL_PROOF_FORMAT,
    version: LOCAL_PROOF_VERSION,
    exportedAt,
    document: {
      id: str(doc.id),
      title: str(doc.title),
      content: str(doc.content),
      createdAt: str(doc.created_at),
      updatedAt: str(doc.updated_at),
    },
    sessions,
    checkpoints: checkpoints.map((c: Row) => {
      const entry: LocalProofCheckpoint = {
        id: str(c.id),
        sequence: num(c.sequence_no),
        previousHash: str(c.previous_hash),
        hash: str(c.hash),
        contentHash: str(c.content_hash),
        characterCount: num(c.character_count),
        stats: parseStats(c.stats_json),
        activeSeconds: num(c.active_seconds),
        createdAt: str(c.created_at),
        deviceKeyId: str(c.device_key_id),
        deviceSignature: str(c.device_signature),
      };
      if (c.operation_head) {
        entry.operationHead = str(c.operation_head);
      }
      if (c.declarations_digest) {
        entry.declarationsDigest = str(c.declarations_digest);
      }
      if (c.sessions_digest) {
        entry.sessionsDigest = str(c.sessions_digest);
      }
      if (c.title_digest) {
        entry.titleDigest = str(c.title_digest);
      }
      if (c.exported_at) {
        entry.exportedAt = str(c.exported_at);
      }
      return entry;
    }),
    disclosures,
    checkpointHead: sealed.hash,
    device: state.device,
  };
  if (operations.length > 0) {
    record.operations = operations.map((o: Row) => ({
      id: str(o.id),
      sessionId: str(o.session_id),
      sequence: num(o.sequence_no),
      type: str(o.operation_type),
      source: str(o.source),
      previousHash: str(o.previous_hash),
      hash: str(o.hash),
      beforeContentHash: str(o.before_content_hash),
      afterContentHash: str(o.after_content_hash),
      beforeCharacterCount: num(o.before_character_count),
      afterCharacterCount: num(o.after_character_count),
      insertedCharacters: num(o.inserted_characters),
      deletedCharacters: num(o.deleted_characters),
      metadata: parseMetadata(o.metadata_json),
      createdAt: str(o.created_at),
    }));
  }
  // Last, so that the members before keep the order of earlier versions.
  return {
    ...record,
    deviceKeys: deviceKeys.map((k: Row) => ({ keyId: str(k.key_id), publicKey: str(k.public_key) })),
  };
}

/**
 * The exportProof button's action: declarations first, then the record, the file and the
 * toast. Any failure ends the export without a file and without a message. Resolves with the
 * file name when a file was handed over.
 */
export async function exportLocalProof(): Promise<string | null> {
  const documentId = state.documentId;
  if (!documentId || !state.db) {
    return null;
  }
  try {
    if (!(await resolvePendingDisclosures())) {
      return null;
    }
    const record = await buildLocalProof();
    const fileName = localProofFileName(record.document.id);
    const surface = proofSurface();
    surface.download(record, fileName);
    const foreign = foreignKeyCheckpoints();
    surface.notify(
      foreign.length > 0
        ? `${t('exported')} ${t('exportedForeignKey')} ${numberRanges(foreign)}.`
        : t('exported'),
    );
    return fileName;
  } catch (error) {
    logProofFailure('local proof export', error);
    return null;
  }
}
