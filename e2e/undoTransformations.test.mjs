// Undo and redo of the app's own replacements of the text, with real keys from the X server: a
// snapshot restore and a replace-all are each taken back by Ctrl+Z in one step (never the
// engine's older steps applied to the new text), redone by Ctrl+Shift+Z, each recorded in the
// ledger; the replaced text is kept as a snapshot, and the exported proof verifies.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { screenshotDir, sleep } from './lib/app.mjs';
import { exportProof, verify } from './lib/proof.mjs';
import {
  answerConfirmation,
  click,
  select,
  shoot,
  startWorkspace,
  waitSaved,
  xKeyboard,
} from './lib/workspace.mjs';

const stored = async (app) => (await select(app, 'SELECT content FROM documents'))[0].content;
const ledger = async (app) =>
  (await select(app, 'SELECT operation_type FROM content_operations ORDER BY sequence_no')).map(
    (row) => row.operation_type,
  );
/** Waits until the stored text is `html` (the save after an edit comes a moment later). */
async function untilStored(app, html) {
  const end = Date.now() + 10000;
  while ((await stored(app)) !== html && Date.now() < end) await sleep(100);
  assert.equal(await stored(app), html);
}

test('a restore and a replace-all are undone and redone in one step each', { timeout: 240000 }, async () => {
  const app = await startWorkspace();
  const keys = xKeyboard(app);
  try {
    await click(app, '#editor');
    await keys.type('Alpha one.');
    await keys.key('Return');
    await keys.type('Beta two.');
    await waitSaved(app);
    const typed = '<p>Alpha one.</p><p>Beta two.</p>';
    await untilStored(app, typed);

    await click(app, '#showSnapshotsPane');
    await click(app, '#takeSnapshotButton');
    await app.waitFor(`return document.querySelectorAll('#snapshotList .snapshot-row').length === 1`);
    await click(app, '#editor');
    await keys.key('ctrl+a');
    await keys.type('Gamma.');
    await untilStored(app, '<p>Gamma.</p>');

    await click(app, '#snapshotList [data-action="restore"]');
    await answerConfirmation(app);
    await untilStored(app, typed);
    const kept = await select(app, "SELECT title,content FROM snapshots WHERE title<>''");
    assert.equal(kept.length, 1);
    assert.match(kept[0].title, /^Before restore · \d/);
    assert.equal(kept[0].content, '<p>Gamma.</p>');

    await click(app, '#editor');
    await keys.key('ctrl+z');
    await untilStored(app, '<p>Gamma.</p>');
    await shoot(app, path.join(screenshotDir, 'e2e-undo-restore.png'));
    // Nothing older than the restore applies to the text it put back.
    await keys.key('ctrl+z');
    await sleep(500);
    await untilStored(app, '<p>Gamma.</p>');
    await keys.key('ctrl+shift+z');
    await untilStored(app, typed);
    assert.deepEqual(await ledger(app), ['snapshot_restore', 'undo_transformation', 'redo_transformation']);

    // A replace-all, then Ctrl+Z: the old words come back.
    await keys.key('End');
    await keys.type(' The harbour, the harbour and the harbour.');
    const harbour = '<p>Alpha one.</p><p>Beta two. The harbour, the harbour and the harbour.</p>';
    await untilStored(app, harbour);
    await keys.key('ctrl+h');
    await app.waitFor(`return document.getElementById('replaceDialog').open`);
    await app.exec(
      `document.getElementById('replaceFind').value = 'harbour';
       document.getElementById('replaceWith').value = 'harbor';`,
    );
    await click(app, '#replaceAllBtn');
    await untilStored(app, harbour.replaceAll('harbour', 'harbor'));
    await keys.key('Escape');
    await click(app, '#editor');
    await keys.key('ctrl+z');
    await untilStored(app, harbour);
    await shoot(app, path.join(screenshotDir, 'e2e-undo-replace.png'));
    await keys.key('ctrl+z');
    await sleep(500);
    assert.equal(await stored(app), harbour, 'the engine does not reach past the replacement');
    const automatic = await select(
      app,
      "SELECT title,content FROM snapshots WHERE title LIKE 'Before replace all%'",
    );
    assert.equal(automatic.length, 1);
    assert.equal(automatic[0].content, harbour);
    assert.deepEqual((await ledger(app)).slice(3), ['replace_all', 'undo_transformation']);
    await app.waitFor(`return document.querySelectorAll('#snapshotList .snapshot-row').length === 3`);
    // The toolbar's redo and undo take the same path.
    await click(app, '#editorToolbar [data-command="redo"]');
    await untilStored(app, harbour.replaceAll('harbour', 'harbor'));
    await click(app, '#editorToolbar [data-command="undo"]');
    await untilStored(app, harbour);
    assert.deepEqual((await ledger(app)).slice(5), ['redo_transformation', 'undo_transformation']);
    // The caret is at the end of the text put back: typing goes on there, and is the engine's.
    await keys.type('!');
    await untilStored(app, harbour.replace('harbour.</p>', 'harbour.!</p>'));
    await keys.key('ctrl+z');
    await untilStored(app, harbour);

    const name = await exportProof(app, 'citazione');
    const verdict = verify(path.join(app.dirs.downloads, name));
    assert.equal(verdict.status, 0, verdict.stdout + verdict.stderr);
    assert.match(verdict.stdout, /^VALID: /);
  } finally {
    await app.cleanup();
  }
});
