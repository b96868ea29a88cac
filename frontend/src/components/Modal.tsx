// Every dialog's dimmed backdrop, drawn straight into the page's body: inside a
// scrolling panel the web view paints later panes over it, and a dialog cut off
// there can hide its own buttons.

import type { MouseEventHandler, ReactNode } from "react";
import { createPortal } from "react-dom";

export function Modal({ onClick, children }: { onClick?: MouseEventHandler<HTMLDivElement>; children: ReactNode }) {
  return createPortal(
    <div className="modal" onClick={onClick}>
      {children}
    </div>,
    document.body,
  );
}
