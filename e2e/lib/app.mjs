// Launches the real Tolvane under WebDriver with throwaway folders, and helpers for journeys.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver } from './webdriver.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const appBinary = process.env.TOLVANE_APP ?? path.join(root, 'build', 'dev', 'host', 'app', 'tolvane');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Throwaway folders for one application "install": data, downloads, runtime and cache. */
export async function makeDirs() {
  const base = await mkdtemp(path.join(tmpdir(), 'tolvane-e2e-'));
  const dirs = {
    base,
    data: path.join(base, 'data'),
    downloads: path.join(base, 'downloads'),
    runtime: path.join(base, 'runtime'),
    cache: path.join(base, 'cache'),
    home: path.join(base, 'home'),
  };
  for (const dir of [dirs.data, dirs.downloads, dirs.cache, dirs.home]) {
    await mkdir(dir, { recursive: true });
  }
  await mkdir(dirs.runtime, { recursive: true, mode: 0o700 });
  return dirs;
}

export function appEnv(dirs, extra = {}) {
  return {
    ...process.env,
    TOLVANE_DATA_DIR: dirs.data,
    TOLVANE_DOWNLOAD_DIR: dirs.downloads,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_CACHE_HOME: dirs.cache,
    ...extra,
  };
}

/**
 * Starts the application under WebDriver. Options: dirs (reuse folders across a restart),
 * env (extra environment), args (extra command-line arguments).
 */
export async function launchApp({ dirs, env = {}, args = [] } = {}) {
  dirs ??= await makeDirs();
  const environment = appEnv(dirs, env);
  const driver = await Driver.start({ env: environment });
  let session;
  try {
    session = await driver.newSession({
      browserName: 'Tolvane',
      'webkitgtk:browserOptions': { binary: appBinary, args: ['--automation', ...args] },
    });
  } catch (error) {
    await driver.stop();
    throw new Error(`${error.message}\n${driver.stderr()}`);
  }
  const app = {
    dirs,
    env: environment,
    driver,
    session,
    exec: (script, ...a) => session.exec(script, ...a),
    execAsync: (script, ...a) => session.execAsync(script, ...a),
    /** Calls a host request through the page's own message channel. */
    invoke: (op, a = {}) =>
      session.execAsync(
        `const raw = await window.webkit.messageHandlers.tolvane.postMessage(JSON.stringify({ op: args[0], args: args[1] }));
         return JSON.parse(raw);`,
        op,
        a,
      ),
    async waitFor(script, { timeout = 15000, interval = 100, args: a = [] } = {}) {
      const end = Date.now() + timeout;
      let last;
      while (Date.now() < end) {
        try {
          last = await session.exec(script, ...a);
          if (last) {
            return last;
          }
        } catch (error) {
          last = error;
        }
        await sleep(interval);
      }
      throw new Error(`timed out waiting for: ${script} (last: ${last})`);
    },
    async screenshot(file) {
      await mkdir(path.dirname(file), { recursive: true });
      await writeFile(file, await session.screenshot());
    },
    async quit() {
      await session.delete();
      await driver.stop();
      await killStray(dirs.runtime);
    },
    async cleanup() {
      await app.quit();
      // WebKit's helper processes may still be writing caches for a moment after the app ends.
      await rm(dirs.base, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
    },
  };
  return app;
}

/** The application processes running with this runtime folder (one install). */
export async function appPids(runtime) {
  const pids = [];
  for (const entry of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = await readFile(`/proc/${entry}/environ`, 'latin1');
      const exe = await readlink(`/proc/${entry}/exe`);
      if (exe === appBinary && environ.split('\0').includes(`XDG_RUNTIME_DIR=${runtime}`))
        pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

/** Ends any application process still running with this runtime folder (a failed journey). */
export async function killStray(runtime) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const pids = await appPids(runtime);
    if (pids.length === 0) return;
    for (const pid of pids) {
      try {
        process.kill(pid, Date.now() < deadline ? 'SIGTERM' : 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await sleep(200);
  }
}

/** Runs the application binary once more (a second launch) and resolves with its exit code. */
export function secondLaunch(dirs, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(appBinary, args, { env: appEnv(dirs, env), stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`second launch did not exit: ${output}`));
    }, 15000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, output });
    });
  });
}

export const screenshotDir = path.join(root, 'build', 'screenshots');

export const bridgeBinary =
  process.env.TOLVANE_BRIDGE ?? path.resolve(path.dirname(appBinary), '..', 'cli', 'tolvane-bridge');

/**
 * Reads an install's database with the headless bridge while the application is not running,
 * so that nothing of the page (its start-up work included) runs first.
 */
export function selectOffline(dirs, query, values = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(bridgeBinary, ['--data-dir', dirs.data, '--credential-store', 'memory'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const db = 'sqlite:tolvane.db';
    const send = (id, op, args) => child.stdin.write(`${JSON.stringify({ id, op, args })}\n`);
    let buffered = '';
    child.on('error', reject);
    child.stdout.on('data', (data) => {
      buffered += data;
      let end;
      while ((end = buffered.indexOf('\n')) >= 0) {
        const reply = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        if (!reply.ok) {
          reject(new Error(`offline ${reply.id === 1 ? 'load' : 'select'} failed: ${reply.error}`));
          child.stdin.end();
        } else if (reply.id === 1) {
          send(2, 'sql:select', { db, query, values }); // once the database is loaded
        } else {
          resolve(reply.result);
          child.stdin.end();
        }
      }
    });
    send(1, 'sql:load', { db });
  });
}
