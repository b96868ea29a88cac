// Model downloads in the page: the file is fetched in ranged chunks and
// appended to a part file, which a later attempt resumes; the finished part
// file is renamed into the model folder. The network and file operations come
// in as `DownloadIo`, so the loop runs the same against the core's plug-ins
// and in tests.

import {
  ALIGNMENT_MODEL,
  candidateNames,
  destinationPath,
  estimatedSize,
  fixedModelUrl,
  isAlignmentModel,
  joinPath,
  modelFormat,
  pickListedUrl,
  progressOf,
  type DownloadProgress,
  type ListedModel,
} from "./models";

export const CHUNK_SIZE = 5 * 1024 * 1024;
const ATTEMPTS = 3;

/** One answer to a ranged GET; `body` is opaque to the loop, `length` its size in bytes. */
export interface RangeReply<B> {
  status: number;
  contentRange: string | null;
  body: B;
  length: number;
}

export interface DownloadIo<B> {
  get(url: string, range: string, token: string): Promise<RangeReply<B>>;
  /** The file's size, or null when it does not exist. */
  fileSize(path: string): Promise<number | null>;
  write(path: string, body: B, append: boolean): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  sleep(ms: number): Promise<void>;
  now(): number;
}

// "bytes A-B/T", or "bytes */T" with a 416.
export function parseContentRange(value: string | null): { start: number | null; end: number | null; total: number | null } | null {
  const m = /^\s*bytes\s+(?:(\d+)-(\d+)|\*)\/(\d+|\*)\s*$/i.exec(value ?? "");
  if (!m) return null;
  const num = (s: string | undefined) => (s === undefined || s === "*" ? null : Number(s));
  return { start: num(m[1]), end: num(m[2]), total: num(m[3]) };
}

type Chunk<B> = { kind: "part"; body: B; length: number; total: number | null } | { kind: "whole"; body: B; length: number } | { kind: "complete" };

// What one answer means for a part file of `offset` bytes; a throw is a failed attempt.
function classify<B>(r: RangeReply<B>, offset: number): Chunk<B> {
  const range = parseContentRange(r.contentRange);
  if (r.status === 416 && range && range.start === null && range.total === offset) return { kind: "complete" };
  if (r.status >= 400) throw new Error(`HTTP ${r.status}`);
  // The server sent the whole file: it replaces whatever the part file held.
  if (r.status === 200) return { kind: "whole", body: r.body, length: r.length };
  if (r.status !== 206) throw new Error(`HTTP ${r.status}`);
  if (!range || range.start !== offset || range.end === null)
    throw new Error(`unexpected Content-Range for bytes=${offset}-: ${r.contentRange ?? "none"}`);
  if (r.length === 0 || r.length > range.end - range.start + 1) throw new Error(`chunk of ${r.length} bytes for ${r.contentRange}`);
  return { kind: "part", body: r.body, length: r.length, total: range.total };
}

export interface FileDownload {
  url: string;
  dest: string;
  token: string;
  /** Bytes expected, for progress; 0 when unknown. */
  estimate: number;
  onProgress?: (p: DownloadProgress) => void;
}

/** Downloads into `dest` through `dest`.part; resolves with the file's size. */
export async function downloadFile<B>(job: FileDownload, io: DownloadIo<B>): Promise<number> {
  const part = `${job.dest}.part`;
  const before = await io.fileSize(part);
  let offset = before ?? 0;
  let total: number | null = null;
  let received = 0;
  const started = io.now();
  const report = (downloaded: number) =>
    job.onProgress?.(progressOf(downloaded, job.estimate, received, (io.now() - started) / 1000));

  for (;;) {
    if (total !== null && offset >= total) break;
    const range = `bytes=${offset}-${offset + CHUNK_SIZE - 1}`;
    let chunk: Chunk<B> | null = null;
    for (let attempt = 1; !chunk; attempt++) {
      try {
        chunk = classify(await io.get(job.url, range, job.token), offset);
      } catch (e) {
        const message = e instanceof Error ? e.message : String(e);
        if (attempt >= ATTEMPTS) throw new Error(`Failed to download chunk after ${ATTEMPTS} attempts: ${message}`);
        console.warn(`[ModelDownload] ${range} 第 ${attempt} 次失败: ${message}`);
        await io.sleep(1000 * attempt);
      }
    }
    if (chunk.kind === "complete") break;
    await io.write(part, chunk.body, chunk.kind === "part");
    received += chunk.length;
    if (chunk.kind === "whole") {
      offset = total = chunk.length;
    } else {
      offset += chunk.length;
      total = chunk.total;
      // Without a known size, a chunk shorter than asked is the last one.
      if (total === null && chunk.length < CHUNK_SIZE) break;
    }
    report(offset);
  }

  if (before === null && offset === 0) throw new Error("No data received");
  try {
    await io.rename(part, job.dest);
  } catch (e) {
    throw new Error(`Failed to rename ${part}: ${e instanceof Error ? e.message : String(e)}`);
  }
  job.onProgress?.({ ...progressOf(offset, job.estimate, received, (io.now() - started) / 1000), percent: 100, total: job.estimate > 0 ? job.estimate : offset });
  return offset;
}

/** What a model download needs beyond the file loop. */
export interface ModelEnv<B> {
  io: DownloadIo<B>;
  platform: string;
  fileHostBase: string;
  modelDir(): Promise<string>;
  listModels(): Promise<ListedModel[]>;
  /** The signed-in user's access token, or "" when nobody is signed in. */
  token(): Promise<string>;
  exists(path: string): Promise<boolean>;
  remove(path: string): Promise<void>;
  extractZip(zipPath: string, dir: string): Promise<void>;
  onProgress?: (p: DownloadProgress) => void;
}

export const NOT_SIGNED_IN = "用户未登录，请先登录后再下载模型";

/** The model list's URL for the model, else the fixed one on the file host. */
export async function modelUrl(id: string, env: Pick<ModelEnv<unknown>, "platform" | "fileHostBase" | "listModels">): Promise<string> {
  const format = modelFormat(id);
  const candidates = candidateNames(id, format, env.platform);
  try {
    const listed = await env.listModels();
    const url = pickListedUrl(listed, candidates);
    if (url) return url;
    console.log("[ModelDownload] 模型列表中没有匹配的模型", candidates, listed.map((m) => m?.name));
  } catch (e) {
    console.warn("[ModelDownload] 获取模型列表失败:", e);
  }
  return fixedModelUrl(env.fileHostBase, id, format, env.platform);
}

// A zip unpacks into a folder named after the model; older archives used other names.
async function fixQwenFolder<B>(id: string, dir: string, env: ModelEnv<B>) {
  if (!/^qwen3-asr/i.test(id)) return;
  const target = joinPath(dir, id);
  if (await env.exists(target)) return;
  for (const name of [`${id}-mac`, `${id}-win`, "Qwen3-ASR-0.6B", "Qwen3-ASR-1.7B"]) {
    const from = joinPath(dir, name);
    if (await env.exists(from)) return env.io.rename(from, target);
  }
}

export async function downloadModel<B>(id: string, env: ModelEnv<B>): Promise<void> {
  const format = modelFormat(id);
  const url = await modelUrl(id, env);
  const dest = destinationPath(await env.modelDir(), id, format, url);
  const dir = dest.slice(0, dest.lastIndexOf("/"));
  const token = await env.token();
  if (!token) throw new Error(NOT_SIGNED_IN);
  const estimate = estimatedSize(id);

  if (env.platform === "windows" && dest.endsWith(".zip")) {
    const ready = dest.replace(/\.zip$/, "-win.zip");
    try {
      const size = await env.io.fileSize(ready);
      if (size !== null && size > 1024 * 1024 * 1024) {
        await env.extractZip(ready, dir);
        await env.remove(ready);
        await fixQwenFolder(id, dir, env);
        env.onProgress?.({ ...progressOf(size, estimate, 0, 0), percent: 100, total: estimate || size });
        return;
      }
    } catch (e) {
      console.warn("[ModelDownload] 已下载的压缩包无法使用:", e);
    }
  }

  await downloadFile({ url, dest, token, estimate, onProgress: env.onProgress }, env.io);
  if (url.split(/[?#]/)[0].endsWith(".zip")) {
    try {
      await env.extractZip(dest, dir);
      await env.remove(dest);
      await fixQwenFolder(id, dir, env);
    } catch (e) {
      throw new Error(`ZIP extraction failed: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
}

/** Downloads the model and, for a transcription model, the alignment model when it is missing. */
export async function downloadWithAlignment<B>(id: string, env: ModelEnv<B>, installed: () => Promise<string[]>, onAlignment: () => void) {
  await downloadModel(id, env);
  if (isAlignmentModel(id)) return;
  if ((await installed()).includes(ALIGNMENT_MODEL)) return;
  console.log("[handleDownloadModel] Auto-downloading v2 alignment model...");
  onAlignment();
  try {
    await downloadModel(ALIGNMENT_MODEL, env);
  } catch (e) {
    console.warn("[handleDownloadModel] 对齐模型下载失败:", e);
  }
}
