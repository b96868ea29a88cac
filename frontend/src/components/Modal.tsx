// Every dialog's dimmed backdrop, drawn straight into the page's body: inside a
// scrolling panel the web view paints later panes over it, and a dialog cut off
// there can hide its own buttons.
//
// An open dialog owns the keyboard: it takes the focus, Tab cycles through its
// own controls, Escape closes it (the newest one only), and no key reaches the
// page's window-wide shortcuts behind it (the editor's Escape-undo, Ctrl+- and
// the playback keys would otherwise change the lines out of sight).

import { useLayoutEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type MouseEventHandler, type ReactNode } from "react";
import { createPortal } from "react-dom";

interface OpenDialog {
  root: HTMLDivElement;
  close: () => void;
  last: HTMLElement | null; // the control inside that had the focus last
}

// The open dialogs, the newest last: keys and focus belong to it.
const stack: OpenDialog[] = [];
const newest = () => stack[stack.length - 1];

/** True while a dialog is open. */
export const dialogOpen = () => stack.length > 0;

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) =>
      !(el as HTMLButtonElement).disabled &&
      !(el instanceof HTMLInputElement && el.type === "hidden") &&
      el.getClientRects().length > 0,
  );
}

// Tab and Shift+Tab from `from` (which may lie outside), wrapping at both ends.
function cycle(root: HTMLElement, from: Element | null, backwards: boolean) {
  const list = focusables(root);
  if (!list.length) return root.focus();
  const at = from ? list.indexOf(from as HTMLElement) : -1;
  const next = at < 0 ? (backwards ? list.length - 1 : 0) : (at + (backwards ? -1 : 1) + list.length) % list.length;
  list[next].focus();
}

// Quitting works from anywhere, dialogs included.
const isQuit = (e: KeyboardEvent) => (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "q";

// Keys whose target lies outside the newest dialog (the focus fell to the
// page's body, or another dialog under it): they are the dialog's all the same.
function onWindowKey(e: KeyboardEvent) {
  const d = newest();
  if (!d || d.root.contains(e.target as Node) || isQuit(e)) return;
  e.stopPropagation();
  if (e.key === "Escape") {
    e.preventDefault();
    d.close();
  } else if (e.key === "Tab") {
    e.preventDefault();
    cycle(d.root, null, e.shiftKey);
  }
}

// The focus does not wander into the page behind the newest dialog: it goes
// back where it was inside.
function onFocusIn(e: FocusEvent) {
  const d = newest();
  if (!d || !(e.target instanceof HTMLElement)) return;
  if (d.root.contains(e.target)) d.last = e.target;
  else (d.last?.isConnected ? d.last : d.root).focus({ preventScroll: true });
}

const isTextField = (el: Element) => el.tagName === "INPUT" || el.tagName === "TEXTAREA" || (el as HTMLElement).isContentEditable;

let installed = false;
function install() {
  if (installed) return;
  installed = true;
  window.addEventListener("keydown", onWindowKey, true);
  document.addEventListener("focusin", onFocusIn, true);
}

/**
 * `onClose` is what Escape does: the dialog's own cancel or close. Leave it
 * out while the dialog may not close (Escape then does nothing).
 */
export function Modal({ onClick, onClose, children }: { onClick?: MouseEventHandler<HTMLDivElement>; onClose?: () => void; children: ReactNode }) {
  const root = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const el = root.current!;
    install();
    const before = document.activeElement;
    const entry: OpenDialog = { root: el, close: () => close.current?.(), last: null };
    stack.push(entry);
    // A field that asked for the focus keeps it; otherwise the dialog takes it.
    if (!el.contains(document.activeElement)) el.focus({ preventScroll: true });
    return () => {
      stack.splice(stack.indexOf(entry), 1);
      const under = newest();
      // Back to the control that opened it; a line's text field is left alone,
      // as focusing it would select the line and move the playhead.
      if (under) (under.last?.isConnected ? under.last : under.root).focus({ preventScroll: true });
      else if (before instanceof HTMLElement && before.isConnected && !isTextField(before)) before.focus({ preventScroll: true });
    };
  }, []);

  // The dialog's own keys: a field's handler may take Escape first (stopping it or marking it handled).
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (isQuit(e.nativeEvent)) return;
    e.stopPropagation();
    if (e.key === "Escape" && !e.defaultPrevented) {
      e.preventDefault();
      close.current?.();
    } else if (e.key === "Tab") {
      e.preventDefault();
      cycle(e.currentTarget, document.activeElement, e.shiftKey);
    }
  };

  return createPortal(
    <div ref={root} className="modal" tabIndex={-1} onClick={onClick} onKeyDown={onKeyDown}>
      {children}
    </div>,
    document.body,
  );
}
