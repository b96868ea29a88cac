// The subtitle document's shapes and the pure rules the editor applies to it.

export interface Word {
  word?: string;
  text?: string;
  start: number;
  end: number;
  confidence?: number;
  probability?: number;
}

export interface Segment {
  id?: string | number;
  start: number;
  end: number;
  text: string;
  words?: Word[];
}

const textOf = (v: unknown) => (typeof v === "string" ? v : "");

/** A word's text: `word`, else `text`; never anything but a string, whatever a file held. */
export const wordText = (w: Word) => textOf(w?.word) || textOf(w?.text);

/** A line's words that are objects; none when the member is missing or not a list. */
export function wordsOf(s: Segment): Word[] {
  return Array.isArray(s?.words) ? s.words.filter((w) => !!w && typeof w === "object") : [];
}

function pad(n: number, width: number) {
  return String(n).padStart(width, "0");
}

/** HH:MM:SS,mmm; the milliseconds are cut, not rounded, so a cue never ends late. */
export function srtTime(seconds: number): string {
  const t = Math.max(0, seconds);
  const whole = Math.floor(t);
  // The fraction is taken from the decimal text: 3661.5 - 3661 is exact, but
  // values like 0.29 are not, and *1000 would floor to 289.
  const ms = Math.min(999, Math.floor(Math.round((t - whole) * 1e6) / 1e3));
  return `${pad(Math.floor(whole / 3600), 2)}:${pad(Math.floor((whole % 3600) / 60), 2)}:${pad(whole % 60, 2)},${pad(ms, 3)}`;
}

export function toSrt(segments: Segment[]): string {
  return segments
    .map((s, i) => `${i + 1}\n${srtTime(s.start)} --> ${srtTime(s.end)}\n${s.text ?? ""}\n\n`)
    .join("");
}

export function transcriptionJson(segments: Segment[], language?: string, now = new Date()) {
  const lang = language || "auto";
  return {
    language: lang,
    lang,
    segments: segments.map((s, i) => ({
      id: s.id ?? i,
      start: s.start,
      end: s.end,
      text: s.text,
      words: (s.words ?? []).map((w) => ({
        text: w.text ?? w.word,
        start: w.start,
        end: w.end,
        confidence: w.confidence ?? w.probability,
      })),
    })),
    generated_at: now.toISOString(),
  };
}

/** Badge time HH:MM:SS.cc (hundredths cut). */
export function badgeTime(seconds: number): string {
  const t = Math.max(0, seconds);
  const whole = Math.floor(t);
  const cs = Math.min(99, Math.floor(Math.round((t - whole) * 1e4) / 100));
  return `${pad(Math.floor(whole / 3600), 2)}:${pad(Math.floor((whole % 3600) / 60), 2)}:${pad(whole % 60, 2)}.${pad(cs, 2)}`;
}

const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;

function squash(s: string) {
  return (s ?? "").replace(/\s+/g, " ").trim();
}

/** Joins two texts: directly beside CJK characters, with one space otherwise. */
export function joinPlain(a: string, b: string): string {
  const x = squash(a);
  const y = squash(b);
  if (!x) return y;
  if (!y) return x;
  const last = Array.from(x).pop()!;
  const first = Array.from(y)[0];
  return CJK.test(last) || CJK.test(first) ? x + y : `${x} ${y}`;
}

function splitLines(text: string): [string, string] {
  const i = (text ?? "").indexOf("\n");
  return i < 0 ? [text ?? "", ""] : [text.slice(0, i), text.slice(i + 1)];
}

export function joinTexts(a: string, b: string, bilingual: boolean): string {
  if (!bilingual) return joinPlain(a, b);
  const [au, al] = splitLines(a);
  const [bu, bl] = splitLines(b);
  const upper = joinPlain(au, bu);
  const lower = joinPlain(al, bl);
  return lower ? `${upper}\n${lower}` : upper;
}

function joinWords(a?: Word[], b?: Word[]): Word[] | undefined {
  if (!a?.length && !b?.length) return undefined;
  return [...(a ?? []), ...(b ?? [])];
}

/** Merges line `index` with the next one; the list is unchanged for the last line. */
export function mergeWithNext(lines: Segment[], index: number, bilingual: boolean): Segment[] {
  if (index < 0 || index >= lines.length - 1) return lines;
  const a = lines[index];
  const b = lines[index + 1];
  const merged: Segment = { ...a, text: joinTexts(a.text, b.text, bilingual), start: a.start, end: b.end };
  const words = joinWords(a.words, b.words);
  if (words) merged.words = words;
  else delete merged.words;
  return [...lines.slice(0, index), merged, ...lines.slice(index + 2)];
}

export function mergeWithPrevious(lines: Segment[], index: number, bilingual: boolean): Segment[] {
  return index > 0 ? mergeWithNext(lines, index - 1, bilingual) : lines;
}

export function deleteLine(lines: Segment[], index: number): Segment[] {
  return lines.filter((_, i) => i !== index);
}

/** Cuts the line at the middle of its span and inserts an empty line after it. */
export function insertAfter(lines: Segment[], index: number): Segment[] {
  const s = lines[index];
  if (!s) return lines;
  const mid = (s.start + s.end) / 2;
  return [...lines.slice(0, index), { ...s, end: mid }, { text: "", start: mid, end: s.end }, ...lines.slice(index + 1)];
}

export interface CaretSplit {
  firstText: string;
  secondText: string;
  firstWords: Word[];
  secondWords: Word[];
  splitTime?: number;
}

/**
 * Where each word ends in the text (UTF-16 units), the words found in order.
 * The white space between English words counts: summing the words' own
 * lengths alone drifts one place per space, and a caret between two words
 * then gave the next word to the first part.
 */
export function wordEnds(text: string, words: Word[]): number[] {
  const lower = text.toLowerCase();
  let at = 0;
  return words.map((w) => {
    const t = (textOf(w.text) || textOf(w.word)).toLowerCase();
    while (at < lower.length && /\s/.test(lower[at])) at++;
    if (t && !lower.startsWith(t, at)) {
      const found = lower.indexOf(t, at);
      if (found >= 0) at = found;
    }
    at += t.length;
    return at;
  });
}

/** Divides a line at a caret (in UTF-16 units of its text); none at either end. */
export function splitAtCaret(segment: Segment, caret: number): CaretSplit | null {
  const text = typeof segment.text === "string" ? segment.text : "";
  if (caret <= 0 || caret >= text.length) return null;
  const words = wordsOf(segment);
  const ends = wordEnds(text, words);
  let cut = ends.findIndex((e) => e > caret);
  if (cut < 0) cut = words.length;
  const firstWords = words.slice(0, cut);
  const lastEnd = firstWords.length ? firstWords[firstWords.length - 1].end : undefined;
  return {
    // The space at the cut belongs to neither line.
    firstText: text.slice(0, caret).trimEnd(),
    secondText: text.slice(caret).trimStart(),
    firstWords,
    secondWords: words.slice(cut),
    splitTime: typeof lastEnd === "number" && Number.isFinite(lastEnd) ? lastEnd : segment.end,
  };
}

export function applySplit(lines: Segment[], index: number, split: CaretSplit): Segment[] {
  const s = lines[index];
  if (!s) return lines;
  const at = split.splitTime ?? (s.start + s.end) / 2;
  const first: Segment = { ...s, text: split.firstText, start: s.start, end: at };
  if (split.firstWords.length) first.words = split.firstWords;
  else delete first.words;
  const second: Segment = { text: split.secondText, start: at, end: s.end };
  if (split.secondWords.length) second.words = split.secondWords;
  return [...lines.slice(0, index), first, second, ...lines.slice(index + 1)];
}

/** Case-insensitive literal replacement in each text and in the `text` of each word. */
export function replaceAll(lines: Segment[], from: string, to: string): Segment[] {
  if (!from) return lines;
  const pattern = new RegExp(from.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "gi");
  const swap = (s: string) => s.replace(pattern, () => to);
  return lines.map((s) => ({
    ...s,
    text: swap(String(s.text ?? "")),
    ...(s.words ? { words: wordsOf(s).map((w) => (typeof w.text === "string" ? { ...w, text: swap(w.text) } : w)) } : {}),
  }));
}

// ---- undo history ----

export const HISTORY_LIMIT = 50;

export interface History {
  snapshots: Segment[][];
  index: number;
}

export function startHistory(lines: Segment[]): History {
  return { snapshots: [lines], index: 0 };
}

export function pushHistory(h: History, lines: Segment[]): History {
  const snapshots = [...h.snapshots.slice(0, h.index + 1), lines];
  if (snapshots.length > HISTORY_LIMIT) {
    snapshots.shift();
    return { snapshots, index: snapshots.length - 1 };
  }
  return { snapshots, index: h.index + 1 };
}

export function undoHistory(h: History): History | null {
  return h.index > 0 ? { snapshots: h.snapshots, index: h.index - 1 } : null;
}

// ---- modified marks ----

const near = (a: number, b: number, eps: number) => Math.abs(a - b) <= eps;

/**
 * Finds, for a time, the first line (in list order) whose start lies within
 * `eps` of it. Built once per list, so marking n lines costs n log n, not n².
 */
const finders = new WeakMap<Segment[], (t: number, eps: number) => Segment | undefined>();
export function startIndex(lines: Segment[]) {
  let finder = finders.get(lines);
  if (!finder) {
    finder = buildStartIndex(lines);
    finders.set(lines, finder);
  }
  return finder;
}

function buildStartIndex(lines: Segment[]) {
  const order = lines.map((_, i) => i).sort((a, b) => lines[a].start - lines[b].start || a - b);
  return (t: number, eps: number): Segment | undefined => {
    let lo = 0;
    let hi = order.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (lines[order[mid]].start < t - eps) lo = mid + 1;
      else hi = mid;
    }
    let best = -1;
    for (let k = lo; k < order.length && lines[order[k]].start <= t + eps; k++)
      if (best < 0 || order[k] < best) best = order[k];
    return best < 0 ? undefined : lines[best];
  };
}

/** A line is modified when no loaded line starts with it, or that line's text or end differ. */
export function modifiedMarks(lines: Segment[], loaded: Segment[]): boolean[] {
  const find = startIndex(loaded);
  return lines.map((line) => {
    const match = find(line.start, 0.001);
    return !match || match.text !== line.text || !near(match.end, line.end, 0.001);
  });
}

const spanKey = (s: Segment) => `${s.start.toFixed(3)}-${s.end.toFixed(3)}`;

// The loaded copy changes seldom; the edited lines on every keystroke.
const spanMaps = new WeakMap<Segment[], Map<string, Segment>>();

export function modifiedCount(lines: Segment[], loaded: Segment[]): number {
  let loadedByKey = spanMaps.get(loaded);
  if (!loadedByKey) {
    loadedByKey = new Map(loaded.map((s) => [spanKey(s), s]));
    spanMaps.set(loaded, loadedByKey);
  }
  const seen = new Set<string>();
  let count = 0;
  for (const s of lines) {
    const key = spanKey(s);
    seen.add(key);
    const l = loadedByKey.get(key);
    if (!l || l.text !== s.text) count++;
  }
  for (const key of loadedByKey.keys()) if (!seen.has(key)) count++;
  return count;
}

/** Same count and texts, some time off by more than a millisecond: a timeline drag. */
export function onlyTimesChanged(a: Segment[], b: Segment[]): boolean {
  if (a.length !== b.length) return false;
  let moved = false;
  for (let i = 0; i < a.length; i++) {
    if (a[i].text !== b[i].text) return false;
    if (!near(a[i].start, b[i].start, 0.001) || !near(a[i].end, b[i].end, 0.001)) moved = true;
  }
  return moved;
}

/** Lines for the auto-saved files: ids and words from the stored line at the same span. */
export function linesForSave(lines: Segment[], stored: Segment[]): Segment[] {
  const find = startIndex(stored);
  return lines.map((s, i) => {
    // The stored line must match both ends; among those starting near, the first.
    const m = find(s.start, 0.01);
    const hit = m && near(m.end, s.end, 0.01) ? m : stored.find((t) => near(t.start, s.start, 0.01) && near(t.end, s.end, 0.01));
    return hit ? { id: hit.id, start: s.start, end: s.end, text: s.text, words: hit.words } : { id: i, start: s.start, end: s.end, text: s.text };
  });
}

/** The index of the segment at time t (start <= t < end), or -1. */
export function segmentAt(segments: Segment[], t: number): number {
  return segments.findIndex((s) => s.start <= t && t < s.end);
}
