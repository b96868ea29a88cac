// The page's side of a model download: the core's HTTP plug-in for the
// chunks, the file plug-in for the part file, the service for the model list.

import { errorText, fs, invoke, pageConfig, platformName, serviceBase, SOFTWARE_PREFIX } from "../bridge";
import { base64Length, headerValue, pluginFetch } from "./http";
import type { DownloadIo, ModelEnv } from "./modelDownload";
import type { DownloadProgress, ListedModel } from "./models";
import { AppStore } from "./stores";

export const pluginIo: DownloadIo<string> = {
  async get(url, range, token) {
    const r = await pluginFetch(url, {
      headers: [
        ["Authorization", `Bearer ${token}`],
        ["Range", range],
      ],
      connectTimeout: 60_000,
      maxRedirections: 10,
    });
    return { status: r.status, contentRange: headerValue(r.headers, "Content-Range"), body: r.body, length: base64Length(r.body) };
  },
  async fileSize(path) {
    if (!(await fs.exists(path))) return null;
    return (await fs.stat(path)).size;
  },
  write: (path, body, append) => invoke("plugin:fs|write_file", { path, data: body, append }).then(() => undefined),
  rename: (from, to) => fs.rename(from, to),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

/** The model list of the maker's service. */
export async function fetchModelList(): Promise<ListedModel[]> {
  const deviceId = "unknown";
  const r = await fetch(`${serviceBase()}${SOFTWARE_PREFIX}/models?device_id=${encodeURIComponent(deviceId)}`);
  if (!r.ok) throw new Error(`Failed to fetch CDN models: ${r.status} ${r.statusText}`);
  const reply = await r.json();
  if (!reply?.success) throw new Error(reply?.message || "API returned unsuccessful response");
  return Array.isArray(reply.data) ? reply.data : [];
}

export interface DriveEntry {
  name: string;
  url: string;
}
export const BUILT_IN_DRIVES: DriveEntry[] = [
  { name: "百度网盘", url: "https://pan.baidu.com/s/1quorleModels?pwd=qm26" },
  { name: "夸克网盘", url: "https://pan.quark.cn/s/quorlemodels26#/list/share?pwd=qm26" },
];

export async function fetchDriveList(): Promise<DriveEntry[]> {
  try {
    const r = await fetch(`${serviceBase()}${SOFTWARE_PREFIX}/network_disk`);
    const reply = await r.json();
    if (reply?.success === true && Array.isArray(reply?.data?.quorle)) return reply.data.quorle;
  } catch (e) {
    console.warn("获取网盘列表失败:", errorText(e));
  }
  return BUILT_IN_DRIVES;
}

/** The signed-in user's access token ("" when none). */
export async function accessToken(): Promise<string> {
  const stored = await AppStore.getUser();
  const session = stored?.session as Record<string, unknown> | undefined;
  const token = session?.access_token ?? session?.token;
  return typeof token === "string" ? token : "";
}

/** The model folder from the core, stored for the other screens. */
export async function modelDirPath(): Promise<string> {
  const dir = await invoke<string>("get_model_dir_path");
  await AppStore.set("models_dir_path", dir);
  return dir;
}

export function pageModelEnv(onProgress: (p: DownloadProgress) => void): ModelEnv<string> {
  return {
    io: pluginIo,
    platform: platformName(),
    fileHostBase: pageConfig().fileHost ?? "",
    modelDir: modelDirPath,
    listModels: fetchModelList,
    token: accessToken,
    exists: (p) => fs.exists(p),
    remove: (p) => fs.remove(p, true),
    extractZip: (zipPath, extractToDir) => invoke("extract_zip", { zipPath, extractToDir }).then(() => undefined),
    onProgress,
  };
}
