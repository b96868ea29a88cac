// Requests carried out by the core through its HTTP plug-in (model downloads):
// the core checks each URL against its HTTP scope and sends a token only to the
// maker's own hosts. Bodies travel as base64 text.

import { invoke } from "../bridge";

export interface PluginFetchOptions {
  method?: string;
  headers?: [string, string][];
  connectTimeout?: number;
  maxRedirections?: number;
}

export interface PluginResponse {
  status: number;
  statusText: string;
  headers: [string, string][];
  /** The body as base64. */
  body: string;
}

export async function pluginFetch(url: string, options: PluginFetchOptions = {}): Promise<PluginResponse> {
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: { method: options.method ?? "GET", url, headers: options.headers ?? [], data: null, connectTimeout: options.connectTimeout, maxRedirections: options.maxRedirections },
  });
  const head = await invoke<{ status: number; statusText: string; headers: [string, string][] }>("plugin:http|fetch_send", { rid });
  const body = await invoke<string>("plugin:http|fetch_read_body", { rid });
  return { status: head.status, statusText: head.statusText, headers: head.headers, body };
}

export function headerValue(headers: [string, string][], name: string): string | null {
  const lower = name.toLowerCase();
  const hit = headers.find(([n]) => n.toLowerCase() === lower);
  return hit ? hit[1] : null;
}

/** The number of bytes a base64 text stands for. */
export function base64Length(text: string): number {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((text.length * 3) / 4) - padding);
}

export interface TextResponse {
  status: number;
  statusText: string;
  ok: boolean;
  text: string;
}

function toBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function fromBase64(b64: string): string {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

/**
 * A text request through the core (the user's own service sends no
 * cross-origin headers, so the web view's fetch cannot reach it). An abort
 * cancels the request in the core and rejects with an AbortError.
 */
export async function pluginTextRequest(
  url: string,
  options: { method?: string; headers?: [string, string][]; body?: string; signal?: AbortSignal } = {},
): Promise<TextResponse> {
  const aborted = () => new DOMException("aborted", "AbortError");
  if (options.signal?.aborted) throw aborted();
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: {
      method: options.method ?? "GET",
      url,
      headers: options.headers ?? [],
      data: options.body === undefined ? null : toBase64(options.body),
      connectTimeout: 30000,
    },
  });
  const cancel = () => void invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  options.signal?.addEventListener("abort", cancel, { once: true });
  try {
    if (options.signal?.aborted) throw aborted();
    const head = await invoke<{ status: number; statusText: string }>("plugin:http|fetch_send", { rid });
    const body = await invoke<string>("plugin:http|fetch_read_body", { rid });
    if (options.signal?.aborted) throw aborted();
    return { status: head.status, statusText: head.statusText, ok: head.status >= 200 && head.status < 300, text: fromBase64(body) };
  } catch (e) {
    if (options.signal?.aborted) throw aborted();
    throw e;
  } finally {
    options.signal?.removeEventListener("abort", cancel);
  }
}
