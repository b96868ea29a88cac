// The rules of the two transcription dialogs that need no window: model and
// language choice, line length, progress, status texts, hot words and the
// shapes in which lines come back from the core.

import { pageConfig } from "../bridge";
import type { HotWordEntry, HotWordItem } from "./config";
import type { Segment, Word } from "./subtitles";

export interface Language {
  code: string;
  name: string;
}
const L = (code: string, name: string): Language => ({ code, name });

export interface CatalogueModel {
  id: string;
  name: string;
  languages: Language[];
  defaultLanguage: string;
}

export const DEFAULT_MODEL = "qwen3-asr-0.6b-q8_0";
export const JAPANESE_MODEL = "parakeet-tdt-0.6b-ja";

/**
 * Whether a run of `model` aligns its words with the alignment model: a
 * parakeet recogniser times its own words, so the core skips alignment for any
 * model whose name makes it run on parakeet.
 */
export function runsAlignment(model: string): boolean {
  return !model.toLowerCase().includes("parakeet");
}

export const MODEL_CATALOGUE: CatalogueModel[] = [
  { id: DEFAULT_MODEL, name: "中英-v2-2026", languages: [L("zh", "中文"), L("en", "英语")], defaultLanguage: "zh" },
  {
    id: "qwen3-asr-1.7b-q8_0",
    name: "多语种-增强-2026",
    languages: [
      L("zh", "中文"), L("en", "英语"), L("ja", "日语"), L("de", "德语"), L("fr", "法语"),
      L("it", "意大利语"), L("pt", "葡萄牙语"), L("ru", "俄语"), L("es", "西班牙语"),
    ],
    defaultLanguage: "zh",
  },
  {
    id: "cohere-transcribe-q8_0",
    name: "英语-2026",
    languages: [
      L("en", "英语"), L("fr", "法语"), L("de", "德语"), L("it", "意大利语"), L("es", "西班牙语"),
      L("pt", "葡萄牙语"), L("el", "希腊语"), L("nl", "荷兰语"), L("pl", "波兰语"),
    ],
    defaultLanguage: "en",
  },
  { id: JAPANESE_MODEL, name: "日语-2026", languages: [L("ja", "日语")], defaultLanguage: "ja" },
];

/** The languages of the online service, and of a model outside the catalogue. */
export const GENERAL_LANGUAGES: Language[] = [
  L("zh", "中文"), L("en", "英语"), L("pt", "葡萄牙语"), L("el", "希腊语"), L("nl", "荷兰语"), L("pl", "波兰语"),
];

/** The catalogue, then the models a test build was told of (each with its one language). */
export function offeredModels(): CatalogueModel[] {
  const extra = (pageConfig().testModels ?? [])
    .filter((t) => t.id && !MODEL_CATALOGUE.some((m) => m.id === t.id))
    .map((t) => ({ id: t.id, name: t.id, languages: [L(t.language, t.language)], defaultLanguage: t.language }));
  return [...MODEL_CATALOGUE, ...extra];
}

const catalogueEntry = (id: string) => offeredModels().find((m) => m.id === id);

export function languagesFor(model: string): Language[] {
  return catalogueEntry(model)?.languages ?? GENERAL_LANGUAGES;
}

export const isCatalogueModel = (model: string) => catalogueEntry(model) !== undefined;

export function defaultLanguageFor(model: string, offered: Language[] = languagesFor(model)): string {
  const own = catalogueEntry(model)?.defaultLanguage;
  if (own) return own;
  if (offered.some((l) => l.code === "zh")) return "zh";
  return offered[0]?.code ?? "zh";
}

/** An installed file name or a stored setting as a catalogue id. */
export function normalizeModelName(name: string | null | undefined): string {
  let n = (name ?? "").trim();
  if (n.startsWith("ggml-")) n = n.slice(5);
  for (const ext of [".gguf", ".bin", ".onnx"]) if (n.endsWith(ext)) n = n.slice(0, -ext.length);
  if (!n) return DEFAULT_MODEL;
  const lower = n.toLowerCase();
  if (lower === "qwen3-asr-0.6b") return DEFAULT_MODEL;
  if (lower === "qwen3-asr-1.7b") return "qwen3-asr-1.7b-q8_0";
  return n;
}

/** The installed catalogue models among the core's list ("wav2vec2" is the aligner, not a recogniser). */
export function installedCatalogueModels(downloaded: string[]): string[] {
  const ids = downloaded.filter((d) => d !== "wav2vec2").map(normalizeModelName);
  return offeredModels()
    .map((m) => m.id)
    .filter((id) => ids.includes(id));
}

export function chooseModel(saved: string | undefined, installed: string[]): string {
  const s = saved ? normalizeModelName(saved) : "";
  if (s && installed.includes(s)) return s;
  if (installed.includes(DEFAULT_MODEL)) return DEFAULT_MODEL;
  if (installed.length) return installed[0];
  if (s && catalogueEntry(s)) return s;
  return DEFAULT_MODEL;
}

/**
 * The saved or current language when the model offers it, else the model's
 * default ("ja" for the Japanese model). `offered` is the dialog's list.
 */
export function chooseLanguage(language: string | undefined, model: string, offered: Language[] = languagesFor(model)): string {
  if (model === JAPANESE_MODEL) return "ja";
  if (language && offered.some((l) => l.code === language)) return language;
  return defaultLanguageFor(model, offered);
}

export const MIN_LINE_LENGTH = 14;
export const MAX_LINE_LENGTH = 40;

export function clampLineLength(v: unknown): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 25;
  return Math.min(MAX_LINE_LENGTH, Math.max(MIN_LINE_LENGTH, Math.round(n)));
}

/** The shown progress after an event: never lower within a run, within 0..100. */
export function nextProgress(shown: number, event: unknown): number {
  const raw = typeof event === "number" ? event : (event as { progress?: unknown } | null)?.progress;
  if (typeof raw !== "number" || !Number.isFinite(raw)) return shown;
  return Math.max(shown, Math.min(100, Math.max(0, raw)));
}

export type Stage = "idle" | "hotwords" | "split" | "finalizing";

export function statusText(progress: number, stage: Stage, model: string): string {
  if (progress >= 90 && stage === "hotwords") return "AI 热词替换中...";
  if (progress >= 90 && stage === "split") return "AI 智能拆行中...";
  if (progress >= 90 && stage === "finalizing") return "正在保存字幕...";
  if (progress >= 70 && !model.startsWith("Qwen3-ASR")) return "转录完成,字幕与音频对齐中...";
  return "转录中，请稍等...";
}

/** The languages whose hot words a run sends: the chosen one and Chinese, once each. */
export function hotWordLanguages(language: string): string[] {
  return [...new Set([language, ...(language === "auto" ? ["zh"] : []), "zh"])];
}

/** One entry per language with words, each word trimmed; wholly empty words left out. */
export function hotWordEntries(list: HotWordEntry[], languages: string[]): { lang: string; hot_words: HotWordItem[] }[] {
  const out: { lang: string; hot_words: HotWordItem[] }[] = [];
  for (const lang of languages) {
    const words: HotWordItem[] = [];
    for (const e of list.filter((x) => x.lang === lang))
      for (const w of e.hot_words ?? []) {
        const item = {
          word: (w.word ?? "").trim(),
          pinyin: (w.pinyin ?? "").trim(),
          first_letters: (w.first_letters ?? "").trim(),
          aliases: (w.aliases ?? []).map((a) => a.trim()).filter(Boolean),
        };
        if (item.word || item.pinyin || item.first_letters || item.aliases.length) words.push(item);
      }
    if (words.length) out.push({ lang, hot_words: words });
  }
  return out;
}

type Rec = Record<string, unknown>;
const num = (v: unknown) => (typeof v === "number" ? v : Number(v) || 0);
const str = (v: unknown) => (typeof v === "string" ? v : "");
const wordsOf = (v: unknown): Rec[] => (Array.isArray(v) ? v.filter((w): w is Rec => !!w && typeof w === "object") : []);

/** The recogniser's lines as the document keeps them. */
export function linesFromRecognition(segments: unknown[]): Segment[] {
  return segments.map((raw, i) => {
    const s = raw as Rec;
    return {
      id: s.id !== undefined && s.id !== null ? String(s.id) : String(i),
      start: num(s.start),
      end: num(s.end),
      text: str(s.text),
      words: wordsOf(s.words).map((w): Word => ({ word: str(w.word) || str(w.text), start: num(w.start), end: num(w.end) })),
    };
  });
}

/** The line list the AI commands take, as JSON text. */
export function numberedSegmentsJson(lines: Segment[]): string {
  return JSON.stringify(
    lines.map((s, i) => {
      const parsed = typeof s.id === "number" ? s.id : /^-?\d+$/.test(String(s.id ?? "").trim()) ? parseInt(String(s.id), 10) : NaN;
      return {
        id: Number.isFinite(parsed) ? parsed : i,
        text: s.text,
        start: s.start,
        end: s.end,
        words: (s.words ?? []).map((w) => ({ text: w.word || w.text || "", start: w.start, end: w.end })),
      };
    }),
  );
}

/**
 * How many lines of an AI command's answer the model's reply did not reach
 * (they kept their rule split or their source text): the answer's
 * fallback_count, 0 when it has none.
 */
export function fallbackCount(reply: unknown): number {
  const n = (reply as { fallback_count?: unknown } | null)?.fallback_count;
  return typeof n === "number" && Number.isInteger(n) && n > 0 ? n : 0;
}

/** Lines the AI commands return. */
export function linesFromAiReply(segments: unknown[]): Segment[] {
  return segments.map((raw) => {
    const s = raw as Rec;
    return {
      id: String(s.id ?? ""),
      start: num(s.start),
      end: num(s.end),
      text: str(s.text),
      words: wordsOf(s.words).map((w): Word => ({ word: str(w.text) || str(w.word), start: num(w.start), end: num(w.end) })),
    };
  });
}

/** Lines the rule-based splitter returns: the id, else the start, as text. */
export function linesFromRuleSplit(segments: unknown[]): Segment[] {
  return segments.map((raw) => {
    const s = raw as Rec;
    return {
      id: s.id !== undefined && s.id !== null ? String(s.id) : String(num(s.start)),
      start: num(s.start),
      end: num(s.end),
      text: str(s.text),
      words: wordsOf(s.words).map((w): Word => ({ word: str(w.word) || str(w.text), start: num(w.start), end: num(w.end) })),
    };
  });
}

/** The transcription log event as a console line at its level. */
export function logLine(payload: unknown): { level: "error" | "warn" | "debug" | "log"; text: string } {
  const p = (payload ?? {}) as Rec;
  const level = str(p.level).toLowerCase();
  const text = `[${str(p.level).toUpperCase()}] ${str(p.message)}`;
  if (level === "error" || level === "warn" || level === "debug") return { level, text };
  return { level: "log", text };
}

// ---- online transcription ----

export interface OnlineOptions {
  language: string;
  maxLineLength: number;
  enableAICorrection: boolean;
  enableAISplit: boolean;
  enableAIHotWordsReplace: boolean;
}

export const ONLINE_KEYS = {
  language: "onlineTranscript_language",
  maxLineLength: "onlineTranscript_maxLineLength",
  enableAICorrection: "onlineTranscript_enableAICorrection",
  enableAISplit: "onlineTranscript_enableAISplit",
  enableAIHotWordsReplace: "onlineTranscript_enableAIHotWordsReplace",
} as const;

type KeyValue = Pick<Storage, "getItem">;

export function readOnlineOptions(storage: KeyValue): OnlineOptions {
  const flag = (key: string) => {
    const v = storage.getItem(key);
    return v === null ? null : v === "true";
  };
  const length = parseInt(storage.getItem(ONLINE_KEYS.maxLineLength) ?? "", 10);
  const correction = flag(ONLINE_KEYS.enableAICorrection);
  return {
    language: storage.getItem(ONLINE_KEYS.language) || "zh",
    maxLineLength: Number.isFinite(length) ? length : 25,
    enableAICorrection: correction ?? false,
    enableAISplit: flag(ONLINE_KEYS.enableAISplit) ?? correction ?? true,
    enableAIHotWordsReplace: flag(ONLINE_KEYS.enableAIHotWordsReplace) ?? true,
  };
}

/** The hot words an online run sends: with the switch on, the chosen language's entry and the Chinese one. */
export function onlineHotWords(list: HotWordEntry[], options: Pick<OnlineOptions, "enableAIHotWordsReplace" | "language">) {
  return options.enableAIHotWordsReplace ? hotWordEntries(list, hotWordLanguages(options.language)) : [];
}

/** Seconds for the service; values above 7.5 hours are milliseconds. */
export function onlineAudioDuration(contextDuration: unknown, mediaDuration: unknown): number {
  const pick = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);
  const d = pick(contextDuration) || pick(mediaDuration);
  return d > 27000 ? d / 1000 : d;
}

/** Any thrown value as the text the dialog shows. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message || "未知错误";
  if (typeof e === "string") return e || "未知错误";
  if (e && typeof e === "object") {
    const o = e as Rec;
    if (typeof o.message === "string" && o.message) return o.message;
    if (typeof o.error === "string" && o.error) return o.error;
    try {
      return JSON.stringify(e);
    } catch {
      return "未知错误";
    }
  }
  return "未知错误";
}

/** An online reply's lines for the document; a bilingual file keeps only each text's first line. */
export function onlineLines(segments: unknown[], bilingual: boolean): Segment[] {
  const lines = (segments ?? []) as Segment[];
  return bilingual ? lines.map((s) => ({ ...s, text: (s.text ?? "").split("\n")[0] })) : lines;
}
