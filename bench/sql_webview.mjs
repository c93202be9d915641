// SQL bridge statements through the web view transport, as ratios to the same statements
// through the SQLite C API directly (the `direct` cases of tolvane_sql_bench, run in the same
// invocation). Usage: dbus-run-session -- xvfb-run -a node bench/sql_webview.mjs [build dir]
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build', 'dev'));
process.env.TOLVANE_APP ??= path.join(build, 'host', 'app', 'tolvane');
const { launchApp } = await import('../e2e/lib/app.mjs');

const app = await launchApp();
let webview;
try {
  await app.waitFor(`return document.readyState === 'complete'`);
  webview = await app.execAsync(`
    const handler = window.webkit.messageHandlers.tolvane;
    const call = async (op, a) => JSON.parse(await handler.postMessage(JSON.stringify({ op, args: a })));
    const db = await call('sql:load', { db: 'sqlite:bench.db' });
    const run = (query, values = []) => call('sql:execute', { db, query, values });
    const select = (query, values = []) => call('sql:select', { db, query, values });
    await run('CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, position INTEGER NOT NULL)');
    await run('CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY, document_id TEXT NOT NULL, event TEXT NOT NULL, n INTEGER NOT NULL, created_at TEXT NOT NULL)');
    await run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) INSERT OR IGNORE INTO items SELECT printf('item-%04d', i), 'Chapter ' || i, '<p>' || replace(printf('%60s', ''), ' ', 'x') || '</p>', i FROM n");
    // The page's clock is coarsened: time whole runs and take the mean.
    const mean = async (rounds, body) => {
      for (let i = 0; i < Math.min(50, rounds); i++) await body(i);
      const t = performance.now();
      for (let i = 0; i < rounds; i++) await body(i);
      return ((performance.now() - t) * 1000) / rounds;
    };
    return {
      sql_select_pk: await mean(2000, (i) => select('SELECT id, title, body, position FROM items WHERE id = $1', ['item-' + String(i % 1000).padStart(4, '0')])),
      sql_insert: await mean(300, (i) => run('INSERT INTO log (document_id, event, n, created_at) VALUES ($1, $2, $3, $4)', ['doc', 'edit', i, '2026-01-31T09:15:00.000Z'])),
      sql_select_1000: await mean(100, () => select('SELECT id, title, body, position FROM items ORDER BY position')),
    };`);
} finally {
  await app.cleanup();
}

const out = path.join(tmpdir(), `tolvane-sql-bench-${process.pid}.json`);
execFileSync(
  path.join(build, 'bench', 'tolvane_sql_bench'),
  ['--benchmark_filter=/direct', `--benchmark_out=${out}`, '--benchmark_out_format=json'],
  { stdio: 'ignore' },
);
const report = JSON.parse(readFileSync(out, 'utf8'));
rmSync(out, { force: true });
const scale = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };
const direct = {};
for (const b of report.benchmarks) {
  direct[b.name.split('/')[0]] = b.real_time * scale[b.time_unit];
}
console.log('statement          web view µs   C API µs   ratio');
for (const [name, us] of Object.entries(webview)) {
  console.log(
    `${name.padEnd(18)} ${us.toFixed(1).padStart(11)} ${direct[name].toFixed(1).padStart(10)} ${(us / direct[name]).toFixed(1).padStart(7)}`,
  );
}
