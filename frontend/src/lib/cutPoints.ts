// Cut points: spans of the source the user marked for removal. Playback skips
// the enabled ones; burn-in and the extra SRT files drop them from the timing.

import type { Segment, Word } from "./subtitles";

export interface CutPoint {
  startTime: number;
  endTime: number;
  enabled?: boolean;
}

const isCut = (v: unknown): v is CutPoint =>
  typeof v === "object" &&
  v !== null &&
  Number.isFinite((v as CutPoint).startTime) &&
  Number.isFinite((v as CutPoint).endTime) &&
  (v as CutPoint).endTime > (v as CutPoint).startTime;

/** The enabled, well-formed cut points by start time. */
export function enabledCutPoints(points: unknown[] | undefined): CutPoint[] {
  return (points ?? []).filter((p): p is CutPoint => isCut(p) && p.enabled === true).sort((a, b) => a.startTime - b.startTime);
}

// Playback reaches a cut slightly early: one frame of the 0.17 s lead is
// enough that the cut part is never heard.
const LEAD = 0.17;

/** Where playback at `t` continues: the end of the enabled cut point it lies in, else none. */
export function cutPointJump(points: unknown[] | undefined, t: number): number | null {
  for (const p of enabledCutPoints(points)) if (t >= p.startTime - LEAD && t < p.endTime) return p.endTime;
  return null;
}

// Overlapping ranges are joined first, so no removed second is counted twice.
function mergedRanges(points: unknown[] | undefined): [number, number][] {
  const out: [number, number][] = [];
  for (const p of enabledCutPoints(points)) {
    const last = out[out.length - 1];
    if (last && p.startTime <= last[1]) last[1] = Math.max(last[1], p.endTime);
    else out.push([p.startTime, p.endTime]);
  }
  return out;
}

const MIN_PIECE = 0.1;

/**
 * The lines as they fall in the cut result: each line loses the parts inside
 * the enabled cut ranges, every remaining piece longer than 0.1 s becomes a
 * line shifted earlier by the cut time before it, with its words clipped.
 */
export function removeCutPoints(segments: Segment[], points: unknown[] | undefined): Segment[] {
  const ranges = mergedRanges(points);
  if (!ranges.length) return segments;
  const shiftAt = (t: number) => ranges.reduce((sum, [a, b]) => (b <= t ? sum + (b - a) : sum), 0);
  const out: Segment[] = [];
  for (const s of segments) {
    const pieces: [number, number][] = [];
    let from = s.start;
    for (const [a, b] of ranges) {
      if (b <= from || a >= s.end) continue;
      if (a > from) pieces.push([from, a]);
      from = Math.max(from, b);
    }
    if (from < s.end) pieces.push([from, s.end]);
    for (const [a, b] of pieces) {
      if (b - a <= MIN_PIECE) continue;
      const shift = shiftAt(a);
      const line: Segment = { ...s, start: a - shift, end: b - shift };
      if (s.words) {
        line.words = s.words
          .filter((w) => w.end > a && w.start < b)
          .map((w): Word => ({ ...w, start: Math.max(w.start, a) - shift, end: Math.min(w.end, b) - shift }));
      }
      out.push(line);
    }
  }
  return out;
}
