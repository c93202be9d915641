// The studio mirror in the real application with the shadow editor switched on: typing,
// formatting, pasting, undo, redo, replace-all and a snapshot restore each reach the shadow
// comparison with their own reason, the counters hold counts only, and the "Model" pane of the
// side panel reaches "ready".
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { sleep } from './lib/app.mjs';
import { openTestPage, testPageHtml } from './lib/testPage.mjs';
import { answerConfirmation, click, select, startWorkspace, typeInto, waitSaved } from './lib/workspace.mjs';

const READY = `return document.documentElement.dataset.bootStage === 'ready' || document.documentElement.dataset.bootFailed`;

/** Keys with modifiers held, as real key events (Control = \uE009, Shift = \uE008). */
function press(app, modifiers, key) {
  const down = modifiers.map((value) => ({ type: 'keyDown', value }));
  const up = modifiers.map((value) => ({ type: 'keyUp', value })).reverse();
  return app.session.cmd('POST', '/actions', {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [...down, { type: 'keyDown', value: key }, { type: 'keyUp', value: key }, ...up],
      },
    ],
  });
}

/** Puts the selection around the editor's whole text, or collapses it at the end. */
function selectEditor(app, whole) {
  return app.exec(
    `const editor = document.getElementById('editor');
     editor.focus();
     const range = document.createRange();
     range.selectNodeContents(editor);
     if (!arguments[0]) range.collapse(false);
     getSelection().removeAllRanges();
     getSelection().addRange(range);`,
    whole,
  );
}

function paste(app, text) {
  return app.exec(
    `const data = new DataTransfer();
     data.setData('text/plain', arguments[0]);
     document.getElementById('editor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`,
    text,
  );
}

/** The reasons the shadow comparisons of the open document were counted under. */
async function reasons(app) {
  const rows = await select(
    app,
    'SELECT reasons_json,mismatch_count,error_count FROM document_shadow_validation WHERE document_id=(SELECT id FROM documents ORDER BY created_at LIMIT 1)',
  );
  return rows[0] ? { ...rows[0], reasons: JSON.parse(rows[0].reasons_json) } : null;
}

async function waitForReason(app, reason) {
  const end = Date.now() + 15000;
  while (Date.now() < end) {
    if ((await reasons(app))?.reasons[reason] >= 1) return;
    await sleep(150);
  }
  assert.fail(`no shadow comparison counted for "${reason}": ${JSON.stringify(await reasons(app))}`);
}

describe('studio mirror with the shadow editor on', () => {
  let app;
  before(async () => {
    app = await startWorkspace();
    // The switch is read at start-up: set it, then load the page again.
    await app.exec(`localStorage.setItem('tolvane:studio-shadow-editor-v1', '1'); location.reload();`);
    await sleep(500);
    await app.waitFor(READY, { timeout: 30000 });
  });
  after(() => app?.cleanup());

  test('every kind of edit is compared and the pane reaches "ready"', { timeout: 180000 }, async () => {
    assert.equal(await app.exec(`return document.documentElement.dataset.bootStage`), 'ready');
    assert.equal(await app.exec(`return document.getElementById('showMigrationPane').hidden`), false);

    await click(app, '#editor');
    await typeInto(app, '#editor', 'The cat sat on the mat.');
    await waitSaved(app);
    await waitForReason(app, 'typing');

    await selectEditor(app, true);
    await click(app, '[data-command="bold"]');
    await waitSaved(app);
    await waitForReason(app, 'formatting');

    await selectEditor(app, false);
    await paste(app, ' A pasted line.');
    await waitSaved(app);
    await waitForReason(app, 'paste');

    // The surface's own undo history, as its keys run it (an input event of type historyUndo).
    const before = await app.exec(`return document.getElementById('editor').innerText`);
    await app.exec(`document.getElementById('editor').focus(); document.execCommand('undo');`);
    assert.notEqual(await app.exec(`return document.getElementById('editor').innerText`), before);
    await waitSaved(app);
    await waitForReason(app, 'undo');
    await app.exec(`document.getElementById('editor').focus(); document.execCommand('redo');`);
    assert.equal(await app.exec(`return document.getElementById('editor').innerText`), before);
    await waitSaved(app);
    await waitForReason(app, 'redo');

    await press(app, ['\uE009'], 'h');
    await app.waitFor(`return document.getElementById('replaceDialog').open`);
    await typeInto(app, '#replaceFind', 'cat');
    await typeInto(app, '#replaceWith', 'dog');
    await click(app, '#replaceAllBtn');
    await app.waitFor(`return /replaced/.test(document.getElementById('replaceResult').textContent)`);
    await app.exec(`document.getElementById('replaceDialog').close()`);
    await waitForReason(app, 'replace_all');

    await click(app, '#showSnapshotsPane');
    await click(app, '#takeSnapshotButton');
    await app.waitFor(`return document.querySelectorAll('#snapshotList .snapshot-row').length === 1`);
    await selectEditor(app, false);
    await typeInto(app, '#editor', ' More.');
    await waitSaved(app);
    await click(app, '#snapshotList [data-action="restore"]');
    await answerConfirmation(app);
    await waitForReason(app, 'snapshot_restore');

    const counted = await reasons(app);
    assert.equal(counted.mismatch_count, 0);
    assert.equal(counted.error_count, 0);
    for (const reason of [
      'typing',
      'formatting',
      'paste',
      'undo',
      'redo',
      'replace_all',
      'snapshot_restore',
    ]) {
      assert.ok(counted.reasons[reason] >= 1, reason);
    }
    // Counts only: no text of the document in the row.
    assert.ok(!JSON.stringify(counted).includes('cat') && !JSON.stringify(counted).includes('dog'));

    await click(app, '#showMigrationPane');
    await app.waitFor(`return document.getElementById('mirrorStatus').dataset.state === 'ready'`, {
      timeout: 20000,
    });
    const pane = await app.exec(
      `return Object.fromEntries(['mirrorStatus','mirrorEditorSchemaState','mirrorShadowEditorState','mirrorOperationCoverage','mirrorPromotionGate'].map((id) => [id, document.getElementById(id).textContent]))`,
    );
    assert.deepEqual(pane, {
      mirrorStatus: 'Canonical mirror aligned',
      mirrorEditorSchemaState: 'aligned',
      mirrorShadowEditorState: 'aligned',
      // cloud_apply comes from the sync engine, which a local workspace never runs.
      mirrorOperationCoverage: '7/8',
      mirrorPromotionGate: 'collecting',
    });
  });
});

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

/** Runs in the page: sanitise, convert, and load each converted body into the shadow editor. */
const CONVERT_SCRIPT = `
  const [inputs] = args;
  const shadow = window.createStudioShadowEditor();
  const results = [];
  for (const input of inputs) {
    const html = window.sanitizeEditorHtml(input);
    let body;
    try {
      body = window.convertLegacyHtml(html);
    } catch (error) {
      results.push({ converted: false, name: error && error.name, message: String(error && error.message) });
      continue;
    }
    try {
      const result = shadow.compare(body);
      results.push({ converted: true, shadow: result.ok ? 'ok' : 'mismatch', blocks: body.content.length });
    } catch (error) {
      results.push({ converted: true, shadowThrew: String(error && error.name) + ' ' + String(error && error.message) });
    }
  }
  shadow.destroy();
  return results;`;

describe('sanitised HTML in WebKit', () => {
  let page;
  before(async () => {
    page = await openTestPage({
      script: `import { sanitizeEditorHtml } from './ui/proof/sanitize.ts';
               import { convertLegacyHtml } from './ui/studio/legacy.ts';
               import { createStudioShadowEditor } from './ui/studio/shadow.ts';
               Object.assign(window, { sanitizeEditorHtml, convertLegacyHtml, createStudioShadowEditor });`,
      html: testPageHtml({ title: 'studio conversion test page' }),
      ready: `return typeof window.convertLegacyHtml === 'function'`,
    });
  });
  after(() => page?.close());

  test('converts or fails with a path; the shadow editor never throws', { timeout: 120000 }, async () => {
    const corpus = (
      await import(pathToFileURL(path.join(root, 'testdata', 'corpora', 'dompurify-expect.mjs')).href)
    ).default;
    const pieces = [
      '<p>',
      '</p>',
      '<b>',
      '</b>',
      '<em>',
      '</em>',
      '<ul>',
      '</ul>',
      '<ol>',
      '<li>',
      '</li>',
      '<br>',
      '<blockquote>',
      '</blockquote>',
      '<h2 align="center">',
      '</h2>',
      '<div style="text-align: right">',
      '</div>',
      '<span>',
      '</span>',
      '<a href="x">',
      '<table><tr><td>',
      '<script>x</script>',
      '<',
      '>',
      '&amp;',
      '&nbsp;',
      'x',
      ' ',
      '\n',
    ];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
    const random = Array.from({ length: 1500 }, () =>
      Array.from({ length: next() % 30 }, () => pieces[next() % pieces.length]).join(''),
    );
    const inputs = [...corpus.map((item) => String(item.payload)), ...random];
    const results = await page.app.execAsync(CONVERT_SCRIPT, inputs);
    const wrong = [];
    results.forEach((result, index) => {
      const input = inputs[index].slice(0, 120);
      if (result.shadowThrew) wrong.push({ input, shadowThrew: result.shadowThrew });
      if (
        !result.converted &&
        !(
          ['EditorDocumentConversionError', 'StudioDocumentValidationError'].includes(result.name) &&
          /^\$(legacy|body)\S*: /.test(result.message)
        )
      ) {
        wrong.push({ input, failure: `${result.name} ${result.message}` });
      }
    });
    assert.deepEqual(wrong, []);
    const converted = results.filter((r) => r.converted);
    // Most random markup nests blocks where the converter refuses them (a list holding text, a
    // division inside bold): those are the path-carrying failures above.
    assert.ok(converted.length > 300, `${converted.length} of ${inputs.length} converted`);
    // Mismatches are expected for what the editor schema cannot hold as it is (an empty list;
    // neighbouring texts whose marks differ only in order, which the editor joins): counted,
    // never thrown.
    assert.ok(converted.some((r) => r.shadow === 'ok') && converted.every((r) => r.shadow !== undefined));
  });
});
