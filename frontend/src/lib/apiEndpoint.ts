// Rules for the user's own OpenAI-compatible endpoint: which addresses the
// panel requests, when it is local, and how a models reply is read.

export interface ApiConfig {
  enabled: boolean;
  endpoint: string;
  apiKey: string;
  model: string;
  concurrency_limit: number;
}

/** Request-path endings recognised as a complete address, checked in this order. */
export const PATH_ENDINGS = ["/chat/completions", "/responses", "/completions"];
const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "0.0.0.0", "::1", "[::1]"]);

const trimSlashes = (s: string) => s.replace(/\/+$/, "");
const ending = (path: string) => PATH_ENDINGS.find((e) => path.endsWith(e));

// Only http(s) addresses count as parsed: "localhost:8080/v1" would otherwise
// read as a URL with the scheme "localhost".
function parse(text: string): URL | null {
  try {
    const u = new URL(text);
    return u.protocol === "http:" || u.protocol === "https:" ? u : null;
  } catch {
    return null;
  }
}

export function chatAddress(typed: string): string {
  const t = typed.trim();
  if (!t) return "";
  const u = parse(t);
  if (u) {
    const p = trimSlashes(u.pathname);
    u.pathname = ending(p) ? p : `${p}/chat/completions`;
    u.hash = "";
    return u.toString();
  }
  const s = trimSlashes(t);
  return ending(s) ? s : `${s}/chat/completions`;
}

function modelsPath(path: string): string {
  const p = trimSlashes(path);
  const e = ending(p);
  if (e) return `${p.slice(0, p.length - e.length)}/models`;
  return p.endsWith("/models") ? p : `${p}/models`;
}

export function modelsAddress(typed: string): string {
  if (!typed.trim()) return "";
  const chat = chatAddress(typed);
  const u = parse(chat);
  if (u) {
    u.pathname = modelsPath(u.pathname);
    u.search = "";
    u.hash = "";
    return u.toString();
  }
  return modelsPath(chat.split(/[?#]/)[0]);
}

/** Empty, or a path that ends in a recognised ending, in /v1, or is empty. */
export function isWellFormedEndpoint(endpoint: string): boolean {
  const t = endpoint.trim();
  if (!t) return true;
  const u = parse(t);
  const p = trimSlashes(u ? u.pathname : t);
  return !p || !!ending(p) || p.endsWith("/v1");
}

export function isLocalEndpoint(endpoint: string): boolean {
  const t = endpoint.trim();
  const u = parse(t);
  if (u) return LOCAL_HOSTS.has(u.hostname.toLowerCase());
  return /^https?:\/\/(localhost|127\.0\.0\.1|0\.0\.0\.0|::1|\[::1\])(:\d+)?(\/|$)/i.test(t);
}

export function keyRequired(c: Pick<ApiConfig, "enabled" | "endpoint">): boolean {
  return c.enabled && !isLocalEndpoint(c.endpoint);
}

export function isKeyed(c: Pick<ApiConfig, "enabled" | "endpoint" | "apiKey">): boolean {
  return !keyRequired(c) || !!c.apiKey.trim();
}

/** The Authorization header when a key is present (never logged). */
export function authHeaders(apiKey: string): [string, string][] {
  const k = apiKey.trim();
  return k ? [["Authorization", `Bearer ${k}`]] : [];
}

/** The names a models reply lists: trimmed, once each, in locale order. */
export function modelNames(reply: unknown): string[] {
  const r = reply as Record<string, unknown> | null;
  const list = Array.isArray(reply)
    ? reply
    : Array.isArray(r?.data)
      ? (r!.data as unknown[])
      : Array.isArray(r?.models)
        ? (r!.models as unknown[])
        : [];
  const names = list.map((e) => {
    if (typeof e === "string") return e;
    const o = e as Record<string, unknown> | null;
    for (const k of ["id", "name", "model"]) if (typeof o?.[k] === "string") return o[k] as string;
    return "";
  });
  return [...new Set(names.map((n) => n.trim()).filter(Boolean))].sort((a, b) => a.localeCompare(b));
}

/** The message of a failed reply: its error's message, its message, its text, or the status. */
export function replyError(status: number, statusText: string, body: string): string {
  try {
    const v = JSON.parse(body) as Record<string, unknown> | null;
    const err = v?.error as Record<string, unknown> | undefined;
    if (typeof err?.message === "string" && err.message) return err.message;
    if (typeof v?.message === "string" && v.message) return v.message;
  } catch {
    /* not JSON: the text itself */
  }
  if (body.trim()) return body;
  return `HTTP ${status} ${statusText}`.trim();
}

/**
 * What a failed model-list request shows: the step, "失败" and the cause. A
 * request that never reached the service says so before the client's own words.
 */
export function modelListFailure(reason: string, reached: boolean): string {
  const r = reason.trim();
  if (!reached) return r ? `模型列表获取失败: 无法连接到 API 端点 (${r})` : "模型列表获取失败: 无法连接到 API 端点";
  return r ? `模型列表获取失败: ${r}` : "模型列表获取失败";
}

/** Why the settings cannot be saved with this endpoint record, or null. */
export function apiConfigSaveProblem(c: Partial<ApiConfig> | undefined): string | null {
  if (!c?.enabled) return null;
  if (!c.endpoint?.trim()) return "已启用自定义 API，请填写 API 端点 URL";
  if (!c.model?.trim()) return "已启用自定义 API，请先选择模型名称";
  return null;
}

/** The addresses the connectivity test tries: as typed, then its chat address, each once. */
export function testCandidates(endpoint: string): string[] {
  const typed = endpoint.trim();
  return [...new Set([typed, chatAddress(typed)].filter(Boolean))];
}
