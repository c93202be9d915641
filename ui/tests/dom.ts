// Test support: a DOM for UI modules that draw into the workspace markup (binder, dialogs,
// localisation). Never used for the sanitiser, which is tested in the application's own WebKit.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Window } from 'happy-dom';

const window = new Window({ url: 'tolvane-app://main/index.html' });
const globals = globalThis as Record<string, unknown>;
for (const name of [
  'document',
  'Node',
  'Element',
  'HTMLElement',
  'HTMLInputElement',
  'HTMLSelectElement',
  'HTMLDialogElement',
  'HTMLTemplateElement',
  'DocumentFragment',
  'Document',
  'Event',
  'InputEvent',
  'KeyboardEvent',
  'MouseEvent',
  'DragEvent',
  'DataTransfer',
  'localStorage',
  'getComputedStyle',
]) {
  globals[name] = (window as unknown as Record<string, unknown>)[name];
}
globals.window = globalThis;
globals.location = window.location;

/** Puts the application's markup (body of ui/index.html) into the document. */
export function loadMarkup(): void {
  const html = readFileSync(path.resolve('ui/index.html'), 'utf8');
  const body = html.slice(html.indexOf('<body>') + '<body>'.length, html.indexOf('</body>'));
  window.document.body.innerHTML = body;
}

loadMarkup();

export { window as domWindow };

/** Installs what the editor kit's view reads from the page besides the globals above. */
export function installEditorKitGlobals(): void {
  const win = window as unknown as Record<string, unknown>;
  for (const name of ['MutationObserver', 'DOMParser', 'Range', 'Text', 'navigator']) {
    Object.defineProperty(globalThis, name, { value: win[name], configurable: true, writable: true });
  }
  for (const name of [
    'getSelection',
    'requestAnimationFrame',
    'cancelAnimationFrame',
    'addEventListener',
    'removeEventListener',
  ]) {
    const method = win[name] as (...args: unknown[]) => unknown;
    Object.defineProperty(globalThis, name, {
      value: method.bind(window),
      configurable: true,
      writable: true,
    });
  }
}
