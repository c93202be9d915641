// The host's life cycle in the real application: launches that arrive while the running instance
// starts or closes, and the end of a session by signal.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { appPids, killStray, launchApp, makeDirs, secondLaunch, sleep } from './lib/app.mjs';
import { click, startWorkspace, typeInto } from './lib/workspace.mjs';

const socketIn = (dirs) => path.join(dirs.runtime, 'com_tolvane_desktop_si.sock');

async function waitUntil(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(5);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function exited(pid, timeout = 15000) {
  await waitUntil(() => !existsSync(`/proc/${pid}`), `process ${pid} to exit`, timeout);
}

/** Ends the WebDriver side of a session whose application has gone, leaving other processes be. */
async function detach(app) {
  await app.session.delete();
  await app.driver.stop();
}

describe('launches while another instance starts or closes', () => {
  test('a second launch during start-up delivers its link', async () => {
    const dirs = await makeDirs();
    const url = 'tolvane://auth/callback?code=early';
    // The socket is bound right after the context is built, well before the main loop runs:
    // the second launch comes within the first few hundred milliseconds of the first.
    const second = (async () => {
      await waitUntil(() => existsSync(socketIn(dirs)), 'the first instance to listen');
      return secondLaunch(dirs, [url]);
    })();
    const app = await launchApp({ dirs });
    try {
      const { code, output } = await second;
      assert.equal(code, 0, output);
      await app.waitFor(`return !!document.documentElement.dataset.bootStage`);
      assert.deepEqual(await app.invoke('deep-link:get_current'), [url]);
      assert.equal((await appPids(dirs.runtime)).length, 1);
    } finally {
      await app.cleanup();
    }
  });

  test('a launch while the window closes becomes the running window with its link', async () => {
    const dirs = await makeDirs();
    const first = await startWorkspace({ dirs });
    let next;
    try {
      const [firstPid] = await appPids(dirs.runtime);
      // A page that takes its time to store what it holds: the close waits for it.
      await first.exec(`window.__tolvaneBeforeClose = () => new Promise((r) => setTimeout(r, 2500));`);
      // The window is closed through WebDriver, which takes the window's own close path.
      await first.session.cmd('DELETE', '/window');
      await sleep(300);
      assert.ok(existsSync(`/proc/${firstPid}`), 'the first instance is still closing');

      const url = 'tolvane://proof/import?transfer=late';
      next = await launchApp({ dirs, args: [url] });
      await exited(firstPid);
      await next.waitFor(`return !!document.documentElement.dataset.bootStage`);
      assert.deepEqual(await next.invoke('deep-link:get_current'), [url]);
      const running = await appPids(dirs.runtime);
      assert.equal(running.length, 1);
      assert.notEqual(running[0], firstPid);
    } finally {
      await detach(first);
      await next?.cleanup();
      await killStray(dirs.runtime);
    }
  });
});

describe('ending the session by signal', () => {
  test('SIGTERM stores what was just typed before the process ends', async () => {
    const dirs = await makeDirs();
    let app = await startWorkspace({ dirs });
    try {
      const [pid] = await appPids(dirs.runtime);
      await click(app, '#editor');
      await typeInto(app, '#editor', 'Last words before logout.');
      // At once, well inside the save's delay.
      process.kill(pid, 'SIGTERM');
      await exited(pid);
      await detach(app);

      app = await startWorkspace({ dirs });
      assert.match(
        await app.exec(`return document.getElementById('editor').textContent`),
        /Last words before logout\./,
      );
    } finally {
      await app.cleanup();
    }
  });
});
