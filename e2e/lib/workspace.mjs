// Helpers for the workspace journeys: start the app until the boot is ready, read the
// database through the page's own channel, and drive elements through WebDriver.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFile, readdir, readlink } from 'node:fs/promises';
import { appBinary, appPids, launchApp, sleep } from './app.mjs';

export const DB = 'sqlite:tolvane.db';

/** Environment that makes the host see one system language. */
export function languageEnv(locale) {
  return { LANG: locale, LC_ALL: locale, LC_MESSAGES: locale, LANGUAGE: '' };
}

/** Starts the application and waits until the boot is "ready" (or has failed). */
export async function startWorkspace({ dirs, locale = 'en_US.UTF-8', env = {} } = {}) {
  const app = await launchApp({ dirs, env: { ...languageEnv(locale), ...env } });
  try {
    await app.waitFor(
      `return document.documentElement.dataset.bootStage === 'ready' || document.documentElement.dataset.bootFailed`,
      { timeout: 30000 },
    );
  } catch (error) {
    await app.quit();
    throw error;
  }
  return app;
}

export function select(app, query, values = []) {
  return app.invoke('sql:select', { db: DB, query, values });
}

export async function element(app, css) {
  const found = await app.session.cmd('POST', '/element', { using: 'css selector', value: css });
  return Object.values(found)[0];
}

export async function click(app, css) {
  // Lists are redrawn when the data behind them changes (a sync run, a save): an element found
  // just before a redraw is gone by the click, so it is looked up again.
  for (let attempt = 1; ; attempt++) {
    try {
      await app.session.cmd('POST', `/element/${await element(app, css)}/click`, {});
      return;
    } catch (error) {
      if (attempt >= 5 || !String(error?.message ?? error).includes('stale element reference')) {
        throw error;
      }
    }
  }
}

/** Types real key events into an element. */
export async function typeInto(app, css, text) {
  await app.session.cmd('POST', `/element/${await element(app, css)}/value`, { text });
}

/** Waits until the save indicator says the save is done and no save is pending. */
export async function waitSaved(app) {
  await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`);
  await sleep(50);
}

/** A screenshot once the page has painted its latest state. */
export async function shoot(app, file) {
  await app.execAsync(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  await sleep(400);
  await app.screenshot(file);
}

/** Whether an application process of this install (its runtime folder) is still running. */
async function appRunning(runtime) {
  for (const entry of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = await readlink(`/proc/${entry}/exe`);
      const environ = await readFile(`/proc/${entry}/environ`, 'latin1');
      if (exe === appBinary && environ.split('\0').includes(`XDG_RUNTIME_DIR=${runtime}`)) return true;
    } catch {
      // gone, or not ours to read
    }
  }
  return false;
}

/**
 * Closes the window the way a user does: a real Ctrl+W from the X server (WebDriver's key actions
 * never reach the window's shortcuts), then waits until the application has exited by itself.
 */
export async function closeLikeAUser(app, { timeout = 15000 } = {}) {
  await xKeyboard(app).key('ctrl+w');
  const end = Date.now() + timeout;
  while (Date.now() < end && (await appRunning(app.dirs.runtime))) {
    await sleep(100);
  }
  const closed = !(await appRunning(app.dirs.runtime));
  await app.quit().catch(() => {});
  assert.ok(closed, 'the application did not close on Ctrl+W');
}

/**
 * Answers the confirmation dialog that the last action opened (accepted unless `accept` is false),
 * through WebDriver's alert endpoints; resolves with its text.
 */
export async function answerConfirmation(app, accept = true) {
  const end = Date.now() + 5000;
  for (;;) {
    try {
      const text = await app.session.cmd('GET', '/alert/text');
      await app.session.cmd('POST', accept ? '/alert/accept' : '/alert/dismiss', {});
      return text;
    } catch (error) {
      if (Date.now() > end) throw error;
      await sleep(100);
    }
  }
}

/** Real key events: `keys` sends actions, `chord` a key with a modifier held, `type` a text. */
export function keyboard(app) {
  const keys = (...actions) =>
    app.session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  const chord = (modifier, key) =>
    keys(
      { type: 'keyDown', value: modifier },
      { type: 'keyDown', value: key },
      { type: 'keyUp', value: key },
      { type: 'keyUp', value: modifier },
    );
  const type = (text) =>
    keys(
      ...[...text].flatMap((c) => [
        { type: 'keyDown', value: c },
        { type: 'keyUp', value: c },
      ]),
    );
  return { keys, chord, type };
}

/**
 * Real key events from the X server (xdotool on the test display) into this install's window:
 * unlike WebDriver's actions they go through the window's own key handling. The window is given
 * the input focus first, so two installs on one display each get their own keys.
 */
export function xKeyboard(app) {
  const xdotool = (...args) => {
    const run = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 60000 });
    if (run.status !== 0) throw new Error(`xdotool ${args[0]} failed: ${run.stderr}${run.error ?? ''}`);
    return run.stdout;
  };
  const focus = async () => {
    const windows = [];
    for (const pid of await appPids(app.dirs.runtime)) {
      const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], {
        encoding: 'utf8',
      });
      windows.push(...found.stdout.split('\n').filter(Boolean));
    }
    if (windows.length === 0) throw new Error('no visible window of the application');
    xdotool('windowfocus', '--sync', windows[0]);
  };
  return {
    /** Key names as xdotool spells them: 'ctrl+End', 'Return'. */
    async key(...keys) {
      await focus();
      xdotool('key', '--clearmodifiers', ...keys);
    },
    async type(text) {
      await focus();
      xdotool('type', '--clearmodifiers', '--delay', '15', text);
    },
  };
}
