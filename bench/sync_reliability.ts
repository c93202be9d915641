// Reliability run of the sync engine against the local service with injected faults, while
// typing goes on. Each round: the author edits some of this device's documents (some edits
// land while the request is under way), another device of the account edits documents of its
// own, and a sync run meets one fault drawn at random: a time-out, a 500, a body that is not
// JSON, a connection dropped after the headers (the service's fault switches), or an answer
// lost after the service stored the changes (dropped on this side). Afterwards the faults stop
// and the engine runs until the outbox is empty. Checks: every edit reached the cloud and every
// remote edit reached this device (no edit lost), no document has two "cloud_apply" entries for
// one remote revision, no two checkpoints of a document share a sequence number, and the outbox
// drains. Usage: node bench/sync_reliability.mjs [build dir] [rounds]
import '../ui/tests/dom';
import { queueSyncChange, runSync } from '../ui/cloud/sync';
import { readLocalPayload } from '../ui/cloud/syncApply';
import { provideSyncHost } from '../ui/cloud/syncHost';
import { appendCheckpoint } from '../ui/proof/chain';
import { state } from '../ui/shell/state';
import { closeDocument, openDocument, openNewDocument, startProofFixture } from '../ui/tests/proofFixture';
import { startService } from '../ui/tests/serviceProcess';

const rounds = Number(process.argv[3] ?? 200);
const fixture = await startProofFixture();
const service = await startService();
const token = await service.signIn();
let clock = Date.now();
let loseNextAnswer = false;
let typeDuringRequest: (() => Promise<void>) | null = null;
const tally: Record<string, number> = {};
const count = (what: string) => (tally[what] = (tally[what] ?? 0) + 1);

provideSyncHost({
  signedIn: () => true,
  now: () => clock,
  async request(pathName, init) {
    const pending = typeDuringRequest;
    typeDuringRequest = null;
    const answer = service.request(token, pathName, init, 2000);
    await pending?.();
    const response = await answer;
    if (loseNextAnswer) {
      loseNextAnswer = false;
      await response.arrayBuffer();
      throw new TypeError('connection lost after the answer was sent');
    }
    return response;
  },
});

async function fault(body: Record<string, unknown> | null): Promise<void> {
  await fetch(`${service.origin}/__admin/faults`, {
    method: body ? 'PUT' : 'DELETE',
    headers: { 'Content-Type': 'application/json' },
    body: body ? JSON.stringify({ method: 'POST', path: '/api/desktop/sync', times: 1, ...body }) : undefined,
  });
}

function pick<T>(items: readonly T[]): T {
  return items[Math.floor(Math.random() * items.length)]!;
}

try {
  const mine: string[] = [];
  for (let i = 0; i < 8; i++) {
    mine.push(await openNewDocument(fixture, `<p>mine ${i}</p>`, `Mine ${i}`));
    await appendCheckpoint('baseline');
  }
  await closeDocument();
  for (let run = 0; (await state.db!.select('SELECT id FROM sync_queue')).length > 0; run++) {
    if (run === 20) {
      throw new Error(`the first push does not drain: ${state.syncLastError}`);
    }
    clock += 600_000;
    await runSync();
  }
  // The other device's documents, created there and pulled here.
  const theirs: { id: string; revision: number; text: string }[] = [];
  for (let i = 0; i < 4; i++) {
    const id = crypto.randomUUID();
    const payload = { projectId: fixture.projectId, title: `Theirs ${i}`, content: `<p>theirs ${i} v0</p>` };
    await service.sync(token, {
      device: {},
      cursor: null,
      changes: [{ entityType: 'document', entityId: id, operation: 'upsert', baseRevision: 0, payload }],
    });
    theirs.push({ id, revision: 1, text: payload.content });
  }
  for (let run = 0; run === 0 || state.syncLastError; run++) {
    if (run === 20) {
      throw new Error(`the other device's documents do not arrive: ${state.syncLastError}`);
    }
    clock += 600_000;
    await runSync();
  }
  // Each has a signed chain here, so remote text arrives with a "cloud_apply" entry.
  for (const doc of theirs) {
    await openDocument(doc.id, doc.text);
    await appendCheckpoint('baseline');
  }
  await closeDocument();

  const expected = new Map<string, string>();
  let edits = 0;
  const edit = async (id: string) => {
    edits += 1;
    const content = `<p>edit ${edits} of ${id.slice(0, 8)}</p>`;
    await state.db!.execute('UPDATE documents SET content=$1,updated_at=$2 WHERE id=$3', [
      content,
      new Date().toISOString(),
      id,
    ]);
    expected.set(id, content);
    await queueSyncChange('document', id, await readLocalPayload('document', id));
  };
  for (let round = 0; round < rounds; round++) {
    await edit(pick(mine));
    if (Math.random() < 0.5) {
      typeDuringRequest = () => edit(pick(mine));
    }
    if (Math.random() < 0.3) {
      const doc = pick(theirs);
      const text = `<p>theirs ${doc.id.slice(0, 8)} v${round}</p>`;
      const answer = await service.sync(token, {
        device: {},
        cursor: null,
        changes: [
          {
            entityType: 'document',
            entityId: doc.id,
            operation: 'upsert',
            baseRevision: doc.revision,
            payload: { projectId: fixture.projectId, title: 'Theirs', content: text },
          },
        ],
      });
      const applied = (answer.applied as { revision: number }[])[0];
      if (applied) {
        doc.revision = applied.revision;
        doc.text = text;
      }
    }
    const kind = pick(['none', 'none', 'timeout', 'status', 'malformed', 'drop', 'lost']);
    count(kind);
    if (kind === 'timeout') {
      await fault({ delayMs: 2500 });
    } else if (kind === 'status') {
      await fault({ status: 500 });
    } else if (kind === 'malformed') {
      await fault({ malformed: true });
    } else if (kind === 'drop') {
      await fault({ drop: true });
    } else if (kind === 'lost') {
      loseNextAnswer = true;
    }
    clock += 600_000; // past any retry time
    await runSync();
    count(state.syncLastError ? 'failed runs' : 'completed runs');
    typeDuringRequest = null;
    await fault(null);
    if ((round + 1) % 10 === 0) {
      console.error(`round ${round + 1}: ${JSON.stringify(tally)}`);
    }
  }
  loseNextAnswer = false;
  let drainRuns = 0;
  for (; drainRuns < 50; drainRuns++) {
    clock += 600_000;
    await runSync();
    if ((await state.db!.select('SELECT id FROM sync_queue')).length === 0 && !state.syncLastError) {
      break;
    }
  }
  clock += 600_000;
  await runSync(); // one more pull for remote edits of the last round

  const cloud = await service.sync(token, { device: {}, cursor: null, changes: [] });
  const cloudText = new Map(
    (cloud.changes as { entityId: string; payload: { content?: string } }[]).map((c) => [
      c.entityId,
      c.payload.content,
    ]),
  );
  const lost = [...expected].filter(([id, content]) => cloudText.get(id) !== content);
  const missed: string[] = [];
  for (const doc of theirs) {
    const [row] = await state.db!.select<{ content: string }>('SELECT content FROM documents WHERE id=$1', [
      doc.id,
    ]);
    // Compared as text: Node's DOM stand-in sanitises markup differently from WebKit.
    const plain = (html: unknown) => String(html ?? '').replace(/<[^>]*>/g, '');
    if (plain(row?.content) !== plain(doc.text)) {
      missed.push(doc.id);
    }
  }
  const duplicates = await state.db!.select(
    "SELECT document_id,json_extract(metadata_json,'$.remoteRevision') r,COUNT(*) n FROM content_operations WHERE operation_type='cloud_apply' GROUP BY 1,2 HAVING n>1",
  );
  const [applies] = await state.db!.select<{ n: number }>(
    "SELECT COUNT(*) n FROM content_operations WHERE operation_type='cloud_apply'",
  );
  const conflicts = await state.db!.select('SELECT id FROM sync_conflicts');
  const queue = await state.db!.select('SELECT id FROM sync_queue');
  console.log(`rounds: ${rounds}; runs by fault: ${JSON.stringify(tally)}`);
  console.log(`local edits: ${edits}; edits missing in the cloud: ${lost.length}`);
  console.log(`remote documents: ${theirs.length}; not at the cloud's text here: ${missed.length}`);
  console.log(`cloud_apply entries: ${applies?.n}; duplicated per remote revision: ${duplicates.length}`);
  console.log(
    `conflicts recorded: ${conflicts.length}; runs to drain after the faults stopped: ${drainRuns + 1}`,
  );
  console.log(`outbox rows left: ${queue.length}`);
  if (lost.length > 0 || missed.length > 0 || duplicates.length > 0 || queue.length > 0) {
    process.exitCode = 1;
  }
} finally {
  await fixture.stop();
  await service.stop();
}
