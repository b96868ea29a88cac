// The part of a long list in sight: its scroll position and height.

import type { Dispatch, SetStateAction, UIEvent } from "react";

export interface ListView {
  top: number;
  height: number;
}

/**
 * The list's scroll handler. The position is read while the event is
 * dispatched: React clears `currentTarget` once the handlers ran, and the
 * updater runs later, with the next render.
 */
export function followScroll(setView: Dispatch<SetStateAction<ListView>>) {
  return (e: UIEvent<HTMLElement>) => {
    const top = e.currentTarget.scrollTop;
    setView((v) => (v.top === top ? v : { ...v, top }));
  };
}
