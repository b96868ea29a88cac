// Which segment the global keys move to or delete, from the playback time.

import { segmentAt, type Segment } from "./subtitles";

/** The segment before the one at t; null when there is none. */
export function previousSegment(segs: Segment[], t: number): number | null {
  let i = segmentAt(segs, t);
  if (i < 0) {
    i = 0;
    for (let k = segs.length - 1; k >= 0; k--)
      if (segs[k].end <= t) {
        i = k;
        break;
      }
  }
  return i - 1 >= 0 ? i - 1 : null;
}

/** The segment after the one at t; null when there is none. */
export function nextSegment(segs: Segment[], t: number): number | null {
  let i = segmentAt(segs, t);
  if (i < 0) {
    const after = segs.findIndex((s) => s.start > t);
    i = after < 0 ? segs.length - 1 : Math.max(-1, after - 1);
  }
  return i + 1 < segs.length ? i + 1 : null;
}

/** The segment at t, else the one whose start or end is nearest (the first on ties). */
export function segmentToDelete(segs: Segment[], t: number): number | null {
  if (!segs.length) return null;
  const at = segmentAt(segs, t);
  if (at >= 0) return at;
  let best = 0;
  let bestDist = Infinity;
  segs.forEach((s, i) => {
    const d = Math.min(Math.abs(s.start - t), Math.abs(s.end - t));
    if (d < bestDist) {
      best = i;
      bestDist = d;
    }
  });
  return best;
}

/** The window at nine tenths of the screen, centred. */
export function windowFit(w: number, h: number) {
  const width = Math.floor(0.9 * w);
  const height = Math.floor(0.9 * h);
  return { width, height, x: Math.floor((w - width) / 2), y: Math.floor((h - height) / 2) };
}
