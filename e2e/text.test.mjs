// The editor's texts in the application's own WebKit, against what the engine itself renders:
// the raw text the ledger counts is `innerText`, shown or not; the collapsed text that
// checkpoints hash (an own walk that does not need layout) equals innerText collapsed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openTestPage, testPageHtml } from './lib/testPage.mjs';

const PAGE = testPageHtml({
  title: 'editor text test page',
  head: '<link rel="stylesheet" href="/assets/style.css">',
  body: '<div id="editorScroll" class="editor-scroll"><article id="editor" class="editor-paper" contenteditable="true"></article></div>',
});

/** Markup the editor holds, as the sanitiser leaves it. */
const MARKUP = [
  '<p>Hello</p>',
  '<p>a</p><p>b</p>',
  'a<br>b',
  'bare first line<p>then a paragraph</p>',
  '<div>one</div><div>two</div>',
  '<h1>Title</h1><p>x <b>bold</b> y</p>',
  '<h2>Two</h2><h3>Three</h3>',
  '<ul><li>one</li><li>two</li></ul><ol><li>first</li></ol>',
  '<blockquote>quoted</blockquote>after',
  '<p>a&nbsp;&nbsp;b</p>',
  '<p>  spaced   out  </p>',
  '<p style="text-align: center;">centred</p><p style="text-align: right;">right</p>',
  '<p><br></p><p>after an empty paragraph</p>',
  '<p>x<s>y</s>z <i>it</i><u>u</u><strong>s</strong><em>e</em></p>',
  '<p>line<br>break<br></p><p>next</p>',
  '<p>😀 émoji</p>',
  '',
];

const COMPARE = `
  const [markup] = args;
  const editor = document.getElementById('editor');
  const scroll = document.getElementById('editorScroll');
  const collapse = window.collapseWhitespace;
  return markup.map((html) => {
    editor.innerHTML = html;
    scroll.hidden = false;
    const inner = editor.innerText;
    const shownRaw = window.editorRawText();
    const walked = collapse(window.visibleText(editor));
    scroll.hidden = true;
    const hiddenRaw = window.editorRawText();
    const hiddenWalked = collapse(window.visibleText(editor));
    scroll.hidden = false;
    return { html, inner, shownRaw, hiddenRaw, walked, hiddenWalked, collapsed: collapse(inner) };
  });`;

describe('editor texts in WebKit', () => {
  let app;
  let page;

  before(async () => {
    page = await openTestPage({
      script: `import { editorPlainText, editorRawText, surfaceStoredHtml, surfaceWordCount, visibleText, warmSurface } from './ui/workspace/surface.ts';
               import { collapseWhitespace, countWords } from './ui/proof/text.ts';
               import { sanitizeEditorHtml } from './ui/proof/sanitize.ts';
               Object.assign(window, { editorPlainText, editorRawText, surfaceStoredHtml, surfaceWordCount, visibleText, warmSurface, collapseWhitespace, countWords, sanitizeEditorHtml });`,
      html: PAGE,
      ready: `return typeof window.editorRawText === 'function'`,
    });
    app = page.app;
  });

  after(async () => {
    await page?.close();
  });

  test('raw text is innerText whether the editor is shown or not; the own walk collapses to the same text', async () => {
    const rows = await app.execAsync(COMPARE, MARKUP);
    for (const row of rows) {
      assert.equal(row.shownRaw, row.inner, `raw, shown: ${row.html}`);
      assert.equal(row.hiddenRaw, row.inner, `raw, hidden: ${row.html}`);
      assert.equal(row.walked, row.collapsed, `collapsed: ${row.html}`);
      assert.equal(row.hiddenWalked, row.collapsed, `collapsed, hidden: ${row.html}`);
    }
    const hello = rows.find((row) => row.html === '<p>Hello</p>');
    assert.equal([...hello.shownRaw].length, 5, 'a paragraph is its text, not padded');
  });

  test('the stored HTML kept block by block equals the whole surface sanitised, edit after edit', async () => {
    const pairs = await app.execAsync(
      `
      const [markup] = args;
      const editor = document.getElementById('editor');
      // The whole surface at once, <strike> written as <s>: what a save stored before.
      const whole = () => {
        const copy = editor.cloneNode(true);
        for (const strike of [...copy.getElementsByTagName('strike')]) {
          const s = document.createElement('s');
          s.append(...strike.childNodes);
          strike.replaceWith(s);
        }
        return editor.firstChild === null ? '' : window.sanitizeEditorHtml(copy.innerHTML);
      };
      const rows = [];
      const extra = [
        '<p onclick="x()" class="c">attributes go</p>',
        '<div><strike>struck</strike> <span style="color:red">unwrapped</span></div>',
        'loose <b>inline</b> text<script>bad()</script>',
        '<p style="text-align: justify;">kept</p><blockquote><p>nested</p></blockquote>',
      ];
      for (const html of [...markup, ...extra]) {
        editor.innerHTML = html;
        rows.push([html, window.surfaceStoredHtml(), whole()]);
        const first = editor.querySelector('p, div, li, h1, h2, h3, blockquote');
        if (first) first.append(' edited');
        editor.append(document.createElement('strike'));
        editor.lastChild.textContent = 'late';
        rows.push([html + ' (edited)', window.surfaceStoredHtml(), whole()]);
      }
      return rows;`,
      MARKUP,
    );
    for (const [html, kept, whole] of pairs) {
      // An empty surface is stored as '' by both; an emptied one too.
      assert.equal(kept, whole, html);
    }
  });

  test('the word count and the checkpoint text kept block by block equal those of the whole text, edit after edit', async () => {
    const counts = await app.execAsync(
      `
      const [markup] = args;
      const editor = document.getElementById('editor');
      const whole = () => window.collapseWhitespace(window.visibleText(editor));
      const both = () => [
        [window.surfaceWordCount(), window.editorPlainText()],
        [window.countWords(whole()), whole()],
      ];
      const rows = [];
      for (const html of markup) {
        editor.innerHTML = html;
        rows.push(both());
        // Typing into a block, a new block, words joined across an inline edge, a removal.
        const first = editor.querySelector('p, div, li, h1, h2, h3, blockquote');
        if (first) first.append(' more words');
        rows.push(both());
        const added = document.createElement('p');
        added.textContent = 'a new paragraph';
        editor.append(added);
        rows.push(both());
        editor.append('tail', document.createElement('b'));
        editor.lastChild.textContent = 'joined';
        rows.push(both());
        added.remove();
        rows.push(both());
      }
      return rows;`,
      MARKUP,
    );
    for (const [kept, whole] of counts) {
      assert.deepEqual(kept, whole);
    }
  });

  test('blocks prepared between frames store and read as the whole surface, also when edited meanwhile', async () => {
    const result = await app.execAsync(
      `
      const [markup] = args;
      const editor = document.getElementById('editor');
      const whole = () => window.sanitizeEditorHtml(editor.innerHTML);
      const text = () => window.collapseWhitespace(window.visibleText(editor));
      editor.innerHTML = markup.filter((html) => html.startsWith('<')).join('').repeat(300);
      const warming = window.warmSurface();
      // Edits while it runs: typing into a block, a block removed, one added.
      await new Promise((resolve) => setTimeout(resolve, 0));
      editor.querySelector('p').append(' typed meanwhile');
      editor.querySelectorAll('p')[40].remove();
      editor.append(Object.assign(document.createElement('p'), { textContent: 'added meanwhile' }));
      await warming;
      const rows = [[window.surfaceStoredHtml(), whole()], [window.editorPlainText(), text()]];
      return { rows, again: window.warmSurface(), started: warming !== null };`,
      MARKUP,
    );
    assert.equal(result.started, true);
    assert.equal(result.again, null, 'nothing left to prepare');
    for (const [kept, whole] of result.rows) {
      assert.equal(kept, whole);
    }
  });
});
