// The studio document model without the editor kit: validation (paths and problems),
// normalisation, canonical JSON, hashes and text forms, and the stored-HTML converter, including
// hostile and oversized input.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';
import {
  normalizeLegacyText,
  studioHashes,
  studioPlainText,
  toCanonicalJson,
  validateStudioBody,
  validateStudioDocument,
} from '../studio/document';
import { buildLegacyDesktopMirror, convertLegacyHtml } from '../studio/legacy';

const sha = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');

function record(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    schemaVersion: 1,
    id: 'd1',
    projectId: 'p1',
    title: 'T',
    body: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'a' }] }] },
    language: 'en',
    createdAt: '2026-01-31T09:15:00.000Z',
    updatedAt: '2026-01-31T09:15:00.000Z',
    ...overrides,
  };
}

const para = (...content: unknown[]) =>
  content.length > 0 ? { type: 'paragraph', content } : { type: 'paragraph' };
const text = (t: string, marks?: unknown[]) =>
  marks ? { type: 'text', text: t, marks } : { type: 'text', text: t };
const body = (...content: unknown[]) => ({ type: 'doc', content });

/** The message of what `run` throws, with its error's name. */
function failure(run: () => unknown): string {
  try {
    run();
  } catch (error) {
    return `${(error as Error).name} ${(error as Error).message}`;
  }
  return 'no failure';
}

describe('validation', () => {
  test('failures carry the path and the problem', () => {
    const cases: [string, Record<string, unknown>, string][] = [
      ['string version', { schemaVersion: '1' }, '$document.schemaVersion: expected integer'],
      ['version 2', { schemaVersion: 2 }, '$document.schemaVersion: unsupported schema version 2'],
      ['blank id', { id: '  ' }, '$document.id: must not be empty'],
      ['numeric project', { projectId: 3 }, '$document.projectId: expected string'],
      ['bad date', { createdAt: 'yesterday' }, '$document.createdAt: expected ISO date'],
      ['body not doc', { body: { type: 'page', content: [] } }, "$document.body.type: expected 'doc'"],
      ['content not list', { body: { type: 'doc', content: {} } }, '$document.body.content: expected array'],
      ['null node', { body: body(null) }, '$document.body.content[0]: expected object'],
      [
        'unknown block',
        { body: body({ type: 'table' }) },
        "$document.body.content[0].type: unsupported block node 'table'",
      ],
      [
        'heading level 7',
        { body: body({ type: 'heading', attrs: { level: 7 } }) },
        '$document.body.content[0].attrs.level: heading level must be between 1 and 6',
      ],
      [
        'heading without attrs',
        { body: body({ type: 'heading' }) },
        '$document.body.content[0].attrs: expected object',
      ],
      [
        'list child',
        { body: body({ type: 'bullet_list', content: [para()] }) },
        '$document.body.content[0].content[0].type: list content must contain list_item nodes',
      ],
      [
        'start 0',
        { body: body({ type: 'ordered_list', attrs: { start: 0 }, content: [] }) },
        '$document.body.content[0].attrs.start: expected a positive integer',
      ],
      [
        'alignment',
        { body: body({ type: 'paragraph', attrs: { alignment: 'middle' } }) },
        '$document.body.content[0].attrs.alignment: expected one of left, center, right, justify',
      ],
      [
        'direction before style',
        { body: body({ type: 'paragraph', attrs: { style: 4, direction: 'up' } }) },
        '$document.body.content[0].attrs.direction: expected one of ltr, rtl, auto',
      ],
      [
        'infinite indent',
        { body: body({ type: 'paragraph', attrs: { indentLeft: Infinity } }) },
        '$document.body.content[0].attrs.indentLeft: expected finite number',
      ],
      [
        'zero line height',
        { body: body({ type: 'paragraph', attrs: { lineHeight: 0 } }) },
        '$document.body.content[0].attrs.lineHeight: expected a positive number',
      ],
      [
        'keepWithNext',
        { body: body({ type: 'paragraph', attrs: { keepWithNext: 'yes' } }) },
        '$document.body.content[0].attrs.keepWithNext: expected boolean',
      ],
      [
        'image width',
        { body: body({ type: 'image', attrs: { assetId: 'a', width: -1 } }) },
        '$document.body.content[0].attrs.width: expected a positive number',
      ],
      [
        'mark href',
        {
          body: body(para(text('a'), text('b', [{ type: 'bold' }, { type: 'link', attrs: { href: ' ' } }]))),
        },
        '$document.body.content[0].content[1].marks[1].attrs.href: must not be empty',
      ],
      [
        'unknown mark',
        { body: body(para(text('a', [{ type: 'code' }]))) },
        "$document.body.content[0].content[0].marks[0].type: unsupported mark 'code'",
      ],
      [
        'unknown inline',
        { body: body(para({ type: 'image' })) },
        "$document.body.content[0].content[0].type: unsupported inline node 'image'",
      ],
      [
        'marks not list',
        { body: body(para({ type: 'text', text: 'a', marks: {} })) },
        '$document.body.content[0].content[0].marks: expected array',
      ],
    ];
    for (const [name, overrides, message] of cases) {
      assert.equal(
        failure(() => validateStudioDocument(record(overrides))),
        `StudioDocumentValidationError ${message}`,
        name,
      );
    }
    assert.equal(
      failure(() => validateStudioBody([])),
      'StudioDocumentValidationError $body: expected object',
    );
  });

  test('normalisation: NFC, line ends, absent attributes, marks, colours, negative zero', () => {
    const valid = validateStudioDocument(
      record({
        title: 'Caffe\u0301\r\nx\ry',
        extra: 'dropped',
        createdAt: '2026-01-31T10:15:00+01:00',
        body: body(
          {
            type: 'paragraph',
            attrs: {},
            content: [text('a', [{ type: 'italic' }, { type: 'bold' }, { type: 'italic' }])],
          },
          { type: 'ordered_list', content: [] },
          { type: 'ordered_list', attrs: {}, content: [] },
          para(
            text('c', [
              { type: 'underline' },
              { type: 'text_color', attrs: { color: '#AABBCC' } },
              { type: 'bold' },
            ]),
          ),
          para(text('d', [])),
          { type: 'paragraph', attrs: { indentLeft: -0, unknown: 1 } },
        ),
      }),
    );
    assert.equal(valid.title, 'Caffé\nx\ny');
    assert.equal(valid.createdAt, '2026-01-31T09:15:00.000Z');
    assert.equal(
      toCanonicalJson(valid.body),
      toCanonicalJson(
        body(
          para(text('a', [{ type: 'bold' }, { type: 'italic' }])),
          { type: 'ordered_list', content: [] },
          { type: 'ordered_list', content: [] },
          para(
            text('c', [
              { type: 'text_color', attrs: { color: '#aabbcc' } },
              { type: 'bold' },
              { type: 'underline' },
            ]),
          ),
          para(text('d')),
          { type: 'paragraph', attrs: { indentLeft: 0 } },
        ),
      ),
    );
    assert.ok(!('extra' in valid));
    assert.ok(toCanonicalJson(valid).startsWith('{"body":'));
  });

  test('marks sort with attributes first, then plain marks by name', () => {
    const marks = [
      { type: 'underline' },
      { type: 'superscript' },
      { type: 'bold' },
      { type: 'link', attrs: { href: 'b' } },
      { type: 'strike' },
      { type: 'highlight', attrs: { color: 'red' } },
      { type: 'subscript' },
      { type: 'italic' },
    ];
    const [node] = (
      validateStudioBody(body(para(text('x', marks)))).content[0] as {
        content: { marks: { type: string }[] }[];
      }
    ).content;
    assert.deepEqual(
      node?.marks.map((m) => m.type),
      ['highlight', 'link', 'bold', 'italic', 'strike', 'subscript', 'superscript', 'underline'],
    );
  });
});

describe('canonical JSON', () => {
  test('key order, undefined members and negative zero do not change the text', () => {
    assert.equal(toCanonicalJson({ b: 1, a: [-0, { d: undefined, c: 'x' }] }), '{"a":[0,{"c":"x"}],"b":1}');
    assert.equal(toCanonicalJson({ z: 1, a: undefined }), toCanonicalJson({ z: 1 }));
    assert.equal(toCanonicalJson({ '10': 1, '9': 2, a: 3 }), '{"10":1,"9":2,"a":3}');
  });

  test('refusals', () => {
    const cases: [unknown, string][] = [
      [{ a: NaN }, '$.a: non-finite numbers are not canonical JSON'],
      [JSON.parse('{"x":{"__proto__":1}}'), '$.x.__proto__: unsafe object key'],
      [{ constructor: 1 }, '$.constructor: unsafe object key'],
      [[1, () => 1], "$[1]: unsupported JSON value 'function'"],
      [{ n: 1n }, "$.n: unsupported JSON value 'bigint'"],
    ];
    for (const [value, message] of cases) {
      assert.equal(
        failure(() => toCanonicalJson(value)),
        `StudioDocumentValidationError ${message}`,
      );
    }
  });
});

describe('text forms and hashes', () => {
  test('normalizeLegacyText', () => {
    const cases: [string, string][] = [
      ['<p>a</p><p>b</p>', 'a b'],
      ['&amp;lt;', '<'],
      ['x&nbsp;&nbsp;y\u00a0\n\tz', 'x y z'],
      ['a <b>tag</b>-like <i', 'a tag -like <i'],
      ['1 < 2 and 3 > 2', '1 2'],
      ['', ''],
    ];
    for (const [input, expected] of cases) {
      assert.equal(normalizeLegacyText(input), expected, input);
    }
  });

  test('plain text joins blocks by line feeds and leaves empty blocks out', () => {
    const value = body(
      para(text('a'), { type: 'hard_break' }, text('b'), { type: 'footnote_reference', attrs: { id: 'f' } }),
      para(),
      { type: 'blockquote', content: [para(text('q'))] },
      { type: 'image', attrs: { assetId: 'x' } },
      { type: 'bullet_list', content: [{ type: 'list_item', content: [para(text('i'))] }] },
    );
    assert.equal(studioPlainText(value), 'a b q i');
    assert.equal(studioPlainText(body(para())), '');
  });

  test('what each hash covers', async () => {
    const base = await studioHashes(record());
    const created = await studioHashes(record({ createdAt: '2020-01-01T00:00:00.000Z' }));
    const titled = await studioHashes(record({ title: 'Other' }));
    const empty = await studioHashes(record({ body: body(para()) }));
    assert.deepEqual(created, base);
    assert.equal(titled.documentHash, base.documentHash);
    assert.equal(titled.contentHash, base.contentHash);
    assert.notEqual(titled.metadataHash, base.metadataHash);
    assert.equal(base.contentHash, sha('a'));
    assert.equal(empty.contentHash, sha(''));
    assert.equal(
      base.documentHash,
      sha(
        '{"body":{"content":[{"content":[{"text":"a","type":"text"}],"type":"paragraph"}],"type":"doc"},"format":"tolvane-studio-document","schemaVersion":1}',
      ),
    );
    await assert.rejects(studioHashes(record({ schemaVersion: 2 })), {
      name: 'StudioDocumentValidationError',
    });
  });
});

describe('stored HTML converter', () => {
  test('conversions', () => {
    const cases: [string, unknown][] = [
      ['<p>a</p><p>b</p>', body(para(text('a')), para(text('b')))],
      ['x<b>y</b>', body(para(text('x'), text('y', [{ type: 'bold' }])))],
      ['<div><br></div>', body(para({ type: 'hard_break' }))],
      ['', body()],
      [
        '<p style="text-align: center;">c</p>',
        body({ type: 'paragraph', attrs: { alignment: 'center' }, content: [text('c')] }),
      ],
      [
        '<h2 align="RIGHT">h</h2>',
        body({ type: 'heading', attrs: { alignment: 'right', level: 2 }, content: [text('h')] }),
      ],
      [
        '<blockquote style="text-align: center;"></blockquote>',
        body({ type: 'blockquote', content: [para()] }),
      ],
      [
        '<ul style="text-align: right;">\n <li>i</li> </ul>',
        body({ type: 'bullet_list', content: [{ type: 'list_item', content: [para(text('i'))] }] }),
      ],
      [
        '<ol><li></li></ol>',
        body({ type: 'ordered_list', content: [{ type: 'list_item', content: [para()] }] }),
      ],
      ['<li>loose</li>', body({ type: 'list_item', content: [para(text('loose'))] })],
      ['  <b> </b>  <p>x</p>', body(para(text('x')))],
      [
        '<p><strong><em>a</em></strong><b>b</b>c</p>',
        body(
          para(text('a', [{ type: 'bold' }, { type: 'italic' }]), text('b', [{ type: 'bold' }]), text('c')),
        ),
      ],
      ['<p>a<!-- hidden <b> -->b</p>', body(para(text('ab')))],
      [
        '<p>1 < 2 &AMP; &#x1F600; &#65; &bogus; &#xD800; &#99999999;</p>',
        body(para(text('1 < 2 & 😀 A &bogus; &#xD800; &#99999999;'))),
      ],
      ['<p>x<br/>y</p>', body(para(text('x'), { type: 'hard_break' }, text('y')))],
    ];
    for (const [html, expected] of cases) {
      assert.equal(toCanonicalJson(convertLegacyHtml(html)), toCanonicalJson(expected), html);
    }
  });

  test('failures carry the tag offset', () => {
    const cases: [unknown, string][] = [
      [42, 'EditorDocumentConversionError $legacy: expected HTML string'],
      [
        '<p>a<span>b</span></p>',
        'EditorDocumentConversionError $legacy@4: unsupported legacy element <span>',
      ],
      ['<p>a</b>', 'EditorDocumentConversionError $legacy@4: unexpected closing tag </b>'],
      ['<p><b>a</p>', 'EditorDocumentConversionError $legacy@7: unexpected closing tag </p>'],
      ['<p>a', 'EditorDocumentConversionError $legacy: unclosed <p> element'],
      [
        '<p><ul><li>x</li></ul></p>',
        'EditorDocumentConversionError $legacy@3: block element <ul> is not valid inline',
      ],
      ['<ul><p>x</p></ul>', 'EditorDocumentConversionError $legacy@4: ul requires li children'],
      ['<ol>text</ol>', 'EditorDocumentConversionError $legacy@0: ol requires li children'],
    ];
    for (const [html, message] of cases) {
      assert.equal(
        failure(() => convertLegacyHtml(html)),
        message,
        String(html),
      );
    }
  });

  test('a mirror of two paragraphs is content-hash compatible; a tag-like text is not', async () => {
    const source = {
      id: 'd',
      projectId: 'p',
      title: 't',
      language: '',
      createdAt: '2026-01-01T00:00:00Z',
      updatedAt: '2026-01-02T00:00:00Z',
    };
    const two = await buildLegacyDesktopMirror({ ...source, html: '<p>a</p><p>b</p>' });
    assert.equal(two.contentHash, sha('a b'));
    assert.equal(two.legacyContentHash, sha('a b'));
    assert.equal(two.contentHashCompatible, true);
    assert.equal(JSON.parse(two.canonicalJson).language, 'und');
    const tagLike = await buildLegacyDesktopMirror({ ...source, html: '<p>&lt;x&gt; y</p>' });
    assert.equal(tagLike.contentHashCompatible, false);
  });
});

describe('hostile and oversized input', () => {
  /** Converting must give a body or a failure with a path: nothing else may escape. */
  function convertsOrFailsWithPath(html: string, label: string): void {
    try {
      convertLegacyHtml(html);
    } catch (error) {
      const e = error as Error;
      assert.ok(
        (e.name === 'EditorDocumentConversionError' || e.name === 'StudioDocumentValidationError') &&
          /^\$(legacy|body)\S*: /.test(e.message),
        `${label}: ${e.name} ${e.message}`,
      );
    }
  }

  test('the sanitiser corpus and random markup convert or fail with a path', async () => {
    const corpusPath = path.resolve('testdata/corpora/dompurify-expect.mjs');
    const corpus = (await import(pathToFileURL(corpusPath).href)).default as {
      payload: unknown;
      expected?: unknown;
    }[];
    assert.ok(corpus.length > 200);
    for (const [index, item] of corpus.entries()) {
      convertsOrFailsWithPath(String(item.payload), `payload ${index}`);
      for (const expected of [item.expected].flat()) {
        if (typeof expected === 'string') {
          convertsOrFailsWithPath(expected, `expected ${index}`);
        }
      }
    }
    // Random markup over the converter's own alphabet, seeded so a failure repeats.
    const pieces = [
      '<p>',
      '</p>',
      '<b>',
      '</b>',
      '<i>',
      '</i>',
      '<ul>',
      '</ul>',
      '<li>',
      '</li>',
      '<br>',
      '<br/>',
      '<blockquote>',
      '</blockquote>',
      '<h1 style="text-align: center">',
      '</h1>',
      '<div>',
      '</div>',
      '<',
      '>',
      '&amp;',
      '&#',
      ';',
      'x',
      ' ',
      '\r\n',
      '<!--',
      '-->',
      '<span>',
      '\ud800',
    ];
    let seed = 17;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
    let converted = 0;
    for (let round = 0; round < 3000; round++) {
      let html = '';
      const length = next() % 40;
      for (let i = 0; i < length; i++) {
        html += pieces[next() % pieces.length];
      }
      convertsOrFailsWithPath(html, JSON.stringify(html));
      try {
        convertLegacyHtml(html);
        converted++;
      } catch {
        // counted above
      }
    }
    assert.ok(converted > 100, `only ${converted} random inputs converted`);
  });

  test('10,000 nested levels fail with a path instead of exhausting the stack', () => {
    const deepHtml = '<ul><li>'.repeat(10_000) + 'x' + '</li></ul>'.repeat(10_000);
    assert.match(
      failure(() => convertLegacyHtml(deepHtml)),
      /^EditorDocumentConversionError \$legacy@\d+: elements nested deeper than 200 levels$/,
    );
    let deep: unknown = para(text('x'));
    for (let i = 0; i < 10_000; i++) {
      deep = { type: 'blockquote', content: [deep] };
    }
    assert.match(
      failure(() => validateStudioBody(body(deep))),
      /^StudioDocumentValidationError \$body(\.content\[0\])+: blocks nested deeper than 200 levels$/,
    );
    let nested: unknown = 1;
    for (let i = 0; i < 10_000; i++) {
      nested = [nested];
    }
    assert.match(
      failure(() => toCanonicalJson(nested)),
      /values nested deeper than 1000 levels$/,
    );
    // Just inside the bound converts.
    assert.equal(
      convertLegacyHtml('<blockquote>'.repeat(199) + 'x' + '</blockquote>'.repeat(199)).content.length,
      1,
    );
  });

  test('1,000,000 code points, unclosed markers and unusual characters', async () => {
    const big = `<p>${'word '.repeat(200_000)}</p>`;
    const mirror = await buildLegacyDesktopMirror({
      id: 'd',
      projectId: 'p',
      title: '',
      language: 'en',
      createdAt: '2026-01-01T00:00:00Z',
      updatedAt: '2026-01-01T00:00:00Z',
      html: big,
    });
    assert.equal(mirror.contentHashCompatible, true);
    // A million "<" followed by letters and no ">" anywhere: text, in linear time.
    const noClose = '<a'.repeat(500_000);
    assert.equal(normalizeLegacyText(noClose), noClose);
    assert.equal(studioPlainText(convertLegacyHtml(noClose)), noClose);
    const odd = convertLegacyHtml('<p>a\rb\r\nc\u2028d \ud83d e\udc00</p>');
    assert.equal(toCanonicalJson(odd), toCanonicalJson(body(para(text('a\nb\nc\u2028d \ud83d e\udc00')))));
  });
});
