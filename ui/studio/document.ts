// The studio document: a typed tree of blocks, inline nodes and marks with its metadata, the
// validation that also normalises it, its canonical JSON, and the hashes taken over it. Every
// function here is pure apart from hashing, which is asynchronous only because SHA-256 is.
import { digestHex } from '../shell/util';

export const STUDIO_SCHEMA_VERSION = 1;
export const DOCUMENT_FORMAT = 'tolvane-studio-document';
export const METADATA_FORMAT = 'tolvane-studio-metadata';

/**
 * How deep blocks may nest (quotes, lists, list items, footnotes). The walks below recurse once
 * per level; the bound keeps hostile input (thousands of nested lists) from exhausting the
 * stack, and it is far beyond what anyone writes.
 */
export const MAX_BLOCK_DEPTH = 200;
/** How deep any value may nest for canonical JSON (a validated record stays far below). */
export const MAX_JSON_DEPTH = 1000;

/** A failed check of the studio model: the path of what failed, ": ", the problem. */
export class StudioDocumentValidationError extends Error {
  constructor(
    readonly path: string,
    readonly problem: string,
  ) {
    super(`${path}: ${problem}`);
    this.name = 'StudioDocumentValidationError';
  }
}

/** A failed conversion into the studio model (stored HTML, editor JSON). */
export class EditorDocumentConversionError extends Error {
  constructor(
    readonly path: string,
    readonly problem: string,
  ) {
    super(`${path}: ${problem}`);
    this.name = 'EditorDocumentConversionError';
  }
}

export type Alignment = 'left' | 'center' | 'right' | 'justify';
export type Direction = 'ltr' | 'rtl' | 'auto';

export interface ParagraphAttrs {
  style?: string;
  alignment?: Alignment;
  indentLeft?: number;
  indentRight?: number;
  firstLineIndent?: number;
  spaceBefore?: number;
  spaceAfter?: number;
  lineHeight?: number;
  keepWithNext?: boolean;
  direction?: Direction;
}

export type StudioMark =
  | { type: 'bold' | 'italic' | 'underline' | 'strike' | 'subscript' | 'superscript' }
  | { type: 'link'; attrs: { href: string; title?: string } }
  | { type: 'text_color' | 'highlight'; attrs: { color: string } };

export type StudioInline =
  | { type: 'text'; text: string; marks?: StudioMark[] }
  | { type: 'hard_break' }
  | { type: 'footnote_reference'; attrs: { id: string; label?: string } };

export type StudioBlock =
  | { type: 'paragraph'; attrs?: ParagraphAttrs; content?: StudioInline[] }
  | { type: 'heading'; attrs: ParagraphAttrs & { level: number }; content?: StudioInline[] }
  | { type: 'blockquote'; content: StudioBlock[] }
  | { type: 'bullet_list'; content: StudioBlock[] }
  | { type: 'ordered_list'; attrs?: { start: number }; content: StudioBlock[] }
  | { type: 'list_item'; content: StudioBlock[] }
  | {
      type: 'image';
      attrs: { assetId: string; alt?: string; title?: string; width?: number; height?: number };
    }
  | { type: 'caption'; content?: StudioInline[] }
  | { type: 'footnote_body'; attrs: { id: string }; content: StudioBlock[] }
  | { type: 'page_break' };

export interface StudioBody {
  type: 'doc';
  content: StudioBlock[];
}

export interface StudioDocument {
  schemaVersion: 1;
  id: string;
  projectId: string;
  title: string;
  body: StudioBody;
  language: string;
  createdAt: string;
  updatedAt: string;
}

export interface StudioHashes {
  contentHash: string;
  documentHash: string;
  metadataHash: string;
}

type Obj = Record<string, unknown>;

function fail(path: string, problem: string): never {
  throw new StudioDocumentValidationError(path, problem);
}

function isObject(value: unknown): value is Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function object(value: unknown, path: string): Obj {
  return isObject(value) ? value : fail(path, 'expected object');
}

function list(value: unknown, path: string): unknown[] {
  return Array.isArray(value) ? value : fail(path, 'expected array');
}

/** NFC, with CR LF and lone CR made LF. */
function normaliseString(text: string): string {
  return text.normalize('NFC').replace(/\r\n?/g, '\n');
}

function string(value: unknown, path: string): string {
  return typeof value === 'string' ? normaliseString(value) : fail(path, 'expected string');
}

function nonEmpty(value: unknown, path: string): string {
  const text = string(value, path);
  return text.trim() === '' ? fail(path, 'must not be empty') : text;
}

function number(value: unknown): number {
  return Object.is(value, -0) ? 0 : (value as number);
}

function finite(value: unknown, path: string): number {
  return typeof value === 'number' && Number.isFinite(value)
    ? number(value)
    : fail(path, 'expected finite number');
}

function positive(value: unknown, path: string): number {
  const n = finite(value, path);
  return n > 0 ? n : fail(path, 'expected a positive number');
}

function integer(value: unknown, path: string): number {
  return typeof value === 'number' && Number.isInteger(value)
    ? number(value)
    : fail(path, 'expected integer');
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], path: string): T {
  return (allowed as readonly unknown[]).includes(value)
    ? (value as T)
    : fail(path, `expected one of ${allowed.join(', ')}`);
}

function isoDate(value: unknown, path: string): string {
  const text = string(value, path);
  const time = Date.parse(text);
  return Number.isNaN(time) ? fail(path, 'expected ISO date') : new Date(time).toISOString();
}

/** Sets `out[key]` to `check(value)` when the value is present (not undefined). */
function optional<T>(
  out: Obj,
  source: Obj,
  key: string,
  path: string,
  check: (v: unknown, p: string) => T,
): void {
  if (source[key] !== undefined) {
    out[key] = check(source[key], `${path}.${key}`);
  }
}

export const ALIGNMENTS: readonly Alignment[] = ['left', 'center', 'right', 'justify'];
export const DIRECTIONS: readonly Direction[] = ['ltr', 'rtl', 'auto'];
const PLAIN_MARKS = new Set(['bold', 'italic', 'underline', 'strike', 'subscript', 'superscript']);
const NUMERIC_PARAGRAPH_ATTRS = ['indentLeft', 'indentRight', 'firstLineIndent', 'spaceBefore', 'spaceAfter'];

function paragraphAttrs(attrs: Obj, path: string): Obj {
  const out: Obj = {};
  optional(out, attrs, 'alignment', path, (v, p) => oneOf(v, ALIGNMENTS, p));
  optional(out, attrs, 'direction', path, (v, p) => oneOf(v, DIRECTIONS, p));
  optional(out, attrs, 'style', path, string);
  for (const key of NUMERIC_PARAGRAPH_ATTRS) {
    optional(out, attrs, key, path, finite);
  }
  optional(out, attrs, 'lineHeight', path, positive);
  optional(out, attrs, 'keepWithNext', path, (v, p) =>
    typeof v === 'boolean' ? v : fail(p, 'expected boolean'),
  );
  return out;
}

function validateMark(value: unknown, path: string): StudioMark {
  const mark = object(value, path);
  const type = mark.type;
  if (typeof type === 'string' && PLAIN_MARKS.has(type)) {
    return { type } as StudioMark;
  }
  if (type === 'link') {
    const attrs = object(mark.attrs, `${path}.attrs`);
    const out: Obj = { href: nonEmpty(attrs.href, `${path}.attrs.href`) };
    optional(out, attrs, 'title', `${path}.attrs`, string);
    return { type, attrs: out } as StudioMark;
  }
  if (type === 'text_color' || type === 'highlight') {
    const attrs = object(mark.attrs, `${path}.attrs`);
    return { type, attrs: { color: nonEmpty(attrs.color, `${path}.attrs.color`).toLowerCase() } };
  }
  return fail(`${path}.type`, `unsupported mark '${String(type)}'`);
}

/** Marks validated one by one, then de-duplicated and sorted by their canonical JSON. */
function validateMarks(value: unknown, path: string): StudioMark[] {
  const byJson = new Map<string, StudioMark>();
  list(value, path).forEach((item, index) => {
    const mark = validateMark(item, `${path}[${index}]`);
    byJson.set(toCanonicalJson(mark), mark);
  });
  return [...byJson.keys()].sort(codeUnitOrder).map((key) => byJson.get(key) as StudioMark);
}

function validateInline(value: unknown, path: string): StudioInline {
  const node = object(value, path);
  const type = node.type;
  if (type === 'text') {
    const out: Obj = { type, text: string(node.text, `${path}.text`) };
    if (node.marks !== undefined) {
      const marks = validateMarks(node.marks, `${path}.marks`);
      if (marks.length > 0) {
        out.marks = marks;
      }
    }
    return out as StudioInline;
  }
  if (type === 'hard_break') {
    return { type };
  }
  if (type === 'footnote_reference') {
    const attrs = object(node.attrs, `${path}.attrs`);
    const out: Obj = { id: nonEmpty(attrs.id, `${path}.attrs.id`) };
    optional(out, attrs, 'label', `${path}.attrs`, string);
    return { type, attrs: out } as StudioInline;
  }
  return fail(`${path}.type`, `unsupported inline node '${String(type)}'`);
}

function inlineContent(node: Obj, out: Obj, path: string, required: boolean): void {
  if (node.content === undefined && !required) {
    return;
  }
  out.content = list(node.content, `${path}.content`).map((item, index) =>
    validateInline(item, `${path}.content[${index}]`),
  );
}

function blockContent(node: Obj, out: Obj, path: string, depth: number): void {
  out.content = list(node.content, `${path}.content`).map((item, index) =>
    validateBlock(item, `${path}.content[${index}]`, depth + 1),
  );
}

const BLOCK_TYPES = new Set([
  'paragraph',
  'heading',
  'blockquote',
  'bullet_list',
  'ordered_list',
  'list_item',
  'image',
  'caption',
  'footnote_body',
  'page_break',
]);

function validateBlock(value: unknown, path: string, depth: number): StudioBlock {
  if (depth > MAX_BLOCK_DEPTH) {
    fail(path, `blocks nested deeper than ${MAX_BLOCK_DEPTH} levels`);
  }
  const node = object(value, path);
  const type = node.type;
  if (typeof type !== 'string' || !BLOCK_TYPES.has(type)) {
    return fail(`${path}.type`, `unsupported block node '${String(type)}'`);
  }
  const out: Obj = { type };
  switch (type) {
    case 'paragraph': {
      if (node.attrs !== undefined) {
        const attrs = paragraphAttrs(object(node.attrs, `${path}.attrs`), `${path}.attrs`);
        if (Object.keys(attrs).length > 0) {
          out.attrs = attrs;
        }
      }
      inlineContent(node, out, path, false);
      break;
    }
    case 'heading': {
      const source = object(node.attrs, `${path}.attrs`);
      const attrs = paragraphAttrs(source, `${path}.attrs`);
      const level = integer(source.level, `${path}.attrs.level`);
      if (level < 1 || level > 6) {
        fail(`${path}.attrs.level`, 'heading level must be between 1 and 6');
      }
      attrs.level = level;
      out.attrs = attrs;
      inlineContent(node, out, path, false);
      break;
    }
    case 'bullet_list':
    case 'ordered_list': {
      if (type === 'ordered_list' && node.attrs !== undefined) {
        const attrs = object(node.attrs, `${path}.attrs`);
        if (attrs.start !== undefined) {
          const start = integer(attrs.start, `${path}.attrs.start`);
          out.attrs = {
            start: start >= 1 ? start : fail(`${path}.attrs.start`, 'expected a positive integer'),
          };
        }
      }
      out.content = list(node.content, `${path}.content`).map((item, index) => {
        const itemPath = `${path}.content[${index}]`;
        if (object(item, itemPath).type !== 'list_item') {
          fail(`${itemPath}.type`, 'list content must contain list_item nodes');
        }
        return validateBlock(item, itemPath, depth + 1);
      });
      break;
    }
    case 'blockquote':
    case 'list_item':
      blockContent(node, out, path, depth);
      break;
    case 'image': {
      const attrs = object(node.attrs, `${path}.attrs`);
      const checked: Obj = { assetId: nonEmpty(attrs.assetId, `${path}.attrs.assetId`) };
      optional(checked, attrs, 'alt', `${path}.attrs`, string);
      optional(checked, attrs, 'title', `${path}.attrs`, string);
      optional(checked, attrs, 'width', `${path}.attrs`, positive);
      optional(checked, attrs, 'height', `${path}.attrs`, positive);
      out.attrs = checked;
      break;
    }
    case 'caption':
      inlineContent(node, out, path, false);
      break;
    case 'footnote_body': {
      const attrs = object(node.attrs, `${path}.attrs`);
      out.attrs = { id: nonEmpty(attrs.id, `${path}.attrs.id`) };
      blockContent(node, out, path, depth);
      break;
    }
    case 'page_break':
      break;
  }
  return out as StudioBlock;
}

function validateBodyAt(value: unknown, path: string): StudioBody {
  const body = object(value, path);
  if (body.type !== 'doc') {
    fail(`${path}.type`, "expected 'doc'");
  }
  return {
    type: 'doc',
    content: list(body.content, `${path}.content`).map((item, index) =>
      validateBlock(item, `${path}.content[${index}]`, 1),
    ),
  };
}

/** Validates and normalises a body alone (paths from "$body"). */
export function validateStudioBody(value: unknown): StudioBody {
  return validateBodyAt(value, '$body');
}

/** Validates and normalises a whole record (paths from "$document"); only known fields are kept. */
export function validateStudioDocument(value: unknown): StudioDocument {
  const path = '$document';
  const record = object(value, path);
  const version = integer(record.schemaVersion, `${path}.schemaVersion`);
  if (version !== STUDIO_SCHEMA_VERSION) {
    fail(`${path}.schemaVersion`, `unsupported schema version ${version}`);
  }
  const id = nonEmpty(record.id, `${path}.id`);
  const projectId = nonEmpty(record.projectId, `${path}.projectId`);
  const title = string(record.title, `${path}.title`);
  const body = validateBodyAt(record.body, `${path}.body`);
  const language = nonEmpty(record.language, `${path}.language`);
  const createdAt = isoDate(record.createdAt, `${path}.createdAt`);
  const updatedAt = isoDate(record.updatedAt, `${path}.updatedAt`);
  return { schemaVersion: 1, id, projectId, title, body, language, createdAt, updatedAt };
}

function codeUnitOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

const UNSAFE_KEYS = new Set(['__proto__', 'constructor', 'prototype']);

/** Thrown by the fast pass below; the slow pass then finds the path of the problem. */
const NOT_CANONICAL = Symbol('not canonical');

/** Writes the canonical text into `out` without building any path: the common case. */
function writeCanonical(value: unknown, out: string[], depth: number): void {
  if (value === null || typeof value === 'string' || typeof value === 'boolean') {
    out.push(JSON.stringify(value));
  } else if (typeof value === 'number') {
    if (!Number.isFinite(value)) {
      throw NOT_CANONICAL;
    }
    out.push(JSON.stringify(number(value)));
  } else if (typeof value !== 'object' || depth > MAX_JSON_DEPTH) {
    throw NOT_CANONICAL;
  } else if (Array.isArray(value)) {
    out.push('[');
    for (let i = 0; i < value.length; i++) {
      if (i > 0) {
        out.push(',');
      }
      writeCanonical(value[i], out, depth + 1);
    }
    out.push(']');
  } else {
    const record = value as Obj;
    out.push('{');
    let first = true;
    for (const key of Object.keys(record).sort(codeUnitOrder)) {
      if (UNSAFE_KEYS.has(key)) {
        throw NOT_CANONICAL;
      }
      if (record[key] !== undefined) {
        out.push(first ? `${JSON.stringify(key)}:` : `,${JSON.stringify(key)}:`);
        first = false;
        writeCanonical(record[key], out, depth + 1);
      }
    }
    out.push('}');
  }
}

/** The same walk with paths, run only to report where the fast pass failed. */
function findProblem(value: unknown, path: string, depth: number): void {
  if (typeof value === 'number' && !Number.isFinite(value)) {
    fail(path, 'non-finite numbers are not canonical JSON');
  }
  if (value === null || typeof value !== 'object') {
    if (
      typeof value !== 'string' &&
      typeof value !== 'boolean' &&
      typeof value !== 'number' &&
      value !== null
    ) {
      fail(path, `unsupported JSON value '${typeof value}'`);
    }
    return;
  }
  if (depth > MAX_JSON_DEPTH) {
    fail(path, `values nested deeper than ${MAX_JSON_DEPTH} levels`);
  }
  if (Array.isArray(value)) {
    value.forEach((item, index) => findProblem(item, `${path}[${index}]`, depth + 1));
    return;
  }
  const record = value as Obj;
  for (const key of Object.keys(record).sort(codeUnitOrder)) {
    if (UNSAFE_KEYS.has(key)) {
      fail(`${path}.${key}`, 'unsafe object key');
    }
    if (record[key] !== undefined) {
      findProblem(record[key], `${path}.${key}`, depth + 1);
    }
  }
}

/** Compact JSON with keys sorted by code unit, negative zero as 0, undefined members left out. */
export function toCanonicalJson(value: unknown): string {
  const out: string[] = [];
  try {
    writeCanonical(value, out, 0);
  } catch (error) {
    if (error !== NOT_CANONICAL) {
      throw error;
    }
    findProblem(value, '$', 0);
  }
  return out.join('');
}

/**
 * Blanks every "<…>" run, decodes the four entities once in a fixed order, collapses white space
 * and trims: the text form stored HTML has always been fingerprinted by. Linear in the text.
 */
export function normalizeLegacyText(text: string): string {
  const parts: string[] = [];
  let from = 0;
  for (;;) {
    const open = text.indexOf('<', from);
    const close = open < 0 ? -1 : text.indexOf('>', open);
    if (close < 0) {
      break;
    }
    parts.push(text.slice(from, open), ' ');
    from = close + 1;
  }
  parts.push(text.slice(from));
  return parts
    .join('')
    .replaceAll('&nbsp;', ' ')
    .replaceAll('&amp;', '&')
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>')
    .replace(/\s+/gu, ' ')
    .trim();
}

function inlineText(content: StudioInline[] | undefined): string {
  let text = '';
  for (const node of content ?? []) {
    if (node.type === 'text') {
      text += node.text;
    } else if (node.type === 'hard_break') {
      text += '\n';
    }
  }
  return text;
}

function blockText(block: StudioBlock): string {
  switch (block.type) {
    case 'paragraph':
    case 'heading':
    case 'caption':
      return inlineText(block.content);
    case 'image':
    case 'page_break':
      return '';
    default:
      return joinBlocks(block.content);
  }
}

function joinBlocks(blocks: StudioBlock[]): string {
  return blocks
    .map(blockText)
    .filter((text) => text !== '')
    .join('\n');
}

/** The text of an already validated body (nesting bounded by the validator). */
export function plainTextOfValid(body: StudioBody): string {
  return normalizeLegacyText(joinBlocks(body.content));
}

/** The canonical text of a body: block texts joined by line feeds, then normalised. */
export function studioPlainText(body: unknown): string {
  return plainTextOfValid(validateStudioBody(body));
}

/** The three hashes of an already validated record. */
export async function hashesOfValid(record: StudioDocument): Promise<StudioHashes> {
  const [contentHash, documentHash, metadataHash] = await Promise.all([
    digestHex(plainTextOfValid(record.body)),
    digestHex(
      toCanonicalJson({ format: DOCUMENT_FORMAT, schemaVersion: record.schemaVersion, body: record.body }),
    ),
    digestHex(
      toCanonicalJson({
        format: METADATA_FORMAT,
        schemaVersion: record.schemaVersion,
        id: record.id,
        projectId: record.projectId,
        title: record.title,
        language: record.language,
      }),
    ),
  ]);
  return { contentHash, documentHash, metadataHash };
}

/** Validates a record, then hashes its text, its document envelope and its metadata envelope. */
export function studioHashes(record: unknown): Promise<StudioHashes> {
  try {
    return hashesOfValid(validateStudioDocument(record));
  } catch (error) {
    return Promise.reject(error);
  }
}
