// The hint of the control under the pointer, drawn by the page from the
// control's title. The web view's own tooltips are popup windows of their own
// that could outlive the pointer and come back as a blank box; this one is
// part of the page, goes as soon as the pointer leaves, clicks, types or
// scrolls, and never outlives its control.

import { useEffect, useRef, useState } from "react";
import { tooltipPlace } from "../lib/tooltip";

const DELAY_MS = 600;

interface Shown {
  text: string;
  left: number;
  top: number;
}

export function Tooltip() {
  const [shown, setShown] = useState<Shown | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const target = useRef<HTMLElement | null>(null);
  const timer = useRef<number | undefined>(undefined);

  // Placed once drawn, when its size is known.
  useEffect(() => {
    const el = box.current;
    const t = target.current;
    if (!el || !t || !shown) return;
    const place = tooltipPlace(t.getBoundingClientRect(), el.getBoundingClientRect(), {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    if (place.left !== shown.left || place.top !== shown.top) setShown({ ...shown, ...place });
  }, [shown]);

  useEffect(() => {
    const hide = () => {
      window.clearTimeout(timer.current);
      target.current = null;
      setShown(null);
    };
    const over = (e: PointerEvent) => {
      const el = e.target instanceof Element ? (e.target.closest("[title]") as HTMLElement | null) : null;
      if (el === target.current) return;
      hide();
      if (!el || !el.title.trim()) return;
      target.current = el;
      timer.current = window.setTimeout(() => {
        if (target.current === el && el.isConnected) setShown({ text: el.title, left: -9999, top: -9999 });
      }, DELAY_MS);
    };
    const out = (e: PointerEvent) => {
      const next = e.relatedTarget instanceof Node ? e.relatedTarget : null;
      if (target.current && !(next && target.current.contains(next))) hide();
    };
    // A control that went away or lost its hint takes its tooltip with it.
    const watch = window.setInterval(() => {
      const t = target.current;
      if (t && (!t.isConnected || !t.title.trim())) hide();
    }, 250);
    const hiders: [EventTarget, string][] = [
      [document, "pointerdown"],
      [document, "keydown"],
      [document, "wheel"],
      [document, "scroll"],
      [window, "blur"],
      [document, "visibilitychange"],
    ];
    document.addEventListener("pointerover", over);
    document.addEventListener("pointerout", out);
    for (const [t, name] of hiders) t.addEventListener(name, hide, true);
    return () => {
      hide();
      window.clearInterval(watch);
      document.removeEventListener("pointerover", over);
      document.removeEventListener("pointerout", out);
      for (const [t, name] of hiders) t.removeEventListener(name, hide, true);
    };
  }, []);

  if (!shown) return null;
  return (
    <div ref={box} className="page-tooltip" role="tooltip" style={{ left: shown.left, top: shown.top }}>
      {shown.text}
    </div>
  );
}
