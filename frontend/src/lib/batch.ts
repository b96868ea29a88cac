// The rules of the three batch queues that need no window: how their progress
// events change what the media panel shows, the dialogs' stored settings, the
// burn-in requests and the import of finished files.

import type { MediaFile, Project, Transcription } from "./project";
import type { Segment } from "./subtitles";
import { DEFAULT_MODEL, chooseLanguage, isCatalogueModel, languagesFor, normalizeModelName, type Language } from "./transcribe";

type Rec = Record<string, unknown>;
const isObject = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const finite = (v: unknown): number | undefined => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() ? Number(v) : NaN;
  return Number.isFinite(n) ? n : undefined;
};

// ---- progress ----

export type QueueKind = "transcription" | "translation" | "synthesis";

export interface FileEntry {
  progress: number;
  stage: string;
  error: string | null;
}

export interface QueueState {
  last: Rec | null;
  taskId: string | null;
  current: string | null;
  files: Record<string, FileEntry>;
  running: boolean;
}

export interface BatchState {
  transcription: QueueState;
  translation: QueueState;
  synthesis: QueueState;
  /** Media ids whose results were imported, per queue. */
  synced: { transcription: string[]; translation: string[] };
  /** Error notices already shown, shared by transcription and translation. */
  shownErrors: string[];
}

export type BatchEffect =
  | { kind: "error"; text: string }
  | { kind: "success"; text: string }
  | { kind: "import"; queue: "transcription" | "translation"; payload: Rec };

const idleQueue = (): QueueState => ({ last: null, taskId: null, current: null, files: {}, running: false });
export const idleBatchState = (): BatchState => ({
  transcription: idleQueue(),
  translation: idleQueue(),
  synthesis: idleQueue(),
  synced: { transcription: [], translation: [] },
  shownErrors: [],
});

export const TRANSCRIPTION_STAGES = ["准备中", "转录中", "AI 校正中", "AI 热词替换中", "AI 智能拆行中", "完成"];
export const TRANSLATION_STAGES = ["准备中", "翻译中", "AI 热词替换中", "AI 热词替换中（上行）", "AI 热词替换中（下行）", "完成"];

const QUEUE_RULES = {
  transcription: { prefix: "batch-transcription:", newRun: "转录中", stages: TRANSCRIPTION_STAGES },
  translation: { prefix: "batch-translation:", newRun: "翻译中", stages: TRANSLATION_STAGES },
} as const;

/** A `batch_transcription_progress` or `batch_translation_progress` event. */
export function onQueueProgress(
  state: BatchState,
  queue: "transcription" | "translation",
  payload: unknown,
): { state: BatchState; effects: BatchEffect[] } {
  const p = isObject(payload) ? payload : {};
  const rule = QUEUE_RULES[queue];
  const effects: BatchEffect[] = [];
  const taskId = str(p.task_id) || null;
  const stage = str(p.stage) ?? "";
  const fileId = str(p.current_file_id) || null;
  let q: QueueState = { ...state[queue], last: p, taskId };
  let shown = state.shownErrors;
  let synced = state.synced;

  const error = str(p.error);
  if (error) {
    const key = `${rule.prefix}${p.task_id ?? ""}:${fileId ?? "global"}:${stage}:${error}`;
    if (!shown.includes(key)) {
      effects.push({ kind: "error", text: error });
      shown = [...shown, key];
    }
  }
  // A new run announces its errors again and may import the same files again.
  if (stage === rule.newRun && p.current_file_index === 0) {
    synced = { ...synced, [queue]: [] };
    shown = [];
  }

  if (stage === "全部完成") {
    if (queue === "translation") {
      const inTokens = finite(p.input_tokens) ?? 0;
      const outTokens = finite(p.output_tokens) ?? 0;
      effects.push({ kind: "success", text: `批量翻译完成，输入 tokens：${inTokens}，输出 tokens：${outTokens}` });
    }
    q = { ...q, running: false, taskId: null, current: null, files: {} };
  } else if (fileId) {
    q = {
      ...q,
      running: (rule.stages as readonly string[]).includes(stage),
      current: stage === "完成" ? null : fileId,
      files: { ...q.files, [fileId]: { progress: finite(p.file_progress) ?? 0, stage, error: error ?? null } },
    };
    if (stage === "完成") effects.push({ kind: "import", queue, payload: p });
  }
  return { state: { ...state, [queue]: q, synced, shownErrors: shown }, effects };
}

/** A `batch_synthesis_progress` event; its errors are not announced. */
export function onSynthesisProgress(state: BatchState, payload: unknown): BatchState {
  const p = isObject(payload) ? payload : {};
  const stage = str(p.stage) ?? "";
  const fileId = str(p.current_file_id) || null;
  let q: QueueState = { ...state.synthesis, last: p, taskId: str(p.task_id) || null };
  if (stage === "completed_all") q = { ...q, running: false, taskId: null, current: null, files: {} };
  else if (fileId)
    q = {
      ...q,
      running: true,
      current: stage === "completed" ? null : fileId,
      files: { ...q.files, [fileId]: { progress: finite(p.file_progress) ?? 0, stage, error: str(p.error) ?? null } },
    };
  return { ...state, synthesis: q };
}

const withEntry = (state: BatchState, queue: QueueKind, id: string, entry: FileEntry): BatchState => ({
  ...state,
  [queue]: { ...state[queue], files: { ...state[queue].files, [id]: entry } },
});

/** The engine's `transcription-progress` during a batch: within 0..80, never lower. */
export function onEngineProgress(state: BatchState, payload: unknown): BatchState {
  const q = state.transcription;
  if (!q.running || !q.current) return state;
  const prev = q.files[q.current];
  if (prev && prev.stage !== "转录中") return state;
  const raw = isObject(payload) ? (finite(payload.progress) ?? 0) : (finite(payload) ?? 0);
  const value = Math.min(80, Math.max(0, raw));
  return withEntry(state, "transcription", q.current, {
    progress: Math.max(prev?.progress ?? 0, value),
    stage: "转录中",
    error: prev?.error ?? null,
  });
}

/** `translate_progress` and `bilingual_translate_progress` during a batch. */
export function onTranslateProgress(state: BatchState, payload: unknown): BatchState {
  const q = state.translation;
  if (!q.current) return state;
  const p = isObject(payload) ? payload : {};
  return withEntry(state, "translation", q.current, {
    progress: finite(p.percentage) ?? 0,
    stage: str(p.stage) || "翻译中",
    error: q.files[q.current]?.error ?? null,
  });
}

/** `subtitle-synthesis-progress` during a batch burn-in. */
export function onBurnProgress(state: BatchState, payload: unknown): BatchState {
  const q = state.synthesis;
  if (!q.running || !q.current) return state;
  const p = isObject(payload) ? payload : {};
  return withEntry(state, "synthesis", q.current, {
    progress: finite(p.percentage) ?? 0,
    stage: p.stage === "completed" ? "完成" : "合成中",
    error: q.files[q.current]?.error ?? null,
  });
}

export const markSynced = (state: BatchState, queue: "transcription" | "translation", id: string): BatchState =>
  state.synced[queue].includes(id) ? state : { ...state, synced: { ...state.synced, [queue]: [...state.synced[queue], id] } };

/** The status line above the batch buttons, or null. */
export function statusLine(state: BatchState, selected: number): string | null {
  for (const [queue, verb] of [["synthesis", "合成中"], ["translation", "翻译中"], ["transcription", "转录中"]] as const) {
    const q = state[queue];
    if (!q.running || !q.last) continue;
    const n = finite(q.last.total_files) ?? 0;
    const i = Math.min((finite(q.last.current_file_index) ?? 0) + 1, n);
    return `${verb}, 进度: ${i}/${n} 个文件`;
  }
  return selected > 1 ? `已选择 ${selected} 个媒体文件` : null;
}

/** The bar a card shows for a queue, or null. */
export function cardBar(q: QueueState, id: string): { label: string; width: number } | null {
  const e = q.running && q.current === id ? q.files[id] : undefined;
  if (!e) return null;
  return { label: `${e.stage} ${Math.round(e.progress)}%`, width: Math.max(4, Math.min(e.progress, 100)) };
}

/** A start or stop failure as the alert's text. */
export function batchFailureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (isObject(e) || e instanceof Error) {
    const o = e as unknown as Rec;
    if (typeof o.message === "string" && o.message.trim()) return o.message;
    if (typeof o.cause === "string" && o.cause.trim()) return o.cause;
  }
  return String(e);
}

// ---- the transcription dialog ----

export const BATCH_MODELS = [
  { id: DEFAULT_MODEL, name: "中英-v2-2026" },
  { id: "qwen3-asr-1.7b-q8_0", name: "多语种-增强-2026" },
  { id: "cohere-transcribe-q8_0", name: "英语-2026" },
  { id: "parakeet-tdt-0.6b-ja", name: "日语-2026" },
];

const lang = (code: string, name: string): Language => ({ code, name });
/** What the batch dialog offers for a model outside the four it names. */
export const BATCH_OTHER_LANGUAGES: Language[] = [
  lang("zh", "中文"), lang("en", "英语"), lang("ja", "日语"), lang("ko", "韩语"), lang("de", "德语"),
  lang("fr", "法语"), lang("es", "西班牙语"), lang("it", "意大利语"), lang("pt", "葡萄牙语"), lang("ru", "俄语"),
];

export const batchLanguagesFor = (model: string): Language[] =>
  isCatalogueModel(model) ? languagesFor(model) : BATCH_OTHER_LANGUAGES;

/** The language the batch dialog keeps for a model: the given one when offered, else the model's default. */
export const chooseBatchLanguage = (language: string | undefined, model: string) =>
  chooseLanguage(language, model, batchLanguagesFor(model));

export interface BatchTranscriptionSettings {
  model: string;
  language: string;
  maxSubtitleLength: number;
  enableAISplit: boolean;
  enableAIHotWordsReplace: boolean;
  properNoun: boolean;
}

export const defaultTranscriptionSettings = (): BatchTranscriptionSettings => ({
  model: DEFAULT_MODEL,
  language: "zh",
  maxSubtitleLength: 25,
  enableAISplit: false,
  enableAIHotWordsReplace: true,
  properNoun: false,
});

/** The model the dialog opens with from the installed names, else the current one. */
export function installedDefault(downloaded: string[], current: string): string {
  const names = downloaded.map(normalizeModelName);
  if (names.includes(DEFAULT_MODEL)) return DEFAULT_MODEL;
  return names.find((n) => BATCH_MODELS.some((m) => m.id === n)) ?? current;
}

const bool = (v: unknown): boolean | undefined => (typeof v === "boolean" ? v : undefined);

/** The stored configuration laid over the current settings; `settingsFlag` is the settings' proper-noun switch. */
export function openTranscriptionSettings(
  current: BatchTranscriptionSettings,
  stored: unknown,
  settingsFlag: boolean | undefined,
): BatchTranscriptionSettings {
  if (!isObject(stored)) return { ...current, properNoun: settingsFlag ?? false };
  const model = normalizeModelName(str(stored.model));
  const length = finite(stored.maxSubtitleLength);
  return {
    model,
    language: chooseBatchLanguage(str(stored.language) || "zh", model),
    maxSubtitleLength: length === undefined ? 25 : Math.min(30, Math.max(14, Math.round(length))),
    properNoun: bool(stored.enableAIProperNounCorrection) ?? bool(stored.enable_ai_proper_noun_correction) ?? settingsFlag ?? false,
    enableAIHotWordsReplace: bool(stored.enableAIHotWordsReplace) ?? true,
    enableAISplit: bool(stored.enableAISplit) ?? false,
  };
}

export function storedTranscriptionConfig(s: BatchTranscriptionSettings, projectName: string) {
  return {
    model: s.model,
    language: s.language,
    projectName,
    maxSubtitleLength: s.maxSubtitleLength,
    enableWordTimestamps: true,
    enablePunctuation: true,
    enableAICorrection: false,
    enableAIProperNounCorrection: s.properNoun,
    enableAIHotWordsReplace: s.enableAIHotWordsReplace,
    enableAISplit: s.enableAISplit,
    enableVocalSeparation: false,
    enableGpu: true,
    exportDirectory: "",
  };
}

/** What the core is sent; proper-noun correction is never asked for from a batch. */
export function transcriptionRequestConfig(s: BatchTranscriptionSettings, projectName: string) {
  return {
    model: s.model,
    language: s.language,
    project_name: projectName,
    max_subtitle_length: s.maxSubtitleLength,
    enable_ai_correction: false,
    enable_ai_proper_noun_correction: false,
    enable_ai_hot_words_replace: s.enableAIHotWordsReplace,
    enable_ai_split: s.enableAISplit,
    export_directory: "",
  };
}

/** The selection as the transcription queue takes it: a video's extracted audio when it has one. */
export const transcriptionInputs = (files: MediaFile[]) =>
  files.map((m) => ({ id: m.id, path: m.type === "video" && m.audio_path ? m.audio_path : m.path, name: m.name }));

// ---- the translation dialog ----

export interface BatchTranslationSettings {
  mode: "translate" | "bilingual";
  topLanguage: string;
  bottomLanguage: string;
  targetLanguage: string;
  enableAIHotWordsReplace: boolean;
}

export const defaultTranslationSettings = (): BatchTranslationSettings => ({
  mode: "translate",
  topLanguage: "zh",
  bottomLanguage: "en",
  targetLanguage: "en",
  enableAIHotWordsReplace: false,
});

/** A stored translation configuration in either key spelling. */
export function openTranslationSettings(stored: unknown): BatchTranslationSettings {
  const d = defaultTranslationSettings();
  if (!isObject(stored)) return d;
  const pick = (camel: string, snake: string) => str(stored[camel]) ?? str(stored[snake]);
  const mode = pick("translationMode", "translation_mode");
  return {
    mode: mode === "bilingual" ? "bilingual" : "translate",
    topLanguage: pick("topLanguage", "top_language") ?? d.topLanguage,
    bottomLanguage: pick("bottomLanguage", "bottom_language") ?? d.bottomLanguage,
    targetLanguage: pick("targetLanguage", "target_language") ?? d.targetLanguage,
    enableAIHotWordsReplace: bool(stored.enableAIHotWordsReplace) ?? bool(stored.enable_ai_hot_words_replace) ?? false,
  };
}

export const storedTranslationConfig = (s: BatchTranslationSettings, projectName: string) => ({
  translationMode: s.mode,
  projectName,
  enableAIHotWordsReplace: s.enableAIHotWordsReplace,
  topLanguage: s.topLanguage,
  bottomLanguage: s.bottomLanguage,
  targetLanguage: s.targetLanguage,
  exportDirectory: "",
});

export const translationRequestConfig = (s: BatchTranslationSettings, projectName: string) => ({
  translation_mode: s.mode,
  project_name: projectName,
  enable_ai_hot_words_replace: s.enableAIHotWordsReplace,
  top_language: s.topLanguage,
  bottom_language: s.bottomLanguage,
  target_language: s.targetLanguage,
  export_directory: "",
});

export const isActiveTask = (task: unknown) => isObject(task) && (task.status === "pending" || task.status === "running");

export function taskTokens(task: unknown): { input: number; output: number } {
  const t = isObject(task) ? task : {};
  return {
    input: finite(t.inputTokens) ?? finite(t.input_tokens) ?? 0,
    output: finite(t.outputTokens) ?? finite(t.output_tokens) ?? 0,
  };
}

// ---- the burn-in dialog ----

function srtClock(seconds: unknown): string {
  const t = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  // Rounded before it is split, so 59.9996 s carries into the minute.
  const ms = Math.round(t * 1000);
  const pad = (n: number, w: number) => String(n).padStart(w, "0");
  return `${pad(Math.floor(ms / 3600000), 2)}:${pad(Math.floor(ms / 60000) % 60, 2)}:${pad(Math.floor(ms / 1000) % 60, 2)},${pad(ms % 1000, 3)}`;
}

/** The SRT text a burn-in request carries. */
export function burnSrt(segments: Segment[]): string {
  return segments.map((s, i) => `${i + 1}\n${srtClock(s.start)} --> ${srtClock(s.end)}\n${s.text ?? ""}\n`).join("\n");
}

export interface BurnCandidate {
  id: string;
  path: string;
  name: string;
  videoPath: string;
  isBilingual: boolean;
  srtContent: string;
  mainSrtContent: string;
  viceSrtContent: string;
  videoWidth?: number;
  videoHeight?: number;
}

export function burnCandidate(m: MediaFile): BurnCandidate {
  const bilingual = m.isBilingual === true;
  const segments = Array.isArray(m.segments) ? m.segments : [];
  const origin = Array.isArray(m.origin_segments) ? m.origin_segments : [];
  return {
    id: m.id,
    path: m.path,
    name: m.name,
    videoPath: m.type === "video" ? m.path : "",
    isBilingual: bilingual,
    srtContent: segments.length ? burnSrt(segments) : (str(m.srt) ?? ""),
    mainSrtContent: bilingual && origin.length ? burnSrt(origin) : "",
    viceSrtContent: bilingual && segments.length ? burnSrt(segments) : "",
    videoWidth: finite(m.width),
    videoHeight: finite(m.height),
  };
}

export const isBurnable = (c: BurnCandidate) => !!c.videoPath && (!!c.srtContent || (!!c.mainSrtContent && !!c.viceSrtContent));

/** The extension of a video path with its dot, ".mp4" when it has none usable. */
export function outputExtension(ext: string): string {
  if (!ext) return ".mp4";
  return ext.startsWith(".") ? ext : `.${ext}`;
}

export function outputPath(folder: string, name: string, ext: string): string {
  const dot = name.lastIndexOf(".");
  const base = dot > 0 ? name.slice(0, dot) : name;
  return `${folder.replace(/\/+$/, "")}/${base}${outputExtension(ext)}`;
}

/**
 * Refuses output paths that would overwrite a source video or each other
 * (two files with one name burn into one path, the second over the first).
 */
export function outputPathProblem(files: { name: string; videoPath: string; outputPath: string }[]): string | null {
  const seen = new Set<string>();
  for (const f of files) {
    if (f.outputPath === f.videoPath) return `输出文件不能与原视频相同: ${f.name}`;
    if (seen.has(f.outputPath)) return `输出文件重名: ${f.name}`;
    seen.add(f.outputPath);
  }
  return null;
}

// ---- importing finished files ----

export function transcriptionChanges(result: Transcription & Rec, srt: string): Partial<MediaFile> {
  return {
    lang: str(result.lang) || str(result.language) || "auto",
    srt,
    segments: result.segments,
    isBilingual: false,
    origin_segments: [],
  };
}

export function translationMode(task: unknown): string | undefined {
  const config = isObject(task) && isObject(task.config) ? task.config : {};
  return str(config.translationMode) ?? str(config.translation_mode);
}

export function translationChanges(file: MediaFile | undefined, result: Transcription, srt: string, mode: string | undefined): Partial<MediaFile> {
  const previous = file?.segments?.length ? file.segments : file?.origin_segments ?? [];
  return { srt, segments: result.segments, isBilingual: mode === "bilingual", origin_segments: previous };
}

/** The finished file's task entry, or null when it is unknown or already imported. */
export function finishedFile(task: unknown, payload: Rec, synced: string[]): Rec | null {
  const index = finite(payload.current_file_index);
  const files = isObject(task) && Array.isArray(task.files) ? task.files : [];
  if (index === undefined || index < 0) return null;
  const f = files[index];
  if (!isObject(f) || typeof f.id !== "string" || !f.id || synced.includes(f.id)) return null;
  return f;
}

/** The audio a media file's lines belong to. */
export const mediaAudioPath = (m: MediaFile | undefined, fallback: string) =>
  m ? (m.type === "video" && m.audio_path ? m.audio_path : m.path) : fallback;

/** The open record after a transcription import. */
export function importedProject(project: Project, mediaFiles: MediaFile[], audio: string, result: Transcription, now: Date): Project {
  const mine = !!project.audio_path && project.audio_path === audio;
  return {
    ...project,
    mediaFiles,
    transcription: mine ? { segments: result.segments, language: result.language || "auto", lang: result.language || "auto" } : project.transcription,
    updatedAt: now.toISOString(),
  };
}
