// The page's only road to the core: the bridge the desktop layer injects.
// Commands and plug-in calls go through `invoke`; plug-in calls are named
// "plugin:<name>|<command>" and the core checks them against its permissions.

export type Unlisten = () => void;
export interface CoreEvent<T = unknown> {
  event: string;
  payload: T;
}

interface PageConfig {
  mediaBase?: string;
  platform?: string;
  serviceBase?: string;
  siteBase?: string;
  fileHost?: string;
  llmProxy?: string;
  /** Test builds only: models a test installed, offered after the catalogue. */
  testModels?: { id: string; language: string }[];
  /** Test builds only: a line text that makes the components drawing it fail. */
  testFaultText?: string;
  /** Test builds only: a line text that makes the editor fail once while it is selected. */
  testEditorFaultText?: string;
}

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: CoreEvent) => void): Unlisten;
  /** Writes one line into the core's log. */
  report?(text: string): void;
  config?: PageConfig;
}

declare global {
  interface Window {
    __QUORLE__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__QUORLE__;
  if (!b) throw new Error("bridge unavailable");
  return b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export async function listen<T = unknown>(event: string, handler: (e: CoreEvent<T>) => void): Promise<Unlisten> {
  return bridge().listen(event, handler as (e: CoreEvent) => void);
}

/** A failure of the page for the core's log; never fails itself. */
export function reportToCore(text: string) {
  try {
    window.__QUORLE__?.report?.(text);
  } catch {
    // the log is best effort
  }
}

function plugin<T>(name: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:${name}|${command}`, args);
}

/** The failure's text for messages: the error's message, its text, or "未知错误". */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message || "未知错误";
  if (typeof e === "string" && e) return e;
  return "未知错误";
}

export function pageConfig(): PageConfig {
  return (typeof window !== "undefined" && window.__QUORLE__?.config) || {};
}

export function platformName(): string {
  return pageConfig().platform ?? "linux";
}

export const path = {
  appDataDir: () => plugin<string>("path", "resolve_directory", { directory: "AppData" }),
  homeDir: () => plugin<string>("path", "resolve_directory", { directory: "Home" }),
  join: (...paths: string[]) => plugin<string>("path", "join", { paths }),
  dirname: (p: string) => plugin<string>("path", "dirname", { path: p }),
  extname: (p: string) => plugin<string>("path", "extname", { path: p }),
  basename: (p: string) => plugin<string>("path", "basename", { path: p }),
};

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
}
export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  size: number;
  mtime: number | null;
}

export const fs = {
  exists: (p: string) => plugin<boolean>("fs", "exists", { path: p }),
  mkdir: (p: string, recursive = true) => plugin<void>("fs", "mkdir", { path: p, recursive }),
  readDir: (p: string) => plugin<DirEntry[]>("fs", "read_dir", { path: p }),
  readFile: async (p: string) => new Uint8Array(await plugin<number[]>("fs", "read_file", { path: p })),
  readTextFile: (p: string) => plugin<string>("fs", "read_text_file", { path: p }),
  writeFile: (p: string, data: Uint8Array, append = false) =>
    plugin<void>("fs", "write_file", { path: p, data: Array.from(data), append }),
  writeTextFile: (p: string, data: string, append = false) =>
    plugin<void>("fs", "write_text_file", { path: p, data, append }),
  remove: (p: string, recursive = false) => plugin<void>("fs", "remove", { path: p, recursive }),
  rename: (oldPath: string, newPath: string) => plugin<void>("fs", "rename", { oldPath, newPath }),
  stat: (p: string) => plugin<FileInfo>("fs", "stat", { path: p }),
};

/** A key-value store file; relative paths are inside the application data folder. */
export class Store {
  constructor(readonly path: string) {}
  private call<T>(command: string, args: Record<string, unknown> = {}) {
    return plugin<T>("store", command, { path: this.path, ...args });
  }
  async get<T>(key: string): Promise<T | undefined> {
    const v = await this.call<T | null>("get", { key });
    return v === null ? undefined : v;
  }
  set(key: string, value: unknown) {
    return this.call<void>("set", { key, value });
  }
  /** Writes only while the key still holds `expected` (undefined: absent); false when it changed. */
  setIfUnchanged(key: string, expected: unknown, value: unknown) {
    return this.call<boolean>("set", { key, value, expected: expected ?? null });
  }
  delete(key: string) {
    return this.call<boolean>("delete", { key });
  }
  has(key: string) {
    return this.call<boolean>("has", { key });
  }
  keys() {
    return this.call<string[]>("keys");
  }
  entries<T = unknown>() {
    return this.call<[string, T][]>("entries");
  }
  clear() {
    return this.call<void>("clear");
  }
  /** Every change is on disk once it returns; kept for callers that save explicitly. */
  save() {
    return this.call<void>("save");
  }
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}
export const dialog = {
  open: (options: OpenDialogOptions = {}) =>
    plugin<string | string[] | null>("dialog", "open", { options: { ...options } }),
  confirm: (message: string, options: { title?: string; okLabel?: string; cancelLabel?: string } = {}) =>
    plugin<boolean>("dialog", "confirm", { message, ...options }),
};

export const appWindow = {
  setSize: (width: number, height: number) => plugin<void>("window", "set_size", { width, height }),
  setPosition: (x: number, y: number) => plugin<void>("window", "set_position", { x, y }),
  center: () => plugin<void>("window", "center"),
  show: () => plugin<void>("window", "show"),
};

export const clipboard = {
  readText: () => plugin<string>("clipboard-manager", "read_text"),
  writeText: (text: string) => plugin<void>("clipboard-manager", "write_text", { text }),
};

export const app = {
  name: () => plugin<string>("app", "name"),
  version: () => plugin<string>("app", "version"),
};

/**
 * The URL under which the page plays or reads a local file: the core's
 * loopback media route, which serves only files the user opened in this run
 * (picked, dropped, or listed by the open project). Empty without the route.
 */
export function convertFileSrc(filePath: string, base: string = pageConfig().mediaBase ?? ""): string {
  if (!base || !filePath) return "";
  const absolute = filePath.startsWith("/") ? filePath : `/${filePath}`;
  return base + absolute.split("/").map(encodeURIComponent).join("/");
}

/** The window's file-drop event: the dropped files' paths. */
export const FILE_DROP_EVENT = "quorle://drag-drop";
export function onFileDrop(handler: (paths: string[]) => void): Promise<Unlisten> {
  return listen<{ paths?: string[] } | string[]>(FILE_DROP_EVENT, (e) => {
    const p = e.payload;
    const paths = Array.isArray(p) ? p : p?.paths ?? [];
    if (paths.length) handler(paths);
  });
}

/** Page-wide notifications between components (no core round trip). */
export function notify(name: string, detail?: unknown) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** The maker's service: the core's setting, or the local service in a development run. */
export function serviceBase(loc: { hostname: string; port: string } = window.location): string {
  if (loc.hostname === "localhost" && loc.port === "5173") return "http://localhost:4001";
  return pageConfig().serviceBase ?? "";
}
export const SOFTWARE_PREFIX = "/api/software";

export function checkServiceBase() {
  const base = serviceBase();
  if (!base) return console.warn("⚠️  API URL is not set");
  try {
    new URL(base);
  } catch {
    console.error("❌ Invalid API URL format:", base);
  }
}
