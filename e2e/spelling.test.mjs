// Spell checking in the editor: the host turns it on when a text field first takes the focus or
// a second after the boot settled (loading the dictionaries would hold up the first page, and
// stops the page's frames while it runs); a document without a writing language is checked in both
// languages, one with a language in that one only.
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

/** Sets the open document's writing language through the inspector's field. */
async function setWritingLanguage(lang) {
  await app.exec(
    `const field = document.getElementById('inspectorLang');
     field.value = arguments[0];
     field.dispatchEvent(new Event('change', { bubbles: true }));`,
    lang,
  );
}

test("the document's writing language chooses the dictionary", async () => {
  app = await startWorkspace();
  try {
    await click(app, '#editor');
    await setWritingLanguage('en');
    await sleep(500);
    // English: the Italian words are misspelt. Then Italian: the English words are.
    await typeInto(app, '#editor', 'casa giornata ');
    const marked = async (paragraph) => {
      let red = [];
      for (const end = Date.now() + 8000; Date.now() < end && !(red[paragraph] > 5); await sleep(200)) {
        red = await markersByParagraph();
      }
      return red;
    };
    let red = await marked(0);
    assert.ok(red[0] > 5, `Italian words in an English document are marked (${red})`);
    await setWritingLanguage('it');
    await sleep(500);
    await click(app, '#editor');
    await typeInto(app, '#editor', '\uE007house window ');
    red = await marked(1);
    assert.ok(red[1] > 5, `English words in an Italian document are marked (${red})`);
  } finally {
    await app.cleanup();
  }
});

test('British English accepts the British spellings that US English marks', async () => {
  app = await startWorkspace();
  try {
    await click(app, '#editor');
    await setWritingLanguage('en-GB');
    await sleep(500);
    await click(app, '#editor');
    // A misspelt word after the British ones: once it is marked, the others were checked.
    await typeInto(app, '#editor', 'colour harbour\uE007zzqxkvbn ');
    let red = [];
    for (const end = Date.now() + 8000; Date.now() < end && !(red[1] > 5); await sleep(200)) {
      red = await markersByParagraph();
    }
    assert.ok(red[1] > 5, `the misspelt word is marked (${red})`);
    assert.equal(red[0], 0, `"colour harbour" is not (${red})`);
  } finally {
    await app.cleanup();
  }
});
