// The settings record of app.json ("app_config"): its defaults and how a
// stored record is laid over them.

export interface PromptEntry {
  lang: string;
  prompt: string;
  defaultPrompt: string;
}
export type PromptGroup = Record<string, PromptEntry[]>;

export interface ShortcutConfig {
  splitLine?: string;
  mergeForward?: string;
  mergeBackward?: string;
  deleteSubtitle?: string;
  addSubtitle?: string;
  undo?: string;
  redo?: string;
  cancelEdit?: string;
}

export interface AppConfig {
  projectDirectory: string;
  defaultExportDirectory: string;
  currentProject: string;
  projectNaming: { prefix: string; includeDate: boolean; includeTime: boolean };
  transcription: Record<string, unknown>;
  apiConfig: { enabled: boolean; endpoint: string; apiKey: string; model: string; concurrency_limit: number };
  remoteTranscription: { model: string };
  translationPrompts: { selectedLanguage: string; promptsByLanguage: Record<string, string> };
  translationSettings: {
    topLanguage: string;
    bottomLanguage: string;
    targetLanguage: string;
    enableAIHotWordsReplace: boolean;
    model: string;
  };
  correctionPrompts: {
    selectedLanguage: string;
    promptsByLanguage: Record<string, string>;
    autoAddHotWordsAfterCorrection?: boolean;
  };
  prompts: PromptGroup[];
  shortcutConfig: ShortcutConfig;
  [key: string]: unknown;
}

const REMOTE_MODEL = "qwen3-asr-flash";

export function defaultConfig(): AppConfig {
  return {
    projectDirectory: "",
    defaultExportDirectory: "",
    currentProject: "",
    projectNaming: { prefix: "", includeDate: true, includeTime: false },
    transcription: {
      language: "zh",
      model: "large-v3-turbo",
      prompt: "",
      temperature: 0,
      maxSegmentLength: 30,
      maxSubtitleLength: 25,
      plyingupGapMs: 1000,
      removeInterjections: true,
      addSpaceBetweenEnglishAndCjk: true,
      autoSetConcurrency: true,
      concurrency: 2,
      enableWordTimestamps: true,
      enablePunctuation: true,
      enableDiarization: false,
      enableAICorrection: false,
      enableAIProperNounCorrection: false,
      enableAIHotWordsReplace: true,
      enableAISplit: true,
      enableVocalSeparation: false,
      enableGpu: true,
      exportFormat: "srt",
    },
    apiConfig: { enabled: false, endpoint: "", apiKey: "", model: "", concurrency_limit: 15 },
    remoteTranscription: { model: REMOTE_MODEL },
    translationPrompts: { selectedLanguage: "en", promptsByLanguage: {} },
    translationSettings: {
      topLanguage: "zh",
      bottomLanguage: "en",
      targetLanguage: "en",
      enableAIHotWordsReplace: false,
      model: "qwen3.5-plus",
    },
    correctionPrompts: { selectedLanguage: "zh", promptsByLanguage: {}, autoAddHotWordsAfterCorrection: true },
    prompts: [],
    shortcutConfig: {
      splitLine: "Enter",
      mergeForward: "Ctrl+,",
      mergeBackward: "Ctrl+.",
      deleteSubtitle: "Ctrl+-",
      addSubtitle: "Ctrl++",
      undo: "Ctrl+Z",
      redo: "Ctrl+Y",
      cancelEdit: "Escape",
    },
  };
}

type Rec = Record<string, unknown>;
const isObject = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v.length > 0;
const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim().length > 0;

export function normalizePrompts(value: unknown): PromptGroup[] {
  if (!Array.isArray(value)) return [];
  const groups: PromptGroup[] = [];
  for (const g of value) {
    if (!isObject(g)) continue;
    const group: PromptGroup = {};
    for (const [rawType, list] of Object.entries(g)) {
      const type = rawType.trim();
      if (!type || !Array.isArray(list)) continue;
      const entries = list
        .filter((e): e is Rec => isObject(e) && nonBlank(e.lang))
        .map((e) => ({
          lang: (e.lang as string).trim(),
          prompt: typeof e.prompt === "string" ? e.prompt : "",
          defaultPrompt: typeof e.defaultPrompt === "string" ? e.defaultPrompt : "",
        }));
      if (entries.length) group[type] = entries;
    }
    if (Object.keys(group).length) groups.push(group);
  }
  return groups;
}

function prompts(stored: unknown, fallbackLang: string, oldKey: string) {
  const s = isObject(stored) ? stored : {};
  const byLang: Record<string, string> = isObject(s.promptsByLanguage)
    ? { ...(s.promptsByLanguage as Record<string, string>) }
    : {};
  if (nonBlank(s[oldKey]) && !(fallbackLang in byLang)) byLang[fallbackLang] = s[oldKey] as string;
  return { selectedLanguage: nonEmpty(s.selectedLanguage) ? s.selectedLanguage : fallbackLang, promptsByLanguage: byLang };
}

/** The stored record laid over the defaults, member by member. */
export function mergeConfig(stored: unknown): AppConfig {
  const d = defaultConfig();
  if (!isObject(stored)) return d;
  const ts = isObject(stored.translationSettings) ? stored.translationSettings : {};
  const rt = isObject(stored.remoteTranscription) ? stored.remoteTranscription : {};
  return {
    ...d,
    projectDirectory: nonEmpty(stored.projectDirectory) ? stored.projectDirectory : d.projectDirectory,
    defaultExportDirectory: nonEmpty(stored.defaultExportDirectory)
      ? stored.defaultExportDirectory
      : d.defaultExportDirectory,
    currentProject: nonEmpty(stored.currentProject) ? stored.currentProject : d.currentProject,
    projectNaming: { ...d.projectNaming, ...(isObject(stored.projectNaming) ? stored.projectNaming : {}) },
    transcription: { ...d.transcription, ...(isObject(stored.transcription) ? stored.transcription : {}) },
    apiConfig: isObject(stored.apiConfig) ? (stored.apiConfig as AppConfig["apiConfig"]) : d.apiConfig,
    shortcutConfig: isObject(stored.shortcutConfig) ? (stored.shortcutConfig as ShortcutConfig) : d.shortcutConfig,
    // The only remote model offered now; older stored names are retired.
    remoteTranscription: { model: rt.model === REMOTE_MODEL ? REMOTE_MODEL : d.remoteTranscription.model || REMOTE_MODEL },
    translationPrompts: prompts(stored.translationPrompts, "en", "translation"),
    translationSettings: {
      topLanguage: nonEmpty(ts.topLanguage) ? ts.topLanguage : "zh",
      bottomLanguage: nonEmpty(ts.bottomLanguage) ? ts.bottomLanguage : "en",
      targetLanguage: nonEmpty(ts.targetLanguage) ? ts.targetLanguage : "en",
      enableAIHotWordsReplace: typeof ts.enableAIHotWordsReplace === "boolean" ? ts.enableAIHotWordsReplace : false,
      model: nonBlank(ts.model) ? ts.model : "qwen3.5-plus",
    },
    correctionPrompts: prompts(stored.correctionPrompts, "zh", "correction"),
    prompts: normalizePrompts(stored.prompts),
  };
}

export function getPromptEntry(groups: PromptGroup[], type: string, lang: string, fallback: string): PromptEntry {
  const t = type.trim();
  const l = lang.trim() || "zh";
  for (const g of groups) {
    const hit = g[t]?.find((e) => e.lang === l);
    if (hit) return { lang: l, prompt: hit.prompt || hit.defaultPrompt || fallback, defaultPrompt: hit.defaultPrompt || fallback };
  }
  return { lang: l, prompt: fallback, defaultPrompt: fallback };
}

export interface SubtitleStyle {
  color: string;
  fontFamily: string;
  fontSize: number;
  strokeColor: string;
  strokeWidth: number;
  bottomOffset: number;
  lineGap: number;
}

export function defaultSubtitleStyles(platform: string): { main: SubtitleStyle; vice: SubtitleStyle } {
  const main: SubtitleStyle = {
    color: "#ffffff",
    fontFamily: platform.includes("win") ? "Microsoft YaHei" : "PingFang SC",
    fontSize: 45,
    strokeColor: "#000000",
    strokeWidth: 1,
    bottomOffset: 64,
    lineGap: 10,
  };
  return { main, vice: { ...main, color: "#fde68a" } };
}

export interface HotWordItem {
  word: string;
  pinyin: string;
  first_letters: string;
  aliases: string[];
}
export interface HotWordEntry {
  lang: string;
  hot_words?: HotWordItem[];
}

/** The hot-word file as read: trimmed, without blank items or repeated aliases. */
export function normalizeHotWords(value: unknown): HotWordEntry[] {
  if (!Array.isArray(value)) return [];
  const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const out: HotWordEntry[] = [];
  for (const e of value) {
    if (!isObject(e) || !nonBlank(e.lang)) continue;
    const items: HotWordItem[] = [];
    for (const it of Array.isArray(e.hot_words) ? e.hot_words : []) {
      if (!isObject(it)) continue;
      const aliases = [...new Set((Array.isArray(it.aliases) ? it.aliases : []).map(str).filter(Boolean))];
      const item = { word: str(it.word), pinyin: str(it.pinyin), first_letters: str(it.first_letters), aliases };
      if (item.word || item.pinyin || item.first_letters || aliases.length) items.push(item);
    }
    out.push(items.length ? { lang: (e.lang as string).trim(), hot_words: items } : { lang: (e.lang as string).trim() });
  }
  return out;
}
