// Spell checking in the editor: the host turns it on when a text field first takes the focus or
// a second after the boot settled (loading the dictionaries would hold up the first page, and
// stops the page's frames while it runs), and then both languages check what is typed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { sleep } from './lib/app.mjs';
import { readPng } from './lib/png.mjs';
import { click, element, startWorkspace, typeInto } from './lib/workspace.mjs';

let app;

/** Per paragraph of the editor, its pixels in the red of WebKit's spelling marker (the text is dark). */
async function markersByParagraph() {
  const boxes = await app.exec(`
    const editor = document.getElementById('editor').getBoundingClientRect();
    return [...document.querySelectorAll('#editor p')].map((p) => {
      const box = p.getBoundingClientRect();
      return { top: box.top - editor.top, bottom: box.bottom - editor.top };
    });`);
  const id = await element(app, '#editor');
  const shot = readPng(Buffer.from(await app.session.cmd('GET', `/element/${id}/screenshot`), 'base64'));
  return boxes.map(({ top, bottom }) => {
    let red = 0;
    for (let y = Math.max(0, Math.floor(top)); y < Math.min(shot.height, Math.ceil(bottom) + 4); y++) {
      for (let x = 0; x < shot.width; x++) {
        const [r, g, b] = shot.pixel(x, y);
        if (r > 150 && g < 120 && b < 120) red++;
      }
    }
    return red;
  });
}

// Typed at once after the boot (the first focus loads both dictionaries), and typed once the
// host has loaded them by itself, one and then the other, while nobody typed.
for (const [when, wait] of [
  ['at once', 0],
  ['two seconds', 2000],
]) {
  test(`typed ${when} after the boot, misspelt words in the editor are marked, Italian and English words are not`, async () => {
    app = await startWorkspace();
    try {
      assert.equal(await app.exec(`return document.documentElement.dataset.bootStage`), 'ready');
      await sleep(wait);
      await click(app, '#editor');
      // One paragraph each: a misspelt word, an Italian and an English word (with either
      // dictionary missing one of them would be marked), and a misspelt word again, checked
      // after the others.
      await typeInto(app, '#editor', 'qzxvbnwk\uE007gatto house\uE007zzqxkvbn ');
      let red = [];
      for (const end = Date.now() + 8000; Date.now() < end && !(red[2] > 5); await sleep(200)) {
        red = await markersByParagraph();
      }
      assert.equal(red.length, 3, 'three paragraphs');
      assert.ok(red[0] > 5 && red[2] > 5, `the misspelt words are marked (${red})`);
      assert.equal(red[1], 0, `the Italian and the English word are not (${red})`);
    } finally {
      await app.cleanup();
    }
  });
}
