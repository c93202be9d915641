// Helpers for journeys that export a local proof and check it with tolvane-verify.
import { spawnSync } from 'node:child_process';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { appBinary, sleep } from './app.mjs';

export const verifier =
  process.env.TOLVANE_VERIFY ??
  path.resolve(path.dirname(appBinary), '..', '..', 'tools', 'verify', 'tolvane-verify');

/** Clicks the export button, declares each pending paste with `origin`; returns the new file's name. */
export async function exportProof(app, origin) {
  const before = await readdir(app.dirs.downloads);
  await app.exec(`document.getElementById('exportProof').click()`);
  for (;;) {
    const state = await app
      .waitFor(
        `const dialog = document.getElementById('disclosureDialog');
       if (dialog.open) return 'dialog';
       return null;`,
        { timeout: 3000 },
      )
      .catch(() => null);
    if (state !== 'dialog') {
      break;
    }
    await app.exec(
      `document.getElementById('disclosureOrigin').value = arguments[0];
       document.getElementById('saveDisclosure').click();`,
      origin,
    );
    await sleep(200);
  }
  const end = Date.now() + 15000;
  while (Date.now() < end) {
    // A second download of the same name gets a " (1)" suffix from the host.
    const added = (await readdir(app.dirs.downloads)).filter(
      (f) => f.endsWith('.json') && !before.includes(f),
    );
    if (added.length > 0) {
      return added[0];
    }
    await sleep(100);
  }
  throw new Error('no proof file was downloaded');
}

/** A plain-text paste at the end of the editor, the way the clipboard hands it over. */
export function pasteText(app, text) {
  return app.exec(
    `const editor = document.getElementById('editor');
     editor.focus();
     const range = document.createRange();
     range.selectNodeContents(editor);
     range.collapse(false);
     const selection = getSelection();
     selection.removeAllRanges();
     selection.addRange(range);
     const data = new DataTransfer();
     data.setData('text/plain', arguments[0]);
     editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`,
    text,
  );
}

export function verify(file, ...flags) {
  return spawnSync(verifier, [...flags, file], { encoding: 'utf8' });
}
