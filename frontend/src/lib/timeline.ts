// The timeline's and the preview's rules on lines and time: clock texts, the
// lines near the view, resizing a line against its neighbours, splitting at
// the playhead, and the subtitle overlay's choices.

import { wordEnds, wordText, wordsOf, type Segment, type Word } from "./subtitles";

const pad2 = (n: number) => String(n).padStart(2, "0");

/** MM:SS, or HH:MM:SS from an hour on; whole seconds rounded down. */
export function clockText(seconds: number): string {
  const t = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${pad2(h)}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

/** M:SS for the ruler's labels. */
export function rulerText(seconds: number): string {
  const t = Math.max(0, Math.floor(seconds));
  return `${Math.floor(t / 60)}:${pad2(t % 60)}`;
}

/** M:SS.cc for the hover label. */
export function hoverText(seconds: number): string {
  const t = Math.max(0, seconds);
  const cs = Math.floor(Math.round(t * 1e4) / 100);
  const whole = Math.floor(cs / 100);
  return `${Math.floor(whole / 60)}:${pad2(whole % 60)}.${pad2(cs % 100)}`;
}

export const PX_PER_SECOND = 60;
export const MIN_REGION = 0.1;

/** The span regions are built for: the visible span widened by three spans on each side. */
export function regionWindow(viewStart: number, viewSpan: number): [number, number] {
  return [Math.max(0, viewStart - 3 * viewSpan), viewStart + 4 * viewSpan];
}

/** True when the view came within one span of the window's edge (rebuild then). */
export function windowStale(win: [number, number], viewStart: number, viewSpan: number): boolean {
  return (win[0] > 0 && viewStart - viewSpan < win[0]) || viewStart + 2 * viewSpan > win[1];
}

export function linesInWindow(lines: Segment[], win: [number, number]): number[] {
  const out: number[] = [];
  lines.forEach((s, i) => {
    if (s.end >= win[0] && s.start <= win[1]) out.push(i);
  });
  return out;
}

/** The line under the playhead; the last line's end still counts as that line. */
export function lineAtPlayhead(lines: Segment[], t: number): number {
  const i = lines.findIndex((s) => s.start <= t && t < s.end);
  if (i >= 0) return i;
  const last = lines.length - 1;
  return last >= 0 && Math.abs(lines[last].end - t) <= 0.001 ? last : -1;
}

const EPS = 0.001;

/** A time to the millisecond, as the rows show it: what a drag or the playhead gives carries float noise. */
export function toMillisecond(t: number): number {
  return Math.round(t * 1000) / 1000;
}

/**
 * Line `index` after its region was resized to [start, end]: kept within
 * 0..length and at least 0.1 s long (the moved edge gives way); lines it
 * covers wholly are removed, the first one it overlaps is trimmed.
 */
export function fitResize(lines: Segment[], index: number, start: number, end: number, length: number): Segment[] {
  const old = lines[index];
  if (!old) return lines;
  let s = toMillisecond(Math.max(0, start));
  let e = toMillisecond(length > 0 ? Math.min(length, end) : end);
  if (e - s < MIN_REGION) {
    if (Math.abs(s - old.start) > EPS) s = toMillisecond(e - MIN_REGION);
    else e = toMillisecond(s + MIN_REGION);
  }
  const removed = new Set<number>();
  const changed = new Map<number, Segment>();
  for (let i = index - 1; i >= 0; i--) {
    const p = lines[i];
    if (s <= p.start + EPS) removed.add(i);
    else {
      if (s < p.end - EPS) changed.set(i, { ...p, end: s });
      break;
    }
  }
  for (let i = index + 1; i < lines.length; i++) {
    const n = lines[i];
    if (e >= n.end - EPS) removed.add(i);
    else {
      if (e > n.start + EPS) changed.set(i, { ...n, start: e });
      break;
    }
  }
  changed.set(index, { ...old, start: s, end: Math.max(toMillisecond(s + MIN_REGION), e) });
  return lines.flatMap((l, i) => (removed.has(i) ? [] : [changed.get(i) ?? l]));
}

/** The lines with line `index` split at time t; none when t is outside it. */
export function splitAtPlayhead(lines: Segment[], index: number, playhead: number): Segment[] | null {
  const line = lines[index];
  if (!line || playhead < line.start || playhead > line.end) return null;
  const t = Math.min(line.end, Math.max(line.start, toMillisecond(playhead)));
  const words = wordsOf(line);
  let first: Segment;
  let second: Segment;
  if (!words.length) {
    first = { ...line, end: t };
    second = { text: "", start: t, end: line.end };
  } else {
    let k = words.findIndex((w) => w.start <= t && t <= w.end);
    if (k < 0) {
      let best = -1;
      words.forEach((w, i) => {
        if (w.end <= t && (best < 0 || w.end > words[best].end)) best = i;
      });
      k = best >= 0 ? best : 0;
    }
    const firstWords = words.slice(0, k + 1);
    const secondWords = words.slice(k + 1);
    const text = String(line.text ?? "");
    // The first part's words end here in the text, the spaces between English words counted.
    const chars = wordEnds(text, words)[k];
    const at = firstWords.length ? firstWords[firstWords.length - 1].end : line.end;
    first = { ...line, text: text.slice(0, chars).trimEnd(), start: line.start, end: at, words: firstWords };
    second = { text: text.slice(chars).trimStart(), start: at, end: line.end };
    if (secondWords.length) second.words = secondWords;
  }
  return [...lines.slice(0, index), first, second, ...lines.slice(index + 1)];
}

/** Precomputed peaks from a peaks file: its `data`, one list per channel. */
export function peaksFromFile(v: unknown): number[][] | null {
  const data = (v as { data?: unknown } | null)?.data;
  if (!Array.isArray(data) || !data.length) return null;
  const isList = (x: unknown): x is number[] => Array.isArray(x) && x.length > 0 && x.every((n) => typeof n === "number");
  if (isList(data)) return [data];
  return data.every(isList) ? (data as number[][]) : null;
}

/** The failure a waveform load shows. */
export function loadFailureText(message: string): string {
  return ["404", "500", "Failed to fetch", "找不到", "not found"].some((m) => message.includes(m))
    ? "找不到文件,请将文件放回原位置,再执行刷新"
    : `加载失败: ${message}`;
}

// ---- the preview's overlay ----

export function mediaErrorText(code: number | undefined): string {
  switch (code) {
    case 1:
      return "Media loading aborted";
    case 2:
      return "Network error while loading media";
    case 3:
      return "Media decoding error";
    case 4:
      return "Media source not supported";
    case undefined:
      return "Unknown error";
    default:
      return `Unknown media error (code: ${code})`;
  }
}

/**
 * The line shown over the picture at `t`. A line's end still counts, but where
 * one line ends as the next begins the next wins: selecting a line seeks to its
 * start, and the line before it must not show there.
 */
export function lineAt(lines: Segment[], t: number): Segment | null {
  return lines.find((s) => s.start <= t && t < s.end) ?? lines.find((s) => s.start <= t && t <= s.end) ?? null;
}

/** The rectangle of a picture of aspect `aspect` fitted and centred in a box. */
export function fitRect(boxW: number, boxH: number, aspect: number) {
  if (!(aspect > 0) || !(boxW > 0) || !(boxH > 0)) return { left: 0, top: 0, width: boxW, height: boxH };
  const width = Math.min(boxW, boxH * aspect);
  const height = width / aspect;
  return { left: (boxW - width) / 2, top: (boxH - height) / 2, width, height };
}

export interface Scaler {
  font: (v: number) => number;
  stroke: (v: number) => number;
  offset: (v: number) => number;
}

/** How style values (made for a 1080p frame) scale to the shown picture. */
export function styleScaler(kind: "video" | "audio", shownW: number, shownH: number, videoW?: number, videoH?: number): Scaler {
  if (kind === "audio") {
    const f = shownW > 0 ? Math.min(0.8, Math.max(0.25, shownW / 1920)) : 0.4;
    return {
      font: (v) => Math.round(v * f),
      stroke: (v) => Math.max(0.5, Math.round(v * f * 10) / 10),
      offset: (v) => Math.max(4, Math.round(v * f)),
    };
  }
  if (!(shownW > 0) || !(shownH > 0)) return { font: (v) => v, stroke: (v) => v, offset: (v) => v };
  const portrait = !!videoW && !!videoH && videoH > videoW;
  const [rw, rh] = portrait ? [1080, 1920] : [1920, 1080];
  const f = Math.min(shownW / rw, shownH / rh);
  return {
    font: (v) => Math.round(v * f),
    stroke: (v) => Math.round(v * f * 10) / 10,
    offset: (v) => Math.max(4, Math.round(v * f)),
  };
}

const MARKS = /[\s,，.。、;；:：!！?？·]/g;

/** True when the words spell the line (ignoring white space and punctuation), so they can be drawn one by one. */
export function wordsSpellText(words: Word[] | undefined, text: string): boolean {
  if (!words?.length) return false;
  return words.map(wordText).join("").replace(MARKS, "") === String(text ?? "").replace(MARKS, "");
}

/** The word being spoken: the last that has started while the next has not. */
export function currentWord(words: Word[], t: number): number {
  for (let i = words.length - 1; i >= 0; i--) if (words[i].start <= t) return i;
  return -1;
}
