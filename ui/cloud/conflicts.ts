// Sync conflicts: the review dialog (list, field comparison, version cards, backup download)
// and the three resolutions. A conflict stays open until the author resolves it; every
// resolution is recorded in its record as an audit entry.
import { builtDialog, closeModal, element, maybeById, openModal, setShown, setText } from '../shell/dom';
import { downloadJson, errorText, formatDateTime, showToast } from '../shell/helpers';
import { t, tf, type TextKey } from '../shell/i18n';
import { state } from '../shell/state';
import { codePointLength, nowIso, uuidv4 } from '../shell/util';
import { refreshConflictCount } from './conflictCount';
import type { EntityType } from './payloads';
import { entityKey, runSync, showSyncStatus } from './sync';
import {
  applyRemoteDeletion,
  applyRemoteDocument,
  applyRemoteUpsert,
  cascadeMembers,
  readLocalPayload,
  reloadOpenDocument,
  type RemotePayload,
} from './syncApply';
import { syncHost } from './syncHost';

export { refreshConflictCount } from './conflictCount';
export { reloadOpenDocument } from './syncApply';

export type ConflictChoice = 'local' | 'remote' | 'both';

export interface SyncConflict {
  id: string;
  entityType: EntityType;
  entityId: string;
  localOperation: 'upsert' | 'delete';
  localPayload: RemotePayload;
  remotePayload: RemotePayload | null;
  remoteRevision: number;
  createdAt: string;
}

const TYPES: readonly EntityType[] = ['project', 'folder', 'document', 'card'];

function parsedObject(text: unknown): RemotePayload | null {
  try {
    const value: unknown = JSON.parse(String(text));
    return value !== null && typeof value === 'object' && !Array.isArray(value)
      ? (value as RemotePayload)
      : null;
  } catch {
    return null;
  }
}

/** A conflict from its row; null for a row that names no entity of ours. */
export function buildConflict(row: Record<string, unknown>): SyncConflict | null {
  const type = row.entity_type;
  if (
    typeof type !== 'string' ||
    !(TYPES as readonly string[]).includes(type) ||
    typeof row.entity_id !== 'string'
  ) {
    return null;
  }
  const revision = Number(row.remote_revision);
  return {
    id: String(row.id),
    entityType: type as EntityType,
    entityId: row.entity_id,
    localOperation: row.local_operation === 'delete' ? 'delete' : 'upsert',
    localPayload: parsedObject(row.local_payload_json) ?? {},
    remotePayload: parsedObject(row.remote_payload_json),
    remoteRevision: Number.isFinite(revision) && revision >= 0 ? revision : 0,
    createdAt: String(row.created_at ?? ''),
  };
}

export async function loadOpenConflicts(): Promise<SyncConflict[]> {
  const rows =
    (await state.db?.select(
      'SELECT id,entity_type,entity_id,local_payload_json,remote_payload_json,remote_revision,created_at,local_operation FROM sync_conflicts WHERE resolved_at IS NULL ORDER BY created_at DESC',
    )) ?? [];
  return rows.map(buildConflict).filter((c): c is SyncConflict => c !== null);
}

// Texts shown for an entity

const TYPE_LABELS: Record<EntityType, TextKey> = {
  project: 'syncEntityProject',
  folder: 'syncEntityFolder',
  document: 'syncEntityDocument',
  card: 'syncEntityCard',
};

const COMPARED: Record<EntityType, [string, TextKey][]> = {
  project: [
    ['name', 'syncFieldName'],
    ['kind', 'syncFieldKind'],
  ],
  folder: [
    ['name', 'syncFieldName'],
    ['projectId', 'syncFieldProject'],
    ['parentId', 'syncFieldParent'],
    ['position', 'syncFieldPosition'],
  ],
  document: [
    ['title', 'syncFieldTitle'],
    ['synopsis', 'syncFieldSynopsis'],
    ['writingStatus', 'syncFieldStatus'],
    ['label', 'syncFieldLabel'],
    ['targetWords', 'syncFieldTarget'],
    ['folderId', 'syncFieldFolder'],
  ],
  card: [
    ['title', 'syncFieldTitle'],
    ['cardType', 'syncFieldCardType'],
    ['summary', 'syncFieldSummary'],
  ],
};

export function entityTitle(type: EntityType, payload: RemotePayload | null): string {
  if (!payload) {
    return t('syncRemovedItem');
  }
  const value = type === 'project' || type === 'folder' ? payload.name : payload.title;
  return typeof value === 'string' && value !== '' ? value : t('syncUntitledItem');
}

function storedTitle(conflict: SyncConflict): string {
  const local = conflict.localPayload;
  if (typeof local.title === 'string' || typeof local.name === 'string') {
    return entityTitle(conflict.entityType, local);
  }
  return entityTitle(conflict.entityType, conflict.remotePayload);
}

export function shownValue(value: unknown): string {
  if (value === undefined || value === null || value === '') {
    return '—';
  }
  if (typeof value === 'object') {
    return JSON.stringify(value, null, 2);
  }
  return String(value);
}

/** The text a version card previews: a document's paragraphs, a card's summary and data. */
export function previewText(type: EntityType, payload: RemotePayload | null): string {
  if (!payload) {
    return '';
  }
  if (type === 'document') {
    return String(payload.content ?? '')
      .replace(/<br\s*\/?>/gi, '\n')
      .replace(/<\/(p|div|li|blockquote|h[1-6])\s*>/gi, '\n')
      .replace(/<[^>]*>/g, '')
      .replace(/&nbsp;/g, ' ')
      .replace(/&amp;/g, '&')
      .replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&quot;/g, '"')
      .replace(/&#39;/g, "'")
      .replace(/\n{3,}/g, '\n\n')
      .trim();
  }
  if (type === 'card') {
    const summary = typeof payload.summary === 'string' ? payload.summary.trim() : '';
    const data =
      payload.data !== null && typeof payload.data === 'object' ? JSON.stringify(payload.data, null, 2) : '';
    return [summary, data].filter((part) => part !== '').join('\n\n');
  }
  return '';
}

export function countPreviewWords(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}

// Resolution

export interface ResolutionPlan {
  choice: ConflictChoice;
  /** Apply the cloud version to the entity (a deletion when `remoteDeletes`). */
  applyRemote: boolean;
  remoteDeletes: boolean;
  /** The device version kept as a new document ("both"). */
  duplicate: RemotePayload | null;
  /** What goes into the outbox for the entity ("local"). */
  queue: { operation: 'upsert' | 'delete'; payload: RemotePayload; baseRevision: number } | null;
}

/** What a choice does, from the conflict and the current local payload (null: the row is gone). */
export function planConflictResolution(
  conflict: SyncConflict | null | undefined,
  choice: unknown,
  local: RemotePayload | null,
): ResolutionPlan {
  if (!conflict || (choice !== 'local' && choice !== 'remote' && choice !== 'both')) {
    throw new Error('invalid_conflict_resolution');
  }
  const remoteDeletes = conflict.remotePayload === null;
  if (choice === 'local') {
    return {
      choice,
      applyRemote: false,
      remoteDeletes,
      duplicate: null,
      queue: local
        ? { operation: 'upsert', payload: local, baseRevision: conflict.remoteRevision }
        : { operation: 'delete', payload: {}, baseRevision: conflict.remoteRevision },
    };
  }
  if (choice === 'both') {
    if (conflict.entityType !== 'document' || !local) {
      throw new Error('duplicate_resolution_unavailable');
    }
    return { choice, applyRemote: true, remoteDeletes, duplicate: local, queue: null };
  }
  return { choice, applyRemote: true, remoteDeletes, duplicate: null, queue: null };
}

export interface ResolutionResult {
  queued: boolean;
  duplicateId: string | null;
}

/**
 * Applies a choice to one conflict: the cloud side is written when the plan says so (a document
 * through the sealed remote apply), the outbox gets what the plan queues, and every open record
 * of the entity is closed with the audit entry. While it runs, the entity is guarded from the
 * editor's save and from queueing.
 */
export async function resolveConflict(conflict: SyncConflict, choice: unknown): Promise<ResolutionResult> {
  const db = state.db;
  if (!db) {
    throw new Error('database_unavailable');
  }
  await syncHost().flushPendingSaves();
  const { entityType: type, entityId: id } = conflict;
  const local = await readLocalPayload(type, id);
  const plan = planConflictResolution(conflict, choice, local);
  const key = entityKey(type, id);
  const guarded = plan.applyRemote && type === 'document';
  const deleting = plan.applyRemote && (plan.remoteDeletes || !conflict.remotePayload);
  // What an accepted deletion removes with the record (a project's folders, documents and cards):
  // their queued changes and open conflicts go with them, and the editor leaves their text alone.
  const removed = deleting ? (await cascadeMembers(type, id)).slice(1) : [];
  const guards = [
    ...(guarded ? [key] : []),
    ...removed.filter((m) => m.entity_type === 'document').map((m) => entityKey('document', m.entity_id)),
  ];
  for (const guard of guards) {
    state.syncResolutionGuards.add(guard);
  }
  try {
    const audit = {
      choice: plan.choice,
      localAtResolution: local,
      remoteAtResolution: conflict.remotePayload,
      remoteRevision: conflict.remoteRevision,
      duplicateId: null as string | null,
      ...(removed.length > 0
        ? { removedWith: removed.map((m) => entityKey(m.entity_type, m.entity_id)) }
        : {}),
    };
    await db.execute('DELETE FROM sync_queue WHERE entity_type=$1 AND entity_id=$2', [type, id]);
    if (plan.applyRemote) {
      if (deleting) {
        await applyRemoteDeletion(type, id);
        if (removed.length > 0) {
          const list = JSON.stringify(removed);
          const members =
            "SELECT json_extract(value,'$.entity_type'),json_extract(value,'$.entity_id') FROM json_each($1)";
          await db.execute(`DELETE FROM sync_queue WHERE (entity_type,entity_id) IN (${members})`, [list]);
          await db.execute(
            `UPDATE sync_conflicts SET resolved_at=$2,resolution='remote',resolved_payload_json=$3 WHERE resolved_at IS NULL AND (entity_type,entity_id) IN (${members})`,
            [list, nowIso(), JSON.stringify({ choice: 'remote', removedWith: key })],
          );
        }
      } else if (type === 'document') {
        await applyRemoteDocument(id, conflict.remotePayload!, conflict.remoteRevision);
      } else {
        await applyRemoteUpsert(type, id, conflict.remotePayload!);
      }
    }
    const now = nowIso();
    if (plan.duplicate) {
      const duplicateId = uuidv4();
      const title =
        typeof plan.duplicate.title === 'string' && plan.duplicate.title !== ''
          ? plan.duplicate.title
          : t('untitled');
      const copy = {
        ...plan.duplicate,
        title: `${title} — ${t('syncDeviceCopy')}`,
        createdAt: now,
        updatedAt: now,
      };
      await applyRemoteUpsert('document', duplicateId, copy);
      await db.execute(
        'INSERT OR REPLACE INTO sync_queue (id,entity_type,entity_id,operation,payload_json,base_revision,created_at,attempts,last_error) VALUES ($1,$2,$3,$4,$5,0,$6,0,NULL)',
        [entityKey('document', duplicateId), 'document', duplicateId, 'upsert', JSON.stringify(copy), now],
      );
      audit.duplicateId = duplicateId;
    }
    await db.execute(
      'INSERT OR REPLACE INTO sync_state (entity_type,entity_id,remote_revision,synced_at) VALUES ($1,$2,$3,$4)',
      [type, id, conflict.remoteRevision, now],
    );
    if (plan.queue) {
      await db.execute(
        'INSERT OR REPLACE INTO sync_queue (id,entity_type,entity_id,operation,payload_json,base_revision,created_at,attempts,last_error) VALUES ($1,$2,$3,$4,$5,$6,$7,0,NULL)',
        [
          key,
          type,
          id,
          plan.queue.operation,
          JSON.stringify(plan.queue.payload),
          plan.queue.baseRevision,
          now,
        ],
      );
    }
    await db.execute(
      'UPDATE sync_conflicts SET resolved_at=$1,resolution=$2,resolved_payload_json=$3 WHERE entity_type=$4 AND entity_id=$5 AND resolved_at IS NULL',
      [now, plan.choice, JSON.stringify(audit), type, id],
    );
    await syncHost().loadWorkspace();
    if (guarded && !plan.remoteDeletes) {
      await reloadOpenDocument(id);
    }
    await reloadConflicts();
    const queued = plan.queue !== null || plan.duplicate !== null;
    showSyncStatus(queued ? 'pending' : 'synced');
    showToast(t('syncConflictResolved'));
    return { queued, duplicateId: audit.duplicateId };
  } finally {
    for (const guard of guards) {
      state.syncResolutionGuards.delete(guard);
    }
  }
}

// The dialog

let conflicts: SyncConflict[] = [];

function selected(): SyncConflict | null {
  return conflicts.find((c) => c.id === state.activeSyncConflictId) ?? null;
}

export function isConflictDialogOpen(): boolean {
  return builtDialog('syncConflictDialog')?.open === true;
}

/** Reads the open conflicts, keeps the selection when it is still open, and draws the dialog. */
export async function reloadConflicts(): Promise<void> {
  conflicts = await loadOpenConflicts();
  state.syncConflicts = conflicts;
  if (!selected()) {
    state.activeSyncConflictId = conflicts[0]?.id ?? null;
  }
  state.syncConflictChoice = null;
  renderConflictList();
  await renderSelectedConflict();
  await refreshConflictCount();
}

function renderConflictList(): void {
  const list = maybeById('syncConflictList');
  if (!list) {
    return;
  }
  list.replaceChildren(
    ...conflicts.map((conflict) => {
      const item = element(
        'button',
        {
          className: `sync-conflict-list-item${conflict.id === state.activeSyncConflictId ? ' active' : ''}`,
          attrs: { type: 'button' },
        },
        element('span', { text: t(TYPE_LABELS[conflict.entityType]) }),
        element('strong', { text: storedTitle(conflict) }),
        element('small', { text: formatDateTime(conflict.createdAt) }),
      );
      item.addEventListener('click', () => {
        state.activeSyncConflictId = conflict.id;
        state.syncConflictChoice = null;
        renderConflictList();
        void renderSelectedConflict().catch((error: unknown) =>
          console.error('conflict review failed', error),
        );
      });
      return item;
    }),
  );
}

function renderVersionCard(
  side: 'local' | 'remote',
  type: EntityType,
  payload: RemotePayload | null,
  stateText: string,
): void {
  const preview = previewText(type, payload);
  setText(`${side}VersionTitle`, entityTitle(type, payload));
  setText(`${side}VersionState`, payload ? stateText : t('syncConflictRemoved'));
  setText(`${side}VersionWords`, tf('syncConflictWords', countPreviewWords(preview)));
  setText(`${side}VersionCharacters`, tf('syncConflictCharacters', codePointLength(preview.trim())));
  setText(`${side}VersionPreview`, preview || t('syncConflictStructured'));
}

async function renderSelectedConflict(): Promise<void> {
  const conflict = selected();
  if (!conflict) {
    setShown('syncConflictEmpty', true);
    setText('syncConflictEmpty', t('syncConflictEmpty'));
    setShown('syncConflictContent', false);
    const confirm = maybeById<HTMLButtonElement>('confirmSyncConflict');
    if (confirm) {
      confirm.disabled = true;
    }
    return;
  }
  const local = await readLocalPayload(conflict.entityType, conflict.entityId);
  if (selected() !== conflict) {
    return;
  }
  state.activeSyncConflictLocalPayload = local;
  setShown('syncConflictEmpty', false);
  setShown('syncConflictContent', true);
  const type = conflict.entityType;
  setText('syncConflictType', t(TYPE_LABELS[type]));
  setText(
    'syncConflictEntityTitle',
    entityTitle(type, local ?? conflict.remotePayload ?? conflict.localPayload),
  );
  setText(
    'syncConflictMeta',
    `${formatDateTime(conflict.createdAt)} · ${tf('syncConflictRevision', conflict.remoteRevision)}`,
  );
  maybeById('syncConflictFields')?.replaceChildren(
    ...COMPARED[type].map(([field, label]) => {
      const mine = shownValue(local?.[field]);
      const theirs = shownValue(conflict.remotePayload?.[field]);
      const changed = mine !== theirs;
      return element(
        'div',
        { className: `sync-conflict-field${changed ? ' changed' : ''}` },
        element('span', { text: `${t(label)} · ${t(changed ? 'syncConflictChanged' : 'syncConflictSame')}` }),
        element('span', { text: mine, attrs: { title: mine } }),
        element('span', { text: theirs, attrs: { title: theirs } }),
      );
    }),
  );
  renderVersionCard('local', type, local, t('syncConflictCurrent'));
  renderVersionCard(
    'remote',
    type,
    conflict.remotePayload,
    tf('syncConflictRevision', conflict.remoteRevision),
  );
  setShown('duplicateSyncConflict', type === 'document' && local !== null);
  renderChoice(null);
}

const CHOICE_BUTTONS: Record<ConflictChoice, string> = {
  local: 'chooseLocalVersion',
  remote: 'chooseRemoteVersion',
  both: 'duplicateSyncConflict',
};

function renderChoice(choice: ConflictChoice | null): void {
  state.syncConflictChoice = choice;
  maybeById('localVersionCard')?.classList.toggle('selected', choice === 'local');
  maybeById('remoteVersionCard')?.classList.toggle('selected', choice === 'remote');
  for (const [which, id] of Object.entries(CHOICE_BUTTONS)) {
    maybeById(id)?.classList.toggle('active', which === choice);
  }
  const confirm = maybeById<HTMLButtonElement>('confirmSyncConflict');
  if (confirm) {
    confirm.disabled = choice === null;
  }
  const summary = maybeById('syncResolutionSummary');
  if (summary) {
    const key: TextKey =
      choice === 'local'
        ? 'syncConflictLocalSummary'
        : choice === 'remote'
          ? 'syncConflictRemoteSummary'
          : choice === 'both'
            ? 'syncConflictBothSummary'
            : 'syncConflictPrompt';
    summary.textContent = t(key);
    summary.classList.toggle('ready', choice !== null);
  }
}

/** Saves both versions of the selected conflict as a JSON backup. */
export async function downloadConflictBackup(): Promise<void> {
  const conflict = selected();
  if (!conflict) {
    return;
  }
  const local = await readLocalPayload(conflict.entityType, conflict.entityId);
  downloadJson(
    {
      format: 'tolvane-sync-conflict-v1',
      exportedAt: nowIso(),
      conflict: {
        id: conflict.id,
        entityType: conflict.entityType,
        entityId: conflict.entityId,
        remoteRevision: conflict.remoteRevision,
        createdAt: conflict.createdAt,
        localAtConflict: conflict.localPayload,
        localCurrent: local,
        remote: conflict.remotePayload,
      },
    },
    `${t('syncConflictBackupName')}-${conflict.entityId.slice(0, 8)}.json`,
  );
}

/** The confirm button: applies the chosen resolution to the selected conflict. */
export async function applyConflictResolution(): Promise<void> {
  const conflict = selected();
  const choice = state.syncConflictChoice;
  if (!conflict || !choice) {
    return;
  }
  const confirm = maybeById<HTMLButtonElement>('confirmSyncConflict');
  const summary = maybeById('syncResolutionSummary');
  if (confirm) {
    confirm.disabled = true;
  }
  if (summary) {
    summary.textContent = t('syncConflictWorking');
    summary.classList.add('ready');
  }
  try {
    const result = await resolveConflict(conflict, choice);
    if (result.queued) {
      await runSync();
    }
  } catch (error) {
    if (summary) {
      summary.textContent = `${t('syncConflictFailed')} (${errorText(error)})`;
      summary.classList.remove('ready');
    }
    if (confirm) {
      confirm.disabled = false;
    }
  }
}

/** Opens the review dialog on the current versions. */
export async function openConflictDialog(): Promise<void> {
  wireConflictDialog();
  await syncHost().flushPendingSaves();
  const texts: [string, TextKey][] = [
    ['syncConflictTitle', 'syncConflictTitle'],
    ['syncConflictIntro', 'syncConflictIntro'],
    ['downloadSyncConflict', 'syncConflictDownload'],
    ['cancelSyncConflict', 'syncConflictClose'],
    ['confirmSyncConflict', 'syncConflictConfirm'],
    ['localVersionLabel', 'syncConflictLocal'],
    ['remoteVersionLabel', 'syncConflictRemote'],
    ['chooseLocalVersion', 'syncConflictChooseLocal'],
    ['chooseRemoteVersion', 'syncConflictChooseRemote'],
    ['duplicateSyncConflict', 'syncConflictChooseBoth'],
  ];
  for (const [id, key] of texts) {
    setText(id, t(key));
  }
  await reloadConflicts();
  openModal('syncConflictDialog');
}

/** Reloads the list when the dialog is open (a sync run finished meanwhile). */
export async function reloadConflictsIfOpen(): Promise<void> {
  if (isConflictDialogOpen()) {
    await reloadConflicts();
  }
}

function report(what: string) {
  return (error: unknown): void => console.error(`${what} failed`, error);
}

let wired = false;

/**
 * Wires the dialog's own buttons, once. The module loads when the author first opens the
 * dialog (the button in the top bar is wired at boot), so this runs then.
 */
export function wireConflictDialog(): void {
  if (wired) {
    return;
  }
  wired = true;
  for (const id of ['closeSyncConflicts', 'cancelSyncConflict']) {
    maybeById(id)?.addEventListener('click', () => closeModal('syncConflictDialog'));
  }
  for (const [choice, id] of Object.entries(CHOICE_BUTTONS)) {
    maybeById(id)?.addEventListener('click', () => renderChoice(choice as ConflictChoice));
  }
  maybeById('downloadSyncConflict')?.addEventListener(
    'click',
    () => void downloadConflictBackup().catch(report('conflict backup')),
  );
  maybeById('confirmSyncConflict')?.addEventListener(
    'click',
    () => void applyConflictResolution().catch(report('conflict resolution')),
  );
}
