// Find and replace: the in-place replacement over text nodes, and replace-all in the open
// document as one tracked "replace_all" (its ledger entry, the pasted replacement's disclosure,
// and every failure leaving the text as it was), against the real SQL bridge.
import './dom';
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { byId } from '../shell/dom';
import { state } from '../shell/state';
import { openDocument } from '../workspace/editor';
import { openReplaceDialog, replaceAllInDocument, replaceInTextNodes } from '../workspace/search';
import { addDocument, startWritingRoom, stopWritingRoom } from './workspaceFixture';

after(stopWritingRoom);

test('replaceInTextNodes: any case, from the left, literal, never across two text nodes', () => {
  // [html, find, replacement, html after, count]
  const table: [string, string, string, string, number][] = [
    ['<p>word Word WORD</p>', 'word', 'TERM', '<p>TERM TERM TERM</p>', 3],
    ['<p>aaa</p>', 'aa', 'b', '<p>ba</p>', 1],
    ['<p>a.*b axxb</p>', 'a.*b', '$&', '<p>$&amp; axxb</p>', 1],
    ['<p>wo<b>rd</b> word</p>', 'word', 'X', '<p>wo<b>rd</b> X</p>', 1],
    ['<p>the <b>cat</b> cat</p>', 'cat', 'dog', '<p>the <b>dog</b> dog</p>', 2],
    ['<p>İstanbul ISTANBUL</p>', 'istanbul', 'Roma', '<p>İstanbul Roma</p>', 1],
    ['<p>x</p>', '', 'y', '<p>x</p>', 0],
  ];
  for (const [html, find, replacement, expected, count] of table) {
    const root = document.createElement('div');
    root.innerHTML = html;
    assert.equal(replaceInTextNodes(root, find, replacement), count, `${html} ${find}`);
    assert.equal(root.innerHTML, expected, `${html} ${find}`);
  }
});

function editor(): HTMLElement {
  return document.getElementById('editor')!;
}

function field(id: 'replaceFind' | 'replaceWith'): HTMLInputElement {
  return byId<HTMLInputElement>(id); // builds the dialog, as opening it does
}

function result(): string {
  return byId('replaceResult').textContent ?? '';
}

/** Types a value into a field (the input an author's typing raises). */
function type(id: 'replaceFind' | 'replaceWith', value: string): void {
  field(id).value = value;
  field(id).dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: value }));
}

/** Pastes a value into a field. */
function paste(id: 'replaceFind' | 'replaceWith', value: string): void {
  field(id).dispatchEvent(new Event('paste'));
  field(id).value = value;
  field(id).dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste' }));
}

async function ledger(db: Awaited<ReturnType<typeof startWritingRoom>>['db']) {
  return db.select<Record<string, unknown>>(
    'SELECT operation_type,source,inserted_characters,deleted_characters,metadata_json,sequence_no FROM content_operations WHERE document_id=$1 ORDER BY sequence_no',
    [state.documentId],
  );
}

/** Opens a new document holding the HTML (put into the page as it is: only WebKit sanitises faithfully). */
async function openText(html: string): Promise<string> {
  const id = await addDocument('Text', html);
  await openDocument(id);
  editor().innerHTML = html;
  return id;
}

describe('replace all', () => {
  test('no open document or an empty find field asks what to find', async () => {
    await startWritingRoom();
    openReplaceDialog();
    type('replaceFind', '');
    await replaceAllInDocument();
    assert.equal(result(), 'Type what to find.');
    await openDocument(null);
    type('replaceFind', 'x');
    await replaceAllInDocument();
    assert.equal(result(), 'Type what to find.');
  });

  test('a typed replacement: every case replaced by the capitals, one ledger entry, the text saved', async () => {
    const { db } = await startWritingRoom();
    const id = await openText('<p>a cat, a Cat, a <b>c</b>at</p>');
    type('replaceFind', 'cat');
    type('replaceWith', 'DOGS');
    await replaceAllInDocument();
    assert.equal(result(), '2 occurrences replaced.');
    assert.equal(editor().innerHTML, '<p>a DOGS, a DOGS, a <b>c</b>at</p>');
    assert.deepEqual(await ledger(db), [
      {
        operation_type: 'replace_all',
        source: 'typed_command',
        inserted_characters: 8,
        deleted_characters: 6,
        metadata_json: '{"occurrenceCount":2}',
        sequence_no: 1,
      },
    ]);
    const [stored] = await db.select('SELECT content FROM documents WHERE id=$1', [id]);
    assert.match(String(stored?.content), /DOGS, a DOGS/);

    // The same text again changes nothing and records nothing.
    type('replaceFind', 'dogs');
    type('replaceWith', 'DOGS');
    await replaceAllInDocument();
    assert.equal(result(), 'No matches in this document.');
    assert.equal((await ledger(db)).length, 1);
  });

  test('a pasted replacement is "clipboard_command" with its disclosure; typing into the emptied field is typed again', async () => {
    const { db } = await startWritingRoom();
    await openText('<p>x and x and x</p>');
    type('replaceFind', 'x');
    paste('replaceWith', 'yy');
    assert.equal(state.replaceInputPasted, true);
    const pastedBefore = state.stats.pasted;
    await replaceAllInDocument();
    assert.equal(result(), '3 occurrences replaced.');
    assert.equal(state.replaceInputPasted, false);
    assert.equal(state.stats.pasted - pastedBefore, 6);
    const disclosures = await db.select(
      'SELECT character_count,origin FROM paste_disclosures WHERE document_id=$1',
      [state.documentId],
    );
    assert.deepEqual(disclosures, [{ character_count: 6, origin: null }]);

    paste('replaceWith', 'zz');
    type('replaceWith', '');
    assert.equal(state.replaceInputPasted, false);
    type('replaceFind', 'yy');
    type('replaceWith', 'w');
    await replaceAllInDocument();
    assert.deepEqual(
      (await ledger(db)).map((row) => row.source),
      ['clipboard_command', 'typed_command'],
    );
  });

  test('texts of 100,000 characters; a result over 1,000,000 code points changes nothing and says so', async () => {
    const { db } = await startWritingRoom();
    await openText('<p>one x two x three</p>');
    const long = 'L'.repeat(100_000);
    type('replaceFind', 'x');
    paste('replaceWith', long);
    await replaceAllInDocument();
    assert.equal(result(), '2 occurrences replaced.');
    type('replaceFind', long);
    type('replaceWith', 'x');
    await replaceAllInDocument();
    assert.equal(result(), '2 occurrences replaced.');
    // (Compared without a diff: a diff of texts this long takes minutes.)
    assert.ok(editor().innerHTML === '<p>one x two x three</p>', 'back to the text it was');

    // Eleven occurrences of a 100,000-character replacement push the text past the limit.
    editor().innerHTML = `<p>${'x '.repeat(11)}</p>`;
    const html = editor().innerHTML;
    const entries = (await ledger(db)).length;
    paste('replaceWith', long);
    type('replaceFind', 'x');
    await replaceAllInDocument();
    assert.equal(result(), 'The replacement was not applied because its proof event could not be recorded.');
    assert.ok(editor().innerHTML === html, 'the text is as it was');
    assert.equal((await ledger(db)).length, entries);
    assert.equal(state.replaceInputPasted, true, 'a failed replacement keeps the pasted flag');
  });

  test('a ledger entry that cannot be stored leaves the text and records nothing', async () => {
    const room = await startWritingRoom();
    await openText('<p>keep this text</p>');
    room.failQueries((query) => query.startsWith('INSERT INTO content_operations'));
    type('replaceFind', 'keep');
    type('replaceWith', 'lose');
    await replaceAllInDocument();
    assert.equal(result(), 'The replacement was not applied because its proof event could not be recorded.');
    assert.equal(editor().innerHTML, '<p>keep this text</p>');
    room.clearFailures();
    assert.deepEqual(await ledger(room.db), []);
  });
});
