// The front end's stored settings: app.json through the store plug-in, the
// per-project copies, and hot_words.json.

import { Store, fs, path, platformName } from "../bridge";
import { defaultSubtitleStyles, mergeConfig, normalizeHotWords, defaultConfig, type AppConfig, type HotWordEntry } from "./config";
import { addEntry, recordOpen, removeEntry, renameEntry, recentEntries, type ProjectEntry, type ProjectList } from "./projectList";
import { extractProjectName, sanitizeProjectName } from "./names";
import { getProjectDir } from "./projects";

const appStore = new Store("app.json");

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
  has: (key: string) => appStore.has(key),
  keys: () => appStore.keys(),
};

export const ConfigStore = {
  async loadConfig(): Promise<AppConfig> {
    try {
      return mergeConfig(await appStore.get("app_config"));
    } catch (e) {
      console.error("Failed to load config from store:", e);
      return defaultConfig();
    }
  },
  async saveConfig(config: AppConfig): Promise<void> {
    const { hotWords: _drop, ...rest } = config as AppConfig & { hotWords?: unknown };
    try {
      await appStore.set("app_config", rest);
    } catch (e) {
      throw new Error(`保存配置失败: ${e instanceof Error ? e.message : String(e)}`);
    }
  },
  async initializeConfig(): Promise<AppConfig> {
    try {
      const stored = await appStore.get("app_config");
      const config = stored === undefined ? defaultConfig() : mergeConfig(stored);
      if (stored === undefined) await appStore.set("app_config", config);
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
  async saveCurrentProject(folder: string) {
    const config = await ConfigStore.loadConfig();
    await ConfigStore.saveConfig({ ...config, currentProject: folder });
    await ProjectStore.recordProjectOpen(extractProjectName(folder));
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

const nowIso = () => new Date().toISOString();

async function generatedPath(name: string): Promise<string> {
  try {
    return await getProjectDir(name);
  } catch {
    const base = (await ConfigStore.loadConfig()).projectDirectory || (await path.appDataDir());
    return `${base}/${sanitizeProjectName(name)}`;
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
  saveProjectList: (list: ProjectList) => AppStore.set("project_list", list),
  async addProject(entry: Partial<ProjectEntry> & { name: string }) {
    const full = { ...entry, path: entry.path || (await generatedPath(entry.name)) };
    return ProjectStore.saveProjectList(addEntry(await ProjectStore.getProjectList(), full, nowIso()));
  },
  async removeProject(name: string) {
    return ProjectStore.saveProjectList(removeEntry(await ProjectStore.getProjectList(), name));
  },
  async renameProject(from: string, to: string, folder?: string) {
    const next = renameEntry(await ProjectStore.getProjectList(), from, to, folder || (await generatedPath(to)), nowIso());
    return next ? ProjectStore.saveProjectList(next) : false;
  },
  async recordProjectOpen(name: string) {
    return ProjectStore.saveProjectList(recordOpen(await ProjectStore.getProjectList(), name, nowIso()));
  },
  async getRecentProjects(limit = 10) {
    return recentEntries(await ProjectStore.getProjectList(), limit);
  },
  async fixEmptyProjectPaths() {
    const list = await ProjectStore.getProjectList();
    let changed = false;
    for (const p of list.projects) {
      if (p.path) continue;
      p.path = await generatedPath(p.name);
      p.updatedAt = nowIso();
      changed = true;
    }
    if (changed) await ProjectStore.saveProjectList(list);
  },
};

// One store file per project, inside the application data folder.
const projectStores = new Map<string, Store>();
export function projectStore(name: string): Store {
  let s = projectStores.get(name);
  if (!s) {
    s = new Store(`${name}/project.json`);
    projectStores.set(name, s);
  }
  return s;
}
export function dropProjectStore(name: string) {
  projectStores.delete(name);
}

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
    await HotWordStore.saveConfig([]);
    return [];
  },
  async loadConfig() {
    return (await HotWordStore.read()) ?? [];
  },
  async saveConfig(list: HotWordEntry[]) {
    try {
      await fs.mkdir(await path.appDataDir(), true);
      await fs.writeTextFile(await hotWordsPath(), JSON.stringify(normalizeHotWords(list), null, 2));
    } catch (e) {
      throw new Error(`保存热词配置失败: ${e instanceof Error ? e.message : String(e)}`);
    }
  },
};
