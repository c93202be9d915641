// How a writing session ends with the application: when its window is closed or SIGTERM ends
// it, the session ends at its last activity; when it is killed, the next start ends it. A paste
// just before a kill leaves a proof that tolvane-verify accepts.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { appPids, makeDirs, selectOffline, sleep } from './lib/app.mjs';
import { exportProof, pasteText, verify } from './lib/proof.mjs';
import { click, select, startWorkspace, typeInto, waitSaved, xKeyboard } from './lib/workspace.mjs';

async function waitUntil(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Ends the application with `end` (given its pid), waits for it to exit, detaches WebDriver. */
async function endApp(app, end) {
  const [pid] = await appPids(app.dirs.runtime);
  await end(pid);
  await waitUntil(() => !existsSync(`/proc/${pid}`), `process ${pid} to exit`, 15000);
  await app.session.delete().catch(() => {});
  await app.driver.stop();
}

const SESSIONS =
  'SELECT started_at,ended_at,last_active_at,paste_events FROM local_sessions ORDER BY started_at';

describe('the end of a writing session', () => {
  for (const [how, close] of [
    // A real Ctrl+W from the X server, the window's own shortcut (WebDriver's keys never reach it).
    ['closing the window with Ctrl+W', (app) => xKeyboard(app).key('ctrl+w')],
    ['SIGTERM', (_app, pid) => process.kill(pid, 'SIGTERM')],
  ]) {
    test(`${how} ends the session at its last activity`, { timeout: 60000 }, async () => {
      const dirs = await makeDirs();
      const app = await startWorkspace({ dirs });
      try {
        await click(app, '#editor');
        await typeInto(app, '#editor', 'A few words, then the window closes.');
        await waitSaved(app);
        await endApp(app, (pid) => close(app, pid));
        const closed = new Date().toISOString();
        // Read without starting the application again: its start would end the session too.
        const sessions = await selectOffline(dirs, SESSIONS);
        assert.equal(sessions.length, 1);
        const [session] = sessions;
        assert.ok(session.ended_at, `${how}: the session has an end`);
        assert.equal(session.ended_at, session.last_active_at);
        assert.ok(
          session.started_at <= session.ended_at && session.ended_at <= closed,
          JSON.stringify(session),
        );
      } finally {
        await rm(dirs.base, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      }
    });
  }

  test('killed right after a paste, the next proof is VALID', { timeout: 90000 }, async () => {
    const dirs = await makeDirs();
    let app = await startWorkspace({ dirs });
    try {
      await click(app, '#editor');
      await typeInto(app, '#editor', 'Typed before the paste.');
      // The row is written by the 10-second interval; the paste comes right after that write, so
      // the kill lands well before the next one.
      await waitUntil(
        async () => (await select(app, 'SELECT id FROM local_sessions WHERE typed>0')).length === 1,
        'the session row',
      );
      await pasteText(app, ' A pasted sentence.');
      await waitUntil(
        async () => (await select(app, 'SELECT id FROM paste_disclosures')).length === 1,
        'the disclosure',
      );
      await endApp(app, (pid) => process.kill(pid, 'SIGKILL'));
      const [killed] = await selectOffline(dirs, SESSIONS);
      assert.equal(killed.ended_at, null);

      app = await startWorkspace({ dirs });
      const [ended] = await select(app, SESSIONS);
      const name = await exportProof(app, 'citazione');
      const checked = verify(path.join(dirs.downloads, name));
      assert.equal(checked.status, 0, checked.stdout + checked.stderr);
      assert.match(checked.stdout, /^VALID/);
      assert.equal(killed.paste_events, 1, 'the paste was counted with its disclosure');
      assert.ok(ended.ended_at && ended.ended_at >= killed.started_at, 'the start ended it');
    } finally {
      await app.cleanup();
    }
  });
});
