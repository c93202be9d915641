// Studio body ⇄ the editor kit's document JSON. Pure mappings: the kit itself is loaded only by
// the checks that build its schema (shadow.ts).
import {
  ALIGNMENTS,
  DIRECTIONS,
  EditorDocumentConversionError,
  MAX_BLOCK_DEPTH,
  type StudioBlock,
  type StudioBody,
  type StudioInline,
  type StudioMark,
  validateStudioBody,
} from './document';

export interface EditorJson {
  type: string;
  attrs?: Record<string, unknown>;
  content?: EditorJson[];
  text?: string;
  marks?: { type: string; attrs?: Record<string, unknown> }[];
}

const PLAIN_MARKS = new Set(['bold', 'italic', 'underline', 'strike', 'subscript', 'superscript']);
const ASSET_PREFIX = '/api/assets/';

/** The editor-side address of an asset's content. */
export function assetSrc(assetId: string): string {
  return `${ASSET_PREFIX}${assetId}/content`;
}

function markToEditor(mark: StudioMark): { type: string; attrs?: Record<string, unknown> } {
  switch (mark.type) {
    case 'link':
      return { type: 'link', attrs: { ...mark.attrs } };
    case 'text_color':
      return { type: 'textStyle', attrs: { color: mark.attrs.color } };
    case 'highlight':
      return { type: 'highlight', attrs: { color: mark.attrs.color } };
    default:
      return { type: mark.type };
  }
}

function inlineToEditor(node: StudioInline): EditorJson {
  switch (node.type) {
    case 'text':
      return node.marks
        ? { type: 'text', text: node.text, marks: node.marks.map(markToEditor) }
        : { type: 'text', text: node.text };
    case 'hard_break':
      return { type: 'hardBreak' };
    case 'footnote_reference':
      return { type: 'footnoteReference', attrs: { ...node.attrs } };
  }
}

function inlineList(content: StudioInline[] | undefined): { content?: EditorJson[] } {
  return content ? { content: content.map(inlineToEditor) } : {};
}

function textAttrs(attrs: object | undefined): { attrs?: Record<string, unknown> } {
  if (!attrs) {
    return {};
  }
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(attrs)) {
    out[key === 'alignment' ? 'textAlign' : key] = value;
  }
  return { attrs: out };
}

/** A caption's text as an image block keeps it: texts as they are, hard breaks as line feeds. */
function captionText(content: StudioInline[] | undefined): string {
  return (content ?? [])
    .map((node) => (node.type === 'text' ? node.text : node.type === 'hard_break' ? '\n' : ''))
    .join('');
}

function blockToEditor(block: StudioBlock): EditorJson {
  switch (block.type) {
    case 'paragraph':
      return { type: 'paragraph', ...textAttrs(block.attrs), ...inlineList(block.content) };
    case 'heading':
      return { type: 'heading', ...textAttrs(block.attrs), ...inlineList(block.content) };
    case 'blockquote':
      return { type: 'blockquote', content: block.content.map(blockToEditor) };
    case 'bullet_list':
      return { type: 'bulletList', content: block.content.map(blockToEditor) };
    case 'ordered_list':
      return {
        type: 'orderedList',
        ...(block.attrs ? { attrs: { start: block.attrs.start } } : {}),
        content: block.content.map(blockToEditor),
      };
    case 'list_item':
      return { type: 'listItem', content: block.content.map(blockToEditor) };
    case 'image':
      return imageBlock(block, '');
    case 'caption':
      return { type: 'captionBlock', ...inlineList(block.content) };
    case 'footnote_body':
      return {
        type: 'footnoteBody',
        attrs: { id: block.attrs.id },
        content: block.content.map(blockToEditor),
      };
    case 'page_break':
      return { type: 'pageBreak' };
  }
}

function imageBlock(block: Extract<StudioBlock, { type: 'image' }>, caption: string): EditorJson {
  const { assetId, alt, width, height } = block.attrs;
  const attrs: Record<string, unknown> = { src: assetSrc(assetId), assetId, alt: alt ?? '', caption };
  if (width !== undefined) {
    attrs.width = width;
  }
  if (height !== undefined) {
    attrs.height = height;
  }
  return { type: 'imageBlock', attrs };
}

/** Validates a studio body and maps it to the kit's document JSON. */
export function studioToEditor(value: unknown): EditorJson {
  const body = validateStudioBody(value);
  const content: EditorJson[] = [];
  for (let i = 0; i < body.content.length; i++) {
    const block = body.content[i] as StudioBlock;
    const next = body.content[i + 1];
    if (block.type === 'image' && next?.type === 'caption') {
      content.push(imageBlock(block, captionText(next.content)));
      i++;
    } else {
      content.push(blockToEditor(block));
    }
  }
  return { type: 'doc', content };
}

// ---- editor JSON → studio body

type Obj = Record<string, unknown>;

function fail(path: string, problem: string): never {
  throw new EditorDocumentConversionError(path, problem);
}

function isObject(value: unknown): value is Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function attrsOf(node: Obj, path: string): Obj {
  if (node.attrs === undefined || node.attrs === null) {
    return {};
  }
  return isObject(node.attrs) ? node.attrs : fail(`${path}.attrs`, 'expected object');
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null;
}

function optionalString(out: Obj, attrs: Obj, key: string, as = key): void {
  const value = attrs[key];
  if (present(value) && value !== '') {
    out[as] = value;
  }
}

function requiredString(attrs: Obj, key: string, path: string): string {
  const value = attrs[key];
  return typeof value === 'string' && value.trim() !== ''
    ? value
    : fail(`${path}.attrs.${key}`, 'expected non-empty string');
}

function integerBetween(value: unknown, low: number, high: number, path: string): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high
    ? value
    : fail(path, `expected integer between ${low} and ${high}`);
}

function paragraphAttrs(attrs: Obj, path: string): Obj {
  const out: Obj = {};
  optionalString(out, attrs, 'style');
  if (present(attrs.textAlign)) {
    out.alignment = (ALIGNMENTS as readonly unknown[]).includes(attrs.textAlign)
      ? attrs.textAlign
      : fail(`${path}.attrs.textAlign`, `expected one of ${ALIGNMENTS.join(', ')}`);
  }
  for (const key of ['indentLeft', 'indentRight', 'firstLineIndent', 'spaceBefore', 'spaceAfter']) {
    if (present(attrs[key])) {
      const value = attrs[key];
      out[key] =
        typeof value === 'number' && Number.isFinite(value)
          ? value
          : fail(`${path}.attrs.${key}`, 'expected finite number');
    }
  }
  if (present(attrs.lineHeight)) {
    const value = attrs.lineHeight;
    out.lineHeight =
      typeof value === 'number' && Number.isFinite(value) && value > 0
        ? value
        : fail(`${path}.attrs.lineHeight`, 'expected positive number');
  }
  if (present(attrs.keepWithNext)) {
    out.keepWithNext =
      typeof attrs.keepWithNext === 'boolean'
        ? attrs.keepWithNext
        : fail(`${path}.attrs.keepWithNext`, 'expected boolean');
  }
  if (present(attrs.direction)) {
    out.direction = (DIRECTIONS as readonly unknown[]).includes(attrs.direction)
      ? attrs.direction
      : fail(`${path}.attrs.direction`, `expected one of ${DIRECTIONS.join(', ')}`);
  }
  return out;
}

function childList(node: Obj, path: string): unknown[] {
  if (node.content === undefined || node.content === null) {
    return [];
  }
  return Array.isArray(node.content) ? node.content : fail(`${path}.content`, 'content must be an array');
}

function markFromEditor(value: unknown, path: string): StudioMark | 'inlineHeading' {
  const mark = isObject(value) ? value : fail(path, 'expected object');
  const type = mark.type;
  const attrs = attrsOf(mark, path);
  if (typeof type === 'string' && PLAIN_MARKS.has(type)) {
    return { type } as StudioMark;
  }
  switch (type) {
    case 'inlineHeading':
      return 'inlineHeading';
    case 'link': {
      const out: Obj = { href: requiredString(attrs, 'href', path) };
      optionalString(out, attrs, 'title');
      return { type: 'link', attrs: out } as StudioMark;
    }
    case 'textStyle':
      return { type: 'text_color', attrs: { color: requiredString(attrs, 'color', path) } };
    case 'highlight':
      return { type: 'highlight', attrs: { color: requiredString(attrs, 'color', path) } };
    default:
      return fail(`${path}.type`, `unsupported Tiptap mark '${String(type)}'`);
  }
}

interface InlineResult {
  content: StudioInline[];
  /** The first inline heading mark's level attribute (undefined when it has none), if any. */
  headingLevel: { level: unknown } | null;
}

function inlineFromEditor(children: unknown[], path: string): InlineResult {
  const content: StudioInline[] = [];
  let headingLevel: InlineResult['headingLevel'] = null;
  children.forEach((value, index) => {
    const at = `${path}.content[${index}]`;
    const node = isObject(value) ? value : fail(at, 'expected object');
    const attrs = attrsOf(node, at);
    switch (node.type) {
      case 'text': {
        if (typeof node.text !== 'string') {
          fail(`${at}.text`, 'text node requires text');
        }
        const marks: StudioMark[] = [];
        if (present(node.marks)) {
          if (!Array.isArray(node.marks)) {
            fail(`${at}.marks`, 'expected array');
          }
          node.marks.forEach((item, m) => {
            const mark = markFromEditor(item, `${at}.marks[${m}]`);
            if (mark === 'inlineHeading') {
              headingLevel ??= { level: attrsOf(item as Obj, `${at}.marks[${m}]`).level };
            } else {
              marks.push(mark);
            }
          });
        }
        content.push(
          marks.length > 0 ? { type: 'text', text: node.text, marks } : { type: 'text', text: node.text },
        );
        break;
      }
      case 'hardBreak':
        content.push({ type: 'hard_break' });
        break;
      case 'footnoteReference': {
        const out: Obj = { id: requiredString(attrs, 'id', at) };
        optionalString(out, attrs, 'label');
        content.push({ type: 'footnote_reference', attrs: out } as StudioInline);
        break;
      }
      default:
        fail(`${at}.type`, `unsupported Tiptap inline node '${String(node.type)}'`);
    }
  });
  return { content, headingLevel };
}

function withContent(block: Obj, content: unknown[]): Obj {
  if (content.length > 0) {
    block.content = content;
  }
  return block;
}

function blockFromEditor(value: unknown, path: string, depth: number): StudioBlock[] {
  if (depth > MAX_BLOCK_DEPTH) {
    fail(path, `nodes nested deeper than ${MAX_BLOCK_DEPTH} levels`);
  }
  const node = isObject(value) ? value : fail(path, 'expected object');
  const attrs = attrsOf(node, path);
  const children = childList(node, path);
  const blocks = () =>
    children.flatMap((child, index) => blockFromEditor(child, `${path}.content[${index}]`, depth + 1));
  switch (node.type) {
    case 'paragraph': {
      const inline = inlineFromEditor(children, path);
      const pattrs = paragraphAttrs(attrs, path);
      if (inline.headingLevel) {
        const level = inline.headingLevel.level ?? 1;
        pattrs.level = integerBetween(level, 1, 3, '$editor.inlineHeading.attrs.level');
        return [withContent({ type: 'heading', attrs: pattrs }, inline.content) as StudioBlock];
      }
      return [
        withContent(
          { type: 'paragraph', ...(Object.keys(pattrs).length > 0 ? { attrs: pattrs } : {}) },
          inline.content,
        ) as StudioBlock,
      ];
    }
    case 'heading': {
      const inline = inlineFromEditor(children, path);
      if (inline.headingLevel) {
        fail(path, 'inlineHeading is only valid on a migratable paragraph');
      }
      const pattrs = paragraphAttrs(attrs, path);
      pattrs.level = integerBetween(attrs.level, 1, 6, `${path}.attrs.level`);
      return [withContent({ type: 'heading', attrs: pattrs }, inline.content) as StudioBlock];
    }
    case 'blockquote':
      return [{ type: 'blockquote', content: blocks() }];
    case 'listItem':
      return [{ type: 'list_item', content: blocks() }];
    case 'bulletList':
    case 'orderedList': {
      const items = children.map((child, index) => {
        const mapped = blockFromEditor(child, `${path}.content[${index}]`, depth + 1);
        return mapped.length === 1 && mapped[0]?.type === 'list_item'
          ? mapped[0]
          : fail(`${path}.content[${index}]`, 'list requires listItem children');
      });
      if (node.type === 'bulletList') {
        return [{ type: 'bullet_list', content: items }];
      }
      const start = present(attrs.start)
        ? integerBetween(attrs.start, 1, Number.MAX_SAFE_INTEGER, `${path}.attrs.start`)
        : 1;
      return [{ type: 'ordered_list', ...(start !== 1 ? { attrs: { start } } : {}), content: items }];
    }
    case 'imageBlock': {
      const out: Obj = { assetId: requiredString(attrs, 'assetId', path) };
      optionalString(out, attrs, 'alt');
      optionalString(out, attrs, 'title');
      for (const key of ['width', 'height']) {
        if (present(attrs[key])) {
          out[key] = attrs[key];
        }
      }
      const image = { type: 'image', attrs: out } as StudioBlock;
      const caption = attrs.caption;
      return typeof caption === 'string' && caption !== ''
        ? [image, { type: 'caption', content: [{ type: 'text', text: caption }] }]
        : [image];
    }
    case 'captionBlock':
      return [withContent({ type: 'caption' }, inlineFromEditor(children, path).content) as StudioBlock];
    case 'pageBreak':
      return [{ type: 'page_break' }];
    case 'footnoteBody':
      return [{ type: 'footnote_body', attrs: { id: requiredString(attrs, 'id', path) }, content: blocks() }];
    default:
      return fail(`${path}.type`, `unsupported Tiptap block '${String(node.type)}'`);
  }
}

/** Maps the kit's document JSON back to a validated studio body (paths from "$editor"). */
export function editorToStudio(value: unknown): StudioBody {
  const root = isObject(value) ? value : fail('$editor', 'expected object');
  if (typeof root.type !== 'string') {
    fail('$editor.type', 'node requires type');
  }
  if (root.content !== undefined && !Array.isArray(root.content)) {
    fail('$editor.content', 'content must be an array');
  }
  if (root.type !== 'doc') {
    fail('$editor.type', 'expected a Tiptap doc node');
  }
  const content = ((root.content as unknown[] | undefined) ?? []).flatMap((child, index) =>
    blockFromEditor(child, `$editor.content[${index}]`, 1),
  );
  return validateStudioBody({ type: 'doc', content });
}
