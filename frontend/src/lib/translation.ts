// The translation tools' text rules: the SRT text sent to the core, the reply
// read back, the bilingual reduction, progress and the token line.

import type { Segment } from "./subtitles";

export const TRANSLATION_LANGUAGES: [string, string][] = [
  ["zh", "中文"], ["en", "英文"], ["ja", "日文"], ["ko", "韩文"], ["de", "德文"], ["fr", "法文"], ["ru", "俄语"],
  ["es", "西班牙语"], ["it", "意大利语"], ["pt", "葡萄牙语"], ["ar", "阿拉伯语"], ["hi", "印地语"], ["th", "泰语"], ["vi", "越南语"],
];

export const languageName = (code: string) => TRANSLATION_LANGUAGES.find(([c]) => c === code)?.[1] ?? "英文";

const pad = (n: number, w: number) => String(n).padStart(w, "0");

/** HH:MM:SS,mmm rounded to the nearest millisecond (so 1.9996 s is 00:00:02,000). */
export function roundedSrtTime(value: unknown): string {
  const v = typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
  const ms = Math.round(v * 1000);
  const s = Math.floor(ms / 1000);
  return `${pad(Math.floor(s / 3600), 2)}:${pad(Math.floor((s % 3600) / 60), 2)}:${pad(s % 60, 2)},${pad(ms % 1000, 3)}`;
}

export function documentSrt(lines: Segment[]): string {
  if (!lines.length) return "";
  const blocks = lines.map(
    (s, i) => `${i + 1}\n${roundedSrtTime(s.start)} --> ${roundedSrtTime(s.end)}\n${(s.text ?? "").trim()}\n`,
  );
  return blocks.join("\n") + "\n";
}

const TIME = "(\\d{2}):(\\d{2}):(\\d{2}),(\\d{3})";
const TIME_LINE = new RegExp(`^${TIME}\\s*-->\\s*${TIME}$`);

/** The lines of an SRT reply; blocks without a well-formed time line are dropped. */
export function parseSrtReply(srt: string): Segment[] {
  const out: Segment[] = [];
  for (const block of srt.trim().split(/\r?\n\s*\r?\n/)) {
    const rows = block.split(/\r?\n/).filter((l) => l.trim());
    if (rows.length < 3) continue;
    const m = TIME_LINE.exec(rows[1].trim());
    if (!m) continue;
    const t = (h: string, mi: string, s: string, ms: string) => +h * 3600 + +mi * 60 + +s + +ms / 1000;
    out.push({ start: t(m[1], m[2], m[3], m[4]), end: t(m[5], m[6], m[7], m[8]), text: rows.slice(2).join("\n") });
  }
  return out;
}

/** Each block's number, time and first text line only (the bilingual tool translates one line). */
export function firstTextLines(srt: string): string {
  return srt
    .split("\n\n")
    .map((b) => {
      const rows = b.split("\n");
      return rows.length >= 3 ? rows.slice(0, 3).join("\n") : b;
    })
    .join("\n\n");
}

export const translationProgress = (p: number) => Math.round(Math.min(100, Math.max(0, p)) * 0.7);

export function tokenLine(reply: Record<string, unknown>): string {
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const input = n(reply.input_tokens);
  const output = n(reply.output_tokens);
  const total = typeof reply.tokens === "number" ? reply.tokens : input + output;
  return `输入 tokens：${input}，输出 tokens：${output}，总 tokens：${total}`;
}

export const seconds = (durationMs: unknown) => ((typeof durationMs === "number" ? durationMs : 0) / 1000).toFixed(1);

/** Upper lines with the lower text of the same position below (the upper alone when there is none). */
export function zipBilingual(top: Segment[], bottom: Segment[]): Segment[] {
  return top.map((t, i) => {
    const lower = bottom[i]?.text;
    return { ...t, text: lower ? `${t.text}\n${lower}` : t.text };
  });
}

/** Lines with their position as id, as the document stores a tool's result. */
export const withIndexIds = (lines: Segment[]) => lines.map((s, i) => ({ ...s, id: String(i) }));
