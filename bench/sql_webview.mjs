// SQL bridge statements through the web view transport, as ratios to the same statements
// through the SQLite C API directly (the `direct` cases of tolvane_sql_bench, run in the same
// invocation), and the select by key against the echo round trip of the same message size (the
// web view's IPC alone), in alternating blocks.
// Usage: dbus-run-session -- xvfb-run -a node bench/sql_webview.mjs [build dir]
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build', 'dev'));
process.env.TOLVANE_APP ??= path.join(build, 'host', 'app', 'tolvane');
const { launchApp, makeDirs } = await import('../e2e/lib/app.mjs');

// The page may not change a schema: the bench's tables are made beforehand as the host makes its
// own (in write-ahead-log mode, which a file keeps).
const dirs = await makeDirs();
execFileSync('python3', [
  '-c',
  `import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute('PRAGMA journal_mode=WAL')
c.executescript('''CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, position INTEGER NOT NULL);
CREATE TABLE log (id INTEGER PRIMARY KEY, document_id TEXT NOT NULL, event TEXT NOT NULL, n INTEGER NOT NULL, created_at TEXT NOT NULL);''')
c.close()`,
  path.join(dirs.data, 'bench.db'),
]);
const app = await launchApp({ dirs });
let webview;
let versusEcho;
try {
  await app.waitFor(`return document.readyState === 'complete'`);
  await app.execAsync(`
    const handler = window.webkit.messageHandlers.tolvane;
    const echo = window.webkit.messageHandlers.tolvaneEcho;
    const call = async (op, a) => JSON.parse(await handler.postMessage(JSON.stringify({ op, args: a })));
    const db = await call('sql:load', { db: 'sqlite:bench.db' });
    const run = (query, values = []) => call('sql:execute', { db, query, values });
    const select = (query, values = []) => call('sql:select', { db, query, values });
    await run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) INSERT OR IGNORE INTO items SELECT printf('item-%04d', i), 'Chapter ' || i, '<p>' || replace(printf('%60s', ''), ' ', 'x') || '</p>', i FROM n");
    // The page's clock is coarsened: time whole runs and take the mean.
    const mean = async (rounds, body) => {
      for (let i = 0; i < Math.min(50, rounds); i++) await body(i);
      const t = performance.now();
      for (let i = 0; i < rounds; i++) await body(i);
      return ((performance.now() - t) * 1000) / rounds;
    };
    const byKey = (i) => select('SELECT id, title, body, position FROM items WHERE id = $1', ['item-' + String(i % 1000).padStart(4, '0')]);
    // The same message size to the echo handler, which answers at once (WebKit's IPC alone).
    const echoMessage = JSON.stringify({ op: 'sql:select', args: { db, query: 'SELECT id, title, body, position FROM items WHERE id = $1', values: ['item-0000'] } });
    window.benchSql = {
      sql_select_pk: () => mean(2000, byKey),
      sql_insert: () => mean(300, (i) => run('INSERT INTO log (document_id, event, n, created_at) VALUES ($1, $2, $3, $4)', ['doc', 'edit', i, '2026-01-31T09:15:00.000Z'])),
      sql_select_1000: () => mean(100, () => select('SELECT id, title, body, position FROM items ORDER BY position')),
      // Blocks of 200 alternate between the select by key and the echo; the median of block ratios.
      versus_echo: async () => {
        const ratios = [], selects = [], echoes = [];
        for (let k = 0; k < 9; k++) {
          const s = await mean(200, byKey);
          const e = await mean(200, async () => JSON.parse(await echo.postMessage(echoMessage)));
          selects.push(s); echoes.push(e); ratios.push(s / e);
        }
        const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
        return { select: median(selects), echo: median(echoes), ratio: median(ratios) };
      },
    };`);
  // One script per measurement: each stays within the driver's script time-out.
  webview = {};
  for (const name of ['sql_select_pk', 'sql_insert', 'sql_select_1000']) {
    webview[name] = await app.execAsync(`return await window.benchSql.${name}();`);
  }
  versusEcho = await app.execAsync(`return await window.benchSql.versus_echo();`);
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
console.log(
  `select by key vs the echo round trip: ${versusEcho.select.toFixed(1)} µs vs ${versusEcho.echo.toFixed(1)} µs, ratio ${versusEcho.ratio.toFixed(2)} (median of 9 alternating blocks)`,
);
