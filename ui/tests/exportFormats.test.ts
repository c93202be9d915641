// Export conversions as tables of HTML → output: file names, Markdown, the Word paragraphs, the
// .docx package read back by an independent reader (python-docx), and the print page. The walks
// are fed parsed markup of allowed elements only: the sanitiser in front of them runs faithfully
// only in WebKit, where the export journeys run the whole path.
import { domWindow } from './dom';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  type WordContent,
  markdownOf,
  printPageOf,
  safeFileName,
  wordContentOf,
} from '../workspace/exportFormats';
import { packWord } from '../workspace/wordPackage';

function parse(html: string): DocumentFragment {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.content;
}

test('safeFileName', () => {
  const hundred = 'a'.repeat(100);
  // [title, file name]
  const table: [string, string][] = [
    ['Chapter: 1/2', 'Chapter- 1-2'],
    [hundred, 'a'.repeat(80)],
    ['', 'documento'],
    ['   ', 'documento'],
    ['\\/:*?"<>|', 'documento'],
    [': / :', 'documento'],
    ['-', '-'],
    ['a  \t b', 'a b'],
    ['why?? "quoted" <x>', 'why- -quoted- -x-'],
    [`${'b'.repeat(79)}😀tail`, 'b'.repeat(79)], // never half a character
    [`${'c'.repeat(79)} d`, 'c'.repeat(79)],
  ];
  for (const [title, name] of table) {
    assert.equal(safeFileName(title), name, JSON.stringify(title));
  }
});

test('Markdown: the block and inline walks', () => {
  // [html, markdown]
  const table: [string, string][] = [
    ['<p>One</p><p>Two</p>', 'One\n\nTwo\n'],
    ['<p>line<br>break</p>', 'line  \nbreak\n'],
    ['<p>a<b> </b>b</p>', 'a b\n'],
    ['<ol><li>x</li><li>y</li><li>z</li></ol>', '1. x\n2. y\n3. z\n'],
    ['<ul><li>a</li><li>b <ul><li>nested</li></ul></li></ul>', '- a\n- b nested\n'],
    [
      '<p><u>under</u> <s>gone</s> <i>it</i> <em>em</em> <strong>b</strong> <b><i>bi</i></b></p>',
      'under ~~gone~~ *it* *em* **b** ***bi***\n',
    ],
    [
      '<h1>A</h1><h2> B </h2><h3>C</h3><blockquote>q <b>x</b><p>inner</p></blockquote>',
      '# A\n\n## B\n\n### C\n\n> q **x**inner\n',
    ],
    ['loose text<p>p</p>', 'loose text\n\np\n'],
    ['<p></p><p>  </p><br><br><br><p>x</p>', 'x\n'],
    ['<div style="text-align: center;">c</div><div><p>in</p></div>', 'c\n\nin\n'],
    ['<p>*not* <b>emphasis</b></p>', '*not* **emphasis**\n'],
    ['<ol><li>a</li></ol><ol><li>b</li></ol>', '1. a\n\n1. b\n'],
    ['', '\n'],
  ];
  for (const [html, markdown] of table) {
    assert.equal(markdownOf(parse(html)), markdown, html);
  }
});

test('Word: paragraphs, alignment, lists and runs', () => {
  // [html, paragraphs, number of numbering definitions]
  const table: [string, WordContent['paragraphs'], number][] = [
    ['<p style="text-align: center;">c</p>', [{ runs: [{ text: 'c' }], alignment: 'center' }], 0],
    [
      '<h2 style="text-align: justify;">h</h2>',
      [{ heading: 'Heading2', runs: [{ text: 'h' }], alignment: 'both' }],
      0,
    ],
    [
      '<h1>1</h1><h3 style="text-align: left;">3</h3>',
      [
        { heading: 'Heading1', runs: [{ text: '1' }] },
        { heading: 'Heading3', runs: [{ text: '3' }], alignment: 'left' },
      ],
      0,
    ],
    [
      '<blockquote style="text-align: right;">q</blockquote>',
      [{ indentLeft: 720, runs: [{ text: 'q' }], alignment: 'right' }],
      0,
    ],
    [
      '<ul><li style="text-align: right;">a</li><li>b</li></ul>',
      [
        { bullet: true, runs: [{ text: 'a' }] },
        { bullet: true, runs: [{ text: 'b' }] },
      ],
      0,
    ],
    [
      '<ol><li>a</li><li>b</li></ol><p>x</p><ol><li>c</li></ol>',
      [
        { numbering: 'ol-0', runs: [{ text: 'a' }] },
        { numbering: 'ol-0', runs: [{ text: 'b' }] },
        { runs: [{ text: 'x' }] },
        { numbering: 'ol-1', runs: [{ text: 'c' }] },
      ],
      2,
    ],
    [
      '<p>a<b>b<i>c</i></b><u>d</u><s>e</s> f<br>g</p>',
      [
        {
          runs: [
            { text: 'a' },
            { text: 'b', bold: true },
            { text: 'c', bold: true, italics: true },
            { text: 'd', underline: true },
            { text: 'e', strike: true },
            { text: ' f' },
            { break: true },
            { text: 'g' },
          ],
        },
      ],
      0,
    ],
    [
      '  loose  <p></p><br><div><p>in</p></div>',
      [{ runs: [{ text: 'loose' }] }, { runs: [{ text: 'in' }] }],
      0,
    ],
  ];
  for (const [html, paragraphs, numbering] of table) {
    const content = wordContentOf(parse(html));
    assert.deepEqual(content.paragraphs, paragraphs, html);
    assert.equal(content.numbering.length, numbering, html);
  }
});

test('the .docx package, read back by python-docx', async () => {
  const html =
    '<h1>Chapter</h1><p style="text-align: center;">Centred <b>bold</b> <i>it</i> <u>under</u> <s>gone</s><br>next</p>' +
    '<h2 style="text-align: justify;">Justified</h2><blockquote>Quote</blockquote>' +
    '<ul><li>bullet</li></ul><ol><li>one</li><li>two</li></ol><p>between</p><ol><li>again</li></ol>' +
    '<p>no\u0001 xml\ufffe break\ud800s</p>';
  const blob = await packWord('My title\uffff', wordContentOf(parse(html)));
  assert.equal(blob.type, 'application/vnd.openxmlformats-officedocument.wordprocessingml.document');
  const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-docx-'));
  try {
    const file = path.join(dir, 'out.docx');
    writeFileSync(file, Buffer.from(await blob.arrayBuffer()));
    const read = JSON.parse(
      execFileSync('/usr/bin/python3', [path.resolve('ui/tests/tools/read_docx.py'), file], {
        encoding: 'utf8',
      }),
    ) as {
      paragraphs: {
        style: string;
        alignment: string | null;
        indentTwips: number | null;
        numbering: Record<string, unknown> | null;
        runs: Record<string, unknown>[];
      }[];
    };
    const p = read.paragraphs;
    assert.deepEqual(
      p.map((x) => [x.style, x.alignment, x.runs.map((r) => r.text).join('')]),
      [
        ['Title', null, 'My title'],
        ['Heading 1', null, 'Chapter'],
        ['Normal', 'CENTER', 'Centred bold it under gone\nnext'],
        ['Heading 2', 'JUSTIFY', 'Justified'],
        ['Normal', null, 'Quote'],
        ['List Paragraph', null, 'bullet'],
        ['List Paragraph', null, 'one'],
        ['List Paragraph', null, 'two'],
        ['Normal', null, 'between'],
        ['List Paragraph', null, 'again'],
        ['Normal', null, 'no xml breaks'],
      ],
    );
    assert.deepEqual(p[2]!.runs, [
      { text: 'Centred ' },
      { text: 'bold', bold: true },
      { text: ' ' },
      { text: 'it', italic: true },
      { text: ' ' },
      { text: 'under', underline: true },
      { text: ' ' },
      { text: 'gone', strike: true },
      { text: '\n', break: true },
      { text: 'next' },
    ]);
    assert.equal(p[4]!.indentTwips, 720);
    assert.equal(p[5]!.numbering?.format, 'bullet');
    const [one, two, again] = [p[6]!.numbering!, p[7]!.numbering!, p[9]!.numbering!];
    assert.deepEqual(
      [one, two, again].map((n) => [n.format, n.text, n.start]),
      [
        ['decimal', '%1.', 1],
        ['decimal', '%1.', 1],
        ['decimal', '%1.', 1],
      ],
    );
    assert.equal(one.numId, two.numId, 'one list keeps counting');
    assert.notEqual(one.abstract, again.abstract, 'the second list restarts at 1');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the print page: language, title as text, the style sheet, the body under the title', () => {
  const hostile = '</title><script>alert(1)</script><img src=x onerror=alert(2)>';
  const page = printPageOf(hostile, parse('<p style="text-align: center;">Body</p>'), 'it');
  assert.ok(page.startsWith('<!DOCTYPE html><html lang="it">'));
  const parsed = new domWindow.DOMParser().parseFromString(page, 'text/html');
  assert.equal(parsed.querySelector('script, img'), null);
  assert.equal(parsed.title, hostile);
  assert.equal(parsed.querySelector('meta')?.getAttribute('charset'), 'utf-8');
  assert.match(
    parsed.querySelector('style')?.textContent ?? '',
    /^@page\{margin:2\.5cm\}body\{font-family:Georgia/,
  );
  const body = [...parsed.body.children].map((el) => el.outerHTML);
  assert.deepEqual(body, [
    `<h1 class="doc-title">${hostile.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')}</h1>`,
    '<p style="text-align: center;">Body</p>',
  ]);
});
