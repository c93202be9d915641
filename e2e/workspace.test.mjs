// The workspace in the real application: first start, saving what is typed, folders and
// drag and drop across restarts, both interface languages, and a database that cannot load.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeDirs, screenshotDir, sleep } from './lib/app.mjs';
import {
  click,
  closeLikeAUser,
  keyboard,
  select,
  shoot,
  startWorkspace,
  typeInto,
  waitSaved,
} from './lib/workspace.mjs';

describe('first start', () => {
  test('an empty database gets one project with one empty document, and nothing queued', async () => {
    const dirs = await makeDirs();
    let app = await startWorkspace({ dirs, locale: 'it_IT.UTF-8' });
    try {
      assert.equal(await app.exec(`return document.documentElement.dataset.bootStage`), 'ready');
      const projects = await select(app, 'SELECT id,name,kind FROM projects');
      assert.equal(projects.length, 1);
      assert.equal(projects[0].name, 'Il mio primo progetto');
      assert.equal(projects[0].kind, 'writing');
      const docs = await select(
        app,
        'SELECT title,content,position,folder_id FROM documents WHERE project_id=$1',
        [projects[0].id],
      );
      assert.deepEqual(docs, [{ title: 'Senza titolo', content: '', position: 0, folder_id: null }]);
      assert.deepEqual(await select(app, 'SELECT id FROM sync_queue'), []);
      const shown = await app.exec(`return {
        project: document.getElementById('projectSelect').selectedOptions[0]?.textContent,
        title: document.getElementById('documentTitle').value,
        rows: [...document.querySelectorAll('#documentList .binder-document-row')].map((r) => r.textContent),
        editable: document.getElementById('editor').isContentEditable,
        dialogs: document.querySelectorAll('dialog').length,
        waiting: document.querySelectorAll('#dialogs > template[data-dialog]').length,
      }`);
      assert.deepEqual(shown, {
        project: 'Il mio primo progetto',
        title: 'Senza titolo',
        rows: ['Senza titolo'],
        editable: true,
        dialogs: 0, // each is built when first used
        waiting: 9,
      });
      await shoot(app, path.join(screenshotDir, 'e2e-workspace-first-start.png'));
      await app.quit();

      app = await startWorkspace({ dirs, locale: 'it_IT.UTF-8' });
      assert.equal(
        (await select(app, 'SELECT id FROM projects')).length,
        1,
        'a second start adds no project',
      );
    } finally {
      await app.cleanup();
    }
  });
});

describe('saving what is typed', () => {
  test('typing is saved after the pause and is there after a restart', async () => {
    const dirs = await makeDirs();
    let app = await startWorkspace({ dirs });
    try {
      await click(app, '#editor');
      await typeInto(app, '#editor', 'Call me Ishmael.');
      assert.equal(await app.exec(`return document.getElementById('saveState').textContent`), 'Saving…');
      await waitSaved(app);
      const [row] = await select(app, 'SELECT title,content FROM documents');
      assert.match(row.content, /Call me Ishmael\./);
      await app.quit();

      app = await startWorkspace({ dirs });
      assert.match(
        await app.exec(`return document.getElementById('editor').textContent`),
        /Call me Ishmael\./,
      );
    } finally {
      await app.cleanup();
    }
  });

  test('closing the window within the save delay still stores the last keystrokes', async () => {
    const dirs = await makeDirs();
    let app = await startWorkspace({ dirs });
    try {
      await click(app, '#editor');
      await typeInto(app, '#editor', 'last words');
      // No wait: the window is closed (Ctrl+W) while the delayed save is still pending.
      await closeLikeAUser(app);
      app = await startWorkspace({ dirs });
      assert.equal(await app.exec(`return document.getElementById('editor').textContent`), 'last words');
    } finally {
      await app.cleanup();
    }
  });

  test('a cleared title is stored as "Untitled"; a title with angle brackets shows as text', async () => {
    const app = await startWorkspace();
    try {
      await app.exec(`const t = document.getElementById('documentTitle'); t.focus(); t.select();`);
      await typeInto(app, '#documentTitle', '<img src=x onerror=window.__pwned=1>');
      await waitSaved(app);
      // The binder shows the new title by the next frame.
      await app.waitFor(
        `return document.querySelector('#documentList .binder-document-row')?.textContent.startsWith('<img')`,
      );
      const rows = await app.exec(
        `return [...document.querySelectorAll('#documentList .binder-document-row')].map((r) => [r.textContent, r.querySelector('img') === null])`,
      );
      assert.deepEqual(rows, [['<img src=x onerror=window.__pwned=1>', true]]);
      assert.equal(await app.exec('return window.__pwned'), null);
      await app.exec(
        `const t = document.getElementById('documentTitle'); t.value = ''; t.dispatchEvent(new InputEvent('input', { bubbles: true }));`,
      );
      await waitSaved(app);
      assert.deepEqual(await select(app, 'SELECT title FROM documents'), [{ title: 'Untitled' }]);
      assert.equal(await app.exec(`return document.getElementById('documentTitle').value`), '');
    } finally {
      await app.cleanup();
    }
  });
});

describe('folders and drag and drop', () => {
  test('a new folder takes a text dragged into it, and keeps it after a restart', async () => {
    const dirs = await makeDirs();
    let app = await startWorkspace({ dirs });
    try {
      await click(app, '#newFolder');
      await typeInto(app, '#dialogInput', 'Part One\uE007');
      await app.waitFor(
        `return document.querySelector('#documentList .binder-folder-row')?.textContent.includes('Part One')`,
      );
      assert.equal(await app.exec(`return document.getElementById('toast').textContent`), 'Created');
      const [folder] = await select(app, 'SELECT id,name,parent_id,position FROM folders');
      assert.deepEqual(
        { ...folder, id: undefined },
        { id: undefined, name: 'Part One', parent_id: null, position: 1 },
      );

      // Drag the text onto the folder row.
      await app.exec(`
        const source = document.querySelector('#documentList .binder-document-row');
        const target = document.querySelector('#documentList .binder-folder-row');
        const data = new DataTransfer();
        source.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: data }));
        target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data }));
        target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
        source.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: data }));`);
      await app.waitFor(`return document.getElementById('toast').textContent === 'Moved'`);
      const [moved] = await select(app, 'SELECT folder_id,position FROM documents');
      assert.deepEqual(moved, { folder_id: folder.id, position: 0 });
      const queued = await select(app, 'SELECT entity_type FROM sync_queue ORDER BY entity_type');
      assert.deepEqual(
        queued.map((q) => q.entity_type),
        ['document', 'folder'],
      );
      await shoot(app, path.join(screenshotDir, 'e2e-workspace-folder.png'));
      await app.quit();

      app = await startWorkspace({ dirs });
      const tree = await app.exec(
        `return [...document.querySelectorAll('#documentList .binder-row')].map((r) => r.dataset.type + ':' + r.style.getPropertyValue('--depth') + ':' + r.textContent)`,
      );
      assert.deepEqual(tree, ['root::Manuscript', 'folder:1:▶Part One', 'document:2:Untitled']);
    } finally {
      await app.cleanup();
    }
  });
});

describe('interface language', () => {
  for (const [locale, expected] of [
    [
      'it_IT.UTF-8',
      {
        lang: 'it',
        project: 'Il mio primo progetto',
        newText: 'Nuovo testo',
        placeholder: 'Inizia a scrivere…',
        saved: 'Salvato',
        tab: 'Schede',
      },
    ],
    [
      'en_US.UTF-8',
      {
        lang: 'en',
        project: 'My first project',
        newText: 'New text',
        placeholder: 'Start writing…',
        saved: 'Saved',
        tab: 'Cards',
      },
    ],
  ]) {
    test(`${locale} gives the ${expected.lang} interface`, async () => {
      const app = await startWorkspace({ locale });
      try {
        const shown = await app.exec(`return {
          lang: document.documentElement.lang,
          project: document.getElementById('projectSelect').selectedOptions[0]?.textContent,
          newText: document.getElementById('newDocument').textContent,
          placeholder: document.getElementById('editor').dataset.placeholder,
          saved: document.getElementById('saveState').textContent,
          tab: document.getElementById('viewCorkboard').textContent,
        }`);
        assert.deepEqual(shown, expected);
        await shoot(app, path.join(screenshotDir, `e2e-workspace-${expected.lang}.png`));
      } finally {
        await app.cleanup();
      }
    });
  }
});

describe('boot failure', () => {
  test('a database that cannot be loaded shows the boot error of the "database" stage', async () => {
    const dirs = await makeDirs();
    await writeFile(path.join(dirs.data, 'tolvane.db'), 'this is not a database '.repeat(200));
    const app = await startWorkspace({ dirs });
    try {
      const shown = await app.exec(`return {
        failed: document.documentElement.dataset.bootFailed,
        visible: !document.getElementById('bootError').hidden,
        message: document.getElementById('bootErrorMessage').textContent,
        title: document.getElementById('bootErrorTitle').textContent,
        toast: document.getElementById('toast').textContent,
        rows: document.querySelectorAll('#documentList .binder-row').length,
      }`);
      assert.equal(shown.failed, 'database');
      assert.equal(shown.visible, true);
      assert.ok(shown.message.startsWith('database · '), shown.message);
      assert.equal(shown.title, 'Tolvane Dev could not start');
      assert.equal(shown.toast, 'The local database could not be opened.');
      assert.equal(shown.rows, 0);
      await shoot(app, path.join(screenshotDir, 'e2e-workspace-boot-error.png'));
    } finally {
      await app.cleanup();
    }
    await sleep(0);
  });
});

describe('editor surface', () => {
  test('paste inserts only plain text; an empty paste inserts nothing', async () => {
    const app = await startWorkspace();
    try {
      await click(app, '#editor');
      const html = await app.exec(`
        const editor = document.getElementById('editor');
        const paste = (data) => editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        const rich = new DataTransfer();
        rich.setData('text/html', '<b onclick="alert(1)">bold</b><img src="x">');
        rich.setData('text/plain', 'plain <b>words</b>');
        paste(rich);
        const imageOnly = new DataTransfer();
        imageOnly.setData('text/html', '<img src="x">');
        paste(imageOnly);
        return editor.innerHTML;`);
      assert.equal(html, '<p>plain &lt;b&gt;words&lt;/b&gt;</p>');
      await waitSaved(app);
      assert.deepEqual(await select(app, 'SELECT content FROM documents'), [
        { content: '<p>plain &lt;b&gt;words&lt;/b&gt;</p>' },
      ]);
    } finally {
      await app.cleanup();
    }
  });

  test('toolbar: strike-through is stored as <s>, centring as text-align; pressed state follows the caret', async () => {
    const app = await startWorkspace();
    try {
      await click(app, '#editor');
      await typeInto(app, '#editor', 'Heading line');
      await click(app, '[data-format="h2"]');
      const pressed = await app.exec(`return [...document.querySelectorAll('#editorToolbar [data-format]')]
        .filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.dataset.format)`);
      assert.deepEqual(pressed, ['h2']);
      await click(app, '[data-command="justifyCenter"]');
      await app.exec(
        `const r = document.createRange(); r.selectNodeContents(document.getElementById('editor')); const s = getSelection(); s.removeAllRanges(); s.addRange(r);`,
      );
      await click(app, '[data-command="strikeThrough"]');
      await waitSaved(app);
      const [{ content }] = await select(app, 'SELECT content FROM documents');
      assert.match(content, /^<h2 style="text-align: center;"><s>Heading line<\/s><\/h2>$/);
      const undoPressed = await app.exec(
        `return ['undo', 'redo', 'removeFormat'].map((c) => document.querySelector('[data-command="' + c + '"]').getAttribute('aria-pressed'))`,
      );
      assert.deepEqual(undoPressed, [null, null, null]);
      await shoot(app, path.join(screenshotDir, 'e2e-workspace-editor.png'));
    } finally {
      await app.cleanup();
    }
  });

  test('a new text: caret in it, paragraphs, Enter in the title, Ctrl+U, the placeholder back after deleting, drops', async () => {
    const app = await startWorkspace();
    const { keys, chord, type: typeKeys } = keyboard(app);
    try {
      await click(app, '#newDocument');
      await typeInto(app, '#dialogInput', 'Fresh\uE007');
      await app.waitFor(`return document.getElementById('documentTitle').value === 'Fresh'`);
      assert.equal(
        await app.exec(`return document.activeElement.id`),
        'editor',
        'the caret is in the new text',
      );
      await typeKeys('First\uE007Second');
      assert.equal(
        await app.exec(`return document.getElementById('editor').innerHTML`),
        '<p>First</p><p>Second</p>',
      );

      await typeInto(app, '#documentTitle', ' one\uE007');
      assert.equal(
        await app.exec(`return document.activeElement.id`),
        'editor',
        'Enter in the title moves to the text',
      );

      await chord('\uE009', 'u');
      await typeKeys('under');
      assert.match(await app.exec(`return document.getElementById('editor').innerHTML`), /<u>under<\/u>/);

      // Ctrl+Z and Ctrl+Shift+Z, as the toolbar's tooltips promise.
      await chord('\uE009', 'z');
      assert.doesNotMatch(await app.exec(`return document.getElementById('editor').innerHTML`), /under/);
      await keys(
        { type: 'keyDown', value: '\uE009' },
        { type: 'keyDown', value: '\uE008' },
        { type: 'keyDown', value: 'z' },
        { type: 'keyUp', value: 'z' },
        { type: 'keyUp', value: '\uE008' },
        { type: 'keyUp', value: '\uE009' },
      );
      assert.match(await app.exec(`return document.getElementById('editor').innerHTML`), /under/);

      await chord('\uE009', 'a');
      await keys({ type: 'keyDown', value: '\uE003' }, { type: 'keyUp', value: '\uE003' });
      await waitSaved(app);
      assert.equal(
        await app.exec(`return document.getElementById('editor').classList.contains('is-empty')`),
        true,
      );
      const [stored] = await select(app, "SELECT content FROM documents WHERE title='Fresh one'");
      assert.equal(stored?.content, '', 'an emptied text is stored empty');

      await typeKeys('Moved words');
      const dropped = await app.exec(`
        const editor = document.getElementById('editor');
        const box = editor.getBoundingClientRect();
        const drop = (data) => {
          const event = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true, clientX: box.left + 80, clientY: box.top + 60 });
          editor.dispatchEvent(event);
          return event.defaultPrevented;
        };
        // Text dragged within the surface is left to the engine.
        editor.dispatchEvent(new DragEvent('dragstart', { bubbles: true }));
        const within = drop(new DataTransfer());
        editor.dispatchEvent(new DragEvent('dragend', { bubbles: true }));
        // Text dropped from elsewhere arrives as plain text, like a paste.
        const outside = new DataTransfer();
        outside.setData('text/html', '<b>rich</b>');
        outside.setData('text/plain', ' from outside');
        const fromOutside = drop(outside);
        return { within, fromOutside, text: editor.textContent };`);
      assert.deepEqual(
        { within: dropped.within, fromOutside: dropped.fromOutside },
        { within: false, fromOutside: true },
      );
      assert.match(dropped.text, /from outside/);
      await app.waitFor(`return true`);
      await sleep(300);
      const disclosures = await select(app, 'SELECT character_count FROM paste_disclosures');
      assert.deepEqual(disclosures, [{ character_count: 13 }], 'a drop from outside is declared as a paste');
    } finally {
      await app.cleanup();
    }
  });

  test('the name dialog: Escape and Cancel create nothing, blank names create nothing, 120 characters at most', async () => {
    const app = await startWorkspace();
    try {
      await click(app, '#newFolder');
      await typeInto(app, '#dialogInput', 'Dropped\uE00C');
      await click(app, '#newFolder');
      await typeInto(app, '#dialogInput', 'Cancelled');
      await click(app, '#dialogCancel');
      await click(app, '#newFolder');
      await typeInto(app, '#dialogInput', '     \uE007');
      await app.exec(`document.getElementById('nameDialog').close('cancel')`);
      await click(app, '#newFolder');
      await typeInto(app, '#dialogInput', 'x'.repeat(130));
      assert.equal(await app.exec(`return document.getElementById('dialogInput').value.length`), 120);
      await app.exec(`document.getElementById('nameDialog').close('cancel')`);
      await sleep(200);
      assert.deepEqual(await select(app, 'SELECT name FROM folders'), []);
    } finally {
      await app.cleanup();
    }
  });
});
