// The editor sanitiser in the application's own WebKit, on a test page whose policy lets inline
// handlers run: every hostile input of the corpus in testdata/ must come out with no element or
// attribute outside the allow-list, must be stable when sanitised again, and must run nothing
// when rendered. The detector is first shown to fire on markup that was not sanitised.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { openTestPage } from './lib/testPage.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const corpusPath = path.join(root, 'testdata', 'corpora', 'dompurify-expect.mjs');

const PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>sanitiser test page</title>
<script src="/__test__/page.js"></script>
<script>
  // The detector: anything a vector runs ends up here.
  window.__hits = [];
  for (const name of ['alert', 'confirm', 'prompt', 'print', 'open']) {
    window[name] = (...args) => { window.__hits.push(name + '(' + args.join(',') + ')'); };
  }
  document.write = document.writeln = () => { window.__hits.push('document.write'); };
  window.onerror = (message) => { window.__hits.push('error: ' + message); };
</script></head>
<body><div id="stage"></div></body></html>`;

/** Runs in the page: sanitise every input and check the structure of the output. */
const CHECK_SCRIPT = `
  const [payloads] = args;
  const allowed = new Set(['P','BR','DIV','B','STRONG','I','EM','U','S','H1','H2','H3','UL','OL','LI','BLOCKQUOTE']);
  const alignments = new Set(['left','center','right','justify']);
  const results = [];
  for (const payload of payloads) {
    const out = window.sanitizeEditorHtml(payload);
    const again = window.sanitizeEditorHtml(out);
    const t = document.createElement('template');
    t.innerHTML = out;
    const problems = [];
    for (const el of t.content.querySelectorAll('*')) {
      if (!allowed.has(el.nodeName) || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') problems.push('element ' + el.nodeName);
      for (const attr of el.attributes) {
        const match = /^text-align: ([a-z]+);$/.exec(attr.value);
        if (attr.name !== 'style' || !match || !alignments.has(match[1])) problems.push('attribute ' + attr.name + '=' + attr.value);
      }
    }
    if (t.content.querySelector('template')) problems.push('template');
    results.push({ out, stable: again === out, problems });
  }
  return results;`;

/** Runs in the page: render markup live, give handlers time to fire, report what ran. */
const RENDER_SCRIPT = `
  const [chunks] = args;
  window.__hits = [];
  const stage = document.getElementById('stage');
  stage.replaceChildren();
  for (const html of chunks) {
    const box = document.createElement('div');
    box.innerHTML = html;
    stage.append(box);
  }
  for (const el of stage.querySelectorAll('*')) { try { el.focus(); el.click(); } catch {} }
  await new Promise((r) => setTimeout(r, 1500));
  stage.replaceChildren();
  return window.__hits;`;

describe('editor sanitiser in WebKit', () => {
  let app;
  let page;
  let corpus;

  before(async () => {
    corpus = (await import(pathToFileURL(corpusPath).href)).default;
    page = await openTestPage({
      script: `import { sanitizeEditorHtml, sanitizerSelfTest } from './ui/proof/sanitize.ts';
               window.sanitizeEditorHtml = sanitizeEditorHtml; window.sanitizerSelfTest = sanitizerSelfTest;`,
      html: PAGE,
      files: { x: 'not an image' },
      ready: `return typeof window.sanitizeEditorHtml === 'function' && Array.isArray(window.__hits)`,
    });
    app = page.app;
  });

  after(async () => {
    await page?.close();
  });

  test('the detector fires on unsanitised vectors', async () => {
    const hits = await app.execAsync(RENDER_SCRIPT, [
      '<img src="x" onerror="alert(1)">',
      '<details open ontoggle="alert(2)"><summary>s</summary></details>',
      '<b onclick="alert(3)">x</b>',
      '<p onclick="undefinedFunction()">x</p>',
    ]);
    assert.ok(hits.includes('alert(1)'), JSON.stringify(hits));
    assert.ok(hits.includes('alert(2)'), JSON.stringify(hits));
    assert.ok(hits.includes('alert(3)'), JSON.stringify(hits));
    assert.ok(
      hits.some((hit) => hit.startsWith('error: ')),
      JSON.stringify(hits),
    );
  });

  test('the start-up self-test passes', async () => {
    assert.equal(await app.exec(`window.sanitizerSelfTest(); return 'passed'`), 'passed');
  });

  test('every corpus input: allow-listed output, stable, and nothing runs', async () => {
    assert.ok(corpus.length > 200, `corpus of ${corpus.length}`);
    const payloads = corpus.map((item) => String(item.payload));
    const results = await app.execAsync(CHECK_SCRIPT, payloads);
    const failures = [];
    results.forEach((result, index) => {
      if (result.problems.length > 0 || !result.stable) {
        failures.push({
          index,
          title: corpus[index].title,
          problems: result.problems,
          stable: result.stable,
        });
      }
    });
    assert.deepEqual(failures, []);
    const hits = await app.execAsync(
      RENDER_SCRIPT,
      results.map((result) => result.out),
    );
    assert.deepEqual(hits, []);
  });

  test('kept forms: text-align survives, other attributes and wrappers go, hostile content disappears', async () => {
    const cases = [
      [
        '<p style="text-align: center; color: red" class="c" id="i">a</p>',
        '<p style="text-align: center;">a</p>',
      ],
      ['<div align="RIGHT">b</div>', '<div style="text-align: right;">b</div>'],
      ['<p style="text-align: start">c</p>', '<p>c</p>'],
      ['<a href="javascript:alert(1)">link</a> <span>s</span> <font color="red">f</font>', 'link s f'],
      ['<s>gone</s><strike>x</strike>', '<s>gone</s>x'],
      ['<script>alert(1)</script><iframe srcdoc="<b>x</b>"></iframe>text', 'text'],
      ['<form><input name="nodeName"><input name="attributes"></form>after', 'after'],
      ['<p><marquee><p>nested</p></marquee></p>', '<p></p><p>nested</p><p></p>'],
      ['', ''],
    ];
    const out = await app.exec(
      `return arguments[0].map((html) => window.sanitizeEditorHtml(html))`,
      cases.map(([input]) => input),
    );
    assert.deepEqual(
      out,
      cases.map(([, expected]) => expected),
    );
    assert.equal(
      await app.exec(`return window.sanitizeEditorHtml(42) + window.sanitizeEditorHtml(null)`),
      '',
    );
  });
});
