// The page's update service: the updater plug-in's check and its download
// with progress, and the figures the update screens show.

import { invoke, listen } from "../bridge";

export interface UpdateCheck {
  version: string;
  body: string;
  date: string;
  available: boolean;
}

export interface UpdateProgress {
  progress: number;
  downloadedBytes: number;
  totalBytes: number;
  speed: string;
}

export type UpdaterEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const FALLBACK_VERSION = "8.1.1";
const UPDATER_EVENT = "updater://download";

export function idleProgress(): UpdateProgress {
  return { progress: 0, downloadedBytes: 0, totalBytes: 0, speed: "0 MB/s" };
}

/** The progress after one updater event. The third figure shows the amount received. */
export function applyUpdaterEvent(p: UpdateProgress, e: UpdaterEvent): UpdateProgress {
  switch (e.event) {
    case "Started":
      return { progress: 0, downloadedBytes: 0, totalBytes: e.data.contentLength ?? 0, speed: "0 MB/s" };
    case "Progress": {
      const downloaded = p.downloadedBytes + e.data.chunkLength;
      const progress = p.totalBytes > 0 ? Math.round((downloaded / p.totalBytes) * 100) : 0;
      return { ...p, downloadedBytes: downloaded, progress, speed: `${(downloaded / 1024 / 1024).toFixed(2)} MB` };
    }
    case "Finished":
      return { ...p, progress: 100, downloadedBytes: p.totalBytes, speed: "完成" };
  }
}

/** Sizes with one decimal in B, KB, MB or GB (by 1024). */
export function formatBytes(n: number): string {
  if (!n) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

export async function currentVersion(): Promise<string> {
  try {
    return await invoke<string>("get_app_version");
  } catch {
    console.warn("⚠️ 获取应用版本失败，使用默认版本:", FALLBACK_VERSION);
    return FALLBACK_VERSION;
  }
}

interface PluginCheck {
  version: string;
  body?: string;
  date?: string;
}

export async function checkForUpdate(): Promise<UpdateCheck> {
  let found: PluginCheck | null;
  try {
    found = await invoke<PluginCheck | null>("plugin:updater|check");
  } catch (e) {
    throw new Error(`检查更新失败: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (found?.version) return { version: found.version, body: found.body ?? "", date: found.date ?? "", available: true };
  return { version: await currentVersion(), body: "", date: "", available: false };
}

export async function downloadAndInstall(onProgress: (p: UpdateProgress) => void): Promise<void> {
  const check = await checkForUpdate();
  if (!check.available) throw new Error("没有可用的更新");
  let p = idleProgress();
  const stop = await listen<UpdaterEvent>(UPDATER_EVENT, (e) => {
    p = applyUpdaterEvent(p, e.payload);
    onProgress(p);
  });
  try {
    await invoke("plugin:updater|download_and_install");
  } catch (e) {
    throw new Error(`安装更新失败: ${e instanceof Error ? e.message : String(e)}`);
  } finally {
    stop();
  }
}
