// The local proof: one JSON record of everything the proof core holds for the open document,
// saved as a file at the author's request. It is the only proof record that carries the
// document's text. Keys are built in the file's order; hashes and signatures are copied as
// stored so that anyone can recompute both chains.
import { t } from '../shell/i18n';
import { type DeviceIdentity, type Stats, state } from '../shell/state';
import { GENESIS, nowIso } from '../shell/util';
import { appendCheckpoint, foreignKeyCheckpoints, numberRanges, parseStats } from './chain';
import { resolvePendingDisclosures } from './disclosures';
import { parseMetadata } from './ledger';
import { writeSessionRow } from './session';
import { logProofFailure, proofSurface } from './surface';

export const LOCAL_PROOF_FORMAT = 'tolvane-local-proof';

export interface LocalProofSession {
  id: string;
  startedAt: string;
  endedAt: string;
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
  deviceSignature: string;
  operationHead?: string;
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

export interface LocalProof {
  format: typeof LOCAL_PROOF_FORMAT;
  version: 2;
  exportedAt: string;
  document: { id: string; title: string; content: string; createdAt: string; updatedAt: string };
  sessions: LocalProofSession[];
  checkpoints: LocalProofCheckpoint[];
  disclosures: LocalProofDisclosure[];
  checkpointHead: string;
  device: DeviceIdentity | null;
  operations?: LocalProofOperation[];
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

/** Builds the local proof of the open document, sealing it first with an "export" checkpoint. */
export async function buildLocalProof(): Promise<LocalProof> {
  const db = state.db;
  const documentId = state.documentId;
  if (!db || !documentId) {
    throw new Error('no_open_document');
  }
  await proofSurface().save('save');
  await writeSessionRow();
  const sealed = await appendCheckpoint('export');
  if (!sealed) {
    // Without a device identity (or after a switch) the export cannot be sealed.
    throw new Error(state.device ? 'document_changed' : 'device_identity_unavailable');
  }
  const exportedAt = nowIso();

  const [doc] = await db.select('SELECT id,title,content,created_at,updated_at FROM documents WHERE id=$1', [
    documentId,
  ]);
  if (!doc) {
    throw new Error('document_not_found');
  }
  const sessions = await db.select(
    // A session with nothing in it that no declaration or ledger entry names was only a reading;
    // older versions stored such sessions, and they stay stored but are not part of the proof.
    'SELECT id,started_at,ended_at,active_seconds,typed,deleted,pasted,paste_events,pause_events FROM local_sessions s WHERE document_id=$1 AND (active_seconds>0 OR typed>0 OR deleted>0 OR pasted>0 OR paste_events>0 OR pause_events>0 OR EXISTS (SELECT 1 FROM paste_disclosures d WHERE d.session_id=s.id) OR EXISTS (SELECT 1 FROM content_operations o WHERE o.session_id=s.id)) ORDER BY started_at',
    [documentId],
  );
  const checkpoints = await db.select(
    'SELECT id,sequence_no,previous_hash,hash,content_hash,character_count,stats_json,created_at,device_signature,active_seconds,operation_head FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2 ORDER BY sequence_no',
    [documentId],
  );
  const operations = await db.select(
    'SELECT id,session_id,sequence_no,operation_type,source,previous_hash,hash,before_content_hash,after_content_hash,before_character_count,after_character_count,inserted_characters,deleted_characters,metadata_json,created_at FROM content_operations WHERE document_id=$1 ORDER BY sequence_no',
    [documentId],
  );
  const disclosures = await db.select(
    'SELECT id,session_id,origin,character_count,payload_hash,created_at FROM paste_disclosures WHERE document_id=$1 ORDER BY created_at',
    [documentId],
  );

  const record: LocalProof = {
    format: LOCAL_PROOF_FORMAT,
    version: 2,
    exportedAt,
    document: {
      id: str(doc.id),
      title: str(doc.title),
      content: str(doc.content),
      createdAt: str(doc.created_at),
      updatedAt: str(doc.updated_at),
    },
    sessions: sessions.map((s: Row) => ({
      id: str(s.id),
      startedAt: str(s.started_at),
      endedAt: s.ended_at ? str(s.ended_at) : exportedAt,
      activeSeconds: num(s.active_seconds),
      stats: {
        typed: num(s.typed),
        deleted: num(s.deleted),
        pasted: num(s.pasted),
        pastes: num(s.paste_events),
        pauses: num(s.pause_events),
      },
    })),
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
        deviceSignature: str(c.device_signature),
      };
      if (c.operation_head) {
        entry.operationHead = str(c.operation_head);
      }
      return entry;
    }),
    disclosures: disclosures.map((d: Row) => ({
      id: str(d.id),
      sessionId: str(d.session_id),
      origin: d.origin === null || d.origin === undefined ? null : str(d.origin),
      characterCount: num(d.character_count),
      payloadHash: str(d.payload_hash),
      createdAt: str(d.created_at),
    })),
    checkpointHead: checkpoints.length ? str(checkpoints[checkpoints.length - 1]?.hash) : GENESIS,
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
  return record;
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
