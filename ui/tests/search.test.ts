// Project search: snippets, case folding, the hint, the 50-result cap, markup shown as text,
// superseded searches dropped and a result opened at its text; against the real SQL bridge.
// (The plain text of stored HTML goes through the sanitiser, which only WebKit runs faithfully:
// the search journey checks it there.)
import './dom';
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { state } from '../shell/state';
import { flushPendingSaves } from '../workspace/save';
import { foldCase, openSearchDialog, runProjectSearch, snippetAt } from '../workspace/search';
import { addDocument, startWritingRoom, stopWritingRoom } from './workspaceFixture';

after(stopWritingRoom);

function results(): { title: string; snippet: string | null; mark: string | null }[] {
  return [...document.querySelectorAll<HTMLElement>('#searchResults .search-result')].map((button) => ({
    title: button.querySelector('strong')?.textContent ?? '',
    snippet: button.querySelector('.search-snippet')?.textContent ?? null,
    mark: button.querySelector('.search-snippet mark')?.textContent ?? null,
  }));
}

function hint(): string | null {
  return document.querySelector('#searchResults > p.hint')?.textContent ?? null;
}

test('snippets: 32 units before, 48 after the match, "…" only where text was cut', () => {
  const long = 'x'.repeat(100);
  // [text, position, length, before, match, after]
  const table: [string, number, number, string, string, string][] = [
    ['Needle at the start ' + long, 0, 6, '', 'Needle', ' at the start ' + 'x'.repeat(34) + '…'],
    [long + 'needle' + long, 100, 6, '…' + 'x'.repeat(32), 'needle', 'x'.repeat(48) + '…'],
    [long + 'needle', 100, 6, '…' + 'x'.repeat(32), 'needle', ''],
    ['short needle text', 6, 6, 'short ', 'needle', ' text'],
  ];
  for (const [text, position, length, before, match, after] of table) {
    assert.deepEqual(snippetAt(text, position, length), { before, match, after }, text.slice(0, 30));
  }
});

test('case folding keeps every position: a character whose lower case is longer stays as it is', () => {
  assert.equal(foldCase('ÀBC Straße'), 'àbc straße');
  const text = 'İstanbul KAPI';
  assert.equal(foldCase(text).length, text.length);
  assert.equal(foldCase(text).indexOf('kapi'), text.indexOf('KAPI'));
});

describe('the search dialog', () => {
  test('Italian: a one-character query shows the hint and runs no query', async () => {
    const room = await startWritingRoom('it');
    openSearchDialog();
    assert.equal(hint(), 'Scrivi almeno 2 caratteri.');
    const settle = () => new Promise((resolve) => setTimeout(resolve, 100));
    await settle(); // opening the dialog reads the project's texts ahead of the first search
    const before = room.queries.length;
    await runProjectSearch('  a ');
    await settle();
    assert.equal(hint(), 'Scrivi almeno 2 caratteri.');
    assert.equal(room.queries.length, before);
    await runProjectSearch('zz');
    assert.equal(hint(), 'Nessun risultato.');
  });

  test('title and text matches, any case, markup shown as text, regular-expression characters literal', async () => {
    await startWritingRoom();
    await addDocument('Only in the <b>title</b> Lighthouse', '<p>nothing here</p>');
    await addDocument('Second', '<p>The <b>light</b>HOUSE keeper &lt;script&gt;alert(1)&lt;/script&gt;</p>');
    await addDocument('Patterns', '<p>a.*b is literal; aXXb is not</p>');
    await runProjectSearch('lighthouse');
    assert.deepEqual(results(), [
      { title: 'Only in the <b>title</b> Lighthouse', snippet: null, mark: null },
      {
        title: 'Second',
        snippet: 'The lightHOUSE keeper <script>alert(1)</script>',
        mark: 'lightHOUSE',
      },
    ]);
    assert.equal(document.querySelector('#searchResults script, #searchResults b'), null);

    await runProjectSearch('<script>');
    assert.deepEqual(results(), [
      { title: 'Second', snippet: 'The lightHOUSE keeper <script>alert(1)</script>', mark: '<script>' },
    ]);
    await runProjectSearch('a.*b');
    assert.deepEqual(
      results().map((r) => r.mark),
      ['a.*b'],
    );
    await runProjectSearch('a'.repeat(100_000));
    assert.equal(hint(), 'No matches.');
  });

  test('60 matching documents list 50; a changed text is found after its save', async () => {
    await startWritingRoom();
    for (let i = 0; i < 60; i++) {
      await addDocument(`Chapter ${i}`, `<p>common word ${i}</p>`);
    }
    await runProjectSearch('common');
    assert.equal(results().length, 50);

    // The open document's text changes and is saved: the next search reads it again.
    document.getElementById('editor')!.innerHTML = '<p>freshly typed zebra</p>';
    const { saveDocumentNow } = await import('../workspace/save');
    await saveDocumentNow();
    await flushPendingSaves();
    await runProjectSearch('zebra');
    assert.deepEqual(
      results().map((r) => r.mark),
      ['zebra'],
    );
  });

  test('a search that answers after a later one is dropped; a failing search keeps what is shown', async () => {
    const room = await startWritingRoom();
    await addDocument('Alpha', '<p>alpha text</p>');
    await addDocument('Beta', '<p>beta text</p>');
    const held = room.holdQueries((query) => query.includes('length(content)'));
    const first = runProjectSearch('alpha');
    const second = runProjectSearch('beta');
    held.release();
    await Promise.all([first, second]);
    assert.deepEqual(
      results().map((r) => r.title),
      ['Beta'],
    );

    room.failQueries((query) => query.includes('length(content)'));
    await assert.rejects(runProjectSearch('alpha'));
    assert.deepEqual(
      results().map((r) => r.title),
      ['Beta'],
    );
  });

  test('clicking a result opens the document in the editor at its text and closes the dialog', async () => {
    await startWritingRoom();
    const id = await addDocument('Far', '<p>first paragraph</p><p>then <b>the</b> target word here</p>');
    openSearchDialog();
    await runProjectSearch('target');
    document.querySelector<HTMLElement>('#searchResults .search-result')!.click();
    for (let i = 0; i < 50 && state.documentId !== id; i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(state.documentId, id);
    assert.equal(state.workspaceView, 'editor');
    assert.equal((document.getElementById('searchDialog') as HTMLDialogElement).open, false);
    assert.equal(document.getSelection()?.toString(), 'target');
  });
});
