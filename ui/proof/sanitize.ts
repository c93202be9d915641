// The editor sanitiser: every HTML fragment that reaches the editor or the database passes
// through here. What survives is a small set of text elements with at most an inline
// text-align; nothing that can run, load or carry data.
//
// The fragment is parsed in an inert template, so nothing in it runs or loads while we look at
// it. Node properties are read through the prototype getters: a form can shadow `nodeName`,
// `attributes` or `remove` with a named control, and reading them off the node would throw or
// lie.

/** Removed together with everything inside them. */
const DROPPED = new Set([
  'SCRIPT',
  'STYLE',
  'TEMPLATE',
  'IFRAME',
  'OBJECT',
  'EMBED',
  'SVG',
  'MATH',
  'FORM',
  'INPUT',
  'BUTTON',
  'VIDEO',
  'AUDIO',
]);

/** Kept; everything else is replaced by its children. */
export const ALLOWED_ELEMENTS: ReadonlySet<string> = new Set([
  'P',
  'BR',
  'DIV',
  'B',
  'STRONG',
  'I',
  'EM',
  'U',
  'S',
  'H1',
  'H2',
  'H3',
  'UL',
  'OL',
  'LI',
  'BLOCKQUOTE',
]);

export const ALLOWED_ALIGNMENTS: ReadonlySet<string> = new Set(['left', 'center', 'right', 'justify']);

const HTML_NAMESPACE = 'http://www.w3.org/1999/xhtml';

function getter<T>(proto: object, name: string): (node: unknown) => T {
  const descriptor = Object.getOwnPropertyDescriptor(proto, name);
  const get = descriptor?.get;
  if (!get) {
    throw new Error(`editor_sanitizer_unavailable: ${name}`);
  }
  return (node) => get.call(node) as T;
}

interface Dom {
  nodeName: (node: Node) => string;
  namespaceURI: (node: Element) => string | null;
  parentNode: (node: Node) => Node | null;
  firstChild: (node: Node) => Node | null;
  style: (node: HTMLElement) => CSSStyleDeclaration | undefined;
  innerHTMLOfTemplate: (template: HTMLTemplateElement, html: string) => void;
  content: (template: HTMLTemplateElement) => DocumentFragment;
  templateHtml: (template: HTMLTemplateElement) => string;
  elements: (fragment: DocumentFragment) => Element[];
  attributeNames: (element: Element) => string[];
  getAttribute: (element: Element, name: string) => string | null;
  removeAttribute: (element: Element, name: string) => void;
  setAttribute: (element: Element, name: string, value: string) => void;
  insertBefore: (parent: Node, child: Node, before: Node) => void;
  removeChild: (parent: Node, child: Node) => void;
  createTemplate: () => HTMLTemplateElement;
}

let dom: Dom | null = null;

/** Captures the prototype accessors once, before any page content could have touched them. */
function domAccess(): Dom {
  if (dom) {
    return dom;
  }
  const nodeName = getter<string>(Node.prototype, 'nodeName');
  const parentNode = getter<Node | null>(Node.prototype, 'parentNode');
  const firstChild = getter<Node | null>(Node.prototype, 'firstChild');
  const namespaceURI = getter<string | null>(Element.prototype, 'namespaceURI');
  const styleGet = getter<CSSStyleDeclaration>(HTMLElement.prototype, 'style');
  const templateContent = getter<DocumentFragment>(HTMLTemplateElement.prototype, 'content');
  const innerHtml = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML');
  const innerHtmlSet = innerHtml?.set;
  const innerHtmlGet = innerHtml?.get;
  if (!innerHtmlSet || !innerHtmlGet) {
    throw new Error('editor_sanitizer_unavailable: innerHTML');
  }
  const { getAttributeNames, getAttribute, removeAttribute, setAttribute } = Element.prototype;
  const { insertBefore, removeChild } = Node.prototype;
  const querySelectorAll = DocumentFragment.prototype.querySelectorAll;
  const createElement = Document.prototype.createElement;
  const ownerDocument = document;
  dom = {
    nodeName,
    namespaceURI,
    parentNode,
    firstChild,
    style: (node) => {
      try {
        return styleGet(node);
      } catch {
        return undefined;
      }
    },
    innerHTMLOfTemplate: (template, html) => innerHtmlSet.call(template, html),
    content: templateContent,
    templateHtml: (template) => String(innerHtmlGet.call(template)),
    elements: (fragment) => Array.from(querySelectorAll.call(fragment, '*')),
    attributeNames: (element) => getAttributeNames.call(element),
    getAttribute: (element, name) => getAttribute.call(element, name),
    removeAttribute: (element, name) => removeAttribute.call(element, name),
    setAttribute: (element, name, value) => setAttribute.call(element, name, value),
    insertBefore: (parent, child, before) => {
      insertBefore.call(parent, child, before);
    },
    removeChild: (parent, child) => {
      removeChild.call(parent, child);
    },
    createTemplate: () => createElement.call(ownerDocument, 'template') as HTMLTemplateElement,
  };
  return dom;
}

/** One pass of the algorithm; reports whether it removed or unwrapped any element. */
function sanitizePass(html: string): { html: string; restructured: boolean } {
  const d = domAccess();
  const template = d.createTemplate();
  d.innerHTMLOfTemplate(template, html);
  const fragment = d.content(template);
  const elements = d.elements(fragment);
  let restructured = false;
  // Reverse document order: descendants are settled before their ancestors.
  for (let index = elements.length - 1; index >= 0; index--) {
    const element = elements[index]!;
    const parent = d.parentNode(element);
    if (!parent) {
      continue;
    }
    const tag = d.nodeName(element).toUpperCase();
    if (DROPPED.has(tag)) {
      d.removeChild(parent, element);
      restructured = true;
      continue;
    }
    if (!ALLOWED_ELEMENTS.has(tag) || d.namespaceURI(element) !== HTML_NAMESPACE) {
      for (let child = d.firstChild(element); child; child = d.firstChild(element)) {
        d.insertBefore(parent, child, element);
      }
      d.removeChild(parent, element);
      restructured = true;
      continue;
    }
    const inline = d.style(element as HTMLElement)?.textAlign ?? '';
    const alignment = (inline || d.getAttribute(element, 'align') || '').trim().toLowerCase();
    for (const name of d.attributeNames(element)) {
      d.removeAttribute(element, name);
    }
    if (ALLOWED_ALIGNMENTS.has(alignment)) {
      d.setAttribute(element, 'style', `text-align: ${alignment};`);
    }
  }
  return { html: d.templateHtml(template), restructured };
}

/**
 * Sanitises an HTML fragment for the editor and the database. A non-string or empty input
 * gives "". The result is stable: sanitising it again gives the same text.
 */
export function sanitizeEditorHtml(input: unknown): string {
  if (typeof input !== 'string' || input === '') {
    return '';
  }
  let pass = sanitizePass(input);
  // Removing or unwrapping elements can leave a tree the parser would never build (a
  // paragraph inside a paragraph once a <marquee> between them is gone), which parses
  // differently next time. Parse the result again until it no longer changes shape, so stored
  // content does not drift on every load and save.
  for (let round = 0; pass.restructured && round < 4; round++) {
    const next = sanitizePass(pass.html);
    if (next.html === pass.html) {
      break;
    }
    pass = next;
  }
  return pass.html;
}

/** The fixed hostile sample of the start-up self-test. */
export const SANITIZER_SELF_TEST_SAMPLE =
  '<p onclick="alert(1)" style="text-align:center;background-image:url(javascript:alert(2))">safe</p>' +
  '<img src="x" onerror="alert(3)">' +
  '<script>alert(4)</script>' +
  '<svg onload="alert(5)"><animate onbegin="alert(6)" attributeName="x"></animate></svg>' +
  '<iframe srcdoc="<script>alert(7)</script>"></iframe>' +
  '<form><input name="documentTitle"></form>';

const FORBIDDEN_IN_SELF_TEST = [
  'script',
  'onerror',
  'onclick',
  'iframe',
  'svg',
  'form',
  'input',
  'background',
  'javascript:',
];

/** Runs the sanitiser on the hostile sample; throws "editor_sanitizer_self_test_failed". */
export function sanitizerSelfTest(): void {
  let output: string;
  try {
    output = sanitizeEditorHtml(SANITIZER_SELF_TEST_SAMPLE).toLowerCase();
  } catch {
    throw new Error('editor_sanitizer_self_test_failed');
  }
  if (!output.includes('safe') || FORBIDDEN_IN_SELF_TEST.some((word) => output.includes(word))) {
    throw new Error('editor_sanitizer_self_test_failed');
  }
}
