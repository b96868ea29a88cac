// Manuscript matching and chapters: the transcript as the matcher takes it,
// the chapter view's texts and keys, and the failure texts.

import type { Segment } from "./subtitles";

export const MANUSCRIPT_LIMIT = 20000;

export interface Chapter {
  start: number;
  title: string;
  content: string;
}

type Rec = Record<string, unknown>;
const numOr0 = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const strOr = (...vs: unknown[]) => {
  for (const v of vs) if (typeof v === "string") return v;
  return "";
};

/** A manuscript edit is taken only while it stays within the limit (characters as code points). */
export const acceptsManuscript = (text: string) => [...text].length <= MANUSCRIPT_LIMIT;

export function matcherSegments(lines: Segment[]) {
  return lines.map((raw) => {
    const s = raw as unknown as Rec;
    const words = Array.isArray(s.words) ? (s.words as Rec[]) : null;
    return {
      speaker_id: s.speaker_id ?? null,
      start: numOr0(s.start),
      end: numOr0(s.end),
      text: strOr(s.text, s.content),
      words: words
        ? words.map((w) => ({
            text: strOr(w.text, w.word),
            start: numOr0(w.start),
            end: numOr0(w.end),
            confidence: typeof w.confidence === "number" ? w.confidence : typeof w.probability === "number" ? w.probability : null,
          }))
        : null,
    };
  });
}

/** Milliseconds between steps of the simulated progress (1 % each, up to 90 %). */
export const progressStepMs = (manuscriptLength: number) => ((manuscriptLength / 1000) * 30000) / 90;

/** A failure of the matcher as the dialog shows it. */
export function matchFailureText(e: unknown): string {
  if (e instanceof Error) return e.message || "文稿处理失败";
  if (typeof e === "string") return e || "文稿处理失败";
  if (e && typeof e === "object") {
    const o = e as Rec;
    if (typeof o.message === "string" && o.message) return o.message;
    const d = (o.data ?? null) as Rec | null;
    if (d && typeof d.message === "string" && d.message) return d.message;
    if (d && typeof d.error === "string" && d.error) return d.error;
    return JSON.stringify(e);
  }
  return "文稿处理失败";
}

export function chapterTime(seconds: unknown): string {
  const s = Math.max(0, Math.floor(numOr0(seconds)));
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(Math.floor(s / 3600))}:${p(Math.floor((s % 3600) / 60))}:${p(s % 60)}`;
}

export type ChapterViewKind = "titles" | "full" | "text";

export function chapterText(chapters: Chapter[], view: ChapterViewKind): string {
  const title = (c: Chapter) => `${chapterTime(c.start)} ${c.title ?? ""}`.trim();
  if (view === "titles") return chapters.map(title).join("\n");
  if (view === "full") return chapters.map((c) => `${title(c)}\n${c.content ?? ""}`.trim()).join("\n\n");
  return chapters
    .map((c) => (c.content ?? "").trim())
    .filter(Boolean)
    .join("\n");
}

/** The key-value store key of a view's saved text. */
export function chapterViewKey(projectName: string | undefined, mediaName: string | undefined, view: ChapterViewKind): string {
  const slug = (projectName || mediaName || "default").trim().toLowerCase().replace(/\s+/g, "_");
  return `manuscript_view:${slug}:${view}`;
}

export function readChapters(reply: unknown): Chapter[] {
  const list = (reply as Rec | null)?.chapters;
  if (!Array.isArray(list)) return [];
  return list.map((c) => {
    const r = (c ?? {}) as Rec;
    return { start: numOr0(r.start), title: strOr(r.title), content: strOr(r.content) };
  });
}
