// A text of more than a million characters in the real application: it is edited through a
// window (ui/workspace/textWindow.ts), and every way of reaching a place outside the window
// (Ctrl+End, a click in the read-only part, select-all, undo) edits the right place; what is
// stored is always the whole text, in order, with nothing lost or doubled.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { sleep } from './lib/app.mjs';
import { DB, click, keyboard, select, startWorkspace } from './lib/workspace.mjs';

const COUNT = 12000;
// 12,000 paragraphs of about 105 characters and 22 words: 1.25 million characters.
const paragraph = (i) =>
  `<p>Line ${i} of the long text, where every line holds some words to count and a few more to make it long${i % 3 === 0 ? '😀' : ''}.</p>`;
const original = Array.from({ length: COUNT }, (_, i) => paragraph(i)).join('');
const WORDS_PER_LINE = 22;

describe('a long text', () => {
  test(
    'is edited through a window: Ctrl+End, a click outside the window, select-all and undo edit the right place',
    { timeout: 300000 },
    async () => {
      const app = await startWorkspace();
      const { chord, type } = keyboard(app);
      const stored = async () => (await select(app, 'SELECT content FROM documents'))[0].content;
      const saved = async () => {
        await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`, {
          timeout: 120000,
        });
        await sleep(100);
      };
      try {
        await app.invoke('sql:execute', {
          db: DB,
          query: 'UPDATE documents SET content=$1',
          values: [original],
        });
        await app.session.cmd('POST', '/url', { url: 'tolvane-app://main/index.html' });
        await app.waitFor(`return document.documentElement.dataset.bootStage === 'ready'`, {
          timeout: 60000,
        });
        await app.waitFor(`return document.getElementById('editor').isContentEditable`);

        const shape = () =>
          // The read-only parts hold their paragraphs in groups.
          app.exec(`return {
            above: document.querySelectorAll('[data-text-window=above] > * > *').length,
            window: document.getElementById('editor').childElementCount,
            below: document.querySelectorAll('[data-text-window=below] > * > *').length }`);
        const opened = await shape();
        assert.equal(opened.above + opened.window + opened.below, COUNT, JSON.stringify(opened));
        assert.ok(opened.window < 1000 && opened.below > 10000, JSON.stringify(opened));
        await app.waitFor(
          `return document.getElementById('wordCount').textContent === '${COUNT * WORDS_PER_LINE}'`,
        );

        // Ctrl+End reaches the end of the whole text, not of the window.
        await click(app, '#editor');
        await chord('\uE009', '\uE010');
        await type(' end');
        await saved();
        const atEnd = await stored();
        assert.equal(
          atEnd,
          original.replace(/<\/p>$/, ' end</p>'),
          'typing after Ctrl+End adds to the last paragraph, the rest unchanged',
        );
        const moved = await shape();
        assert.ok(moved.above > 10000 && moved.below === 0, JSON.stringify(moved));

        // A click in the read-only part above puts the caret there, in the window.
        await app.exec(
          `document.querySelector('[data-text-window=above] p:nth-child(3)').scrollIntoView({ block: 'center' })`,
        );
        await click(app, '[data-text-window=above] p:nth-child(3)');
        await app.waitFor(`return document.getElementById('editor').contains(getSelection().focusNode)`);
        await type('Q');
        await saved();
        const clicked = await stored();
        const paragraphs = clicked.match(/<p>.*?<\/p>/g);
        assert.equal(paragraphs.length, COUNT);
        assert.match(paragraphs[2], /^<p>Line 2 .*Q.*<\/p>$/);
        assert.equal(paragraphs[2].replace('Q', ''), paragraph(2));
        assert.equal(clicked.replace('Q', ''), atEnd, 'only the one letter was added');
        assert.equal(await app.exec(`return document.activeElement.id`), 'editor');

        // Select-all takes the whole text, not only the window; undo brings it all back.
        await chord('\uE009', 'a');
        await type('Z');
        await saved();
        assert.equal(await stored(), '<p>Z</p>');
        await click(app, '[data-command="undo"]');
        await app.waitFor(`return document.getElementById('editor').textContent.includes('Line 11999')`, {
          timeout: 60000,
        });
        await saved();
        assert.equal(await stored(), clicked, 'undo restores the whole text');

        // The keyboard's undo of an edit whose paragraph has since left the window: the letter
        // typed in paragraph 2 goes, from the window at the end of the text.
        await chord('\uE009', '\uE010');
        assert.equal(
          await app.exec(`return document.getElementById('editor').textContent.includes('Line 2 of')`),
          false,
        );
        await chord('\uE009', 'z');
        await saved();
        assert.equal(await stored(), atEnd, 'undo takes back the letter typed outside the window');
        const chain = await select(
          app,
          'SELECT sequence_no, previous_hash, hash FROM checkpoints WHERE checkpoint_version=2 ORDER BY sequence_no',
        );
        chain.forEach((link, i) => {
          assert.equal(link.sequence_no, i + 1);
          assert.equal(link.previous_hash, i === 0 ? 'genesis' : chain[i - 1].hash);
        });
      } finally {
        await app.cleanup();
      }
    },
  );
});
