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
