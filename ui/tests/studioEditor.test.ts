// The studio body against the editor kit: the round trips the schema gate and the hidden shadow
// editor decide, the mapping back from the kit's JSON with its failures, and the promotion gate.
import { installEditorKitGlobals } from './dom';
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { parseReasons, promotionGate } from '../studio/counters';
import { toCanonicalJson } from '../studio/document';
import { editorToStudio, studioToEditor } from '../studio/editorJson';
import { convertLegacyHtml } from '../studio/legacy';
import { evaluateCanonicalMirror } from '../studio/mirrorCore';
import { generateHTML, generateJSON } from '@tiptap/core';
import {
  createStudioShadowEditor,
  studioEditorExtensions,
  validateStudioBodyAgainstEditorSchema,
} from '../studio/shadow';

installEditorKitGlobals();

const text = (t: string, marks?: unknown[]) =>
  marks ? { type: 'text', text: t, marks } : { type: 'text', text: t };
const para = (...content: unknown[]) =>
  content.length > 0 ? { type: 'paragraph', content } : { type: 'paragraph' };
const body = (...content: unknown[]) => ({ type: 'doc', content });
const image = (attrs: Record<string, unknown> = {}) => ({
  type: 'image',
  attrs: { assetId: 'a1', ...attrs },
});
const caption = (...content: unknown[]) => ({ type: 'caption', content });

describe('round trips through the editor schema', () => {
  const shadow = createStudioShadowEditor();
  after(() => shadow.destroy());

  // [name, body, outcome]: "ok" passes both checks, "mismatch" is a clean round-trip
  // difference, "error" a document the schema cannot hold (gate throws, shadow mismatches).
  const cases: [string, unknown, 'ok' | 'mismatch' | 'error'][] = [
    [
      'saved HTML of every stored element',
      convertLegacyHtml(
        '<h1>T</h1><p style="text-align: justify;">a <b>b</b> <i>i</i> <u>u</u> <s>s</s><br>x</p><blockquote><p>q</p></blockquote><ul><li>one</li></ul><ol><li><p>two</p><ul><li>n</li></ul></li></ol><h3 style="text-align: right;">h</h3><div></div>',
      ),
      'ok',
    ],
    [
      'heading aligned centre',
      body({ type: 'heading', attrs: { alignment: 'center', level: 4 }, content: [text('h')] }),
      'ok',
    ],
    [
      'paragraph with indentLeft',
      body({ type: 'paragraph', attrs: { indentLeft: 12 }, content: [text('x')] }),
      'mismatch',
    ],
    ['image and plain caption', body(image(), caption(text('cap'))), 'ok'],
    ['image with alt and size', body(image({ alt: 'A', width: 320, height: 200 })), 'ok'],
    ['image with a title', body(image({ title: 't' }), caption(text('cap'))), 'mismatch'],
    ['caption with marks', body(image(), caption(text('cap', [{ type: 'bold' }]))), 'mismatch'],
    [
      'caption with a hard break',
      body(image(), caption(text('a'), { type: 'hard_break' }, text('b'))),
      'mismatch',
    ],
    [
      'ordered list starting at 3',
      body({
        type: 'ordered_list',
        attrs: { start: 3 },
        content: [{ type: 'list_item', content: [para(text('x'))] }],
      }),
      'ok',
    ],
    [
      'ordered list starting at 1',
      body({
        type: 'ordered_list',
        attrs: { start: 1 },
        content: [{ type: 'list_item', content: [para(text('x'))] }],
      }),
      'mismatch',
    ],
    [
      'link, colour, highlight, sub- and superscript',
      body(
        para(
          text('l', [{ type: 'link', attrs: { href: 'https://example.org', title: 'T' } }]),
          text('c', [
            { type: 'text_color', attrs: { color: '#ff0000' } },
            { type: 'highlight', attrs: { color: '#00ff00' } },
          ]),
          text('s', [{ type: 'subscript' }]),
          text('S', [{ type: 'superscript' }]),
        ),
      ),
      'ok',
    ],
    ['page break', body(para(text('a')), { type: 'page_break' }, para(text('b'))), 'ok'],
    ['empty body', body(), 'error'],
    ['caption without its image', body(caption(text('c'))), 'error'],
    ['footnote', body(para(text('a'), { type: 'footnote_reference', attrs: { id: 'f' } })), 'error'],
    ['empty text node', body(para(text(''))), 'error'],
  ];

  for (const [name, value, outcome] of cases) {
    test(name, () => {
      if (outcome === 'error') {
        assert.throws(() => validateStudioBodyAgainstEditorSchema(value));
      } else {
        const gate = validateStudioBodyAgainstEditorSchema(value);
        assert.equal(gate.ok, outcome === 'ok');
        assert.equal(gate.structureRoundTrip, gate.ok);
        assert.ok(gate.nodeCount > 0);
      }
      const result = shadow.compare(value);
      assert.equal(result.editable, false);
      assert.equal(result.ok, outcome === 'ok');
      assert.equal(result.structureMatches, outcome === 'ok');
    });
  }

  test('the shadow editor holds an empty document after one it cannot hold', () => {
    assert.equal(shadow.compare(body(para(text('x')))).nodeCount, 2);
    assert.equal(shadow.compare(body(caption(text('c')))).nodeCount, 1);
  });
});

describe('editor JSON back to studio', () => {
  test('inline headings, defaults and dropped attributes', () => {
    const cases: [unknown, unknown][] = [
      [
        {
          type: 'doc',
          content: [
            {
              type: 'paragraph',
              attrs: { textAlign: 'center' },
              content: [
                {
                  type: 'text',
                  text: 'h',
                  marks: [{ type: 'inlineHeading', attrs: { level: 2 } }, { type: 'bold' }],
                },
              ],
            },
          ],
        },
        body({
          type: 'heading',
          attrs: { alignment: 'center', level: 2 },
          content: [text('h', [{ type: 'bold' }])],
        }),
      ],
      [
        {
          type: 'doc',
          content: [
            { type: 'paragraph', content: [{ type: 'text', text: 'h', marks: [{ type: 'inlineHeading' }] }] },
          ],
        },
        body({ type: 'heading', attrs: { level: 1 }, content: [text('h')] }),
      ],
      [
        {
          type: 'doc',
          content: [
            {
              type: 'orderedList',
              attrs: { start: 1, type: null },
              content: [{ type: 'listItem', content: [{ type: 'paragraph', attrs: { textAlign: null } }] }],
            },
          ],
        },
        body({ type: 'ordered_list', content: [{ type: 'list_item', content: [para()] }] }),
      ],
      [
        {
          type: 'doc',
          content: [
            { type: 'imageBlock', attrs: { src: 'x', assetId: 'a', alt: '', caption: '', width: null } },
          ],
        },
        body(image({ assetId: 'a' })),
      ],
      [
        {
          type: 'doc',
          content: [
            {
              type: 'paragraph',
              content: [
                { type: 'text', text: 'c', marks: [{ type: 'textStyle', attrs: { color: '#ABC' } }] },
              ],
            },
          ],
        },
        body(para(text('c', [{ type: 'text_color', attrs: { color: '#abc' } }]))),
      ],
    ];
    for (const [json, expected] of cases) {
      assert.equal(toCanonicalJson(editorToStudio(json)), toCanonicalJson(expected));
    }
  });

  test('failures', () => {
    const doc = (...content: unknown[]) => ({ type: 'doc', content });
    const cases: [unknown, string][] = [
      [null, '$editor: expected object'],
      [{ content: [] }, '$editor.type: node requires type'],
      [{ type: 'doc', content: 'x' }, '$editor.content: content must be an array'],
      [{ type: 'paragraph' }, '$editor.type: expected a Tiptap doc node'],
      [doc({ type: 'codeBlock' }), "$editor.content[0].type: unsupported Tiptap block 'codeBlock'"],
      [
        doc({ type: 'paragraph', content: [{ type: 'mention' }] }),
        "$editor.content[0].content[0].type: unsupported Tiptap inline node 'mention'",
      ],
      [
        doc({ type: 'paragraph', content: [{ type: 'text' }] }),
        '$editor.content[0].content[0].text: text node requires text',
      ],
      [
        doc({ type: 'paragraph', content: [{ type: 'text', text: 'x', marks: [{ type: 'code' }] }] }),
        "$editor.content[0].content[0].marks[0].type: unsupported Tiptap mark 'code'",
      ],
      [
        doc({
          type: 'paragraph',
          content: [{ type: 'text', text: 'x', marks: [{ type: 'inlineHeading', attrs: { level: 4 } }] }],
        }),
        '$editor.inlineHeading.attrs.level: expected integer between 1 and 3',
      ],
      [
        doc({
          type: 'heading',
          attrs: { level: 2 },
          content: [{ type: 'text', text: 'x', marks: [{ type: 'inlineHeading' }] }],
        }),
        '$editor.content[0]: inlineHeading is only valid on a migratable paragraph',
      ],
      [
        doc({ type: 'heading', attrs: { level: 9 } }),
        '$editor.content[0].attrs.level: expected integer between 1 and 6',
      ],
      [
        doc({ type: 'orderedList', attrs: { start: 0 }, content: [] }),
        '$editor.content[0].attrs.start: expected integer between 1 and 9007199254740991',
      ],
      [
        doc({ type: 'bulletList', content: [{ type: 'paragraph' }] }),
        '$editor.content[0].content[0]: list requires listItem children',
      ],
      [
        doc({ type: 'imageBlock', attrs: { assetId: ' ' } }),
        '$editor.content[0].attrs.assetId: expected non-empty string',
      ],
      [
        doc({ type: 'paragraph', attrs: { textAlign: 'middle' } }),
        '$editor.content[0].attrs.textAlign: expected one of left, center, right, justify',
      ],
      [
        doc({ type: 'paragraph', attrs: { lineHeight: -1 } }),
        '$editor.content[0].attrs.lineHeight: expected positive number',
      ],
      [doc({ type: 'paragraph', attrs: 'x' }), '$editor.content[0].attrs: expected object'],
    ];
    for (const [json, message] of cases) {
      assert.throws(() => editorToStudio(json), { name: 'EditorDocumentConversionError', message }, message);
    }
  });

  test('studio to editor maps alignment and merges only a top-level image with its caption', () => {
    const json = studioToEditor(
      body(
        { type: 'paragraph', attrs: { alignment: 'right' } },
        image({ alt: 'x' }),
        caption(text('a'), { type: 'hard_break' }, text('b')),
        { type: 'blockquote', content: [image(), caption(text('inner'))] },
      ),
    );
    assert.deepEqual(json.content?.[0], { type: 'paragraph', attrs: { textAlign: 'right' } });
    assert.deepEqual(json.content?.[1], {
      type: 'imageBlock',
      attrs: { src: '/api/assets/a1/content', assetId: 'a1', alt: 'x', caption: 'a\nb' },
    });
    assert.deepEqual(
      json.content?.[2]?.content?.map((node) => node.type),
      ['imageBlock', 'captionBlock'],
    );
  });
});

test('promotion gate', () => {
  const reasons = (...names: string[]) => Object.fromEntries(names.map((n) => [n, 2]));
  const all = reasons(
    'typing',
    'formatting',
    'paste',
    'undo',
    'redo',
    'replace_all',
    'snapshot_restore',
    'cloud_apply',
  );
  const cases: [string, Parameters<typeof promotionGate>[0], Partial<ReturnType<typeof promotionGate>>][] = [
    [
      'three reasons',
      { comparisons: 30, mismatches: 0, errors: 0, reasons: reasons('typing', 'paste', 'formatting') },
      {
        covered: 3,
        ready: false,
        minimumComparisonsMet: true,
        missing: ['undo', 'redo', 'replace_all', 'snapshot_restore', 'cloud_apply'],
      },
    ],
    ['everything', { comparisons: 25, mismatches: 0, errors: 0, reasons: all }, { covered: 8, ready: true }],
    [
      'too few',
      { comparisons: 24, mismatches: 0, errors: 0, reasons: all },
      { ready: false, minimumComparisonsMet: false },
    ],
    [
      'one mismatch',
      { comparisons: 99, mismatches: 1, errors: 0, reasons: all },
      { ready: false, covered: 8 },
    ],
    [
      'one error',
      { comparisons: 99, mismatches: 0, errors: 1, reasons: { ...all, diagnostic: 5 } },
      { ready: false },
    ],
  ];
  for (const [name, counters, expected] of cases) {
    const gate = promotionGate(counters);
    for (const [key, value] of Object.entries(expected)) {
      assert.deepEqual(gate[key as keyof typeof gate], value, `${name}: ${key}`);
    }
    assert.equal(gate.required, 8);
  }
});

test('stored reasons: unreadable text or counts read as none', () => {
  const cases: [unknown, Record<string, number>][] = [
    ['{"typing":2,"paste":0}', { typing: 2, paste: 0 }],
    ['{"typing":-1,"undo":1.5,"redo":"3","save":1}', { save: 1 }],
    ['[1,2]', {}],
    ['not json', {}],
    [null, {}],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual({ ...parseReasons(text) }, expected, String(text));
  }
});

test('evaluateCanonicalMirror: states and flags', () => {
  const fresh = {
    schemaVersion: 1,
    canonicalJson: '{}',
    contentHash: 'c',
    documentHash: 'd',
    metadataHash: 'm',
    legacyContentHash: 'c',
    contentHashCompatible: true,
  };
  const stored = { ...fresh, sourceUpdatedAt: 't1', generatedAt: 'g' };
  const cases: [string, typeof stored | null, string, string, Record<string, boolean>][] = [
    ['missing', null, 't1', 'missing', { sourceTimestampMatches: false, canonicalPayloadMatches: false }],
    ['ready', stored, 't1', 'ready', { sourceTimestampMatches: true, metadataHashMatches: true }],
    [
      'stale wins over a difference',
      { ...stored, metadataHash: 'x' },
      't2',
      'stale',
      { metadataHashMatches: false },
    ],
    [
      'one hash differs',
      { ...stored, metadataHash: 'x' },
      't1',
      'mismatch',
      { metadataHashMatches: false, documentHashMatches: true },
    ],
    [
      'legacy hash differs',
      { ...stored, legacyContentHash: 'x' },
      't1',
      'mismatch',
      { legacyHashMatches: false },
    ],
  ];
  for (const [name, storedMirror, updatedAt, state, flags] of cases) {
    const result = evaluateCanonicalMirror(storedMirror, fresh, updatedAt);
    assert.equal(result.state, state, name);
    for (const [flag, value] of Object.entries(flags)) {
      assert.equal(result[flag as keyof typeof result], value, `${name}: ${flag}`);
    }
    assert.equal(result.normalizationChanged, false);
  }
  assert.equal(
    evaluateCanonicalMirror(null, { ...fresh, contentHashCompatible: false }, 't').normalizationChanged,
    true,
  );
});

test('HTML forms of the image block, page break and inline heading', () => {
  const extensions = studioEditorExtensions();
  const asset = '0123abcd-0123-4567-89ab-0123456789AB';
  const parsed = (html: string) =>
    (generateJSON(html, extensions).content ?? []) as {
      type: string;
      attrs?: Record<string, unknown>;
      content?: { marks?: { type: string; attrs?: Record<string, unknown> }[] }[];
    }[];
  const [image] = parsed(
    `<figure data-tolvane-image="${asset}"><img src="/api/assets/${asset}/CONTENT" alt="A"><figcaption>Cap</figcaption></figure>`,
  );
  assert.equal(image?.type, 'imageBlock');
  assert.deepEqual(
    { ...image?.attrs },
    {
      src: `/api/assets/${asset}/CONTENT`,
      assetId: asset,
      alt: 'A',
      caption: 'Cap',
      width: null,
      height: null,
    },
  );
  assert.ok(
    !parsed('<figure data-tolvane-image="x"><img src="https://elsewhere.example/a.png"></figure>').some(
      (n) => n.type === 'imageBlock',
    ),
  );
  assert.deepEqual(
    parsed('<hr data-tolvane-page-break="true"><hr>').map((n) => n.type),
    ['pageBreak', 'horizontalRule'],
  );
  const heading = parsed('<p><span data-heading-level="x">h</span></p>')[0]?.content?.[0]?.marks?.[0];
  assert.equal(heading?.type, 'inlineHeading');
  assert.equal(heading?.attrs?.level, 1);

  const html = generateHTML(
    {
      type: 'doc',
      content: [
        { type: 'imageBlock', attrs: { src: 'javascript:alert(1)', assetId: 'a', alt: 'x', caption: '' } },
        { type: 'pageBreak' },
        {
          type: 'paragraph',
          content: [{ type: 'text', text: 'h', marks: [{ type: 'inlineHeading', attrs: { level: 2 } }] }],
        },
      ],
    },
    extensions,
  );
  assert.match(
    html,
    /<figure data-tolvane-image="a" class="tolvane-image-block"><img src="" alt="x" loading="lazy" draggable="false"><\/figure>/,
  );
  assert.match(html, /<hr data-tolvane-page-break="true" class="tolvane-page-break">/);
  assert.match(html, /<span data-heading-level="2" class="inline-heading inline-heading-2">h<\/span>/);
});
