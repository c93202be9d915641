// The forms a document is exported in, computed from its title and HTML: the file name, the
// Markdown text, the paragraphs of a Word file (plain descriptions; the writer that packs them is
// loaded on first use) and the page that is printed. Every input passes the editor sanitiser
// first, so only the elements it keeps can occur.
import { parseStoredHtml } from './content';

export const FALLBACK_TITLE = 'documento';
const FILE_NAME_LIMIT = 80;
/** Characters no file name may hold on the systems a file is shared with. */
const FORBIDDEN_IN_FILE_NAMES = /[\\/:*?"<>|]+/g;

/**
 * A file name (without extension) for a title: forbidden characters become "-", white space one
 * space, at most 80 UTF-16 units (never half a character). A title with nothing but forbidden
 * characters and white space gives "documento", as an empty one does.
 */
export function safeFileName(title: string): string {
  if (title.replace(FORBIDDEN_IN_FILE_NAMES, '').trim() === '') {
    return FALLBACK_TITLE;
  }
  let name = title.replace(FORBIDDEN_IN_FILE_NAMES, '-').replace(/\s+/g, ' ').trim();
  if (name.length > FILE_NAME_LIMIT) {
    const last = name.charCodeAt(FILE_NAME_LIMIT - 1);
    // A high surrogate at the cut would leave half a character.
    name = name.slice(0, last >= 0xd800 && last <= 0xdbff ? FILE_NAME_LIMIT - 1 : FILE_NAME_LIMIT).trimEnd();
  }
  return name === '' ? FALLBACK_TITLE : name;
}

function tagOf(node: Node): string {
  return node.nodeName.toUpperCase();
}

function childElements(node: Node): Element[] {
  const children: Element[] = [];
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === Node.ELEMENT_NODE) {
      children.push(child as Element);
    }
  }
  return children;
}

// ---------------------------------------------------------------------------------------------
// Markdown

/** Emphasis markers only around text that is not all white space. */
function emphasis(marker: string, inner: string): string {
  return /\S/.test(inner) ? `${marker}${inner}${marker}` : inner;
}

/** The inline form of a node's children: emphasis as markers, line breaks as two spaces. */
export function markdownInline(node: Node): string {
  let out = '';
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === Node.TEXT_NODE) {
      out += (child as Text).data;
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) {
      continue;
    }
    const tag = tagOf(child);
    if (tag === 'BR') {
      out += '  \n';
      continue;
    }
    const inner = markdownInline(child);
    if (tag === 'B' || tag === 'STRONG') {
      out += emphasis('**', inner);
    } else if (tag === 'I' || tag === 'EM') {
      out += emphasis('*', inner);
    } else if (tag === 'S') {
      out += emphasis('~~', inner);
    } else {
      out += inner; // underline has no Markdown form
    }
  }
  return out;
}

function markdownBlocks(node: Node, lines: string[]): void {
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === Node.TEXT_NODE) {
      const text = (child as Text).data.trim();
      if (text !== '') {
        lines.push(text, '');
      }
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) {
      continue;
    }
    const tag = tagOf(child);
    switch (tag) {
      case 'H1':
      case 'H2':
      case 'H3':
        lines.push(`${'#'.repeat(Number(tag[1]))} ${markdownInline(child).trim()}`, '');
        break;
      case 'BLOCKQUOTE':
        lines.push(`> ${markdownInline(child).trim()}`, '');
        break;
      case 'UL':
        for (const item of childElements(child)) {
          lines.push(`- ${markdownInline(item).trim()}`);
        }
        lines.push('');
        break;
      case 'OL':
        childElements(child).forEach((item, index) => {
          lines.push(`${index + 1}. ${markdownInline(item).trim()}`);
        });
        lines.push('');
        break;
      case 'P':
      case 'DIV': {
        const text = markdownInline(child).trim();
        if (text !== '') {
          lines.push(text, '');
        }
        break;
      }
      case 'BR':
        lines.push('');
        break;
      default:
        markdownBlocks(child, lines);
    }
  }
}

/** The Markdown text of a parsed (sanitised) fragment: trimmed, ending with one line end. */
export function markdownOf(root: Node): string {
  const lines: string[] = [];
  markdownBlocks(root, lines);
  return `${lines
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim()}\n`;
}

export function htmlToMarkdown(html: string): string {
  return markdownOf(parseStoredHtml(html));
}

/** The whole Markdown file: the title as a first-level heading, then the text. */
export function markdownDocument(title: string, html: string): string {
  return `# ${title}\n\n${htmlToMarkdown(html)}`;
}

// ---------------------------------------------------------------------------------------------
// Word

export type WordAlignment = 'left' | 'right' | 'center' | 'both';

export interface WordRun {
  text?: string;
  /** A run that holds one line break. */
  break?: true;
  bold?: true;
  italics?: true;
  strike?: true;
  underline?: true;
}

export interface WordParagraph {
  runs: WordRun[];
  heading?: 'Heading1' | 'Heading2' | 'Heading3';
  alignment?: WordAlignment;
  /** Left indent in twentieths of a point. */
  indentLeft?: number;
  bullet?: true;
  /** Numbered with this numbering definition's reference, at level 0. */
  numbering?: string;
}

/** One ordered list's numbering: one decimal level "%1." starting at 1. */
export interface WordNumbering {
  reference: string;
}

export interface WordContent {
  paragraphs: WordParagraph[];
  numbering: WordNumbering[];
}

const ALIGNMENTS: Readonly<Record<string, WordAlignment>> = {
  left: 'left',
  right: 'right',
  center: 'center',
  justify: 'both',
};

function alignmentOf(element: Element): WordAlignment | undefined {
  const value = (element as HTMLElement).style?.textAlign?.trim().toLowerCase() ?? '';
  return ALIGNMENTS[value];
}

type RunStyle = Omit<WordRun, 'text' | 'break'>;

const RUN_STYLE_OF_TAG: Readonly<Record<string, RunStyle>> = {
  B: { bold: true },
  STRONG: { bold: true },
  I: { italics: true },
  EM: { italics: true },
  S: { strike: true },
  U: { underline: true },
};

/** The runs of an element's children, each text in the style its elements give it. */
export function wordRuns(node: Node, style: RunStyle = {}): WordRun[] {
  const runs: WordRun[] = [];
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === Node.TEXT_NODE) {
      const text = (child as Text).data;
      if (text !== '') {
        runs.push({ text, ...style });
      }
    } else if (child.nodeType === Node.ELEMENT_NODE) {
      const tag = tagOf(child);
      if (tag === 'BR') {
        runs.push({ break: true, ...style });
      } else {
        runs.push(...wordRuns(child, { ...style, ...RUN_STYLE_OF_TAG[tag] }));
      }
    }
  }
  return runs;
}

function withAlignment(paragraph: WordParagraph, element: Element): WordParagraph {
  const alignment = alignmentOf(element);
  return alignment ? { ...paragraph, alignment } : paragraph;
}

/** The Word paragraphs and numbering definitions of a parsed (sanitised) fragment. */
export function wordContentOf(root: Node): WordContent {
  const content: WordContent = { paragraphs: [], numbering: [] };
  const walk = (node: Node): void => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) {
        const text = (child as Text).data.trim();
        if (text !== '') {
          content.paragraphs.push({ runs: [{ text }] });
        }
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE) {
        continue;
      }
      const element = child as Element;
      const tag = tagOf(element);
      switch (tag) {
        case 'H1':
        case 'H2':
        case 'H3':
          content.paragraphs.push(
            withAlignment(
              { heading: `Heading${tag[1] as '1' | '2' | '3'}`, runs: wordRuns(element) },
              element,
            ),
          );
          break;
        case 'BLOCKQUOTE':
          content.paragraphs.push(withAlignment({ indentLeft: 720, runs: wordRuns(element) }, element));
          break;
        case 'UL':
          for (const item of childElements(element)) {
            content.paragraphs.push({ bullet: true, runs: wordRuns(item) });
          }
          break;
        case 'OL': {
          // Each ordered list has its own numbering definition, so each starts at 1.
          const reference = `ol-${content.numbering.length}`;
          content.numbering.push({ reference });
          for (const item of childElements(element)) {
            content.paragraphs.push({ numbering: reference, runs: wordRuns(item) });
          }
          break;
        }
        case 'P':
        case 'DIV': {
          const runs = wordRuns(element);
          if (runs.length > 0) {
            content.paragraphs.push(withAlignment({ runs }, element));
          }
          break;
        }
        case 'BR':
          break;
        default:
          walk(element);
      }
    }
  };
  walk(root);
  return content;
}

export function htmlToWordParagraphs(html: string): WordContent {
  return wordContentOf(parseStoredHtml(html));
}

// ---------------------------------------------------------------------------------------------
// Print

export const PRINT_STYLE =
  "@page{margin:2.5cm}body{font-family:Georgia,'Times New Roman',serif;font-size:12pt;line-height:1.6;color:#111}h1.doc-title{font-size:20pt;margin:0 0 1.2em}h1,h2,h3{line-height:1.25}blockquote{margin:1em 0;padding-left:1em;border-left:3px solid #ccc;color:#444}p{margin:0 0 .8em}";

/**
 * The complete page that is printed: the writing language on the root, the title (as text), the
 * print style sheet, and the parsed sanitised body under the title heading. Built as a document
 * and serialised, so no text of the title or the body can become markup.
 */
export function printPageOf(title: string, body: Node, language: string): string {
  const page = document.implementation.createHTMLDocument('');
  page.documentElement.setAttribute('lang', language);
  const charset = page.createElement('meta');
  charset.setAttribute('charset', 'utf-8');
  page.head.prepend(charset);
  page.title = title;
  const style = page.createElement('style');
  style.textContent = PRINT_STYLE;
  page.head.append(style);
  const heading = page.createElement('h1');
  heading.className = 'doc-title';
  heading.textContent = title;
  page.body.append(heading, page.importNode(body, true));
  return `<!DOCTYPE html>${page.documentElement.outerHTML}`;
}

export function printPage(title: string, html: string, language: string): string {
  return printPageOf(title, parseStoredHtml(html), language);
}
