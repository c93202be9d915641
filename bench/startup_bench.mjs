// Start-up: the real application from exec to its boot stage "ready", and the memory of its whole
// process tree (the host and its WebKit children), each as a ratio to a minimal WebKitGTK host
// measured in the same run (bench/minimal_host.cpp: a window with a web view whose one-line page
// from a custom scheme posts one message back). No WebDriver: the application writes when its boot
// settled to TOLVANE_READY_FILE, the minimal host to the file named by its argument, both as
// monotonic microseconds taken when the page's message reached the host.
// Runs alternate between the two programs; the figures are medians.
// Usage: dbus-run-session -- host/store/tests/with-keyring.sh \
//          xvfb-run -a -s "-screen 0 1600x1000x24" node bench/startup_bench.mjs [build dir] [runs]
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build', 'ci'));
const RUNS = Number(process.argv[3] ?? 15);
const SETTLE_MS = 2000; // memory is read again this long after "ready"
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const base = await mkdtemp(path.join(tmpdir(), 'tolvane-startup-'));
const dirs = Object.fromEntries(
  ['data', 'runtime', 'cache', 'minimal-data'].map((name) => [name, path.join(base, name)]),
);
for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true, mode: 0o700 });

const programs = {
  minimal: {
    binary: path.join(build, 'bench', 'tolvane_minimal_host'),
    args: (ready) => [ready],
    env: { XDG_DATA_HOME: dirs['minimal-data'] },
  },
  tolvane: {
    binary: path.join(build, 'host', 'app', 'tolvane'),
    args: () => [],
    env: { TOLVANE_DATA_DIR: dirs.data },
  },
};

/** Every process below `pid` (WebKit's web and network processes, the sandbox's helpers). */
async function processTree(pid) {
  const parents = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'latin1');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

/** Proportional set size of the process tree, in MiB. */
async function treePss(pid) {
  let kib = 0;
  for (const member of await processTree(pid)) {
    try {
      const rollup = await readFile(`/proc/${member}/smaps_rollup`, 'latin1');
      kib += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

/** Each process of the tree with its PSS (set STARTUP_BENCH_DETAIL=1). */
async function printTree(name, pid) {
  for (const member of await processTree(pid)) {
    try {
      const rollup = await readFile(`/proc/${member}/smaps_rollup`, 'latin1');
      const command = (await readFile(`/proc/${member}/cmdline`, 'latin1')).split('\0')[0];
      const pss = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) / 1024;
      console.log(`${name} ${member} ${pss.toFixed(1).padStart(7)} MiB ${path.basename(command)}`);
    } catch {
      // gone meanwhile
    }
  }
}

async function waitForFile(file, child, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`exited with ${child.exitCode} before it was ready`);
    try {
      return await readFile(file, 'utf8');
    } catch {
      await sleep(10);
    }
  }
  throw new Error(`not ready within ${timeoutMs} ms`);
}

async function stop(child) {
  const tree = await processTree(child.pid);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(10000).then(() => child.kill('SIGKILL'))]);
  // The next run starts only once every WebKit child of this one is gone.
  for (const deadline = Date.now() + 10000; ;) {
    const alive = [];
    for (const pid of tree) {
      try {
        process.kill(pid, 0);
        alive.push(pid);
      } catch {
        // gone
      }
    }
    if (alive.length === 0) return;
    if (Date.now() > deadline) for (const pid of alive) process.kill(pid, 'SIGKILL');
    await sleep(50);
  }
}

async function launch(name) {
  const program = programs[name];
  const ready = path.join(base, `${name}.ready`);
  await rm(ready, { force: true });
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_CACHE_HOME: dirs.cache,
    TOLVANE_READY_FILE: ready,
    ...program.env,
  };
  const start = process.hrtime.bigint();
  const child = spawn(program.binary, program.args(ready), { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (data) => (stderr += data));
  try {
    const [monotonicUs, report] = (await waitForFile(ready, child, 60000)).split('\n');
    const readyMs = (Number(monotonicUs) * 1000 - Number(start)) / 1e6;
    const pssAtReady = await treePss(child.pid);
    await sleep(SETTLE_MS);
    const pssSettled = await treePss(child.pid);
    if (process.env.STARTUP_BENCH_DETAIL) await printTree(name, child.pid);
    const page = report ? JSON.parse(report) : null;
    if (page && page.stage !== 'ready') throw new Error(`boot ${page.stage}`);
    return { readyMs, pssAtReady, pssSettled, page };
  } catch (error) {
    throw new Error(`${name}: ${error.message}\n${stderr}`);
  } finally {
    await stop(child);
  }
}

// The first start creates the database, the first project and the device key; the runs measure
// the everyday start of an existing data folder (and warm caches for both programs).
await launch('tolvane');
await launch('minimal');

const results = { minimal: [], tolvane: [] };
for (let i = 0; i < RUNS; i++) {
  for (const name of i % 2 ? ['tolvane', 'minimal'] : ['minimal', 'tolvane']) {
    results[name].push(await launch(name));
  }
}
await rm(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });

const figure = (name, key) => median(results[name].map((run) => run[key]));
// Also the median of the ratios of the two runs made one after the other, which a change of the
// machine's load during the benchmark moves less than the ratio of the medians.
const paired = (key) => median(results.tolvane.map((run, i) => run[key] / results.minimal[i][key]));
const row = (label, key, unit, digits) => {
  const app = figure('tolvane', key);
  const minimal = figure('minimal', key);
  console.log(
    `${label.padEnd(34)} tolvane ${app.toFixed(digits).padStart(7)} ${unit}  minimal ${minimal
      .toFixed(digits)
      .padStart(7)} ${unit}  ratio ${(app / minimal).toFixed(2)} (paired ${paired(key).toFixed(2)})`,
  );
};
console.log(`start-up, median of ${RUNS} interleaved runs each`);
row('exec -> ready / first message', 'readyMs', 'ms', 0);
row('PSS of the process tree at ready', 'pssAtReady', 'MiB', 1);
row(`PSS ${SETTLE_MS / 1000} s after ready`, 'pssSettled', 'MiB', 1);

// Where the time goes: the page's own marks, placed on the exec clock by the moment its message
// reached the host (the page's clock at that moment is `now`).
for (const name of ['minimal', 'tolvane']) {
  const phases = new Map();
  for (const run of results[name]) {
    const { now, navigation, paint = [], marks = [] } = run.page;
    const origin = run.readyMs - now; // exec -> the page's time origin (navigation start)
    const add = (phase, at) => phases.set(phase, [...(phases.get(phase) ?? []), origin + at]);
    add('navigation start', 0);
    if (navigation) {
      add('response end', navigation.responseEnd);
      add('DOMContentLoaded', navigation.domContentLoaded);
      add('load', navigation.load);
    }
    for (const entry of paint) add(entry.name, entry.at);
    for (const mark of marks) add(`stage ${mark.stage}`, mark.at);
    add('message reached the host', now);
  }
  console.log(`${name}, exec -> (median ms):`);
  for (const [phase, times] of [...phases].sort((a, b) => median(a[1]) - median(b[1]))) {
    console.log(`  ${phase.padEnd(30)} ${median(times).toFixed(0).padStart(6)}`);
  }
}
