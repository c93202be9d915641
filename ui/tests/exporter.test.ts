// The export menu's actions in the writing room: what is downloaded under which name and type,
// the fallbacks of the export title, what goes to the host for printing, and failures that say
// so and leave nothing behind.
import './dom';
import assert from 'node:assert/strict';
import { after, afterEach, beforeEach, describe, test } from 'node:test';
import { setInterfaceLanguage } from '../shell/i18n';
import { state } from '../shell/state';
import { openDocument } from '../workspace/editor';
import { exportDocumentMarkdown, exportDocumentWord, printDocument } from '../workspace/exporter';
import { addDocument, startWritingRoom, stopWritingRoom } from './workspaceFixture';

after(stopWritingRoom);

interface Download {
  name: string;
  type: string;
  blob: Blob;
}

let downloads: Download[] = [];
let hostCalls: { op: string; args: Record<string, unknown> }[] = [];
const blobs = new Map<string, Blob>();
const realCreateObjectURL = URL.createObjectURL;

/** The web view would save a download; here its click is caught and recorded. */
function recordDownload(event: Event): void {
  const link = event.target as HTMLAnchorElement;
  if (link.tagName === 'A' && link.download) {
    event.preventDefault();
    const blob = blobs.get(link.href)!;
    downloads.push({ name: link.download, type: blob.type, blob });
  }
}

beforeEach(() => {
  downloads = [];
  hostCalls = [];
  blobs.clear();
  URL.createObjectURL = (blob: Blob) => {
    const url = `blob:tolvane-app://main/${blobs.size}`;
    blobs.set(url, blob);
    return url;
  };
  document.addEventListener('click', recordDownload);
});

afterEach(() => {
  URL.createObjectURL = realCreateObjectURL;
  document.removeEventListener('click', recordDownload);
});

function toast(): string {
  return document.getElementById('toast')?.textContent ?? '';
}

function menu(): HTMLDetailsElement {
  return document.getElementById('exportMenu') as HTMLDetailsElement;
}

/** Opens a document and shows the given title and HTML in the editor, as if typed. */
async function show(storedTitle: string, field: string, html: string): Promise<void> {
  const id = await addDocument(storedTitle, '');
  await openDocument(id);
  (document.getElementById('documentTitle') as HTMLInputElement).value = field;
  document.getElementById('editor')!.innerHTML = html;
}

/** Makes the host channel answer "print_document" (the headless bridge has no printer). */
function answerPrinting(answer: (args: Record<string, unknown>) => unknown): void {
  const channel = (
    globalThis as unknown as {
      webkit: { messageHandlers: { tolvane: { postMessage(m: string): Promise<unknown> } } };
    }
  ).webkit.messageHandlers.tolvane;
  const send = channel.postMessage.bind(channel);
  channel.postMessage = async (message: string) => {
    const { op, args } = JSON.parse(message) as { op: string; args: Record<string, unknown> };
    if (op !== 'print_document') {
      return send(message);
    }
    hostCalls.push({ op, args });
    return JSON.stringify(answer(args));
  };
}

describe('Markdown', () => {
  test('the title heading, the text, the file name and the type; the menu closes', async () => {
    await startWritingRoom();
    await show('Stored', 'Chapter: 1/2', '<p>One, two</p>');
    menu().open = true;
    await exportDocumentMarkdown();
    assert.equal(downloads.length, 1);
    assert.equal(downloads[0]!.name, 'Chapter- 1-2.md');
    assert.equal(downloads[0]!.type, 'text/markdown;charset=utf-8');
    assert.equal(await downloads[0]!.blob.text(), '# Chapter: 1/2\n\nOne, two\n');
    assert.equal(menu().open, false);
    assert.equal(toast(), 'Document exported');
  });

  test('an empty title field falls back to the stored title, then to "documento"', async () => {
    await startWritingRoom();
    await show('Stored name', '', '');
    await exportDocumentMarkdown();
    await show('', '', '<p>x</p>');
    await exportDocumentMarkdown();
    assert.deepEqual(
      await Promise.all(downloads.map(async (d) => [d.name, (await d.blob.text()).split('\n')[0]])),
      [
        ['Stored name.md', '# Stored name'],
        ['documento.md', '# documento'],
      ],
    );
  });

  test('with no document open nothing is exported', async () => {
    await startWritingRoom();
    await openDocument(null);
    menu().open = true;
    await exportDocumentMarkdown();
    await exportDocumentWord();
    await printDocument();
    assert.deepEqual(downloads, []);
    assert.equal(menu().open, false);
  });
});

describe('Word', () => {
  test('the package is downloaded under the title with its type', async () => {
    await startWritingRoom();
    await show('Stored', 'Report <2>', '<p>Body</p>');
    menu().open = true;
    await exportDocumentWord();
    assert.equal(downloads.length, 1);
    assert.equal(downloads[0]!.name, 'Report -2-.docx');
    assert.equal(
      downloads[0]!.type,
      'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
    );
    const bytes = new Uint8Array(await downloads[0]!.blob.arrayBuffer());
    assert.deepEqual([...bytes.slice(0, 2)], [0x50, 0x4b], 'a zip package');
    assert.equal(menu().open, false);
    assert.equal(toast(), 'Document exported');
  });

  test('a writer that fails to load or pack: no file, a toast, the menu still usable', async () => {
    await startWritingRoom('it');
    setInterfaceLanguage('it');
    await show('Stored', 'Title', '<p>Body</p>');
    menu().open = true;
    await exportDocumentWord(() => Promise.reject(new Error('chunk_load_failed')));
    await exportDocumentWord(async () => ({ packWord: () => Promise.reject(new Error('pack_failed')) }));
    assert.deepEqual(downloads, []);
    assert.equal(toast(), 'Esportazione non riuscita: nessun file è stato creato.');
    assert.equal(menu().open, true);
    await exportDocumentWord();
    assert.equal(downloads.length, 1, 'the next export works');
  });
});

describe('print', () => {
  test('the page goes to the host in the writing language, title and body sanitised', async () => {
    await startWritingRoom();
    const id = await addDocument('Stored', '', { lang: 'it' });
    await openDocument(id);
    (document.getElementById('documentTitle') as HTMLInputElement).value = '<b>Hostile</b>';
    answerPrinting(() => null);
    menu().open = true;
    await printDocument();
    assert.equal(hostCalls.length, 1);
    const page = String(hostCalls[0]!.args.html);
    assert.ok(page.startsWith('<!DOCTYPE html><html lang="it">'), page.slice(0, 60));
    assert.match(page, /<title>&lt;b&gt;Hostile&lt;\/b&gt;<\/title>/);
    assert.match(page, /<h1 class="doc-title">&lt;b&gt;Hostile&lt;\/b&gt;<\/h1>/);
    assert.equal(hostCalls[0]!.args.title, '-b-Hostile-b-');
    assert.equal(menu().open, false);
    assert.deepEqual(downloads, []);
    assert.equal(state.documentId, id);
  });

  test('a print the host refuses says so in a toast', async () => {
    await startWritingRoom();
    await show('Stored', 'T', '<p>x</p>');
    // The headless bridge has no print facility: it refuses the command.
    await printDocument();
    assert.equal(toast(), 'The export failed: no file was created.');
  });
});
