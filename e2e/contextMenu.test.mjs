// Nothing a writer can reach reloads the page: the web view's own context menu offers no
// navigation (a right-click on an empty spot shows no menu at all), and the browser's reload
// keys do nothing. A web process that ends on its own brings the page back with a message and
// everything saved.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readFile, readdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { appPids, makeDirs, sleep } from './lib/app.mjs';
import { click, startWorkspace, typeInto, waitSaved, xKeyboard } from './lib/workspace.mjs';

function xdotool(...args) {
  const run = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 60000 });
  if (run.status !== 0) throw new Error(`xdotool ${args[0]} failed: ${run.stderr}`);
  return run.stdout.trim();
}

async function appWindow(app) {
  for (const pid of await appPids(app.dirs.runtime)) {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], {
      encoding: 'utf8',
    });
    const id = found.stdout.split('\n').find(Boolean);
    if (id) return id;
  }
  throw new Error('no visible window of the application');
}

test('a right-click and the reload keys never reload the page, and what was typed is kept', async () => {
  const app = await startWorkspace({ locale: 'it_IT.UTF-8' });
  try {
    await app.exec(`window.__notReloaded = true;`);
    await click(app, '#editor');
    await typeInto(app, '#editor', ' RELOADTEST');
    // An empty spot of the left panel, in window coordinates.
    const spot = await app.exec(`return { x: 12, y: window.innerHeight - 12 };`);
    const win = await appWindow(app);
    xdotool('windowfocus', '--sync', win);
    xdotool('mousemove', '--window', win, String(spot.x), String(spot.y));
    xdotool('click', '3');
    await sleep(500);
    // The last item of the old menu was Reload.
    xdotool('key', 'Up', 'Return');
    await sleep(500);
    xdotool('key', 'Escape');
    for (const keys of ['F5', 'ctrl+r', 'ctrl+shift+r', 'ctrl+F5']) {
      await xKeyboard(app).key(keys);
      await sleep(300);
    }
    await sleep(1000);
    assert.equal(await app.exec(`return window.__notReloaded === true;`), true, 'the page was reloaded');
    await waitSaved(app);
    assert.match(await app.exec(`return document.getElementById('editor').textContent;`), /RELOADTEST/);
  } finally {
    await app.cleanup();
  }
});

test("the editor's menu items run their editing command", async () => {
  const app = await startWorkspace({ locale: 'it_IT.UTF-8' });
  try {
    await click(app, '#editor');
    await typeInto(app, '#editor', 'Tutto selezionato');
    const spot = await app.exec(
      `const r = document.querySelector('#editor p').getBoundingClientRect(); return { x: Math.round(r.left + 20), y: Math.round(r.top + 8) };`,
    );
    const win = await appWindow(app);
    xdotool('windowfocus', '--sync', win);
    xdotool('mousemove', '--window', win, String(spot.x), String(spot.y));
    xdotool('click', '3');
    await sleep(500);
    // The last item: "Seleziona tutto".
    xdotool('key', 'Up', 'Return');
    await app.waitFor(`return String(getSelection()).includes('Tutto selezionato')`);
  } finally {
    await app.cleanup();
  }
});

/** The web processes the application started (under the sandbox, their parent is bwrap). */
async function webProcesses(appPid) {
  const parents = new Map();
  const names = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    const match = /^\d+ \((.*)\) \S+ (\d+)/.exec(stat);
    if (match) {
      parents.set(Number(entry), Number(match[2]));
      names.set(Number(entry), match[1]);
    }
  }
  const descends = (pid) => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p))
      if (p === appPid) return true;
    return false;
  };
  return [...names]
    .filter(([pid, name]) => name.startsWith('WebKitWebProces') && descends(pid))
    .map(([pid]) => pid);
}

// WebDriver's session ends with the web process, so the page that comes back is seen through
// the host's start-up report, which it writes again each time a boot settles.
test('a web process that ends on its own brings the page back', async () => {
  const dirs = await makeDirs();
  const ready = path.join(dirs.base, 'ready.txt');
  const app = await startWorkspace({ dirs, locale: 'it_IT.UTF-8', env: { TOLVANE_READY_FILE: ready } });
  try {
    await click(app, '#editor');
    await typeInto(app, '#editor', 'Salvato prima del crollo');
    await waitSaved(app);
    await app.waitFor(`return true`);
    const [pid] = await appPids(app.dirs.runtime);
    const web = await webProcesses(pid);
    assert.ok(web.length > 0, 'a web process of the application');
    await rm(ready, { force: true });
    for (const child of web) process.kill(child, 'SIGKILL');
    let report = '';
    for (
      const end = Date.now() + 30000;
      Date.now() < end && !report.includes('"stage":"ready"');
      await sleep(200)
    ) {
      report = await readFile(ready, 'utf8').catch(() => '');
    }
    assert.match(report, /"stage":"ready"/, 'the page booted again');
    assert.ok(existsSync(`/proc/${pid}`), 'the application is still running');
  } finally {
    await app.cleanup().catch(() => {});
    await rm(dirs.base, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});
