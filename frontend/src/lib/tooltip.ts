// Where a control's hint is drawn: under the control, or above it when there
// is no room below, and always inside the window.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const GAP = 6;
const MARGIN = 4;

export function tooltipPlace(control: Box, tip: { width: number; height: number }, view: { width: number; height: number }) {
  const below = control.top + control.height + GAP;
  const top = below + tip.height + MARGIN <= view.height ? below : Math.max(MARGIN, control.top - GAP - tip.height);
  const centred = control.left + control.width / 2 - tip.width / 2;
  const left = Math.max(MARGIN, Math.min(centred, view.width - MARGIN - tip.width));
  return { left: Math.round(left), top: Math.round(top) };
}
