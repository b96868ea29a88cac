// Short lines and merging them into their neighbours.

import type { Segment } from "./subtitles";

const ENGLISH = new Set(["en", "english", "英文", "英语"]);

export function isEnglish(lang: string) {
  return ENGLISH.has(lang.toLowerCase());
}

/** Under 4 words in English, under 5 characters otherwise; blank lines are not short. */
export function isShort(text: string, lang: string): boolean {
  const t = (text ?? "").trim();
  if (!t) return false;
  return isEnglish(lang) ? t.split(/\s+/).length < 4 : Array.from(t).length < 5;
}

const words = (a?: Segment["words"], b?: Segment["words"]) => (a?.length || b?.length ? [...(a ?? []), ...(b ?? [])] : undefined);

/**
 * Appends each selected line (with its edited text) to the line before it,
 * highest index first, so a chain of short lines ends in the line before them all.
 */
export function mergeUp(lines: Segment[], selected: number[], edited: Map<number, string>): Segment[] {
  const out = lines.map((s) => ({ ...s }));
  const merged = new Set<number>();
  for (const i of [...selected].sort((a, b) => b - a)) {
    if (i <= 0) continue;
    const prev = out[i - 1];
    const cur = out[i];
    out[i - 1] = { ...prev, text: prev.text + (edited.get(i) ?? cur.text), end: cur.end, words: words(prev.words, cur.words) };
    if (!out[i - 1].words) delete out[i - 1].words;
    merged.add(i);
  }
  return out.filter((_, i) => !merged.has(i));
}

/** Prepends each selected line to the line after it, lowest index first. */
export function mergeDown(lines: Segment[], selected: number[], edited: Map<number, string>): Segment[] {
  const out = lines.map((s) => ({ ...s }));
  const merged = new Set<number>();
  for (const i of [...selected].sort((a, b) => a - b)) {
    if (i >= out.length - 1) continue;
    const next = out[i + 1];
    const cur = out[i];
    out[i + 1] = { ...next, text: (edited.get(i) ?? cur.text) + next.text, start: cur.start, words: words(cur.words, next.words) };
    if (!out[i + 1].words) delete out[i + 1].words;
    merged.add(i);
  }
  return out.filter((_, i) => !merged.has(i));
}
