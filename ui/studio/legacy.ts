// Stored HTML to studio body, and the comparison mirror built from it. The stored HTML is the
// sanitiser's output, so the converter knows only its sixteen elements; anything else is a
// clear failure with the tag's offset, never a guess. The tokeniser is one left-to-right pass
// and every search in it moves forward, so the work is linear in the HTML whatever it holds.
import { digestHex } from '../shell/util';
import {
  ALIGNMENTS,
  type Alignment,
  EditorDocumentConversionError,
  MAX_BLOCK_DEPTH,
  type StudioBlock,
  type StudioBody,
  type StudioInline,
  type StudioMark,
  hashesOfValid,
  normalizeLegacyText,
  toCanonicalJson,
  validateStudioBody,
  validateStudioDocument,
} from './document';

/** The record each writer hands to the mirror. */
export interface MirrorSource {
  id: string;
  projectId: string;
  title: string;
  language: string;
  createdAt: string;
  updatedAt: string;
  html: string;
}

export interface CanonicalMirror {
  schemaVersion: number;
  canonicalJson: string;
  contentHash: string;
  documentHash: string;
  metadataHash: string;
  legacyContentHash: string;
  contentHashCompatible: boolean;
}

const ROOT = '$legacy';
const INLINE_TAGS = new Set(['b', 'strong', 'i', 'em', 'u', 's', 'br']);
const BLOCK_TAGS = new Set(['p', 'div', 'h1', 'h2', 'h3', 'ul', 'ol', 'li', 'blockquote']);
const MARK_OF: Record<string, StudioMark['type']> = {
  b: 'bold',
  strong: 'bold',
  i: 'italic',
  em: 'italic',
  u: 'underline',
  s: 'strike',
};

interface LegacyElement {
  tag: string;
  offset: number;
  alignment: Alignment | undefined;
  children: LegacyChild[];
}
type LegacyChild = LegacyElement | string;

function fail(path: string, problem: string): never {
  throw new EditorDocumentConversionError(path, problem);
}

const NAMED: Record<string, string> = { nbsp: ' ', amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

/** Decodes the five named references, &nbsp; as a plain space, and numeric references. */
export function decodeReferences(text: string): string {
  if (!text.includes('&')) {
    return text;
  }
  return text.replace(/&(?:#(\d{1,8})|#[xX]([0-9a-fA-F]{1,7})|([A-Za-z]{2,5}));/g, (all, dec, hex, name) => {
    if (name !== undefined) {
      return NAMED[String(name).toLowerCase()] ?? all;
    }
    const code = dec !== undefined ? Number.parseInt(dec, 10) : Number.parseInt(hex, 16);
    // Beyond Unicode, or a surrogate half on its own: kept as written.
    return code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? all : String.fromCodePoint(code);
  });
}

function alignmentOf(tagText: string): Alignment | undefined {
  const style = /\sstyle\s*=\s*(?:"([^"]*)"|'([^']*)')/i.exec(tagText);
  const declared = style ? /(?:^|[;\s])text-align\s*:\s*([a-z]+)/i.exec(style[1] ?? style[2] ?? '') : null;
  const fromStyle = declared?.[1]?.toLowerCase();
  if (fromStyle && (ALIGNMENTS as readonly string[]).includes(fromStyle)) {
    return fromStyle as Alignment;
  }
  const align = /\salign\s*=\s*["']?([a-z]+)/i.exec(tagText)?.[1]?.toLowerCase();
  return align && (ALIGNMENTS as readonly string[]).includes(align) ? (align as Alignment) : undefined;
}

/** Tokenises the HTML into a tree of the known elements (root's children). */
function parse(html: string): LegacyChild[] {
  const root: LegacyElement = { tag: '', offset: 0, alignment: undefined, children: [] };
  const open: LegacyElement[] = [root];
  // Forward-only searches: once no ">" (or "-->") lies ahead of a position, none lies ahead of
  // any later one, so each search result is reused until the scan passes it.
  let nextGt = -2;
  let nextCommentEnd = -2;
  const findGt = (from: number): number => {
    if (nextGt === -2 || (nextGt !== -1 && nextGt < from)) {
      nextGt = html.indexOf('>', from);
    }
    return nextGt;
  };
  const findCommentEnd = (from: number): number => {
    if (nextCommentEnd === -2 || (nextCommentEnd !== -1 && nextCommentEnd < from)) {
      nextCommentEnd = html.indexOf('-->', from);
    }
    return nextCommentEnd;
  };
  // Text is always one contiguous stretch of the HTML: from `textStart` to the next tag or comment.
  let textStart = 0;
  const flushText = (end: number) => {
    if (end > textStart) {
      (open[open.length - 1] as LegacyElement).children.push(decodeReferences(html.slice(textStart, end)));
    }
  };
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      break;
    }
    if (html.startsWith('<!--', lt)) {
      const end = findCommentEnd(lt + 4);
      if (end >= 0) {
        flushText(lt);
        i = end + 3;
        textStart = i;
        continue;
      }
    }
    const closing = html[lt + 1] === '/';
    const nameStart = closing ? lt + 2 : lt + 1;
    const gt = /[A-Za-z]/.test(html[nameStart] ?? '') ? findGt(nameStart) : -1;
    if (gt < 0) {
      // A "<" that starts no comment and no tag is text.
      i = lt + 1;
      continue;
    }
    flushText(lt);
    textStart = gt + 1;
    const tagText = html.slice(lt, gt + 1);
    const name = (
      /^[A-Za-z0-9]*/.exec(html.slice(nameStart, Math.min(gt, nameStart + 32)))?.[0] ?? ''
    ).toLowerCase();
    const at = `${ROOT}@${lt}`;
    if (!INLINE_TAGS.has(name) && !BLOCK_TAGS.has(name)) {
      fail(at, `unsupported legacy element <${name}>`);
    }
    const innermost = open[open.length - 1] as LegacyElement;
    if (closing) {
      if (innermost.tag !== name) {
        fail(at, `unexpected closing tag </${name}>`);
      }
      open.pop();
    } else {
      const element: LegacyElement = { tag: name, offset: lt, alignment: alignmentOf(tagText), children: [] };
      innermost.children.push(element);
      if (name !== 'br' && !tagText.endsWith('/>')) {
        if (open.length > MAX_BLOCK_DEPTH) {
          fail(at, `elements nested deeper than ${MAX_BLOCK_DEPTH} levels`);
        }
        open.push(element);
      }
    }
    i = gt + 1;
  }
  flushText(html.length);
  if (open.length > 1) {
    fail(ROOT, `unclosed <${(open[open.length - 1] as LegacyElement).tag}> element`);
  }
  return root.children;
}

function sameMarks(a: readonly StudioMark[] | undefined, b: readonly StudioMark[]): boolean {
  const left = a ?? [];
  return left.length === b.length && left.every((mark, index) => mark.type === b[index]?.type);
}

function convertInline(children: LegacyChild[], marks: StudioMark[], out: StudioInline[]): StudioInline[] {
  for (const child of children) {
    if (typeof child === 'string') {
      if (child === '') {
        continue;
      }
      const last = out[out.length - 1];
      if (last?.type === 'text' && sameMarks(last.marks, marks)) {
        last.text += child;
      } else {
        out.push(
          marks.length > 0 ? { type: 'text', text: child, marks: [...marks] } : { type: 'text', text: child },
        );
      }
    } else if (child.tag === 'br') {
      out.push({ type: 'hard_break' });
    } else if (child.tag in MARK_OF) {
      convertInline(child.children, [...marks, { type: MARK_OF[child.tag] } as StudioMark], out);
    } else {
      fail(`${ROOT}@${child.offset}`, `block element <${child.tag}> is not valid inline`);
    }
  }
  return out;
}

function isBlank(inline: StudioInline[]): boolean {
  return inline.every((node) => node.type === 'text' && node.text.trim() === '');
}

const EMPTY_PARAGRAPH: StudioBlock = { type: 'paragraph' };

function textBlock(element: LegacyElement): StudioBlock {
  const content = convertInline(element.children, [], []);
  const alignment = element.alignment ? { alignment: element.alignment } : {};
  const block: Record<string, unknown> =
    element.tag === 'p' || element.tag === 'div'
      ? { type: 'paragraph', ...(element.alignment ? { attrs: alignment } : {}) }
      : { type: 'heading', attrs: { ...alignment, level: Number(element.tag.slice(1)) } };
  if (content.length > 0) {
    block.content = content;
  }
  return block as StudioBlock;
}

function listItem(element: LegacyElement): StudioBlock {
  const content = convertBlocks(element.children);
  return { type: 'list_item', content: content.length > 0 ? content : [{ ...EMPTY_PARAGRAPH }] };
}

function convertBlocks(children: LegacyChild[]): StudioBlock[] {
  const blocks: StudioBlock[] = [];
  let run: LegacyChild[] = [];
  const flush = () => {
    if (run.length > 0) {
      const inline = convertInline(run, [], []);
      if (!isBlank(inline)) {
        blocks.push({ type: 'paragraph', content: inline });
      }
      run = [];
    }
  };
  for (const child of children) {
    if (typeof child === 'string' || INLINE_TAGS.has(child.tag)) {
      run.push(child);
      continue;
    }
    flush();
    switch (child.tag) {
      case 'p':
      case 'div':
      case 'h1':
      case 'h2':
      case 'h3':
        blocks.push(textBlock(child));
        break;
      case 'blockquote': {
        const content = convertBlocks(child.children);
        blocks.push({ type: 'blockquote', content: content.length > 0 ? content : [{ ...EMPTY_PARAGRAPH }] });
        break;
      }
      case 'ul':
      case 'ol': {
        const items: StudioBlock[] = [];
        for (const item of child.children) {
          if (typeof item === 'string' && item.trim() === '') {
            continue;
          }
          if (typeof item === 'string' || item.tag !== 'li') {
            fail(
              `${ROOT}@${typeof item === 'string' ? child.offset : item.offset}`,
              `${child.tag} requires li children`,
            );
          }
          items.push(listItem(item));
        }
        blocks.push({ type: child.tag === 'ul' ? 'bullet_list' : 'ordered_list', content: items });
        break;
      }
      case 'li':
        blocks.push(listItem(child));
        break;
    }
  }
  flush();
  return blocks;
}

/** Converts stored HTML into a validated studio body. */
export function convertLegacyHtml(html: unknown): StudioBody {
  if (typeof html !== 'string') {
    fail(ROOT, 'expected HTML string');
  }
  return validateStudioBody({ type: 'doc', content: convertBlocks(parse(html)) });
}

/** Builds the comparison mirror of one document: its canonical JSON and four hashes. */
export async function buildLegacyDesktopMirror(source: MirrorSource): Promise<CanonicalMirror> {
  const body = convertLegacyHtml(source.html);
  const record = validateStudioDocument({
    schemaVersion: 1,
    id: source.id,
    projectId: source.projectId,
    title: source.title,
    body,
    language: source.language || 'und',
    createdAt: source.createdAt,
    updatedAt: source.updatedAt,
  });
  const [hashes, legacyContentHash] = await Promise.all([
    hashesOfValid(record),
    digestHex(normalizeLegacyText(source.html)),
  ]);
  return {
    schemaVersion: record.schemaVersion,
    canonicalJson: toCanonicalJson(record),
    ...hashes,
    legacyContentHash,
    contentHashCompatible: legacyContentHash === hashes.contentHash,
  };
}
