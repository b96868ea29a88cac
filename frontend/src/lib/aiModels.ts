// The language model chosen for each AI task ("ai_model_config" in app.json),
// the model lists of the service, and the settings dialog's value rules.

export interface AiModelConfig {
  translation: string;
  chapter: string;
  discern: string;
  correction: string;
  asr: string;
}

export const REMOTE_ASR_MODEL = "qwen3-asr-flash";

export function defaultAiModelConfig(): AiModelConfig {
  return {
    translation: "qwen3.5-plus",
    chapter: "qwen3.5-plus",
    discern: "qwen3.5-plus",
    correction: "mimo-v2.5-pro",
    asr: REMOTE_ASR_MODEL,
  };
}

/** The stored record over the defaults; the remote recogniser is the one offered now. */
export function loadAiModelConfig(stored: unknown): AiModelConfig {
  const d = defaultAiModelConfig();
  const s = typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const pick = (k: keyof AiModelConfig) => (typeof s[k] === "string" ? (s[k] as string) : d[k]);
  return {
    translation: pick("translation"),
    chapter: pick("chapter"),
    discern: pick("discern"),
    correction: pick("correction"),
    // Older stored recognisers are retired: only this one is served now.
    asr: REMOTE_ASR_MODEL,
  };
}

export interface ModelLists {
  asr: string[];
  llm: string[];
}

/** `get_llm_models`'s reply: each list's `model_name`s; a member that is not a list is empty. */
export function readModelLists(reply: unknown): ModelLists {
  const r = (reply ?? {}) as Record<string, unknown>;
  const names = (v: unknown) =>
    Array.isArray(v)
      ? v.map((e) => (e as Record<string, unknown> | null)?.model_name).filter((n): n is string => typeof n === "string")
      : [];
  return { asr: names(r.asr), llm: names(r.llm) };
}

/** A selector's options: the service's names, then the current choice and the default; each once, no blanks. */
export function modelOptions(listed: string[], current: string | undefined, fallback: string): string[] {
  return [...new Set([...listed, current ?? "", fallback].filter(Boolean))];
}

/** "片段之间自动贴合": rounded, at least 0; not a number gives 500. */
export function gapMs(value: unknown): number {
  const v = typeof value === "number" ? value : Number(String(value ?? "").trim() || NaN);
  if (!Number.isFinite(v)) return 500;
  return Math.max(0, Math.round(v));
}

/** A copy of `obj` with `value` at the dotted path; missing records on the way are created. */
export function setAtPath<T extends object>(obj: T, dotted: string, value: unknown): T {
  const keys = dotted.split(".");
  const root: Record<string, unknown> = { ...(obj as Record<string, unknown>) };
  let at = root;
  for (const k of keys.slice(0, -1)) {
    const next = at[k];
    const copy = typeof next === "object" && next !== null && !Array.isArray(next) ? { ...(next as Record<string, unknown>) } : {};
    at[k] = copy;
    at = copy;
  }
  at[keys[keys.length - 1]] = value;
  return root as T;
}
