// Keys from the X server in the real window: Escape closes the project search onto the button
// that opened it, the export menu moves with the arrow keys and closes with Escape, Escape ends
// focus mode, and three presses of "New folder" make three folders side by side.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { test } from 'node:test';
import { makeDirs, sleep } from './lib/app.mjs';
import { click, startWorkspace, xKeyboard } from './lib/workspace.mjs';

async function until(app, script, what) {
  for (let i = 0; i < 200; i++) {
    if (await app.exec(script)) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const focused = (app) => app.exec('return document.activeElement?.id ?? ""');

test('real keys close dialogs and menus, move in menus and end focus mode', { timeout: 120000 }, async () => {
  const dirs = await makeDirs();
  const app = await startWorkspace({ dirs });
  const keys = xKeyboard(app);
  try {
    await app.exec('document.getElementById("searchButton").focus()');
    await keys.key('ctrl+shift+f');
    await until(app, 'return document.getElementById("searchDialog")?.open === true', 'the search');
    await keys.type('whale');
    await keys.key('Escape');
    await until(app, 'return document.getElementById("searchDialog").open === false', 'the search to close');
    assert.equal(await focused(app), 'searchButton');

    await app.exec('document.querySelector("#exportMenu summary").focus()');
    await keys.key('Down');
    await until(app, 'return document.activeElement?.id === "exportMarkdown"', 'the first entry');
    await keys.key('Down');
    assert.equal(await focused(app), 'exportPdf');
    await keys.key('Up', 'Up');
    assert.equal(await focused(app), 'exportWord');
    await keys.key('Escape');
    await until(app, 'return document.getElementById("exportMenu").open === false', 'the menu to close');
    assert.equal(await app.exec('return document.activeElement?.tagName'), 'SUMMARY');

    await click(app, '#focusMode');
    await until(app, 'return document.querySelector(".app-shell.focus") !== null', 'focus mode');
    assert.equal(
      await app.exec('return getComputedStyle(document.getElementById("exportMenu")).display'),
      'none',
    );
    await keys.key('Escape');
    await until(app, 'return document.querySelector(".app-shell.focus") === null', 'focus mode to end');

    for (const name of ['Chapter 1', 'Chapter 2', 'Chapter 3']) {
      await click(app, '#newFolder');
      await until(app, 'return document.getElementById("nameDialog")?.open === true', 'the name dialog');
      await keys.type(name);
      await keys.key('Return');
      await until(
        app,
        `return [...document.querySelectorAll('#documentList .binder-folder-row')].some((r) => r.title === ${JSON.stringify(name)})`,
        name,
      );
    }
    const depths = await app.exec(
      `return [...document.querySelectorAll('#documentList .binder-folder-row')].map((r) => r.title + ':' + r.style.getPropertyValue('--depth'))`,
    );
    assert.deepEqual(depths, ['Chapter 1:1', 'Chapter 2:1', 'Chapter 3:1']);
  } finally {
    await app.quit().catch(() => {});
    await rm(dirs.base, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});

for (const locale of ['it_IT.UTF-8', 'en_US.UTF-8']) {
  test(
    `the top bar's actions keep to one row at the default window size (${locale})`,
    { timeout: 60000 },
    async () => {
      const dirs = await makeDirs();
      const app = await startWorkspace({ dirs, locale });
      try {
        const rows = await app.exec(
          `return [...new Set([...document.querySelectorAll('.top-actions > *')].filter((e) => e.offsetWidth > 0).map((e) => Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2)))]`,
        );
        assert.equal(rows.length, 1, JSON.stringify(rows));
      } finally {
        await app.quit().catch(() => {});
        await rm(dirs.base, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      }
    },
  );
}
