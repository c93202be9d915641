// The window through which long texts are edited, on its own: what it holds, and that the text
// read through its parts is the text put in.
import './dom';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  LONG_TEXT,
  firstTopLevel,
  fitTextWindow,
  loadSurfaceHtml,
  nextTopLevel,
  surfaceContainers,
  surfaceHtml,
} from '../workspace/textWindow';

function paragraphs(count: number, length: number): string {
  return Array.from({ length: count }, (_, i) => `<p>${String(i).padEnd(length, 'x')}</p>`).join('');
}

function topLevelTexts(editor: HTMLElement): string[] {
  const texts: string[] = [];
  for (let node = firstTopLevel(editor); node !== null; node = nextTopLevel(node)) {
    texts.push(node.textContent ?? '');
  }
  return texts;
}

test('a long text opens with a bounded window at its start, and reads back whole and in order', () => {
  const editor = document.getElementById('editor')!;
  // [paragraphs, characters each]: short paragraphs bound the window by blocks, long ones by
  // characters; a window never holds the whole of a long text.
  for (const [count, length] of [
    [12_000, 100],
    [150, 10_000],
  ] as const) {
    const html = paragraphs(count, length);
    loadSurfaceHtml(editor, html);
    const [above, window, below] = surfaceContainers(editor);
    assert.ok(above && window === editor && below, `${count} paragraphs: windowed`);
    assert.equal(above.childNodes.length, 0);
    assert.ok(
      (editor.textContent ?? '').length <= 100_000,
      `${count} paragraphs: window of ${editor.childNodes.length}`,
    );
    assert.equal(surfaceHtml(editor), html);
    const texts = topLevelTexts(editor);
    assert.equal(texts.length, count);
    assert.ok(texts.every((text, i) => text.startsWith(String(i))));

    // Around a paragraph in the middle: the parts still read back as the text put in.
    const middle = below.childNodes[Math.floor(below.childNodes.length / 2)]!;
    fitTextWindow(editor, middle);
    assert.equal(middle.parentNode, editor);
    assert.ok(above.childNodes.length > 0 && below.childNodes.length > 0);
    assert.ok((editor.textContent ?? '').length <= 100_000);
    assert.equal(surfaceHtml(editor), html);
  }
  // A text at or under the limit is the editable page alone.
  const short = paragraphs(LONG_TEXT / 1000, 990);
  loadSurfaceHtml(editor, short);
  assert.deepEqual(surfaceContainers(editor), [editor]);
  assert.equal(editor.innerHTML, short);
});
