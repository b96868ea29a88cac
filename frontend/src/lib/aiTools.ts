// Rules of the tools menu's AI tools that need no window: which endpoint and
// key a call takes, and the correction review (rows, application, hot words).

import { errorText, pageConfig } from "../bridge";
import type { HotWordItem } from "./config";
import type { Segment, Word } from "./subtitles";

export interface ApiConfigLike {
  enabled?: boolean;
  endpoint?: string;
  apiKey?: string;
  model?: string;
  concurrency_limit?: number;
}

export const TASK_DEFAULT_MODELS = {
  translation: "qwen3.5-plus",
  chapter: "qwen3.5-plus",
  discern: "qwen3.5-plus",
  correction: "mimo-v2.5-pro",
  asr: "mimo-v2.5-asr",
} as const;
export type AiTask = keyof typeof TASK_DEFAULT_MODELS;

/** The user's endpoint counts only when enabled with both an address and a key. */
export function apiInUse(c: ApiConfigLike | null | undefined): boolean {
  return !!c?.enabled && !!c.endpoint?.trim() && !!c.apiKey?.trim();
}

export interface LlmCall {
  endpoint: string;
  apiKey: string;
  model: string;
  detectionModel: string;
  correctionModel: string;
  concurrencyLimit: number;
  useCustomLlmEndpoint: boolean;
}

/** The maker's language-model proxy, as the core names it. */
export const llmProxy = () => pageConfig().llmProxy ?? "";

/**
 * The call settings of a task. The user's key goes only to the user's own
 * endpoint; without it the sign-in key goes to the maker's proxy.
 */
export async function llmCallSettings(
  kind: "chapter" | "correction" | "translation",
  api: ApiConfigLike | null | undefined,
  userKey: string,
  configuredModel: (task: AiTask) => Promise<string>,
  proxy = llmProxy(),
): Promise<LlmCall> {
  if (apiInUse(api)) {
    const own = api!.model?.trim() ?? "";
    return {
      endpoint: api!.endpoint!,
      apiKey: api!.apiKey!,
      model: own || TASK_DEFAULT_MODELS[kind],
      detectionModel: own || TASK_DEFAULT_MODELS.discern,
      correctionModel: own || TASK_DEFAULT_MODELS.correction,
      concurrencyLimit: api!.concurrency_limit || 15,
      useCustomLlmEndpoint: true,
    };
  }
  const ask = async (task: AiTask) => {
    try {
      const m = (await configuredModel(task)).trim();
      return m || TASK_DEFAULT_MODELS[task];
    } catch {
      console.warn(`获取 ${task} 模型配置失败，使用默认模型`);
      return TASK_DEFAULT_MODELS[task];
    }
  };
  return {
    endpoint: proxy,
    apiKey: userKey,
    model: await ask(kind),
    detectionModel: await ask("discern"),
    correctionModel: await ask("correction"),
    concurrencyLimit: 15,
    useCustomLlmEndpoint: false,
  };
}

/** The core's percentage as the dialog shows it. */
export const correctionProgress = (percentage: number) => Math.round(5 + percentage * 0.9);

// ---- the correction review ----

export interface Change {
  wrong: string;
  correct: string;
  start: number;
  end: number;
}

export interface ReviewRow extends Change {
  id: string;
  segmentIndex: number;
  segmentId: string;
  originalSentence: string;
  checked: boolean;
}

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** One row per real change (non-empty, different texts), by line, then by start. */
export function reviewRows(lines: Segment[], corrections: unknown): ReviewRow[] {
  const rows: ReviewRow[] = [];
  const lists = Array.isArray(corrections) ? corrections : [];
  lists.forEach((list, i) => {
    if (!Array.isArray(list) || i >= lines.length) return;
    list.forEach((raw, k) => {
      const c = (raw ?? {}) as Rec;
      const wrong = str(c.wrong);
      const correct = str(c.correct);
      if (!wrong || !correct || wrong === correct) return;
      const start = num(c.start);
      const end = num(c.end);
      const line = lines[i];
      rows.push({
        id: [i, k, start, end].join("-"),
        segmentIndex: i,
        segmentId: line.id !== undefined && line.id !== null && line.id !== "" ? String(line.id) : String(i),
        originalSentence: line.text,
        wrong,
        correct,
        start,
        end,
        checked: true,
      });
    });
  });
  return rows.sort((a, b) => a.segmentIndex - b.segmentIndex || a.start - b.start);
}

/** Checked rows whose trimmed texts are both there and differ. */
export function chosenRows(rows: ReviewRow[]): ReviewRow[] {
  return rows.filter((r) => {
    const w = r.wrong.trim();
    const c = r.correct.trim();
    return r.checked && !!w && !!c && w !== c;
  });
}

/**
 * A line's changes applied from the right so that earlier positions stay
 * valid: at their place (code points) when the text there still matches,
 * else at the first occurrence, else not at all.
 */
export function applyChanges(text: string, changes: Change[]): string {
  const sorted = [...changes].sort((a, b) => b.start - a.start || b.end - a.end);
  let chars = [...text];
  for (const c of sorted) {
    if (c.start >= 0 && c.end <= chars.length && c.start < c.end && chars.slice(c.start, c.end).join("") === c.wrong) {
      chars = [...chars.slice(0, c.start), ...c.correct, ...chars.slice(c.end)];
      continue;
    }
    const joined = chars.join("");
    const at = joined.indexOf(c.wrong);
    if (at >= 0) chars = [...(joined.slice(0, at) + c.correct + joined.slice(at + c.wrong.length))];
  }
  return chars.join("");
}

/** The document after the review: the core's line where it agrees, else the original with the new text. */
export function appliedLines(original: Segment[], corrected: unknown[], chosen: ReviewRow[]): Segment[] {
  const byLine = new Map<number, ReviewRow[]>();
  for (const r of chosen) byLine.set(r.segmentIndex, [...(byLine.get(r.segmentIndex) ?? []), r]);
  return original.map((line, i) => {
    const rows = byLine.get(i);
    if (!rows) return line;
    const text = applyChanges(line.text, rows);
    const core = (corrected[i] ?? null) as Rec | null;
    if (core && str(core.text) === text) {
      const words = Array.isArray(core.words) ? (core.words as Rec[]) : [];
      return {
        id: String(core.id ?? i),
        text,
        start: num(core.start),
        end: num(core.end),
        words: words.map((w): Word => ({ word: str(w.text), start: num(w.start), end: num(w.end) })),
      };
    }
    const next: Segment = { ...line, text };
    if (line.words?.length) next.words = [{ word: text, start: line.start, end: line.end }];
    return next;
  });
}

const PUNCTUATION = /[。！？!?；;，,]/;
const codePoints = (s: string) => [...s].length;
const wordCount = (s: string) => s.split(/\s+/).filter(Boolean).length;

/** The hot words a review offers: short, punctuation-free pairs grouped by the corrected word. */
export function hotWordCandidates(rows: ReviewRow[]): { word: string; aliases: string[] }[] {
  const groups = new Map<string, string[]>();
  for (const r of chosenRows(rows)) {
    const w = r.wrong.trim();
    const c = r.correct.trim();
    if (PUNCTUATION.test(w) || PUNCTUATION.test(c)) continue;
    if (codePoints(c) > 12 || wordCount(c) > 4 || codePoints(w) > 16 || wordCount(w) > 5) continue;
    const aliases = groups.get(c) ?? [];
    if (!aliases.includes(w)) aliases.push(w);
    groups.set(c, aliases);
  }
  return [...groups].map(([word, aliases]) => ({ word, aliases }));
}

/** Built items merged into a language's list: a known word gains the new aliases, others are appended. */
export function mergeHotWords(list: HotWordItem[], items: HotWordItem[]): { list: HotWordItem[]; added: number } {
  const out = list.map((e) => ({ ...e }));
  let added = 0;
  for (const item of items) {
    const i = out.findIndex((e) => e.word === item.word);
    if (i < 0) {
      out.push(item);
      added++;
      continue;
    }
    const aliases = [...(out[i].aliases ?? []), ...(item.aliases ?? [])].map((a) => a.trim()).filter(Boolean);
    out[i] = { ...item, aliases: [...new Set(aliases)] };
  }
  return { list: out, added };
}

// The core's failures of a service call that are its own English words (the
// service's refusals come in the service's words): what the user is told instead.
const SERVICE_FAILURES: [RegExp, string][] = [
  [/^Failed to (send request|build HTTP client)/, "无法连接服务，请检查网络"],
  [/^Failed to (read|parse)/, "服务的答复无法读取"],
  [/^Unknown error$/, "未知错误"],
];

/**
 * What the user is told when an AI step after a transcription failed, in the
 * program's language: the step that did not happen, why, and what is kept.
 */
export function aiStepFailure(step: string, kept: string, e: unknown): string {
  const cause = errorText(e).trim();
  const why = SERVICE_FAILURES.find(([pattern]) => pattern.test(cause))?.[1] ?? cause;
  return `${step}失败：${why}。${kept}`;
}
