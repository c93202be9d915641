// The Word writer: turns the paragraphs and numbering definitions of an export into an Office
// Open XML package. It holds the whole .docx library, so it is loaded only when the author first
// exports to Word (a chunk of its own, outside the start-up bundle).
import {
  AlignmentType,
  Document,
  HeadingLevel,
  LevelFormat,
  Packer,
  Paragraph,
  TextRun,
  UnderlineType,
} from 'docx';
import type { WordContent, WordParagraph, WordRun } from './exportFormats';

const HEADINGS = {
  Heading1: HeadingLevel.HEADING_1,
  Heading2: HeadingLevel.HEADING_2,
  Heading3: HeadingLevel.HEADING_3,
} as const;

const ALIGNMENTS = {
  left: AlignmentType.LEFT,
  right: AlignmentType.RIGHT,
  center: AlignmentType.CENTER,
  both: AlignmentType.BOTH,
} as const;

// Characters XML 1.0 cannot carry (control characters, U+FFFE and U+FFFF, halves of surrogate
// pairs): one of them in a run would make a package that no reader opens.
const NOT_XML = /[^\u0009\u000A\u000D\u0020-\uD7FF\uE000-\uFFFD\u{10000}-\u{10FFFF}]/gu;

export function xmlSafe(text: string): string {
  return text.replace(NOT_XML, '');
}

function textRun(run: WordRun): TextRun {
  return new TextRun({
    ...(run.text !== undefined ? { text: xmlSafe(run.text) } : {}),
    ...(run.break ? { break: 1 } : {}),
    ...(run.bold ? { bold: true } : {}),
    ...(run.italics ? { italics: true } : {}),
    ...(run.strike ? { strike: true } : {}),
    ...(run.underline ? { underline: { type: UnderlineType.SINGLE } } : {}),
  });
}

function paragraph(p: WordParagraph): Paragraph {
  return new Paragraph({
    children: p.runs.map(textRun),
    ...(p.heading ? { heading: HEADINGS[p.heading] } : {}),
    ...(p.alignment ? { alignment: ALIGNMENTS[p.alignment] } : {}),
    ...(p.indentLeft !== undefined ? { indent: { left: p.indentLeft } } : {}),
    ...(p.bullet ? { bullet: { level: 0 } } : {}),
    ...(p.numbering ? { numbering: { reference: p.numbering, level: 0 } } : {}),
  });
}

/** A page size in millimetres. */
export interface PaperSize {
  widthMm: number;
  heightMm: number;
}

/** ISO A4, the paper where the locale's is not known. */
export const A4: PaperSize = { widthMm: 210, heightMm: 297 };

const twips = (mm: number): number => Math.round((mm * 1440) / 25.4);

/**
 * One document: a "Title" paragraph with the title, then the paragraphs, in one section on
 * pages of `paper`.
 */
export function wordDocument(title: string, content: WordContent, paper: PaperSize = A4): Document {
  return new Document({
    numbering: {
      config: content.numbering.map(({ reference }) => ({
        reference,
        levels: [{ level: 0, format: LevelFormat.DECIMAL, text: '%1.', alignment: AlignmentType.START }],
      })),
    },
    sections: [
      {
        properties: { page: { size: { width: twips(paper.widthMm), height: twips(paper.heightMm) } } },
        children: [
          new Paragraph({ heading: HeadingLevel.TITLE, children: [new TextRun(xmlSafe(title))] }),
          ...content.paragraphs.map(paragraph),
        ],
      },
    ],
  });
}

/** The .docx package of the document. */
export function packWord(title: string, content: WordContent, paper: PaperSize = A4): Promise<Blob> {
  return Packer.toBlob(wordDocument(title, content, paper));
}
