// Pastes of many lines in the real application. A text of more than 20 lines is inserted partly
// by the engine and partly by the editor (ui/workspace/paste.ts); the table compares the result
// with the engine's own `insertText` of the same text in the same editor, from the same start,
// and follows undo and redo. Then a large paste lands whole, counted and declared, and what is
// typed after it is stored; and a proof exported after pastes of every kind of line verifies.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { exportProof, verify } from './lib/proof.mjs';
import { click, select, startWorkspace, typeInto, waitSaved } from './lib/workspace.mjs';

// [start HTML, selection, text, text the engine inserts for it if not the same]: blank lines
// between blocks of pasted text separate paragraphs, so a run of them is one line break (and so
// is a run at the start or the end of a paste). Selections: "end"/"start" of the text, "mid" (after the first
// character of the first text), "span" (from after the first character of the first text to
// after the first character of the last), "inner" (the first text's characters 1 to 4).
const line300 = (i) => (i % 5 === 0 ? `  indented ${i}` : i % 11 === 0 ? `tab\tand  two ${i} ` : `line ${i}`);
const index300 = Array.from({ length: 300 }, (_, i) => i);
const lines300 = index300.map((i) => (i % 7 === 0 ? '' : line300(i))).join('\n');
// The first line is empty and starts the paste with a break; the other empty ones fold away.
const lines300Inserted = ['', ...index300.filter((i) => i % 7 !== 0).map(line300)].join('\n');
const CASES = [
  ['<p>ab</p>', 'end', 'x\ny\nz'],
  ['<p>ab</p>', 'mid', 'x\ny\nz'],
  ['<p>ab</p>', 'start', 'x\ny\nz'],
  ['<p>ab</p>', 'end', 'x\n\ny\n', 'x\ny\n'],
  ['<p>ab</p>', 'end', 'x\ny\n\n\n', 'x\ny\n'],
  ['<p>ab</p>', 'end', '\n\nfirst lines empty\nx\n', '\nfirst lines empty\nx\n'],
  ['<p>ab</p>', 'mid', 'x\r\ny\r\nz\r\n'],
  ['<p>ab</p>', 'mid', 'x\r\n\r\ny\r\n \r\n\r\nz\r\n', 'x\r\ny\r\nz\r\n'],
  [
    '<p>ab</p>',
    'end',
    'x\n  two  spaces  \n\tt\tab\t\n   \n \n\u00a0n\u00a0\n \u00a0 mixed\nq ',
    'x\n  two  spaces  \n\tt\tab\t\n\u00a0n\u00a0\n \u00a0 mixed\nq ',
  ],
  ['<p>ab</p>', 'end', 'x\n<b>&amp;</b> "quoted"\nz'],
  ['<p>ab</p>', 'end', 'x\n\n\n', 'x\n'],
  ['<p>abcdef</p>', 'inner', 'x\ny\nz'],
  ['<p>ab</p><p>cd</p><p>ef</p>', 'span', 'x\ny\nz\n'],
  ['<p style="text-align: center;">ab</p>', 'mid', 'x\ny\nz'],
  ['<p><b>ab</b></p>', 'end', 'x\ny\n\nz', 'x\ny\nz'],
  ['<p><b>ab</b></p>', 'end', 'x\n\n\ny\n', 'x\ny\n'],
  ['<p>a<i>bc</i>d</p>', 'mid', 'x\ny\n\nz', 'x\ny\nz'],
  ['<h2>ab</h2>', 'end', 'x\ny\nz'],
  ['<h2>ab</h2>', 'mid', 'x\ny\nz'],
  ['<ul><li>ab</li></ul>', 'end', 'x\ny\nz'],
  ['<blockquote><p>ab</p></blockquote>', 'end', 'x\ny\nz'],
  ['bare text<p>then a paragraph</p>', 'mid', 'x\ny\nz'],
  ['<p>ab</p><ul><li>cd</li></ul>', 'end', 'x\ny\nz'],
  ['<p>start</p>', 'end', lines300, lines300Inserted],
];
// Pastes short enough to be the engine's alone: the same folding of blank lines.
const SHORT_CASES = [
  ['<p>ab</p>', 'end', 'One.\n\nTwo.\n\n\nThree.', 'One.\nTwo.\nThree.'],
  ['<p>ab</p>', 'mid', 'One.\r\n\r\nTwo.\r\n', 'One.\r\nTwo.\r\n'],
  ['<p>ab</p>', 'end', '\n\n\n', '\n'],
  ['<p>ab</p>', 'end', '\n \nOne.\n\t\n', '\nOne.\n'],
  ['<p>ab</p>', 'end', '  '],
];

const FILLER = Array.from({ length: 24 }, (_, i) => `filler line ${i}\n`).join('');

/** Puts `html` into the editor and the selection `where`; the script runs in the page. */
const PREPARE = `
  const [html, where] = arguments;
  const editor = document.getElementById('editor');
  editor.focus();
  editor.innerHTML = html;
  const firstText = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT).nextNode();
  const texts = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
  let lastText = null;
  for (let t = texts.nextNode(); t; t = texts.nextNode()) lastText = t;
  const range = document.createRange();
  if (where === 'end' || where === 'start') {
    range.selectNodeContents(editor);
    range.collapse(where === 'start');
  } else if (where === 'mid') {
    range.setStart(firstText, 1);
  } else if (where === 'inner') {
    range.setStart(firstText, 1);
    range.setEnd(firstText, 4);
  } else {
    range.setStart(firstText, 1);
    range.setEnd(lastText, 1);
  }
  const selection = getSelection();
  selection.removeAllRanges();
  selection.addRange(range);`;

describe('pastes of many lines', () => {
  test(
    'land as the engine would insert them, and undo and redo as one step',
    { timeout: 180000 },
    async () => {
      const app = await startWorkspace();
      try {
        await click(app, '#editor');
        const all = [
          ...CASES.map(([h, w, t, inserted = t]) => [h, w, t, inserted, true]),
          ...SHORT_CASES.map(([h, w, t, inserted = t]) => [h, w, t, inserted, false]),
        ];
        for (const [html, where, shortText, shortInserted, long] of all) {
          // Filler lines after the first make a text long enough for the editor's own path.
          const lengthen = (t) => (long ? t.replace('\n', `\n${FILLER}`) : t);
          const text = lengthen(shortText);
          const inserted = lengthen(shortInserted);
          const label = JSON.stringify([html, where, text.slice(0, 60)]);
          // The engine alone, its input events kept from the editor's handlers.
          const engine = await app.exec(
            `${PREPARE}
           let events = 0;
           const stop = (event) => {
             events += 1;
             event.stopImmediatePropagation();
           };
           document.addEventListener('input', stop, true);
           try {
             document.execCommand('insertText', false, arguments[2]);
           } finally {
             document.removeEventListener('input', stop, true);
           }
           return { html: editor.innerHTML, events };`,
            html,
            where,
            inserted,
          );
          const pasted = await app.exec(
            `${PREPARE}
           const data = new DataTransfer();
           data.setData('text/plain', arguments[2]);
           editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
           const after = editor.innerHTML;
           document.execCommand('undo');
           const undone = editor.innerHTML;
           document.execCommand('redo');
           return { after, undone, redone: editor.innerHTML };`,
            html,
            where,
            text,
          );
          // The edit events the paste counts: one per line that is not empty, one per break.
          const lines = inserted.split('\n');
          assert.equal(engine.events, lines.length - 1 + lines.filter((line) => line !== '').length, label);
          assert.equal(pasted.after, engine.html, label);
          assert.equal(pasted.undone, html, `${label}: undo`);
          assert.equal(pasted.redone, engine.html, `${label}: redo`);
        }
      } finally {
        await app.cleanup();
      }
    },
  );

  test(
    'a large paste lands whole, counted and declared; typing after it and undo are stored',
    { timeout: 300000 },
    async () => {
      const app = await startWorkspace();
      try {
        await click(app, '#editor');
        await typeInto(app, '#editor', 'Before.');
        await waitSaved(app);
        const count = 20000;
        const text = Array.from({ length: count }, (_, i) => `Pasted line ${i} with ü and 😀.`).join('\n');
        const codePoints = [...text].length;
        await app.exec(
          `const editor = document.getElementById('editor');
         const range = document.createRange();
         range.selectNodeContents(editor);
         range.collapse(false);
         getSelection().removeAllRanges();
         getSelection().addRange(range);
         const data = new DataTransfer();
         data.setData('text/plain', arguments[0]);
         editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`,
          text,
        );
        await app.waitFor(`return document.getElementById('pastedCount').textContent === '${codePoints}'`);
        await typeInto(app, '#editor', ' typed after');
        await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`, {
          timeout: 120000,
        });
        const [{ content }] = await select(app, 'SELECT content FROM documents');
        const paragraphs = content.match(/<p>[^<]*<\/p>/g);
        assert.equal(paragraphs.length, count);
        assert.equal(paragraphs[0], '<p>Before.Pasted line 0 with ü and 😀.</p>');
        assert.equal(paragraphs[1234], '<p>Pasted line 1234 with ü and 😀.</p>');
        assert.equal(paragraphs.at(-1), `<p>Pasted line ${count - 1} with ü and 😀. typed after</p>`);
        const disclosures = await select(app, 'SELECT character_count, origin FROM paste_disclosures');
        assert.deepEqual(disclosures, [{ character_count: codePoints, origin: null }]);
        const counters = await app.exec(`return document.getElementById('typedCount').textContent`);
        assert.equal(counters, String('Before.'.length + ' typed after'.length));

        // The toolbar's undo takes the paste back (with the typing after it, which the engine may
        // count in the same step) and nothing of it stays; redo brings back exactly what was there.
        const pastedNow = () =>
          app.exec(`return document.getElementById('editor').textContent.includes('Pasted')`);
        for (let presses = 0; presses < 4 && (await pastedNow()); presses++) {
          await click(app, '[data-command="undo"]');
        }
        const undone = await app.exec(`return document.getElementById('editor').innerHTML`);
        assert.ok(['', '<p>Before.</p>', '<p><br></p>'].includes(undone), undone);
        await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`, {
          timeout: 120000,
        });
        const [{ content: contentUndone }] = await select(app, 'SELECT content FROM documents');
        assert.ok(['', '<p>Before.</p>'].includes(contentUndone), contentUndone);
        for (let presses = 0; presses < 3; presses++) {
          await click(app, '[data-command="redo"]');
        }
        await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`, {
          timeout: 120000,
        });
        assert.deepEqual(await select(app, 'SELECT content FROM documents'), [{ content }]);
      } finally {
        await app.cleanup();
      }
    },
  );

  test('a proof exported after pastes of every kind of line verifies', { timeout: 180000 }, async () => {
    const app = await startWorkspace();
    try {
      await click(app, '#editor');
      await typeInto(app, '#editor', 'Typed first.');
      const kinds = [
        'plain',
        '',
        '  lead',
        'trail  ',
        '\tt\ta\tb\t',
        'in  side',
        '\u00a0nb\u00a0',
        '<b>&amp;</b>',
        'cr\r',
        '   ',
      ];
      const text = Array.from(
        { length: 3000 },
        (_, i) => `${kinds[i % kinds.length]}${i % 3 === 0 ? '' : ` ${i}`}`,
      ).join('\r\n');
      await app.exec(
        `const editor = document.getElementById('editor');
         const data = new DataTransfer();
         data.setData('text/plain', arguments[0]);
         editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`,
        text,
      );
      await typeInto(app, '#editor', ' and typed after.');
      await waitSaved(app);
      const name = await exportProof(app, 'fonte_esterna');
      const result = verify(`${app.dirs.downloads}/${name}`);
      assert.equal(result.status, 0, result.stdout + result.stderr);
      assert.match(result.stdout, /^VALID: /);
    } finally {
      await app.cleanup();
    }
  });
});
