// The front end's stored settings: app.json through the store plug-in, the
// per-project copies, and hot_words.json.

import { Store, fs, invoke, notify, path, platformName } from "../bridge";
import { batchAddHotWords, buildHotWord, knowsReplacement } from "./hotWords";
import {
  defaultConfig,
  defaultSubtitleStyles,
  getPromptEntry,
  mergeConfig,
  normalizeHotWords,
  type AppConfig,
  type HotWordEntry,
  type HotWordItem,
  type PromptEntry,
} from "./config";
import { adjustMediaChanges, movedProject, type MediaFile, type Project } from "./project";
import { addEntry, recordOpen, removeEntry, renameEntry, recentEntries, type ProjectEntry, type ProjectList } from "./projectList";
import { extractProjectName, isUsableFolderName, sanitizeProjectName } from "./names";
import { sameValue } from "./projectChanges";

const appStore = new Store("app.json");

/**
 * Changes one key of app.json from its value on disk: quorle-cli writes the
 * same file, so the write is refused when the key changed after it was read,
 * and the change is made again on the new value. `change` gets a copy and
 * returns null to leave the key as it is; the result says whether it wrote.
 */
async function changeStored<T>(key: string, read: (stored: T | undefined) => T, change: (value: T) => T | null) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const stored = await appStore.get<T>(key);
    const next = change(read(stored === undefined ? undefined : JSON.parse(JSON.stringify(stored))));
    if (!next) return false;
    if (await appStore.setIfUnchanged(key, stored, next)) return true;
  }
  throw new Error(`${key} 正被另一个程序频繁修改，请稍后重试`);
}

export const AppStore = {
  async get<T>(key: string, fallback?: T): Promise<T | null> {
    const empty = fallback === undefined || fallback === null || fallback === "" || fallback === 0 || fallback === false;
    try {
      const v = await appStore.get<T>(key);
      if (v !== undefined && v !== null) return v;
    } catch (e) {
      console.error("Failed to get from store:", e);
    }
    return empty ? null : (fallback as T);
  },
  async set(key: string, value: unknown): Promise<boolean> {
    try {
      await appStore.set(key, value);
      return true;
    } catch (e) {
      console.error("Failed to set store value:", e);
      return false;
    }
  },
  remove: (key: string) => appStore.delete(key),
  clear: () => appStore.clear(),
  has: (key: string) => appStore.has(key),
  keys: () => appStore.keys(),
  entries: () => appStore.entries(),
  getUser: () => AppStore.get<Record<string, unknown>>("user_session"),
  async getUserKey(): Promise<string> {
    const session = await AppStore.getUser();
    const user = session?.user as Record<string, unknown> | undefined;
    return typeof user?.key === "string" ? user.key : "";
  },
  setUser: (session: unknown) => AppStore.set("user_session", session),
  clearUser: () => appStore.delete("user_session"),
  /** The stored model folder, else Documents/quorle/models under home (created and stored). */
  async ensureModelsDirPath(): Promise<string> {
    const stored = await AppStore.get<string>("models_dir_path");
    if (stored && stored.trim()) return stored;
    const dir = await path.join(await path.homeDir(), "Documents", "quorle", "models");
    try {
      await fs.mkdir(dir, true);
    } catch (e) {
      console.warn("⚠️ 创建模型目录失败:", e);
    }
    await AppStore.set("models_dir_path", dir);
    return dir;
  },
};

/** The members (paths into nested objects) in which `to` differs from `from`, with their new values. */
export function configChanges(from: unknown, to: unknown, at: string[] = []): [string[], unknown][] {
  const isRec = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
  if (isRec(from) && isRec(to)) {
    const keys = [...new Set([...Object.keys(from), ...Object.keys(to)])];
    return keys.flatMap((k) => configChanges(from[k], to[k], [...at, k]));
  }
  return sameValue(from, to) ? [] : [[at, to]];
}

/** `changes` laid over a copy of `config` (an undefined value removes the member). */
export function applyConfigChanges<T>(config: T, changes: [string[], unknown][]): T {
  const out = JSON.parse(JSON.stringify(config)) as Record<string, unknown>;
  for (const [at, value] of changes) {
    let node = out;
    for (const k of at.slice(0, -1)) {
      if (typeof node[k] !== "object" || node[k] === null || Array.isArray(node[k])) node[k] = {};
      node = node[k] as Record<string, unknown>;
    }
    const last = at[at.length - 1];
    if (value === undefined) delete node[last];
    else node[last] = value;
  }
  return out as T;
}

// The hot words live in hot_words.json, not in app.json's settings.
function withoutHotWords(config: AppConfig) {
  const { hotWords: _drop, ...rest } = config as AppConfig & { hotWords?: unknown };
  return rest;
}

export const ConfigStore = {
  async loadConfig(): Promise<AppConfig> {
    try {
      return mergeConfig(await appStore.get("app_config"));
    } catch (e) {
      console.error("Failed to load config from store:", e);
      return defaultConfig();
    }
  },
  /**
   * Saves what a dialog changed: the members in which `config` differs from
   * `base` (the settings as the dialog read them) are laid over the settings
   * as they are on disk now (see changeStored), so a project quorle-cli
   * created or a setting changed elsewhere meanwhile stays.
   */
  async saveConfig(config: AppConfig, base: AppConfig): Promise<void> {
    const changes = configChanges(withoutHotWords(base), withoutHotWords(config));
    if (!changes.length) return;
    await ConfigStore.change((stored) => applyConfigChanges(stored, changes));
  },
  /** A change of the settings as they are on disk now (see changeStored). */
  async change(change: (config: AppConfig) => AppConfig | null): Promise<boolean> {
    try {
      return await changeStored<AppConfig>("app_config", (stored) => mergeConfig(stored), (config) => {
        const next = change(config);
        return next && (withoutHotWords(next) as AppConfig);
      });
    } catch (e) {
      throw new Error(`保存配置失败: ${e instanceof Error ? e.message : String(e)}`);
    }
  },
  async initializeConfig(): Promise<AppConfig> {
    try {
      const stored = await appStore.get("app_config");
      let config = stored === undefined ? defaultConfig() : mergeConfig(stored);
      // Only while there is none: quorle-cli may have made settings meanwhile.
      if (stored === undefined && !(await appStore.setIfUnchanged("app_config", undefined, config)))
        config = await ConfigStore.loadConfig();
      await HotWordStore.initializeConfig();
      return config;
    } catch {
      return defaultConfig();
    }
  },
  async initializeSubtitleStyles() {
    const defaults = defaultSubtitleStyles(platformName());
    try {
      const out = { ...defaults };
      for (const [key, which] of [["main_subtitle_style", "main"], ["vice_subtitle_style", "vice"]] as const) {
        const stored = await appStore.get<Record<string, unknown>>(key);
        if (stored) out[which] = { ...defaults[which], ...stored };
        else await appStore.set(key, defaults[which]);
      }
      return out;
    } catch {
      return defaults;
    }
  },
  async getPromptEntry(type: string, lang: string, fallback: string): Promise<PromptEntry> {
    return getPromptEntry((await ConfigStore.loadConfig()).prompts, type, lang, fallback);
  },
  async savePromptEntry(type: string, lang: string, prompt: string, defaultPrompt: string) {
    const t = type.trim();
    const l = lang.trim() || "zh";
    const entry = { lang: l, prompt, defaultPrompt };
    await ConfigStore.change((config) => {
      const groups = config.prompts.map((g) => ({ ...g }));
      const withType = groups.filter((g) => g[t]);
      if (!withType.length) groups.push({ [t]: [entry] });
      else if (withType.some((g) => g[t].some((e) => e.lang === l)))
        for (const g of withType) g[t] = g[t].map((e) => (e.lang === l ? entry : e));
      else withType[0][t] = [...withType[0][t], entry];
      return { ...config, prompts: groups };
    });
  },
  async resetPromptEntry(type: string, lang: string, fallback: string): Promise<PromptEntry> {
    await ConfigStore.savePromptEntry(type, lang, fallback, fallback);
    return { lang: lang.trim() || "zh", prompt: fallback, defaultPrompt: fallback };
  },
  /** The open project's folder; the list records the open under its name ("a b" lives in a_b). */
  async saveCurrentProject(folder: string, name = extractProjectName(folder)) {
    await ConfigStore.change((config) => ({ ...config, currentProject: folder }));
    await ProjectStore.recordProjectOpen(name);
  },
  async getCurrentProject(): Promise<string> {
    try {
      return (await ConfigStore.loadConfig()).currentProject || "";
    } catch (e) {
      console.error("获取当前项目失败:", e);
      return "";
    }
  },
};

// Where projects live: the projects folder and each project's own folder with its subfolders.

export const SUBFOLDERS = ["transcriptions", "exports", "temp", "media"] as const;

export async function getDocumentsQuorleDir(): Promise<string> {
  try {
    return await path.join(await path.homeDir(), "Documents", "quorle");
  } catch {
    return "";
  }
}

export async function ensureDocumentsQuorleDir(): Promise<string> {
  const dir = await getDocumentsQuorleDir();
  if (!(await fs.exists(dir))) {
    await fs.mkdir(dir, true);
    try {
      await invoke("init_plugin_data");
    } catch (e) {
      console.warn("⚠️ init_plugin_data failed:", e);
    }
  }
  return dir;
}

export async function getProjectsDir(): Promise<string> {
  try {
    const config = await ConfigStore.loadConfig();
    let dir = config.projectDirectory.trim();
    if (!dir) {
      dir = await ensureDocumentsQuorleDir();
      const chosen = dir;
      try {
        await ConfigStore.change((c) => (c.projectDirectory.trim() ? null : { ...c, projectDirectory: chosen }));
      } catch (e) {
        console.warn("⚠️ 保存项目目录失败:", e);
      }
    }
    if (!(await fs.exists(dir))) await fs.mkdir(dir, true);
    return dir;
  } catch {
    return ensureDocumentsQuorleDir();
  }
}

// Renames made in this session. Work begun before a rename may still name the
// old project when it ends: its folder, saves and opened copies follow the
// rename (name and the paths inside the moved folder) instead of reviving the
// old folder.
const renames = new Map<string, { to: string; from: string; dir: string }>();
export const folderKey = (name: string) => sanitizeProjectName(extractProjectName(name));

export function noteRename(oldName: string, newName: string, fromDir: string, toDir: string) {
  renames.delete(folderKey(newName));
  renames.set(folderKey(oldName), { to: newName, from: fromDir, dir: toDir });
}

export function forgetRename(name: string) {
  renames.delete(folderKey(name));
}

function renamedName(name: string): string {
  let out = name;
  for (let hops = 0; hops < 16; hops++) {
    const r = renames.get(folderKey(out));
    if (!r) break;
    out = r.to;
  }
  return out;
}

export function followRenames(record: Project): Project {
  let out = record;
  for (let hops = 0; hops < 16; hops++) {
    const r = renames.get(folderKey(out.name));
    if (!r) break;
    out = { ...movedProject(out, r.from, r.dir), name: r.to };
  }
  return out;
}

async function folderIn(root: string, name: string, folder: string): Promise<string> {
  if (!isUsableFolderName(folder)) throw new Error(`无效的项目名称: "${name}"`);
  return path.join(root, folder);
}

/**
 * The folder of a project: always a direct child of the projects folder. A
 * name that sanitises to nothing or to dots names no folder of its own ("..",
 * the projects folder's parent) and is refused. A name renamed away in this
 * session leads to the new folder only while its own folder is gone: a folder
 * of the old name that came back (a batch still writing, quorle-cli) is a
 * project of its own.
 */
export async function projectFolder(name: string): Promise<string> {
  const root = await getProjectsDir();
  const own = await folderIn(root, name, folderKey(name));
  const renamed = folderKey(renamedName(name));
  if (renamed === folderKey(name) || (await fs.exists(own))) return own;
  return folderIn(root, name, renamed);
}

/** The folder of the name itself, never another through a rename: what a delete removes. */
export async function ownProjectFolder(name: string): Promise<string> {
  return folderIn(await getProjectsDir(), name, folderKey(name));
}

/** An action on a project whose folder went away after the window listed or opened it (another program deleted it). */
export class ProjectGone extends Error {
  constructor(readonly project: string) {
    super(`项目 "${project}" 已不存在`);
  }
}

/**
 * The folder of a project that exists, with any of its subfolders it lacks
 * made. Only a create makes a project's folder: a write on its way into a
 * project deleted meanwhile fails here with ProjectGone, and makes nothing.
 */
export async function getProjectDir(name: string): Promise<string> {
  const dir = await projectFolder(name);
  if (!(await fs.exists(dir))) throw new ProjectGone(extractProjectName(name));
  for (const sub of SUBFOLDERS) {
    const p = await path.join(dir, sub);
    if (!(await fs.exists(p))) await fs.mkdir(p, false);
  }
  return dir;
}

const nowIso = () => new Date().toISOString();

// The folder a list entry names, found without making it: a listing or a path
// filled in must not bring back a folder that another program just deleted.
async function generatedPath(name: string): Promise<string> {
  try {
    return await projectFolder(name);
  } catch {
    const base = (await ConfigStore.loadConfig()).projectDirectory || (await path.appDataDir());
    return `${base}/${sanitizeProjectName(name)}`;
  }
}

/** Changes the stored project list from its value on disk (see changeStored); false when nothing was written. */
async function changeProjectList(change: (list: ProjectList) => ProjectList | null): Promise<boolean> {
  try {
    return await changeStored<ProjectList>(
      "project_list",
      (stored) => (stored && Array.isArray(stored.projects) ? stored : { projects: [] }),
      change,
    );
  } catch (e) {
    console.error("Failed to set project list:", e);
    return false;
  }
}

export const ProjectStore = {
  async getProjectList(): Promise<ProjectList> {
    try {
      const v = await appStore.get<ProjectList>("project_list");
      return v && Array.isArray(v.projects) ? v : { projects: [] };
    } catch (e) {
      console.error("Failed to get project list:", e);
      return { projects: [] };
    }
  },
  /** Replaces the whole list (a reset); changes of entries go through changeProjectList. */
  saveProjectList: (list: ProjectList) => AppStore.set("project_list", list),
  async addProject(entry: Partial<ProjectEntry> & { name: string }) {
    const full = { ...entry, path: entry.path || (await generatedPath(entry.name)) };
    return changeProjectList((list) => addEntry(list, full, nowIso()));
  },
  async removeProject(name: string) {
    return changeProjectList((list) => removeEntry(list, name));
  },
  async renameProject(from: string, to: string, folder?: string) {
    const path = folder || (await generatedPath(to));
    return changeProjectList((list) => renameEntry(list, from, to, path, nowIso()));
  },
  async recordProjectOpen(name: string) {
    return changeProjectList((list) => recordOpen(list, name, nowIso()));
  },
  async getRecentProjects(limit = 10) {
    return recentEntries(await ProjectStore.getProjectList(), limit);
  },
  async updateProject(name: string, changes: Partial<ProjectEntry>) {
    return changeProjectList((list) => {
      const now = nowIso();
      list.projects = list.projects.map((p) => (p.name === name ? { ...p, ...changes, updatedAt: now } : p));
      list.projects.sort((a, b) => (Date.parse(b.updatedAt) || 0) - (Date.parse(a.updatedAt) || 0));
      return list;
    });
  },
  async getLastOpenedProject() {
    return (await ProjectStore.getProjectList()).lastOpenedProject ?? null;
  },
  async getProjectInfo(name: string) {
    return (await ProjectStore.getProjectList()).projects.find((p) => p.name === name) ?? null;
  },
  async projectExists(name: string) {
    return (await ProjectStore.getProjectInfo(name)) !== null;
  },
  clearProjectList: () => ProjectStore.saveProjectList({ projects: [] }),
  setCurrentMedia: (project: string, id: string) => AppStore.set(`${project}_currentMedia`, id),
  getCurrentMedia: (project: string) => AppStore.get<string>(`${project}_currentMedia`),
  clearCurrentMedia: (project: string) => appStore.delete(`${project}_currentMedia`),
  async getCurrentMediaData(project: string, mediaFiles: MediaFile[]) {
    const id = await ProjectStore.getCurrentMedia(project);
    return mediaFiles.find((m) => m.id === id) ?? null;
  },
  async updateCurrentMediaFile(project: string, mediaFiles: MediaFile[], changes: Partial<MediaFile>) {
    const id = await ProjectStore.getCurrentMedia(project);
    const i = mediaFiles.findIndex((m) => m.id === id);
    if (!id || i < 0) {
      console.warn("没有当前媒体文件");
      return mediaFiles;
    }
    const out = [...mediaFiles];
    out[i] = { ...out[i], ...adjustMediaChanges(out[i], changes), last_updated: nowIso() };
    return out;
  },
  async fixEmptyProjectPaths() {
    const paths = new Map<string, string>();
    for (const p of (await ProjectStore.getProjectList()).projects)
      if (!p.path) paths.set(p.name, await generatedPath(p.name));
    if (!paths.size) return;
    await changeProjectList((list) => {
      let changed = false;
      for (const p of list.projects) {
        const path = p.path ? undefined : paths.get(p.name);
        if (!path) continue;
        p.path = path;
        p.updatedAt = nowIso();
        changed = true;
      }
      return changed ? list : null;
    });
  },
};

// One store file per project, inside the application data folder, under the
// project's folder name: "a b" and "a_b" are one project and share one store.
const projectStores = new Map<string, Store>();
export function projectStore(name: string): Store {
  const folder = folderKey(renamedName(name));
  let s = projectStores.get(folder);
  if (!s) {
    s = new Store(`${folder}/project.json`);
    projectStores.set(folder, s);
  }
  return s;
}
export function dropProjectStore(name: string) {
  projectStores.delete(folderKey(name));
}

// The store folders of a project's name, its folder's name and the name as
// typed (where earlier versions kept it), go with their lock files; one that
// holds more (a folder of the app's own of that name) keeps the rest.
async function removeStoresOf(name: string, keep?: string) {
  dropProjectStore(name);
  for (const folder of new Set([folderKey(name), extractProjectName(name)])) {
    if (!isUsableFolderName(folder) || folder === keep) continue;
    try {
      await invoke<boolean>("remove_project_store", { name: folder });
    } catch (e) {
      console.warn("⚠️ 移除项目存储失败:", e);
    }
  }
}

/** Removes the store of a project's old name after a rename wrote the record under the new one. */
export async function removeOldProjectStore(oldName: string, newName: string) {
  if (folderKey(oldName) !== folderKey(newName)) await removeStoresOf(oldName, folderKey(newName));
}

/** Removes the store of a deleted project: its stored copy would list a kept folder as the project again. */
export const removeProjectStore = (name: string) => removeStoresOf(name);

async function hotWordsPath() {
  return path.join(await path.appDataDir(), "hot_words.json");
}

export const HotWordStore = {
  async read(): Promise<HotWordEntry[] | null> {
    try {
      const file = await hotWordsPath();
      if (!(await fs.exists(file))) return null;
      const text = await fs.readTextFile(file);
      return text.trim() ? normalizeHotWords(JSON.parse(text)) : [];
    } catch (e) {
      console.error("Failed to read hot_words.json:", e);
      return null;
    }
  },
  async initializeConfig() {
    const list = await HotWordStore.read();
    if (list) return list;
    // Made through the core, so a list quorle-cli writes meanwhile is kept.
    await HotWordStore.saveConfig([], []);
    return (await HotWordStore.read()) ?? [];
  },
  async loadConfig() {
    return (await HotWordStore.read()) ?? [];
  },
  /**
   * Adds items to a language's list in the file as it is on disk: the core
   * merges under the file's lock, so words that quorle-cli adds meanwhile stay.
   */
  async merge(lang: string, items: HotWordItem[]): Promise<{ added: number; total: number }> {
    return invoke<{ added: number; total: number }>("merge_hot_words_command", { lang, items });
  },
  /**
   * Saves what the settings dialog changed since it read `base`: per
   * language, the words it removed and the items it changed or added go to
   * the core, which applies them to the file as it is on disk under its
   * lock, so words quorle-cli adds meanwhile stay. An empty `base` and list
   * only make the file when it is missing.
   */
  async saveConfig(list: HotWordEntry[], base: HotWordEntry[]) {
    try {
      const before = hotWordsConfigToMap(normalizeHotWords(base));
      const after = hotWordsConfigToMap(normalizeHotWords(list));
      const langs = [...new Set([...Object.keys(before), ...Object.keys(after)])];
      let wrote = false;
      for (const lang of langs) {
        const old = before[lang] ?? [];
        const now = after[lang] ?? [];
        const remove = old.filter((o) => !now.some((n) => n.word === o.word)).map((o) => o.word);
        const items = now.filter((n) => !old.some((o) => sameValue(o, n)));
        if (!remove.length && !items.length) continue;
        await invoke("edit_hot_words_command", { lang, remove, items });
        wrote = true;
      }
      if (!wrote && !(await fs.exists(await hotWordsPath()))) await invoke("edit_hot_words_command", { lang: "zh", remove: [], items: [] });
    } catch (e) {
      throw new Error(`保存热词配置失败: ${e instanceof Error ? e.message : String(e)}`);
    }
  },
};

export function hotWordsConfigToMap(list: HotWordEntry[]): Record<string, HotWordItem[]> {
  return Object.fromEntries(list.map((e) => [e.lang, e.hot_words ?? []]));
}

/** A batch page's last settings and current task, under its two keys. */
function batchStore(name: string) {
  const config = `batch_${name}_config`;
  const task = `batch_${name}_task`;
  return {
    getConfig: <T>() => AppStore.get<T>(config),
    saveConfig: (value: unknown) => AppStore.set(config, value),
    getTask: <T>() => AppStore.get<T>(task),
    saveTask: (value: unknown) => AppStore.set(task, value),
    clearTask: () => appStore.delete(task),
    async clearAll() {
      await appStore.delete(config);
      await appStore.delete(task);
    },
  };
}
export const BatchTranscriptionStore = batchStore("transcription");
export const BatchTranslationStore = batchStore("translation");
export const BatchSynthesisStore = batchStore("synthesis");

/**
 * Remembers an editor replacement as a hot word of `lang`: `to` with the
 * wrong form `from`, unless the list knows the pair already.
 */
export async function rememberReplacement(from: string, to: string, lang: string): Promise<void> {
  const list = await HotWordStore.loadConfig();
  const items = hotWordsConfigToMap(list)[lang] ?? [];
  if (knowsReplacement(items, from, to)) return;
  const built = await batchAddHotWords(`${to}=${from}`, [], buildHotWord);
  if (!built.length) return;
  await HotWordStore.merge(lang, built);
  notify("settings-updated");
}
