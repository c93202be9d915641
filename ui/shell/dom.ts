// The one set of DOM helpers the UI layer uses: finding elements by id, setting their text and
// visibility, building small element trees, and opening and closing modal dialogs. Everything
// visible is built from elements and textContent, never from concatenated markup.
import { applyLocalisation } from './i18n';

/** The element with this id, typed; throws when the markup lacks it (a programming error). */
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = maybeById<T>(id);
  if (!element) {
    throw new Error(`missing_element_${id}`);
  }
  return element as T;
}

/**
 * The element with this id, or null (markup that a view may not have, a page without a DOM).
 * An element inside a dialog that was not built yet builds that dialog.
 */
export function maybeById<T extends HTMLElement = HTMLElement>(id: string): T | null {
  if (typeof document === 'undefined') {
    return null;
  }
  const found = document.getElementById(id);
  if (found !== null) {
    return found as T;
  }
  const template = templateHolding(id);
  if (template === null) {
    return null;
  }
  buildDialog(template);
  return document.getElementById(id) as T | null;
}

// ---------------------------------------------------------------------------------------------
// Dialogs built on first use
//
// Each modal dialog's markup waits in a `<template data-dialog="id">` inside `#dialogs`: the
// page parses it but lays out, styles and localises none of it until the dialog is first used.
// Then the template is replaced by its dialog, which is localised in the current language and
// handed to whatever asked to hear of it. Listeners go on through `whenDialogBuilt`, so wiring at
// start-up builds nothing.

type DialogSetup = (dialog: HTMLDialogElement) => void;

// Setups are kept on the template they wait for, so markup put in again (tests) starts clean.
const dialogSetups = new WeakMap<HTMLTemplateElement, DialogSetup[]>();
let templateIndex: { holder: HTMLElement; ids: Map<string, HTMLTemplateElement> } | null = null;

function templateHolding(id: string): HTMLTemplateElement | null {
  const holder = document.getElementById('dialogs');
  if (holder === null) {
    return null;
  }
  if (templateIndex?.holder !== holder) {
    const ids = new Map<string, HTMLTemplateElement>();
    for (const template of holder.querySelectorAll<HTMLTemplateElement>('template[data-dialog]')) {
      for (const inner of template.content.querySelectorAll('[id]')) {
        ids.set(inner.id, template);
      }
    }
    templateIndex = { holder, ids };
  }
  const template = templateIndex.ids.get(id) ?? null;
  return template !== null && template.parentNode !== null ? template : null;
}

function buildDialog(template: HTMLTemplateElement): void {
  const fragment = document.importNode(template.content, true);
  const dialog = fragment.querySelector('dialog');
  const setups = dialogSetups.get(template) ?? [];
  dialogSetups.delete(template);
  template.replaceWith(fragment);
  if (dialog === null) {
    return;
  }
  applyLocalisation(dialog);
  for (const setup of setups) {
    try {
      setup(dialog);
    } catch (error) {
      console.error(`setting up ${dialog.id} failed`, error);
    }
  }
}

/** The dialog if it was built already; never builds it (for asking whether it is open). */
export function builtDialog(dialogId: string): HTMLDialogElement | null {
  if (typeof document === 'undefined') {
    return null;
  }
  const found = document.getElementById(dialogId);
  return found instanceof HTMLDialogElement ? found : null;
}

/** The dialog, built now when it was still waiting in its template. */
export function dialogElement(dialogId: string): HTMLDialogElement | null {
  return maybeById<HTMLDialogElement>(dialogId);
}

/** Runs `setup` once the dialog exists: now when it was built, else when it first is. */
export function whenDialogBuilt(dialogId: string, setup: DialogSetup): void {
  const built = builtDialog(dialogId);
  if (built !== null) {
    setup(built);
    return;
  }
  if (typeof document === 'undefined') {
    return;
  }
  const template = templateHolding(dialogId);
  if (template === null) {
    return;
  }
  const setups = dialogSetups.get(template) ?? [];
  setups.push(setup);
  dialogSetups.set(template, setups);
}

function resolve(target: string | HTMLElement): HTMLElement | null {
  return typeof target === 'string' ? maybeById(target) : target;
}

/** Sets an element's text; an element that is not there is skipped. */
export function setText(target: string | HTMLElement, text: string): void {
  const element = resolve(target);
  // A text that is already there is left alone: the pane sets its figures every frame while the
  // writer types, and most of them have not changed.
  if (element && (element.childElementCount > 0 || element.textContent !== text)) {
    element.textContent = text;
  }
}

/** Shows or hides an element through its `hidden` attribute. */
export function setShown(target: string | HTMLElement, shown: boolean): void {
  const element = resolve(target);
  if (element) {
    element.hidden = !shown;
  }
}

/** Marks a toggle control as pressed or not (class "active" and aria-pressed). */
export function setPressed(element: Element, pressed: boolean): void {
  element.classList.toggle('active', pressed);
  element.setAttribute('aria-pressed', pressed ? 'true' : 'false');
}

export interface ElementProps {
  className?: string;
  text?: string;
  attrs?: Record<string, string>;
  dataset?: Record<string, string>;
}

/** A new element with its class, text, attributes and children. */
export function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: ElementProps = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props.className) {
    node.className = props.className;
  }
  if (props.text !== undefined) {
    node.textContent = props.text;
  }
  for (const [name, value] of Object.entries(props.attrs ?? {})) {
    node.setAttribute(name, value);
  }
  for (const [name, value] of Object.entries(props.dataset ?? {})) {
    node.dataset[name] = value;
  }
  if (children.length > 0) {
    node.append(...children);
  }
  return node;
}

/** Opens a dialog modally (once) and moves the focus to a field of it; returns the dialog. */
export function openModal(dialogId: string, focusId?: string): HTMLDialogElement | null {
  const dialog = maybeById<HTMLDialogElement>(dialogId);
  if (!dialog) {
    return null;
  }
  if (!dialog.open) {
    // Closing, by Escape or otherwise, gives the focus back to where it was.
    const before = document.activeElement;
    dialog.addEventListener(
      'close',
      () => {
        if (before instanceof HTMLElement && before.isConnected && before !== document.body) {
          before.focus();
        }
      },
      { once: true },
    );
    if (typeof dialog.showModal === 'function') {
      dialog.showModal();
    } else {
      dialog.setAttribute('open', '');
    }
  }
  if (focusId) {
    maybeById(focusId)?.focus();
  }
  return dialog;
}

/** Closes a dialog when it is open, with an optional return value. */
export function closeModal(dialogId: string, returnValue?: string): void {
  const dialog = builtDialog(dialogId);
  if (dialog?.open) {
    dialog.close(returnValue);
  }
}

export interface FrameRedraw {
  /** Asks for the draw; asking again before it ran changes nothing. */
  (): void;
  /** Runs an asked-for draw now (before the boot says it is ready, for one). */
  flush(): void;
}

// The draws asked for since the last frame, in the order they were asked for. One frame
// callback serves them all, and one fallback timer per batch (from the first ask until the
// draws run): a keystroke that asks for several draws, and the next one asking again before
// the frame, arm at most one of each.
const askedDraws = new Set<() => void>();
let frameArmed = false;
let batch = 0;

function runAskedDraws(): void {
  frameArmed = false;
  batch += 1;
  const draws = [...askedDraws];
  askedDraws.clear();
  for (const draw of draws) {
    try {
      draw();
    } catch (error) {
      console.error('a redraw failed', error);
    }
  }
}

/**
 * Runs `draw` once before the next frame however often it is asked for until then: redraws
 * asked for by every keystroke cost one draw per frame. A page that is not shown gets no
 * frames, so a timer runs the draw if no frame came within 100 ms of the first ask.
 */
export function oncePerFrame(draw: () => void): FrameRedraw {
  const ask = (() => {
    if (askedDraws.has(draw)) {
      return;
    }
    if (askedDraws.size === 0) {
      // A new batch. If no frame (nor flush) has run it within 100 ms, the timer does; a frame
      // lost that way is asked for again by the next ask.
      batch += 1;
      const armedFor = batch;
      setTimeout(() => {
        if (armedFor === batch) {
          runAskedDraws();
        }
      }, 100);
    }
    askedDraws.add(draw);
    if (!frameArmed && typeof requestAnimationFrame === 'function') {
      frameArmed = true;
      requestAnimationFrame(runAskedDraws);
    }
  }) as FrameRedraw;
  ask.flush = () => {
    if (askedDraws.delete(draw)) {
      if (askedDraws.size === 0) {
        batch += 1; // nothing left for this batch's timer
      }
      draw();
    }
  };
  return ask;
}

/** Runs an action on a control's click; its failure goes to the console, naming the action. */
export function onClick(id: string, action: () => unknown, what: string): void {
  maybeById(id)?.addEventListener('click', () => {
    Promise.resolve()
      .then(action)
      .catch((error: unknown) => console.error(`${what} failed`, error));
  });
}

/**
 * A menu's keys (a details element whose entries have role="menuitem"): Escape closes it and
 * gives the focus back to its button; the arrow keys (and Home, End) move among the entries,
 * and an arrow on the closed menu's button opens it.
 */
export function onMenuKey(menu: HTMLDetailsElement, event: KeyboardEvent): void {
  const items = [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]')];
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next = -1;
  if (event.key === 'Escape' && menu.open) {
    menu.open = false;
    menu.querySelector('summary')?.focus();
  } else if (event.key === 'ArrowDown') {
    menu.open = true;
    next = at < 0 ? 0 : (at + 1) % items.length;
  } else if (event.key === 'ArrowUp') {
    menu.open = true;
    next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  } else if ((event.key === 'Home' || event.key === 'End') && at >= 0) {
    next = event.key === 'Home' ? 0 : items.length - 1;
  } else {
    return;
  }
  event.preventDefault();
  event.stopPropagation();
  items[next]?.focus();
}
