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
  surfaceRoots,
  widenToWholeText,
} from '../workspace/textWindow';

function paragraphs(count: number, length: number): string {
  return Array.from({ length: count }, (_, i) => `<p>${String(i).padEnd(length, 'x')}</p>`).join('');
}

function topLevelNodes(editor: HTMLElement): ChildNode[] {
  const nodes: ChildNode[] = [];
  for (let node = firstTopLevel(editor); node !== null; node = nextTopLevel(node)) {
    nodes.push(node);
  }
  return nodes;
}

/** The read-only parts hold their blocks in groups that are neither empty nor over 50 blocks. */
function assertGrouped(editor: HTMLElement, label: string): void {
  for (const part of surfaceContainers(editor)) {
    if (part !== editor) {
      assert.equal(part.className, 'editor-rest-group', label);
      assert.ok(
        part.childNodes.length > 0 && part.childNodes.length <= 50,
        `${label}: ${part.childNodes.length}`,
      );
    }
  }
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
    const [above, window, below] = surfaceRoots(editor);
    assert.ok(above && window === editor && below, `${count} paragraphs: windowed`);
    assert.equal(above.childNodes.length, 0);
    assert.ok(
      (editor.textContent ?? '').length <= 100_000,
      `${count} paragraphs: window of ${editor.childNodes.length}`,
    );
    assert.equal(surfaceHtml(editor), html);
    assertGrouped(editor, `${count} paragraphs, opened`);
    const nodes = topLevelNodes(editor);
    assert.equal(nodes.length, count);
    assert.ok(nodes.every((node, i) => (node.textContent ?? '').startsWith(String(i))));

    // Around a paragraph in the middle, back to the start, to the end, and the whole text: the
    // parts still read back as the text put in, in bounded groups.
    for (const [place, at] of [
      ['middle', nodes[Math.floor(count / 2)]!],
      ['start', nodes[3]!],
      ['end', nodes[count - 2]!],
      ['middle again', nodes[Math.floor(count / 3)]!],
    ] as const) {
      fitTextWindow(editor, at);
      assert.equal(at.parentNode, editor, place);
      assert.ok((editor.textContent ?? '').length <= 100_000, place);
      assert.equal(surfaceHtml(editor), html, place);
      assert.deepEqual(topLevelNodes(editor), nodes, place);
      assertGrouped(editor, `${count} paragraphs, ${place}`);
    }
    assert.ok(above.childNodes.length > 0 && below.childNodes.length > 0);
    widenToWholeText();
    assert.equal(editor.childNodes.length, count);
    assert.deepEqual(surfaceContainers(editor), [...above.children, editor, ...below.children]);
    assert.equal(above.childNodes.length + below.childNodes.length, 0);
    assert.equal(surfaceHtml(editor), html);
  }
  // A text at or under the limit is the editable page alone.
  const short = paragraphs(LONG_TEXT / 1000, 990);
  loadSurfaceHtml(editor, short);
  assert.deepEqual(surfaceContainers(editor), [editor]);
  assert.equal(editor.innerHTML, short);
});
