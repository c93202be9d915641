// The sync engine against the local service (tolvane-service over loopback) and the real
// bridge: batches, in-flight edits, answers applied twice, conflicts and their three
// resolutions, the account boundary, the retry schedule and answers that must be refused.
import './dom';
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  applyConflictResolution,
  loadOpenConflicts,
  openConflictDialog,
  resolveConflict,
  wireConflictDialog,
} from '../cloud/conflicts';
import { queueSyncChange, resetSyncRetry, runSync } from '../cloud/sync';
import { readLocalPayload } from '../cloud/syncApply';
import { provideSyncHost, resetSyncHost } from '../cloud/syncHost';
import { appendCheckpoint } from '../proof/chain';
import { maybeById } from '../shell/dom';
import { setInterfaceLanguage } from '../shell/i18n';
import { state } from '../shell/state';
import { nowIso, uuidv4 } from '../shell/util';
import { openNewDocument, type ProofFixture, startProofFixture } from './proofFixture';
import { type LocalService, startService } from './serviceProcess';

interface SyncContext {
  fixture: ProofFixture;
  service: LocalService;
  token: string;
  /** The engine's clock. */
  clock: { now: number };
  /** Request bodies the engine sent. */
  sent: { changes: { entityType: string; entityId: string; baseRevision: number }[] }[];
  /** Runs while a request is on its way (before the service answers). */
  inFlight: (() => Promise<void>) | null;
  /** Rewrites the service's answer before the engine reads it. */
  rewrite: ((answer: Record<string, unknown>) => unknown) | null;
  /** Another device of the same account, talking to the service directly. */
  other(changes: unknown[], cursor?: string | null): Promise<Record<string, unknown>>;
  count(query: string, values?: (string | number)[]): Promise<number>;
  /** Runs until the retry schedule stops it or the outbox is empty; returns the number of runs. */
  drain(): Promise<number>;
}

async function withSync(
  test: (ctx: SyncContext) => Promise<void>,
  serviceOptions: Parameters<typeof startService>[0] = {},
): Promise<void> {
  setInterfaceLanguage('en');
  const fixture = await startProofFixture();
  const service = await startService(serviceOptions);
  const token = await service.signIn();
  const ctx: SyncContext = {
    fixture,
    service,
    token,
    clock: { now: Date.now() },
    sent: [],
    inFlight: null,
    rewrite: null,
    other: (changes, cursor = null) => service.sync(token, { device: { keyId: 'other' }, cursor, changes }),
    async count(query, values = []) {
      const [row] = await state.db!.select<{ n: number }>(query, values);
      return Number(row?.n ?? 0);
    },
    async drain() {
      let runs = 0;
      while ((await ctx.count('SELECT COUNT(*) n FROM sync_queue')) > 0 && runs < 20) {
        await runSync();
        runs += 1;
      }
      return runs;
    },
  };
  provideSyncHost({
    signedIn: () => true,
    now: () => ctx.clock.now,
    async request(pathName, init, timeoutMs) {
      ctx.sent.push(JSON.parse(String(init.body)));
      await ctx.inFlight?.();
      const response = await service.request(token, pathName, init, timeoutMs);
      if (!ctx.rewrite) {
        return response;
      }
      const body = ctx.rewrite((await response.json()) as Record<string, unknown>);
      return new Response(JSON.stringify(body), { status: response.status });
    },
  });
  try {
    await test(ctx);
  } finally {
    resetSyncHost();
    await fixture.stop();
    await service.stop();
  }
}

const TYPE_RANK: Record<string, number> = { project: 0, folder: 1, document: 2, card: 3 };

async function documentPayloadWith(id: string, changes: Record<string, unknown>) {
  return { ...(await readLocalPayload('document', id)), ...changes };
}

async function cursor(): Promise<string | null> {
  const [row] = await state.db!.select<{ value: string }>("SELECT value FROM sync_meta WHERE key='cursor'");
  return row ? row.value : null;
}

describe('sync runs against the local service', () => {
  it('sends a first workspace of 250 records in batches of 100, parents first', () =>
    withSync(async (ctx) => {
      const db = state.db!;
      const now = nowIso();
      const folders: string[] = [];
      for (let i = 0; i < 9; i++) {
        const id = uuidv4();
        folders.push(id);
        await db.execute(
          'INSERT INTO folders (id,project_id,parent_id,name,position,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$6)',
          [id, ctx.fixture.projectId, i > 0 ? folders[0]! : null, `Folder ${i}`, i, now],
        );
      }
      for (let i = 0; i < 200; i++) {
        await db.execute(
          'INSERT INTO documents (id,project_id,folder_id,title,content,created_at,updated_at) VALUES ($1,$2,$3,$4,$5,$6,$6)',
          [uuidv4(), ctx.fixture.projectId, folders[i % 9]!, `Chapter ${i}`, `<p>Text ${i}</p>`, now],
        );
      }
      for (let i = 0; i < 40; i++) {
        await db.execute(
          "INSERT INTO cards (id,project_id,card_type,title,summary,data_json,created_at,updated_at) VALUES ($1,$2,'character',$3,NULL,'{}',$4,$4)",
          [uuidv4(), ctx.fixture.projectId, `Card ${i}`, now],
        );
      }
      await runSync();
      assert.equal(ctx.sent[0]!.changes.length, 100);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 150);
      assert.equal(maybeById('syncStatus')?.textContent, 'Sync pending');
      assert.equal(await ctx.drain(), 2);
      const order = ctx.sent.flatMap((body) => body.changes.map((c) => TYPE_RANK[c.entityType]!));
      assert.equal(order.length, 250);
      assert.deepEqual(
        order,
        [...order].sort((a, b) => a - b),
        'projects, then folders, documents, cards',
      );
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_state'), 250);
      assert.equal(maybeById('syncStatus')?.textContent, 'Synced');
      const pulled = await ctx.other([]);
      assert.equal((pulled.changes as unknown[]).length, 250);
    }));

  it('follows the pages of a large pull within one run, each applied with its cursor', () =>
    withSync(
      async (ctx) => {
        const projectId = uuidv4();
        const at = nowIso();
        const changes: unknown[] = [
          {
            entityType: 'project',
            entityId: projectId,
            operation: 'upsert',
            baseRevision: 0,
            payload: { name: 'Paged', kind: 'writing', createdAt: at, updatedAt: at },
          },
        ];
        const documents: string[] = [];
        for (let i = 0; i < 20; i++) {
          documents.push(uuidv4());
          const content = `<p>${i === 7 ? 'large '.repeat(20_000) : `page text ${i} `.repeat(60)}</p>`;
          changes.push({
            entityType: 'document',
            entityId: documents[i],
            operation: 'upsert',
            baseRevision: 0,
            payload: { projectId, title: `Paged ${i}`, content, createdAt: at, updatedAt: at },
          });
        }
        await ctx.other(changes);
        const pages: { hasMore: unknown; cursor: unknown }[] = [];
        const through = ctx.rewrite;
        ctx.rewrite = (answer) => {
          pages.push({ hasMore: answer.hasMore, cursor: answer.cursor });
          return through ? through(answer) : answer;
        };
        await runSync();
        assert.equal(state.syncLastError, null);
        assert.ok(pages.length > 3, `${pages.length} pages`);
        assert.deepEqual(
          pages.map((page) => page.hasMore),
          [...pages.slice(1).map(() => true), false],
        );
        assert.deepEqual(
          ctx.sent.slice(1).map((body) => body.changes.length),
          pages.slice(1).map(() => 0),
          'the pages after the first carry no changes',
        );
        assert.equal(await cursor(), pages.at(-1)!.cursor);
        assert.equal(
          await ctx.count(
            `SELECT COUNT(*) n FROM documents WHERE project_id=$1 AND id IN (${documents.map((_, i) => `$${i + 2}`).join(',')})`,
            [projectId, ...documents],
          ),
          20,
          'every document, in its own project',
        );
        const before = ctx.sent.length;
        await runSync();
        assert.equal(ctx.sent.length, before + 1, 'nothing more to pull');
      },
      { syncPageBytes: 4096 },
    ));

  it('keeps an edit typed while the request is under way, rebased on the new revision', () =>
    withSync(async (ctx) => {
      const id = await openNewDocument(ctx.fixture, '<p>first</p>');
      const edited = await documentPayloadWith(id, { content: '<p>first and more</p>' });
      ctx.inFlight = async () => {
        ctx.inFlight = null;
        await state.db!.execute('UPDATE documents SET content=$1 WHERE id=$2', [String(edited.content), id]);
        await queueSyncChange('document', id, edited);
      };
      await runSync();
      const rows = await state.db!.select<{ payload_json: string; base_revision: number }>(
        'SELECT payload_json,base_revision FROM sync_queue WHERE entity_id=$1',
        [id],
      );
      assert.equal(rows.length, 1);
      assert.equal(JSON.parse(rows[0]!.payload_json).content, '<p>first and more</p>');
      assert.equal(Number(rows[0]!.base_revision), 1);
      await runSync();
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 0);
      assert.equal(await ctx.count('SELECT remote_revision n FROM sync_state WHERE entity_id=$1', [id]), 2);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_conflicts'), 0);
    }));

  it('seals remote text once, however often the same answer arrives', () =>
    withSync(async (ctx) => {
      const id = await openNewDocument(ctx.fixture, '<p>Hello world</p>');
      await appendCheckpoint('baseline');
      await runSync();
      const remote = await documentPayloadWith(id, { content: '<p>Hello from <b>the cloud</b></p>' });
      const pushed = await ctx.other([
        { entityType: 'document', entityId: id, operation: 'upsert', baseRevision: 1, payload: remote },
      ]);
      assert.equal((pushed.applied as { revision: number }[])[0]!.revision, 2);
      const cursorBefore = await cursor();
      // The first answer loses its cursor: the changes are applied, the run fails at the end.
      ctx.rewrite = (answer) => ({ ...answer, cursor: undefined });
      await runSync();
      assert.equal(state.syncLastError, 'invalid_sync_cursor');
      assert.equal(await cursor(), cursorBefore);
      const entries = await ctx.count(
        "SELECT COUNT(*) n FROM content_operations WHERE operation_type='cloud_apply'",
      );
      const links = await ctx.count('SELECT COUNT(*) n FROM checkpoints WHERE document_id=$1', [id]);
      assert.equal(entries, 1);
      assert.equal(links, 2, 'the baseline (already on the local text) and the remote text');
      ctx.rewrite = null;
      ctx.clock.now = state.syncRetryAt;
      await runSync();
      assert.equal(state.syncLastError, null);
      assert.notEqual(await cursor(), cursorBefore);
      assert.equal(
        await ctx.count("SELECT COUNT(*) n FROM content_operations WHERE operation_type='cloud_apply'"),
        1,
      );
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM checkpoints WHERE document_id=$1', [id]), 2);
      const [row] = await state.db!.select<{ content: string }>('SELECT content FROM documents WHERE id=$1', [
        id,
      ]);
      // (Node's DOM stand-in sanitises differently from WebKit: only the text is compared here.)
      assert.match(row!.content, /Hello from .*the cloud/);
      assert.deepEqual(
        state.operations.map((op) => op.hash),
        (
          await state.db!.select<{ hash: string }>('SELECT hash FROM content_operations ORDER BY sequence_no')
        ).map((r) => r.hash),
        'the open document shows the stored ledger',
      );
    }));

  it('undoes the ledger entry, the instant session and the text when the remote text cannot be signed', () =>
    withSync(async (ctx) => {
      const id = await openNewDocument(ctx.fixture, '<p>signed here</p>');
      await appendCheckpoint('baseline');
      await runSync();
      const remote = await documentPayloadWith(id, { content: '<p>written elsewhere</p>' });
      await ctx.other([
        { entityType: 'document', entityId: id, operation: 'upsert', baseRevision: 1, payload: remote },
      ]);
      const sessions = await ctx.count('SELECT COUNT(*) n FROM local_sessions');
      ctx.fixture.failWhen((op) => op === 'device_sign', 'device_key_locked');
      await runSync();
      assert.equal(state.syncLastError, 'device_key_locked');
      const [row] = await state.db!.select<{ content: string }>('SELECT content FROM documents WHERE id=$1', [
        id,
      ]);
      assert.match(row!.content, /signed here/);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM content_operations'), 0);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM local_sessions'), sessions);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM checkpoints WHERE document_id=$1', [id]), 1);
      ctx.fixture.clearFailures();
      ctx.clock.now = state.syncRetryAt;
      await runSync();
      assert.equal(
        await ctx.count("SELECT COUNT(*) n FROM content_operations WHERE operation_type='cloud_apply'"),
        1,
      );
    }));

  it('turns a stale push into a conflict, resolved each of the three ways', () =>
    withSync(async (ctx) => {
      const ids: string[] = [];
      for (const name of ['local', 'remote', 'both']) {
        ids.push(await openNewDocument(ctx.fixture, `<p>${name} base</p>`, `Doc ${name}`));
        await appendCheckpoint('baseline');
      }
      await runSync();
      for (const id of ids) {
        const remote = await documentPayloadWith(id, { content: '<p>cloud text</p>', title: 'Cloud title' });
        await ctx.other([
          { entityType: 'document', entityId: id, operation: 'upsert', baseRevision: 1, payload: remote },
        ]);
        const local = await documentPayloadWith(id, { content: '<p>device text</p>' });
        await state.db!.execute('UPDATE documents SET content=$1 WHERE id=$2', [String(local.content), id]);
        await queueSyncChange('document', id, local);
      }
      await runSync();
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 0);
      const open = await loadOpenConflicts();
      assert.equal(open.length, 3);
      assert.equal(state.syncConflictCount, 3);
      assert.equal(maybeById('syncStatus')?.textContent, '3 sync conflicts to review');
      const byId = (id: string) => open.find((c) => c.entityId === id)!;
      assert.equal(byId(ids[0]!).remoteRevision, 2);
      assert.equal(byId(ids[0]!).remotePayload?.title, 'Cloud title');

      // Keep the device version: queued on the cloud's revision, accepted on the next run.
      const kept = await resolveConflict(byId(ids[0]!), 'local');
      assert.deepEqual(kept, { queued: true, duplicateId: null });
      assert.equal(
        await ctx.count('SELECT base_revision n FROM sync_queue WHERE entity_id=$1', [ids[0]!]),
        2,
      );
      // Apply the cloud version: the text changes under a cloud_apply entry.
      await resolveConflict(byId(ids[1]!), 'remote');
      const [remoteRow] = await state.db!.select<{ content: string; title: string }>(
        'SELECT content,title FROM documents WHERE id=$1',
        [ids[1]!],
      );
      assert.match(remoteRow!.content, /cloud text/);
      assert.equal(remoteRow!.title, 'Cloud title');
      assert.equal(
        await ctx.count(
          "SELECT COUNT(*) n FROM content_operations WHERE document_id=$1 AND operation_type='cloud_apply'",
          [ids[1]!],
        ),
        1,
      );
      // Both: the cloud text continues, the device text becomes a new document queued on revision 0.
      const both = await resolveConflict(byId(ids[2]!), 'both');
      assert.ok(both.duplicateId);
      const [copy] = await state.db!.select<{ content: string; title: string }>(
        'SELECT content,title FROM documents WHERE id=$1',
        [both.duplicateId],
      );
      assert.match(copy!.content, /device text/);
      assert.equal(copy!.title, 'Doc both — device copy');
      assert.equal(
        await ctx.count('SELECT base_revision n FROM sync_queue WHERE entity_id=$1', [both.duplicateId]),
        0,
      );

      const audits = await state.db!.select<{ resolution: string; resolved_payload_json: string }>(
        'SELECT resolution,resolved_payload_json FROM sync_conflicts ORDER BY resolution',
      );
      assert.deepEqual(
        audits.map((a) => a.resolution),
        ['both', 'local', 'remote'],
      );
      assert.equal(JSON.parse(audits[0]!.resolved_payload_json).duplicateId, both.duplicateId);
      assert.equal(state.syncConflictCount, 0);
      await ctx.drain();
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_conflicts WHERE resolved_at IS NULL'), 0);
      assert.equal(
        await ctx.count('SELECT remote_revision n FROM sync_state WHERE entity_id=$1', [ids[0]!]),
        3,
      );
    }));

  it('keeps a record whose id belongs to another account local for good', () =>
    withSync(async (ctx) => {
      const theirs = await ctx.service.signIn(1);
      await ctx.service.sync(theirs, {
        device: {},
        cursor: null,
        changes: [
          {
            entityType: 'project',
            entityId: ctx.fixture.projectId,
            operation: 'upsert',
            baseRevision: 0,
            payload: {},
          },
        ],
      });
      await runSync();
      assert.equal(await ctx.count("SELECT COUNT(*) n FROM sync_meta WHERE key LIKE 'excluded:%'"), 1);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 0);
      assert.equal(maybeById('syncStatus')?.textContent, 'Synced · 1 item stays local');
      await queueSyncChange('project', ctx.fixture.projectId, { name: 'again' });
      await runSync();
      assert.equal(ctx.sent.at(-1)!.changes.length, 0, 'neither queued again nor found by the scan');
    }));

  it('waits 30, 60, 120, 240 and then 300 s after failures, and retries at once when back online', () =>
    withSync(async (ctx) => {
      ctx.inFlight = () => Promise.reject(new TypeError('fetch failed'));
      const waits: number[] = [];
      for (let i = 0; i < 6; i++) {
        await runSync();
        waits.push(state.syncRetryAt - ctx.clock.now);
        const attempted = ctx.sent.length;
        await runSync(); // before the retry time: no request
        assert.equal(ctx.sent.length, attempted);
        ctx.clock.now = state.syncRetryAt;
      }
      assert.deepEqual(waits, [30_000, 60_000, 120_000, 240_000, 300_000, 300_000]);
      assert.equal(await ctx.count('SELECT attempts n FROM sync_queue'), 6);
      assert.match(maybeById('syncStatus')?.title ?? '', /^Sync diagnostic: fetch failed · retry /);
      ctx.inFlight = null;
      ctx.clock.now -= 1000;
      resetSyncRetry(); // the online event
      await runSync();
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 0);
      assert.equal(state.syncFailureCount, 0);
    }));

  it('fails a run whose remote text is longer than 1,000,000 code points and changes nothing', () =>
    withSync(async (ctx) => {
      const id = await openNewDocument(ctx.fixture, '<p>short</p>');
      await appendCheckpoint('baseline');
      await runSync();
      const huge = await documentPayloadWith(id, { content: `<p>${'😀'.repeat(1_000_001)}</p>` });
      await ctx.other([
        { entityType: 'document', entityId: id, operation: 'upsert', baseRevision: 1, payload: huge },
      ]);
      const before = {
        cursor: await cursor(),
        links: await ctx.count('SELECT COUNT(*) n FROM checkpoints'),
        sessions: await ctx.count('SELECT COUNT(*) n FROM local_sessions'),
      };
      await runSync();
      assert.equal(state.syncLastError, 'document_too_large');
      const [row] = await state.db!.select<{ content: string }>('SELECT content FROM documents WHERE id=$1', [
        id,
      ]);
      assert.equal(row!.content, '<p>short</p>');
      assert.deepEqual(
        {
          cursor: await cursor(),
          links: await ctx.count('SELECT COUNT(*) n FROM checkpoints'),
          sessions: await ctx.count('SELECT COUNT(*) n FROM local_sessions'),
        },
        before,
      );
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM content_operations'), 0);
    }));

  it('refuses or sanitises what an answer must not carry, and loses nothing local', () =>
    withSync(async (ctx) => {
      const id = await openNewDocument(ctx.fixture, '<p>mine</p>');
      await runSync();
      const good = uuidv4();
      const loose = uuidv4();
      const payload = {
        projectId: ctx.fixture.projectId,
        title: 'Safe',
        content: '<p onclick="x()">ok<script>bad()</script><img src=x onerror=y()></p>',
      };
      ctx.rewrite = (answer) => ({
        ...answer,
        conflicts: [{ entityType: 'document', entityId: id, remote: 'gone', remoteRevision: 5 }],
        changes: [
          {
            entityType: 'chapter',
            entityId: uuidv4(),
            deleted: false,
            payload,
            revision: 1,
            updatedAt: nowIso(),
          },
          {
            entityType: 'document',
            entityId: '../../x',
            deleted: false,
            payload,
            revision: 1,
            updatedAt: nowIso(),
          },
          {
            entityType: 'document',
            entityId: uuidv4(),
            deleted: false,
            payload,
            revision: 2 ** 53,
            updatedAt: nowIso(),
          },
          {
            entityType: 'document',
            entityId: uuidv4(),
            deleted: false,
            payload,
            revision: '3',
            updatedAt: nowIso(),
          },
          // a cursor that went back: an older revision of a record this device holds
          {
            entityType: 'document',
            entityId: id,
            deleted: true,
            payload: {},
            revision: 1,
            updatedAt: nowIso(),
          },
          {
            entityType: 'document',
            entityId: good,
            deleted: false,
            payload,
            revision: 1,
            updatedAt: nowIso(),
          },
          {
            entityType: 'document',
            entityId: good,
            deleted: true,
            payload: {},
            revision: 2,
            updatedAt: nowIso(),
          },
          // no project: it lands in the Cloud documents project
          { entityType: 'card', entityId: loose, deleted: false, payload: { title: 'Loose' }, revision: 1 },
        ],
      });
      await runSync();
      assert.equal(state.syncLastError, null);
      const [mine] = await state.db!.select<{ content: string }>(
        'SELECT content FROM documents WHERE id=$1',
        [id],
      );
      assert.equal(mine?.content, '<p>mine</p>');
      const [sanitised] = await state.db!.select<{ content: string }>(
        'SELECT content FROM documents WHERE id=$1',
        [good],
      );
      assert.match(sanitised!.content, /ok/);
      assert.doesNotMatch(sanitised!.content, /<script|<img|onclick|onerror/);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM documents'), 2);
      assert.equal(
        await ctx.count('SELECT COUNT(*) n FROM sync_conflicts'),
        0,
        'no deletion offered for review',
      );
      const [cloudProject] = await state.db!.select<{ name: string }>(
        "SELECT p.name FROM cards c JOIN projects p ON p.id=c.project_id WHERE c.id=$1 AND p.id='00000000-0000-4000-8000-000000000001'",
        [loose],
      );
      assert.equal(cloudProject?.name, 'Cloud documents');
    }));
});

describe('deletions in the cloud', () => {
  const markers = `<p>${Array.from({ length: 17 }, (_, i) => `marker-${i}`).join(' ')}</p>`;

  async function type(id: string, html: string): Promise<void> {
    await state.db!.execute('UPDATE documents SET content=$1 WHERE id=$2', [html, id]);
    await queueSyncChange('document', id, await readLocalPayload('document', id));
  }

  async function addCard(projectId: string): Promise<string> {
    const id = uuidv4();
    const now = nowIso();
    await state.db!.execute(
      "INSERT INTO cards (id,project_id,card_type,title,summary,data_json,created_at,updated_at) VALUES ($1,$2,'character','Ada',NULL,'{}',$3,$3)",
      [id, projectId, now],
    );
    return id;
  }

  it('a project removed over a change of its open document still queued becomes a conflict; keeping mine sends it again, accepting removes it', () =>
    withSync(async (ctx) => {
      const opened: (string | null)[] = [];
      provideSyncHost({
        openDocument: async (id) => {
          opened.push(id);
        },
      });
      const projectId = ctx.fixture.projectId;
      const doc = await openNewDocument(ctx.fixture, '<p>draft</p>');
      const card = await addCard(projectId);
      await runSync();
      const removeProject = (baseRevision: number) =>
        ctx.other([
          { entityType: 'project', entityId: projectId, operation: 'delete', baseRevision, payload: {} },
        ]);
      await removeProject(1);
      // The writer types while the run's request is under way.
      ctx.inFlight = async () => {
        ctx.inFlight = null;
        await type(doc, markers);
      };
      await runSync();
      const [held] = await loadOpenConflicts();
      assert.equal(held?.entityType, 'project');
      assert.equal(held?.remotePayload, null);
      assert.equal(held?.remoteRevision, 2);
      assert.equal(state.syncConflictCount, 1);
      const [row] = await state.db!.select<{ content: string }>('SELECT content FROM documents WHERE id=$1', [
        doc,
      ]);
      assert.equal(row?.content, markers, 'all 17 markers are still here');
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM cards WHERE id=$1', [card]), 1);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue WHERE entity_id=$1', [doc]), 1);
      assert.deepEqual(opened, [], 'the editor keeps the document');

      // The document's change reaches the cloud; keeping the device's project creates it again there.
      await runSync();
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 0);
      assert.deepEqual(await resolveConflict(held!, 'local'), { queued: true, duplicateId: null });
      await ctx.drain();
      const cloud = (await ctx.other([])).changes as {
        entityId: string;
        deleted: boolean;
        revision: number;
        payload: { content?: string };
      }[];
      const inCloud = (id: string) => cloud.find((c) => c.entityId === id);
      assert.deepEqual([inCloud(projectId)?.deleted, inCloud(projectId)?.revision], [false, 3]);
      assert.equal(inCloud(doc)?.payload.content, markers);
      assert.equal(state.syncConflictCount, 0);

      // Removed again, again over a queued change: accepting the deletion removes it all here.
      await removeProject(3);
      ctx.inFlight = async () => {
        ctx.inFlight = null;
        await type(doc, '<p>one more line</p>');
      };
      await runSync();
      const [again] = await loadOpenConflicts();
      assert.equal(again?.entityId, projectId);
      await resolveConflict(again!, 'remote');
      for (const table of ['projects', 'documents', 'cards']) {
        assert.equal(
          await ctx.count(`SELECT COUNT(*) n FROM ${table} WHERE id IN ($1,$2,$3)`, [projectId, doc, card]),
          0,
          table,
        );
      }
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 0);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_conflicts WHERE resolved_at IS NULL'), 0);
      assert.equal(state.syncResolutionGuards.size, 0);
    }));

  it('a removal that comes back in the answer to the run sending a change under it is a conflict', () =>
    withSync(async (ctx) => {
      const doc = await openNewDocument(ctx.fixture, '<p>draft</p>');
      await runSync();
      await ctx.other([
        {
          entityType: 'project',
          entityId: ctx.fixture.projectId,
          operation: 'delete',
          baseRevision: 1,
          payload: {},
        },
      ]);
      // Typed while apart: queued before the run that sends it and brings the deletion.
      await type(doc, markers);
      await runSync();
      const [held] = await loadOpenConflicts();
      assert.deepEqual([held?.entityType, held?.entityId], ['project', ctx.fixture.projectId]);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM documents WHERE id=$1', [doc]), 1);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_queue'), 0, 'the typing reached the cloud');
    }));

  it('a removal with nothing unpushed under it is applied, and the editor leaves the removed document', () =>
    withSync(async (ctx) => {
      const opened: (string | null)[] = [];
      provideSyncHost({
        openDocument: async (id) => {
          opened.push(id);
        },
      });
      const other = await openNewDocument(ctx.fixture, '<p>elsewhere</p>', 'Other');
      const now = nowIso();
      const projectId = uuidv4();
      await state.db!.execute(
        "INSERT INTO projects (id,name,kind,created_at,updated_at) VALUES ($1,'Gone','writing',$2,$2)",
        [projectId, now],
      );
      const doc = await openNewDocument({ ...ctx.fixture, projectId }, '<p>pushed already</p>');
      await runSync();
      await ctx.other([
        { entityType: 'project', entityId: projectId, operation: 'delete', baseRevision: 1, payload: {} },
      ]);
      await runSync();
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM documents WHERE id=$1', [doc]), 0);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM sync_conflicts'), 0);
      assert.equal(opened.length, 1);
      assert.notEqual(opened[0], doc);
      assert.equal(await ctx.count('SELECT COUNT(*) n FROM documents WHERE id=$1', [other]), 1);
    }));
});

describe('the conflict dialog', () => {
  it('compares the two versions field by field and applies the chosen one', () =>
    withSync(async (ctx) => {
      const id = uuidv4();
      const now = nowIso();
      await state.db!.execute(
        "INSERT INTO cards (id,project_id,card_type,title,summary,data_json,created_at,updated_at) VALUES ($1,$2,'character','Ada',NULL,'{\"age\":36}',$3,$3)",
        [id, ctx.fixture.projectId, now],
      );
      await runSync();
      const remote = { ...(await readLocalPayload('card', id)), title: 'Ada L.', summary: '' };
      await ctx.other([
        { entityType: 'card', entityId: id, operation: 'upsert', baseRevision: 1, payload: remote },
      ]);
      await queueSyncChange('card', id, { ...(await readLocalPayload('card', id)), title: 'Ada K.' });
      await runSync();
      assert.equal(maybeById('openSyncConflicts')?.hidden, false);
      assert.equal(maybeById('syncConflictCount')?.textContent, '1');

      wireConflictDialog();
      await openConflictDialog();
      const items = document.querySelectorAll('#syncConflictList .sync-conflict-list-item');
      assert.equal(items.length, 1);
      assert.ok(items[0]!.classList.contains('active'));
      assert.match(items[0]!.textContent ?? '', /^CardAda K\./);
      const rows = [...document.querySelectorAll('#syncConflictFields .sync-conflict-field')].map((row) => [
        ...[...row.children].map((cell) => cell.textContent),
        row.classList.contains('changed'),
      ]);
      assert.deepEqual(rows, [
        ['Title · changed', 'Ada', 'Ada L.', true],
        ['Card type · aligned', 'character', 'character', false],
        ['Summary · aligned', '—', '—', false],
      ]);
      assert.equal(maybeById('remoteVersionState')?.textContent, 'Cloud revision 2');
      assert.equal(maybeById('duplicateSyncConflict')?.hidden, true, '"both" is for documents only');
      const confirm = maybeById<HTMLButtonElement>('confirmSyncConflict')!;
      assert.equal(confirm.disabled, true);
      maybeById('chooseRemoteVersion')!.click();
      assert.equal(confirm.disabled, false);
      assert.equal(
        maybeById('syncResolutionSummary')?.textContent,
        'The cloud version will be applied to this device.',
      );
      await applyConflictResolution();
      const [row] = await state.db!.select<{ title: string }>('SELECT title FROM cards WHERE id=$1', [id]);
      assert.equal(row!.title, 'Ada L.');
      assert.equal(maybeById('syncConflictContent')?.hidden, true);
      assert.equal(maybeById('syncConflictEmpty')?.textContent, 'Every sync conflict has been resolved.');
      assert.equal(maybeById('openSyncConflicts')?.hidden, true);
    }));
});
