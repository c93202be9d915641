// Projects, folders, documents, cards, moves and the save chain against the real headless
// bridge (real SQLite and migrations), with the workspace markup in a DOM.
import { loadMarkup } from './dom';
import assert from 'node:assert/strict';
import { after, beforeEach, describe, test } from 'node:test';
import { Database } from '../shell/database';
import { applyLocalisation, setInterfaceLanguage } from '../shell/i18n';
import { type DocumentRow, resetState, state } from '../shell/state';
import { flushRedraws, installSeams } from '../app/wiring';
import { openDocument } from '../workspace/editor';
import { flushPendingSaves, saveDocumentNow, scheduleSave } from '../workspace/save';
import { surfaceDocumentId, surfaceStoredHtml } from '../workspace/surface';
import { DOCUMENT_PAYLOAD_SQL, documentPayload } from '../cloud/payloads';
import { sanitizeEditorHtml } from '../proof/sanitize';
import { moveBinderItem, refreshSidebar, wireBinder } from '../workspace/binder';
import {
  createCard,
  createDocument,
  createFolder,
  chooseProject,
  createProject,
  ensureFirstProject,
  loadWorkspace,
  reloadWorkspaceLists,
} from '../workspace/records';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';

let bridge: HeadlessBridge | null = null;

async function freshWorkspace(language: 'it' | 'en' = 'en'): Promise<Database> {
  await bridge?.stop();
  bridge = startBridge();
  installHostChannel(bridge);
  loadMarkup();
  setInterfaceLanguage(language);
  applyLocalisation();
  resetState();
  installSeams();
  state.db = await Database.load('sqlite:tolvane.db');
  await openDocument(null);
  await ensureFirstProject();
  await loadWorkspace();
  return state.db;
}

after(async () => {
  await bridge?.stop();
});

function toast(): string {
  return document.getElementById('toast')?.textContent ?? '';
}

function editor(): HTMLElement {
  return document.getElementById('editor')!;
}

function title(): HTMLInputElement {
  return document.getElementById('documentTitle') as HTMLInputElement;
}

/** The binder is redrawn once a frame: draw what is waiting. */
async function nextFrame(): Promise<void> {
  flushRedraws();
}

async function binderRows(): Promise<string[]> {
  await nextFrame();
  return [...document.querySelectorAll<HTMLElement>('#documentList .binder-row')].map(
    (row) =>
      `${row.dataset.type}:${row.style.getPropertyValue('--depth')}:${row.querySelector('.binder-title')?.textContent}`,
  );
}

async function queue(db: Database) {
  const rows = await db.select<{
    id: string;
    entity_type: string;
    operation: string;
    payload_json: string;
    base_revision: number;
  }>('SELECT id,entity_type,operation,payload_json,base_revision FROM sync_queue ORDER BY created_at,id');
  return rows.map((row) => ({ ...row, payload: JSON.parse(row.payload_json) as Record<string, unknown> }));
}

describe('the first project', () => {
  beforeEach(() => undefined);

  test('Italian: one writing project with one empty document at the root, nothing queued', async () => {
    const db = await freshWorkspace('it');
    const projects = await db.select('SELECT name,kind,created_at,updated_at FROM projects');
    assert.equal(projects.length, 1);
    assert.equal(projects[0]?.name, 'Il mio primo progetto');
    assert.equal(projects[0]?.kind, 'writing');
    assert.match(String(projects[0]?.created_at), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(projects[0]?.created_at, projects[0]?.updated_at);
    const docs = await db.select(
      'SELECT title,content,position,folder_id,writing_status,label FROM documents',
    );
    assert.deepEqual(docs, [
      {
        title: 'Senza titolo',
        content: '',
        position: 0,
        folder_id: null,
        writing_status: 'draft',
        label: 'none',
      },
    ]);
    assert.deepEqual(await queue(db), []);
    await ensureFirstProject();
    assert.equal((await db.select('SELECT id FROM projects')).length, 1);
    assert.equal(state.documentId, state.documents[0]?.id);
    assert.equal(surfaceDocumentId(), state.documentId);
    assert.equal(title().value, 'Senza titolo');
  });
});

describe('creating records', () => {
  test('a text while a folder is selected lands at the end of that folder; at the root otherwise', async () => {
    const db = await freshWorkspace();
    await createFolder('Part');
    const part = state.folders[0]!;
    assert.equal(state.selectedFolderId, null, 'the root that received it stays selected');
    assert.equal(part.position, 1, 'after the first document at the root');
    state.selectedFolderId = part.id;
    await createDocument('One');
    await createDocument('Two');
    const inPart = await db.select(
      'SELECT title,position FROM documents WHERE folder_id=$1 ORDER BY position',
      [part.id],
    );
    assert.deepEqual(inPart, [
      { title: 'One', position: 0 },
      { title: 'Two', position: 1 },
    ]);
    assert.equal(state.documents.find((d) => d.id === state.documentId)?.title, 'Two');
    assert.equal(toast(), 'Created');

    state.selectedFolderId = null;
    await createDocument('Root text');
    const [root] = await db.select('SELECT position FROM documents WHERE title=$1', ['Root text']);
    assert.equal(root?.position, 2, 'after the first document and the folder');
    assert.deepEqual(await binderRows(), [
      'root::Manuscript',
      'document:1:Untitled',
      'folder:1:Part',
      'document:2:One',
      'document:2:Two',
      'document:1:Root text',
    ]);

    const payloads = await queue(db);
    assert.deepEqual(Object.keys(payloads[0]!.payload), [
      'projectId',
      'parentId',
      'name',
      'position',
      'createdAt',
      'updatedAt',
    ]);
    const documentRow = payloads.find(
      (row) => row.entity_type === 'document' && row.payload.title === 'One',
    )!.payload;
    assert.deepEqual(
      { ...documentRow, createdAt: undefined, updatedAt: undefined },
      {
        projectId: state.projectId,
        folderId: part.id,
        title: 'One',
        content: '',
        documentType: 'document',
        position: 0,
        synopsis: '',
        writingStatus: 'draft',
        label: 'none',
        targetWords: 0,
        createdAt: undefined,
        updatedAt: undefined,
      },
    );
  });

  test('new folders go beside each other into the selected folder, which stays selected', async () => {
    await freshWorkspace();
    wireBinder();
    for (const name of ['Chapter 1', 'Chapter 2', 'Chapter 3']) {
      await createFolder(name);
    }
    assert.deepEqual(
      state.folders.map((f) => [f.name, f.parent_id, f.position]),
      [
        ['Chapter 1', null, 1],
        ['Chapter 2', null, 2],
        ['Chapter 3', null, 3],
      ],
    );
    assert.equal(state.selectedFolderId, null);
    const outer = state.folders[0]!.id;
    state.selectedFolderId = outer;
    state.expandedFolderIds.clear();
    await createFolder('Scene A');
    await createFolder('Scene B');
    await createDocument('Draft');
    const inner = state.folders.filter((f) => f.parent_id === outer).map((f) => f.name);
    assert.deepEqual(inner, ['Scene A', 'Scene B']);
    assert.equal(state.documents.find((d) => d.title === 'Draft')?.folder_id, outer);
    assert.equal(state.selectedFolderId, outer, 'the receiving folder keeps the selection');
    assert.ok(state.expandedFolderIds.has(outer));
    refreshSidebar();
    const marked = [...document.querySelectorAll<HTMLElement>('#documentList .selected-folder')];
    assert.deepEqual(
      marked.map((r) => r.title),
      ['Chapter 1'],
    );
  });

  test('a start opens the document open when the app closed, in its project; the first when it is gone', async () => {
    const db = await freshWorkspace();
    const firstProject = state.projectId;
    await createDocument('Kept open');
    const kept = state.documentId!;
    await createProject('Later project');
    assert.notEqual(state.projectId, firstProject);
    await chooseProject(firstProject!);
    await openDocument(kept);
    await flushPendingSaves();
    // Closing the window and starting again: the same database, everything else new.
    const restart = async () => {
      await openDocument(null);
      loadMarkup();
      applyLocalisation();
      resetState();
      installSeams();
      state.db = db;
      await ensureFirstProject();
      await loadWorkspace();
    };
    await restart();
    assert.equal(state.projectId, firstProject);
    assert.equal(state.documents.find((d) => d.id === state.documentId)?.title, 'Kept open');
    await db.execute("UPDATE sync_meta SET value='a-removed-document' WHERE key='open-document'");
    await restart();
    assert.equal(state.documentId, state.documents[0]?.id, 'the first document of the latest project');
    assert.notEqual(state.documentId, null);
  });

  test('a new project becomes current with one empty "Untitled" text', async () => {
    const db = await freshWorkspace();
    const first = state.projectId;
    await createProject('Second <b>book</b>');
    assert.notEqual(state.projectId, first);
    assert.equal(state.projects[0]?.id, state.projectId);
    assert.deepEqual(
      state.documents.map((d) => d.title),
      ['Untitled'],
    );
    assert.equal(state.documentId, state.documents[0]?.id);
    assert.equal(toast(), 'Created');
    const option = (document.getElementById('projectSelect') as HTMLSelectElement).selectedOptions[0];
    assert.equal(option?.textContent, 'Second <b>book</b>');
    const projectQueued = (await queue(db)).find((row) => row.entity_type === 'project')!;
    assert.deepEqual(Object.keys(projectQueued.payload), ['name', 'kind', 'createdAt', 'updatedAt']);
    assert.equal(projectQueued.payload.kind, 'writing');
  });

  test('characters are listed most recently updated first; titles stay text', async () => {
    const db = await freshWorkspace();
    await createCard('Ahab', 'character');
    await new Promise((r) => setTimeout(r, 5));
    await createCard('<img src=x onerror=alert(1)>', 'character');
    await nextFrame();
    const rows = [...document.querySelectorAll('#characterList .card-row')];
    assert.deepEqual(
      rows.map((r) => r.textContent),
      ['<img src=x onerror=alert(1)>', 'Ahab'],
    );
    assert.equal(document.querySelector('#characterList img'), null);
    const card = (await queue(db)).find((row) => row.entity_type === 'card')!;
    assert.deepEqual(card.payload.data, {});
    assert.equal(card.payload.summary, null);
    assert.equal(card.payload.cardType, 'character');
  });
});

describe('the binder tree', () => {
  test('a filter shows open chevrons; the open text is selected; arrow keys move, open and close', async () => {
    await freshWorkspace();
    wireBinder();
    await createFolder('Part');
    const part = state.folders.find((f) => f.name === 'Part')!.id;
    state.selectedFolderId = part;
    await createDocument('Inside');
    const tree = document.getElementById('documentList')!;
    const row = (name: string) =>
      [...tree.querySelectorAll<HTMLElement>('.binder-row')].find(
        (r) => r.querySelector('.binder-title')?.textContent === name,
      )!;
    const press = (key: string) =>
      tree.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    const focused = () =>
      (document.activeElement as HTMLElement | null)?.querySelector('.binder-title')?.textContent;

    state.expandedFolderIds.delete(part);
    const filter = document.getElementById('search') as HTMLInputElement;
    filter.value = 'inside';
    refreshSidebar();
    assert.ok(row('Part').classList.contains('expanded'), 'a folder the filter opens shows an open chevron');
    assert.equal(row('Part').getAttribute('aria-expanded'), 'true');
    filter.value = '';
    refreshSidebar();
    assert.equal(row('Part').getAttribute('aria-expanded'), 'false');
    assert.ok(!row('Part').classList.contains('expanded'));

    state.expandedFolderIds.add(part);
    refreshSidebar();
    assert.equal(tree.getAttribute('aria-label'), 'Texts and folders of the project');
    assert.equal(row('Inside').getAttribute('aria-selected'), 'true');
    assert.equal(row('Untitled').getAttribute('aria-selected'), 'false');
    assert.deepEqual(
      [...tree.querySelectorAll<HTMLElement>('.binder-row')].filter((r) => r.tabIndex === 0).length,
      1,
      'one row takes the Tab key',
    );
    row('Manuscript').focus();
    press('ArrowDown');
    assert.equal(focused(), 'Untitled');
    press('ArrowDown');
    assert.equal(focused(), 'Part');
    press('ArrowLeft');
    assert.equal(row('Part').getAttribute('aria-expanded'), 'false', 'left closes an open folder');
    assert.equal(focused(), 'Part');
    press('ArrowRight');
    assert.equal(row('Part').getAttribute('aria-expanded'), 'true', 'right opens it again');
    press('ArrowRight');
    assert.equal(focused(), 'Inside', 'right moves into an open folder');
    press('ArrowLeft');
    assert.equal(focused(), 'Part', 'left moves to the parent');
    press('Home');
    assert.equal(focused(), 'Manuscript');
    press('End');
    assert.equal(focused(), 'Inside');
  });

  test('a long tree draws the rows in view: it still finds, selects, scrolls to and moves a row', async () => {
    const db = await freshWorkspace();
    wireBinder();
    await createFolder('Drop here');
    const folder = state.folders[0]!.id;
    const now = new Date().toISOString();
    await db.execute(
      "INSERT INTO documents (id,project_id,folder_id,title,content,position,created_at,updated_at) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) SELECT 'long-' || i, $1, NULL, 'Text ' || i, '<p>words ' || i || '</p>', i + 1, $2, $2 FROM n",
      [state.projectId, now],
    );
    await reloadWorkspaceLists();
    refreshSidebar();
    const tree = document.getElementById('documentList')!;
    const scroller = tree.closest<HTMLElement>('.workspace-panel')!;
    const drawn = () => [...tree.querySelectorAll<HTMLElement>('.binder-row')];
    const titles = () => drawn().map((r) => r.querySelector('.binder-title')?.textContent);
    const row = (name: string) => drawn().find((r) => r.querySelector('.binder-title')?.textContent === name);
    const press = (key: string) =>
      (document.activeElement ?? tree).dispatchEvent(
        new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }),
      );
    const pitch = 29;
    const total = 1 + 1 + 1 + 600; // the root, "Untitled", the folder and the 600 texts
    const padding = () => [parseFloat(tree.style.paddingTop), parseFloat(tree.style.paddingBottom)];

    // Drawn: the first screenful and a margin; the padding stands for the rest of the list.
    assert.ok(drawn().length > 20 && drawn().length < 100, `${drawn().length} rows drawn`);
    assert.deepEqual(titles().slice(0, 4), ['Manuscript', 'Untitled', 'Drop here', 'Text 1']);
    assert.deepEqual(padding(), [0, (total - drawn().length) * pitch]);
    assert.deepEqual(
      ['aria-level', 'aria-setsize', 'aria-posinset'].map((name) => row('Text 1')?.getAttribute(name)),
      ['2', '602', '3'],
      'each row says where it sits in the whole tree',
    );

    // The keyboard reaches rows not drawn: End draws and focuses the last one.
    row('Manuscript')!.focus();
    press('End');
    const focusedTitle = () =>
      (document.activeElement as HTMLElement | null)?.querySelector('.binder-title')?.textContent;
    assert.equal(focusedTitle(), 'Text 600');
    assert.equal(row('Manuscript'), undefined, 'the top of the list is no longer drawn');
    const [top, bottom] = padding();
    assert.equal(top + drawn().length * pitch + bottom, total * pitch);
    press('ArrowUp');
    assert.equal(focusedTitle(), 'Text 599');
    assert.equal(drawn().filter((r) => r.tabIndex === 0).length, 1, 'one row takes the Tab key');
    // Selecting it from the keyboard opens it; a redraw keeps the focus on its row.
    press('Enter');
    await openDocument('long-599'); // after the one Enter started
    await nextFrame();
    assert.equal(state.documentId, 'long-599');
    assert.equal(row('Text 599')?.getAttribute('aria-selected'), 'true');
    assert.equal(focusedTitle(), 'Text 599');
    press('Home');
    assert.equal(focusedTitle(), 'Manuscript');
    assert.deepEqual(padding()[0], 0);

    // Scrolling draws the rows that come into view, once a frame. No layout here: the tree's
    // top moves up as the panel scrolls.
    tree.getBoundingClientRect = () => ({ top: -scroller.scrollTop }) as DOMRect;
    const frames: (() => void)[] = [];
    const globals = globalThis as { requestAnimationFrame?: unknown };
    globals.requestAnimationFrame = (run: () => void) => frames.push(run);
    try {
      scroller.scrollTop = 300 * pitch;
      scroller.dispatchEvent(new Event('scroll'));
      for (const run of frames.splice(0)) {
        run();
      }
    } finally {
      delete globals.requestAnimationFrame;
    }
    assert.ok(titles().includes('Text 300'), 'the rows scrolled to are drawn');
    assert.equal(row('Text 1'), undefined);
    assert.equal(padding()[0] + drawn().length * pitch + padding()[1], total * pitch);

    // A drawn text dragged onto the folder moves into it.
    const dragged = row('Text 310')!;
    const target = tree.querySelector<HTMLElement>('.binder-folder-row');
    assert.equal(target, null, 'the folder row is not drawn here');
    dragged.dispatchEvent(new DragEvent('dragstart', { bubbles: true }));
    scroller.scrollTop = 0;
    globals.requestAnimationFrame = (run: () => void) => frames.push(run);
    try {
      scroller.dispatchEvent(new Event('scroll'));
      for (const run of frames.splice(0)) {
        run();
      }
    } finally {
      delete globals.requestAnimationFrame;
    }
    row('Drop here')!.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true }));
    for (let i = 0; i < 200 && toast() !== 'Moved'; i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    assert.deepEqual(await db.select('SELECT folder_id FROM documents WHERE id=$1', ['long-310']), [
      { folder_id: folder },
    ]);
    assert.equal(toast(), 'Moved');
    assert.deepEqual(titles().slice(0, 4), ['Manuscript', 'Untitled', 'Drop here', 'Text 310']);
  });
});

describe('moving in the binder', () => {
  test('folders never move into themselves; texts move to the end of their new parent', async () => {
    const db = await freshWorkspace();
    await createFolder('A');
    const a = state.folders[0]!.id;
    state.selectedFolderId = a;
    await createFolder('B');
    const b = state.folders.find((f) => f.name === 'B')!.id;
    const text = state.documents[0]!.id;

    for (const target of [a, b]) {
      await moveBinderItem({ type: 'folder', id: a }, target);
      assert.equal(toast(), 'A folder cannot be moved inside itself.');
    }
    assert.deepEqual(await db.select('SELECT parent_id FROM folders WHERE id=$1', [a]), [
      { parent_id: null },
    ]);

    // The list is read without content: a moved text's sync payload still carries what is stored.
    await db.execute('UPDATE documents SET content=$1 WHERE id=$2', ['<p>kept words</p>', text]);
    await reloadWorkspaceLists();
    assert.equal(state.documents.find((d) => d.id === text)?.content, undefined);
    await moveBinderItem({ type: 'document', id: text }, b);
    assert.deepEqual(await db.select('SELECT folder_id,position FROM documents WHERE id=$1', [text]), [
      { folder_id: b, position: 0 },
    ]);
    const queued = (await queue(db)).find((row) => row.id === `document:${text}`);
    assert.equal(queued?.payload.content, '<p>kept words</p>');
    assert.equal(toast(), 'Moved');
    assert.equal(state.selectedFolderId, b);

    document.getElementById('toast')!.textContent = '';
    await moveBinderItem({ type: 'document', id: text }, b);
    assert.equal(toast(), '', 'dropping on its own parent does nothing');

    await moveBinderItem({ type: 'document', id: text }, null);
    const [moved] = await db.select<{ folder_id: unknown; position: number }>(
      'SELECT folder_id,position FROM documents WHERE id=$1',
      [text],
    );
    assert.deepEqual(moved, { folder_id: null, position: 2 }, 'after the folder A (position 1) at the root');
    assert.equal(state.selectedFolderId, null);
    await reloadWorkspaceLists();
    refreshSidebar();
    assert.deepEqual(await binderRows(), [
      'root::Manuscript',
      'folder:1:A',
      'folder:2:B',
      'document:1:Untitled',
    ]);
  });
});

describe('saving', () => {
  test('the title and sanitised content are written; an empty title is stored as "Untitled"', async () => {
    const db = await freshWorkspace();
    // (What the sanitiser keeps is checked in the application's WebKit; here only that it ran.)
    title().value = '   ';
    editor().innerHTML = 'Hello <a href="x">there</a>';
    await saveDocumentNow();
    const [row] = await db.select('SELECT title,content FROM documents');
    assert.deepEqual(row, { title: 'Untitled', content: 'Hello there' });
    assert.equal(title().value, '   ');
    assert.equal(document.getElementById('saveState')?.textContent, 'Saved');
    const [queued] = await queue(db);
    assert.equal(queued?.id, `document:${state.documentId}`);
    assert.equal(queued?.payload.content, 'Hello there');
  });

  test('a failed save keeps "Saving…", and the next save still runs', async () => {
    const db = await freshWorkspace();
    const real = state.db!;
    let failures = 1;
    state.db = Object.assign(Object.create(real) as Database, {
      execute: (query: string, values?: never[]) =>
        failures-- > 0 ? Promise.reject('database is locked') : real.execute(query, values),
    });
    editor().innerHTML = 'first';
    scheduleSave('typing');
    await assert.rejects(flushPendingSaves(), (e) => e === 'database is locked');
    assert.equal(document.getElementById('saveState')?.textContent, 'Saving…');
    editor().innerHTML = 'second';
    await saveDocumentNow('typing');
    assert.deepEqual(await db.select('SELECT content FROM documents'), [{ content: 'second' }]);
    assert.equal(document.getElementById('saveState')?.textContent, 'Saved');
    state.db = real;
  });

  test('a save that finds no row keeps the text on the surface and never shows "Saved"', async () => {
    const db = await freshWorkspace();
    const id = state.documentId!;
    await db.execute('DELETE FROM sync_queue');
    await db.execute('DELETE FROM documents WHERE id=$1', [id]);
    for (const text of ['typed into a removed document', 'and more of it']) {
      editor().innerHTML = text;
      scheduleSave('typing');
      await flushPendingSaves();
      assert.equal(
        document.getElementById('saveState')?.textContent,
        'Not saved: this document no longer exists',
      );
      assert.equal(editor().innerHTML, text);
    }
    assert.equal(await db.select('SELECT id FROM documents WHERE id=$1', [id]).then((r) => r.length), 0);
    assert.deepEqual(await queue(db), [], 'nothing queued for a row that is not there');
  });

  test('switching documents saves the first before it leaves; a later save skips a closed document', async () => {
    const db = await freshWorkspace();
    const first = state.documentId!;
    await createDocument('Second', false);
    await reloadWorkspaceLists();
    await openDocument(first);
    editor().innerHTML = 'typed in the first';
    scheduleSave('typing');
    const second = state.documents.find((d) => d.title === 'Second')!.id;
    await openDocument(second);
    assert.deepEqual(await db.select('SELECT content FROM documents WHERE id=$1', [first]), [
      { content: 'typed in the first' },
    ]);
    assert.equal(editor().innerHTML, '');
    // The pending delay now saves the document that is open (unchanged), never the first one.
    await flushPendingSaves();
    assert.deepEqual(await db.select('SELECT content FROM documents WHERE id=$1', [second]), [
      { content: '' },
    ]);
    assert.deepEqual(await db.select('SELECT content FROM documents WHERE id=$1', [first]), [
      { content: 'typed in the first' },
    ]);
  });

  test('"Saved" shows only when what was stored is what the surface shows', async () => {
    const db = await freshWorkspace();
    const real = state.db!;
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    let holdNext = true;
    state.db = Object.assign(Object.create(real) as Database, {
      execute: async (query: string, values?: never[]) => {
        if (holdNext && query.startsWith('UPDATE documents')) {
          holdNext = false;
          await held;
        }
        return real.execute(query, values);
      },
    });
    editor().innerHTML = 'first words';
    const slow = saveDocumentNow('typing');
    await new Promise((r) => setTimeout(r, 50));
    // More typing while the slow write is under way.
    editor().innerHTML = 'first words and more';
    scheduleSave('typing');
    release();
    await slow;
    assert.equal(document.getElementById('saveState')?.textContent, 'Saving…');
    await flushPendingSaves();
    assert.equal(document.getElementById('saveState')?.textContent, 'Saved');
    assert.deepEqual(await db.select('SELECT content FROM documents'), [{ content: 'first words and more' }]);
    state.db = real;
  });

  test('keys after the first leave the "Saving…" indicator as it is; a new language shows the state it is in', async () => {
    await freshWorkspace();
    const indicator = document.getElementById('saveState')!;
    editor().innerHTML = 'typed';
    scheduleSave('typing');
    const text = indicator.firstChild;
    scheduleSave('typing');
    scheduleSave('typing');
    assert.equal(indicator.firstChild, text, 'the same text node, not rewritten per key');
    setInterfaceLanguage('it');
    applyLocalisation();
    assert.equal(indicator.textContent, 'Salvataggio…');
    await flushPendingSaves();
    assert.equal(indicator.textContent, 'Salvato');
    setInterfaceLanguage('en');
    applyLocalisation();
    assert.equal(indicator.textContent, 'Saved');
  });

  test('steady typing is stored at least every 3 s, not only after a pause', async () => {
    const db = await freshWorkspace();
    const started = Date.now();
    let stored = '';
    // A keystroke every 250 ms for 3.6 s: the 800 ms delay alone would never run out.
    for (let i = 0; Date.now() - started < 3600; i++) {
      editor().innerHTML = `word ${i}`;
      scheduleSave('typing');
      await new Promise((r) => setTimeout(r, 250));
      const [row] = await db.select<{ content: string }>('SELECT content FROM documents');
      stored = row?.content ?? '';
      if (stored !== '') {
        break;
      }
    }
    assert.match(stored, /^word \d+$/, 'a save ran while the typing went on');
    assert.ok(Date.now() - started < 3600);
    await flushPendingSaves();
  });

  test('after the first save only the changed pieces are sent, and the row always holds the surface', async () => {
    const db = await freshWorkspace();
    const real = state.db!;
    const writes: { splice: boolean; text: string }[] = [];
    state.db = Object.assign(Object.create(real) as Database, {
      // The writes of the row that landed (a splice refused by the row is followed by a whole write).
      execute: async (query: string, values: never[] = []) => {
        const result = await real.execute(query, values);
        if (query.startsWith('UPDATE documents SET title') && result.rowsAffected > 0) {
          const splice = query.includes('substr');
          writes.push({ splice, text: String(values[splice ? 2 : 1]) });
        }
        return result;
      },
    });
    const id = state.documentId!;
    const paragraphs = () => [...editor().children] as HTMLElement[];
    const stored = (...blocks: HTMLElement[]) =>
      blocks.map((block) => sanitizeEditorHtml(block.outerHTML)).join('');
    // Astral characters before the edits: the row is spliced in code points, the page counts units.
    editor().innerHTML = Array.from({ length: 12 }, (_, i) => `<p>paragraph ${i} 😀 with 𝒳 words</p>`).join(
      '',
    );
    const cases: { name: string; edit: () => Promise<void> | void; sent: 'whole' | (() => string) }[] = [
      { name: 'the first save', edit: () => undefined, sent: 'whole' },
      {
        name: 'typing in a middle paragraph',
        edit: () => void (paragraphs()[6]!.textContent = 'paragraph 6 😀 with more words'),
        sent: () => stored(paragraphs()[6]!),
      },
      {
        name: 'a paragraph put first',
        edit: () => editor().prepend(Object.assign(document.createElement('p'), { textContent: 'first 😀' })),
        sent: () => stored(paragraphs()[0]!),
      },
      { name: 'the last paragraph deleted', edit: () => paragraphs().at(-1)!.remove(), sent: () => '' },
      { name: 'nothing changed', edit: () => undefined, sent: () => '' },
      {
        name: 'two paragraphs apart changed',
        edit: () => {
          paragraphs()[1]!.textContent = 'one';
          paragraphs()[3]!.textContent = 'three';
        },
        sent: () => stored(...paragraphs().slice(1, 4)),
      },
      {
        // The lone half could pair with what the row holds next to it: the text is sent whole.
        name: 'inline text ending in half a pair',
        edit: () => editor().insertBefore(document.createTextNode('loose \ud83d'), paragraphs()[4]!),
        sent: 'whole',
      },
      { name: 'that text gone again', edit: () => editor().childNodes[4]!.remove(), sent: 'whole' },
      {
        name: 'another write of the row between two saves',
        edit: async () => {
          // What a sync run does to the row: other text (here of the same length), another time.
          await db.execute('UPDATE documents SET content=upper(content),updated_at=$1 WHERE id=$2', [
            '2026-01-01T00:00:00.000Z',
            id,
          ]);
          paragraphs()[0]!.textContent = 'after the other write';
        },
        sent: 'whole',
      },
      {
        name: 'the next edit after it',
        edit: () => void (paragraphs()[0]!.textContent = 'after the other write, more'),
        sent: () => stored(paragraphs()[0]!),
      },
      {
        name: 'the document shown again',
        edit: async () => {
          await openDocument(null);
          await openDocument(id);
          editor().append(Object.assign(document.createElement('p'), { textContent: 'reopened' }));
        },
        sent: 'whole',
      },
      { name: 'everything deleted', edit: () => void (editor().innerHTML = ''), sent: () => '' },
    ];
    for (const { name, edit, sent } of cases) {
      await edit();
      writes.length = 0;
      // A lone half is stored as U+FFFD.
      const expected = surfaceStoredHtml().replace(
        /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g,
        '\ufffd',
      );
      await saveDocumentNow('typing');
      assert.equal(writes.length, 1, name);
      assert.deepEqual(
        { splice: writes[0]!.splice, text: sent === 'whole' ? 'whole' : writes[0]!.text },
        { splice: sent !== 'whole', text: sent === 'whole' ? 'whole' : sent() },
        name,
      );
      const [row] = await db.select<{ content: string }>('SELECT content FROM documents WHERE id=$1', [id]);
      assert.equal(row!.content, expected, name);
      assert.equal(state.documents.find((doc) => doc.id === id)!.content, surfaceStoredHtml(), name);
      const queued = (await queue(db)).find((entry) => entry.id === `document:${id}`);
      assert.equal(queued?.payload.content, expected, `${name}: the outbox record`);
    }
    state.db = real;
  });

  test("the outbox record SQLite composes from a row is the page's payload of that row", async () => {
    const db = await freshWorkspace();
    const id = state.documentId!;
    const rows: Record<string, unknown>[] = [
      {},
      { folder_id: null, title: '', document_type: '', writing_status: '', label: '', synopsis: '' },
      { position: 2.5, target_words: 'many', content: 'quote " back \\ slash\n\t\u0001 \u2028 😀 \ufffd' },
      { position: -3, target_words: 12000, title: 'Tītle ✓', synopsis: '<b>not markup</b>' },
    ];
    for (const changes of rows) {
      const columns = Object.keys(changes);
      if (columns.length > 0) {
        await db.execute(
          `UPDATE documents SET ${columns.map((c, i) => `${c}=$${i + 1}`).join(',')} WHERE id=$${columns.length + 1}`,
          [...(Object.values(changes) as never[]), id],
        );
      }
      const [row] = await db.select<DocumentRow & { content: string }>(
        'SELECT * FROM documents WHERE id=$1',
        [id],
      );
      const [composed] = await db.select<{ payload: string }>(
        `SELECT ${DOCUMENT_PAYLOAD_SQL} AS payload FROM documents d WHERE d.id=$1`,
        [id],
      );
      assert.deepEqual(JSON.parse(composed!.payload), documentPayload(row!), JSON.stringify(changes));
    }
  });

  test('a save guarded by a sync resolution does nothing', async () => {
    const db = await freshWorkspace();
    state.syncResolutionGuards.add(`document:${state.documentId}`);
    editor().innerHTML = 'not now';
    await saveDocumentNow();
    assert.deepEqual(await db.select('SELECT content FROM documents'), [{ content: '' }]);
    assert.deepEqual(await queue(db), []);
    state.syncResolutionGuards.clear();
  });
});
