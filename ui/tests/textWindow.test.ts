// The window through which long texts are edited, on its own: what it holds, and that the text
// read through its parts is the text put in.
import { domWindow } from './dom';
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
import { editorPlainText, surfaceWordCount, visibleText } from '../workspace/surface';
import { collapseWhitespace, countWords } from '../proof/text';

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

test('the kept word count follows each kind of edit as a fresh count would', () => {
  const observer = (domWindow as unknown as Record<string, unknown>).MutationObserver;
  Object.defineProperty(globalThis, 'MutationObserver', { value: observer, configurable: true });
  const editor = document.getElementById('editor')!;
  // The parts' text end to end, as the text in one piece reads.
  const fresh = (): number =>
    countWords(collapseWhitespace(surfaceContainers(editor).map(visibleText).join('')));
  const paragraph = (text: string): HTMLElement => {
    const p = document.createElement('p');
    p.textContent = text;
    return p;
  };
  // The i-th paragraph (runs of text between paragraphs are not counted).
  const block = (i: number): HTMLElement =>
    topLevelNodes(editor).filter((node) => node.nodeName === 'P')[i] as HTMLElement;
  const steps: [string, () => void][] = [
    ['a word typed into a paragraph', () => ((block(1).firstChild as Text).data += ' more')],
    [
      'two edits of a paragraph, its text read between them (a checkpoint)',
      () => {
        (block(1).firstChild as Text).data += ' again';
        editorPlainText();
        (block(1).firstChild as Text).data += ' and again';
      },
    ],
    ['a node added inside a paragraph', () => block(0).append(' and', document.createElement('br'), 'on')],
    ['a new paragraph (Enter)', () => block(2).after(paragraph('new words here'))],
    ['a paragraph deleted', () => block(0).remove()],
    ['a paragraph moved', () => editor.prepend(block(2))],
    ['a paragraph emptied', () => block(1).replaceChildren(document.createElement('br'))],
    ['white space between paragraphs', () => block(0).after(document.createTextNode('\n  '))],
    ['a run of inline text between paragraphs', () => block(1).after(document.createTextNode('run'))],
    ['a second run, a paragraph further', () => block(2).after(document.createTextNode('on'))],
    // "run" and "on" meet: one word where there were two.
    ['the paragraph between the two runs deleted', () => block(2).remove()],
    ['an edit next to the runs', () => ((block(0).firstChild as Text).data += ' end')],
  ];
  for (const [label, html] of [
    ['a short text', '<p>one two</p><p>three four five</p><p>six</p><p>seven eight</p>'],
    ['a long text', paragraphs(12_000, 100).replace('<p>0', '<p>zero one 0')],
  ] as const) {
    // Opened after a text whose count follows its blocks.
    loadSurfaceHtml(editor, '<p>before</p>');
    assert.equal(surfaceWordCount(), 1);
    loadSurfaceHtml(editor, html);
    assert.equal(surfaceWordCount(), fresh(), `${label}: opened`);
    for (const [step, edit] of steps) {
      edit();
      assert.equal(surfaceWordCount(), fresh(), `${label}: ${step}`);
      assert.equal(surfaceWordCount(), fresh(), `${label}: ${step}, asked again`);
    }
    // A window move and a paragraph typed into far below it.
    if (surfaceRoots(editor).length === 3) {
      const nodes = topLevelNodes(editor);
      fitTextWindow(editor, nodes[6_000]!);
      assert.equal(surfaceWordCount(), fresh(), `${label}: window moved`);
      (nodes[9_000]!.firstChild as Text).data += ' far below';
      assert.equal(surfaceWordCount(), fresh(), `${label}: typed far below`);
    }
  }
});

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

test('a long text reads the same through its groups as in one piece, after edits and moves', () => {
  // The surface keeps what it read until a change it observes.
  const observer = (domWindow as unknown as Record<string, unknown>).MutationObserver;
  Object.defineProperty(globalThis, 'MutationObserver', { value: observer, configurable: true });
  const editor = document.getElementById('editor')!;
  // Runs of inline text among the paragraphs, some where a group ends, and empty paragraphs:
  // 1.1 million characters.
  const filler = 'and then a few more words to make the line long enough '.repeat(2);
  const html = Array.from({ length: 11_000 }, (_, i) =>
    i % 97 === 0 ? `tail ${i} <b>bold</b>` : `<p>Line ${i} holds ${i % 7 === 0 ? '' : filler}words</p>`,
  ).join('');
  const expected = (markup: string): [string, number] => {
    const whole = document.createElement('div');
    whole.innerHTML = markup;
    const text = collapseWhitespace(visibleText(whole));
    return [text, countWords(text)];
  };
  loadSurfaceHtml(editor, html);
  const read = (): [string, number] => [editorPlainText(), surfaceWordCount()];
  assert.deepEqual(read(), expected(html));
  assert.deepEqual(read(), expected(html), 'read again, from what was kept');

  // A paragraph of the part below the window changes, then the window moves onto it.
  const nodes = topLevelNodes(editor);
  // One in a group of paragraphs only (a group holding an inline run is read node by node).
  const far = nodes.find(
    (node, i) =>
      i > 9_000 &&
      node.nodeName === 'P' &&
      Array.from(node.parentNode!.childNodes).every((sibling) => sibling.nodeName === 'P'),
  )!;
  const farText = far.textContent!;
  assert.notEqual(far.parentNode, editor);
  (far.firstChild as Text).data = 'Changed far below';
  const changed = html.replace(farText, 'Changed far below');
  assert.deepEqual(read(), expected(changed));
  fitTextWindow(editor, far);
  assert.equal(far.parentNode, editor);
  assert.deepEqual(read(), expected(changed));
  fitTextWindow(editor, nodes[20]!);
  assert.deepEqual(read(), expected(changed));
});
