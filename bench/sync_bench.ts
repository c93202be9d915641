// Sync engine costs against the real headless bridge and the local service, each as a ratio to
// a baseline measured in the same run:
// 1. a first sync of a 5,000-record workspace (runs until the outbox is empty: scan, batches of
//    100, answers recorded), with the bridge round trips per record; baseline: the same 5,000
//    rows written into a scratch table through the bridge in multi-row inserts of 100;
// 2. the catch-up scan of that workspace once everything is known (it queues nothing), and the
//    first scan that queues all 5,000; baseline: a bare SELECT of the ids of the four tables.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { queueUnsyncedEntities, runSync } from '../ui/cloud/sync';
import { provideSyncHost } from '../ui/cloud/syncHost';
import { state } from '../ui/shell/state';
import { nowIso, uuidv4 } from '../ui/shell/util';
import { startProofFixture } from '../ui/tests/proofFixture';
import { startService } from '../ui/tests/serviceProcess';

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

const fixture = await startProofFixture();
const service = await startService();
const token = await service.signIn();
provideSyncHost({
  signedIn: () => true,
  request: (pathName, init, timeoutMs) => service.request(token, pathName, init, timeoutMs),
});
const db = state.db!;

async function insertChunked(
  table: string,
  columns: string[],
  rows: (string | number | null)[][],
): Promise<void> {
  for (let i = 0; i < rows.length; i += 100) {
    const chunk = rows.slice(i, i + 100);
    const marks = chunk
      .map((_, r) => `(${columns.map((_, c) => `$${r * columns.length + c + 1}`).join(',')})`)
      .join(',');
    await db.execute(`INSERT INTO ${table} (${columns.join(',')}) VALUES ${marks}`, chunk.flat());
  }
}

async function count(query: string): Promise<number> {
  const [row] = await db.select<{ n: number }>(query);
  return Number(row?.n ?? 0);
}

try {
  const now = nowIso();
  const projectId = fixture.projectId;
  const folders = Array.from({ length: 49 }, (_, i) => [
    uuidv4(),
    projectId,
    null,
    `Folder ${i}`,
    i,
    now,
    now,
  ]);
  const documents = Array.from({ length: 4000 }, (_, i) => [
    uuidv4(),
    projectId,
    folders[i % 49]![0] as string,
    `Chapter ${i}`,
    `<p>${'Lorem ipsum dolor sit amet, '.repeat(20)}${i}</p>`,
    now,
    now,
  ]);
  const cards = Array.from({ length: 950 }, (_, i) => [
    uuidv4(),
    projectId,
    'character',
    `Card ${i}`,
    null,
    '{}',
    now,
    now,
  ]);
  await insertChunked(
    'folders',
    ['id', 'project_id', 'parent_id', 'name', 'position', 'created_at', 'updated_at'],
    folders,
  );
  await insertChunked(
    'documents',
    ['id', 'project_id', 'folder_id', 'title', 'content', 'created_at', 'updated_at'],
    documents,
  );
  await insertChunked(
    'cards',
    ['id', 'project_id', 'card_type', 'title', 'summary', 'data_json', 'created_at', 'updated_at'],
    cards,
  );
  const entities = 1 + folders.length + documents.length + cards.length;

  // Baseline 1: the same rows into a scratch table, 100 per statement.
  // The page may not change the schema: the scratch table is made as the host makes its own.
  execFileSync('python3', [
    '-c',
    'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); ' +
      'c.execute("CREATE TABLE bench_scratch (id TEXT PRIMARY KEY, kind TEXT, body TEXT)"); c.close()',
    path.join(fixture.bridge.dataDir, 'tolvane.db'),
  ]);
  const scratch = [
    [projectId, 'project', '{}'],
    ...folders.map((f) => [f[0]!, 'folder', JSON.stringify(f)]),
    ...documents.map((d) => [d[0]!, 'document', JSON.stringify(d)]),
    ...cards.map((c) => [c[0]!, 'card', JSON.stringify(c)]),
  ] as (string | number | null)[][];
  let start = performance.now();
  await insertChunked('bench_scratch', ['id', 'kind', 'body'], scratch);
  const baselineWrite = performance.now() - start;

  // 2b first: the scan that queues everything (what a first sign-in does before sending).
  start = performance.now();
  await queueUnsyncedEntities();
  const firstScan = performance.now() - start;
  await db.execute('DELETE FROM sync_queue');

  const callsBefore = fixture.calls.length;
  start = performance.now();
  let runs = 0;
  while ((runs === 0 || (await count('SELECT COUNT(*) n FROM sync_queue')) > 0) && runs < 100) {
    await runSync();
    runs += 1;
  }
  const firstSync = performance.now() - start;
  const calls = fixture.calls.length - callsBefore;
  if ((await count('SELECT COUNT(*) n FROM sync_state')) !== entities) {
    throw new Error('the first sync did not reach every record');
  }

  const scans: number[] = [];
  const bases: number[] = [];
  for (let i = 0; i < 9; i++) {
    let t = performance.now();
    await queueUnsyncedEntities();
    scans.push(performance.now() - t);
    t = performance.now();
    for (const table of ['projects', 'folders', 'documents', 'cards']) {
      await db.select(`SELECT id FROM ${table}`);
    }
    bases.push(performance.now() - t);
  }
  console.log(`first sync of ${entities} records: ${runs} runs, ${firstSync.toFixed(0)} ms`);
  console.log(
    `  baseline (same rows, 100 per insert): ${baselineWrite.toFixed(0)} ms → ratio ${(firstSync / baselineWrite).toFixed(1)}×`,
  );
  console.log(`  bridge round trips: ${calls}, ${(calls / entities).toFixed(3)} per record`);
  const scan = median(scans);
  const base = median(bases);
  console.log(
    `catch-up scan of ${entities} known records: ${scan.toFixed(1)} ms vs bare id SELECTs ${base.toFixed(1)} ms → ratio ${(scan / base).toFixed(2)}×`,
  );
  console.log(
    `first scan queueing ${entities} records: ${firstScan.toFixed(0)} ms → ratio ${(firstScan / base).toFixed(1)}× the bare id SELECTs`,
  );
} finally {
  await fixture.stop();
  await service.stop();
}
