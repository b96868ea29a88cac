// The speech models the model manager offers: the catalogue, how installed
// names map to identifiers, where a model is downloaded from and to, and the
// texts of its progress.

export const ALIGNMENT_MODEL = "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0";
export const DEFAULT_MODEL = "qwen3-asr-0.6b-q8_0";

export interface CatalogueEntry {
  id: string;
  name: string;
  size: string;
  description: string;
}
export interface CatalogueGroup {
  title: string;
  models: CatalogueEntry[];
}

export const CATALOGUE: CatalogueGroup[] = [
  {
    title: "转录模型",
    models: [{ id: "qwen3-asr-0.6b-q8_0", name: "中英-v2-2026", size: "1G", description: "中英文识别准确率高，速度快" }],
  },
  {
    title: "增强模型",
    models: [
      { id: "qwen3-asr-1.7b-q8_0", name: "多语种-增强-2026", size: "2.5G", description: "多语种识别准确率更高，速度较慢" },
      { id: "cohere-transcribe-q8_0", name: "英语-2026", size: "2.42G", description: "英语识别准确率高，速度中等" },
      { id: "parakeet-tdt-0.6b-ja", name: "日语-2026", size: "1.2G", description: "日语识别准确率高，速度快" },
    ],
  },
  {
    title: "字幕与音频对齐模型",
    models: [{ id: ALIGNMENT_MODEL, name: "对齐模型-v2", size: "388MB", description: "字幕与音频逐字对齐，速度快" }],
  },
];

const GiB = 1024 * 1024 * 1024;
const MiB = 1024 * 1024;
const ESTIMATES: Record<string, number> = {
  "qwen3-asr-0.6b-q8_0": 1 * GiB,
  "qwen3-asr-1.7b-q8_0": 2.5 * GiB,
  "parakeet-tdt-0.6b-ja": 1.2 * GiB,
  "cohere-transcribe-q8_0": 2.42 * GiB,
  [ALIGNMENT_MODEL]: 388 * MiB,
};

/** The size used for progress; 0 for a model the catalogue does not know. */
export function estimatedSize(id: string): number {
  return Math.floor(ESTIMATES[id] ?? 0);
}

/** A model name, URL or destination that stands for the alignment model. */
export function isAlignmentModel(text: string): boolean {
  return (
    text.includes(ALIGNMENT_MODEL) ||
    text.includes("wav2vec2-large-xlsr-53-chinese-zh-cn") ||
    text.endsWith("/wav2vec2") ||
    text === "wav2vec2"
  );
}

export type ModelFormat = "zip" | "gguf" | "bin";

export function modelFormat(id: string): ModelFormat {
  if (isAlignmentModel(id)) return "gguf";
  return id.startsWith("Qwen3-ASR") ? "zip" : "gguf";
}

/** The identifier an installed name stands for. */
export function normalizeModelId(name: string): string {
  let id = name.trim();
  if (/^ggml-/i.test(id)) id = id.slice(5);
  id = id.replace(/\.(gguf|bin|onnx)$/i, "");
  if (id === "qwen3-asr-0.6b") return "qwen3-asr-0.6b-q8_0";
  if (id === "qwen3-asr-1.7b") return "qwen3-asr-1.7b-q8_0";
  return id;
}

const ALIASES: Record<string, string[]> = {
  "qwen3-asr-0.6b-q8_0": ["Qwen3-ASR-0.6B", "Qwen3-ASR-0.6B.gguf", "qwen3-asr-0.6b-q8_0.gguf", "qwen3-asr-0.6b.gguf", "ggml-qwen3-asr-0.6b-q8_0.bin"],
  "qwen3-asr-1.7b-q8_0": ["Qwen3-ASR-1.7B", "Qwen3-ASR-1.7B.gguf", "qwen3-asr-1.7b-q8_0.gguf", "qwen3-asr-1.7b.gguf", "ggml-qwen3-asr-1.7b-q8_0.bin"],
  "parakeet-tdt-0.6b-ja": ["parakeet-tdt-0.6b-ja.gguf", "nvidia-parakeet-tdt-0.6b-ja.gguf", "nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf"],
  "cohere-transcribe-q8_0": ["cohere-transcribe-q8_0.gguf", "cohere-transcribe.gguf"],
  [ALIGNMENT_MODEL]: [`${ALIGNMENT_MODEL}.gguf`, "wav2vec2-large-xlsr-53-chinese-zh-cn.gguf"],
};

const osTag = (platform: string) => (platform === "windows" ? "win" : "mac");

/** The file names (lower case) under which the model list may offer a model. */
export function candidateNames(id: string, format: ModelFormat, platform: string): string[] {
  const out = [format === "bin" ? `ggml-${id}.bin` : `${id}.${format}`];
  if (format === "zip") out.push(`${id}-${osTag(platform)}.zip`);
  out.push(...(ALIASES[id] ?? []));
  return out.map((n) => n.toLowerCase());
}

export interface ListedModel {
  name?: string;
  download_url?: string;
}

/** The first listed model whose name is a candidate and that has a download URL. */
export function pickListedUrl(list: ListedModel[], candidates: string[]): string | null {
  for (const m of list) {
    if (!m?.name || typeof m.download_url !== "string" || !m.download_url.trim()) continue;
    if (candidates.includes(m.name.toLowerCase())) return m.download_url;
  }
  return null;
}

/** The address under "/model" on the maker's file host used when the list offers nothing. */
export function fixedModelUrl(fileHostBase: string, id: string, format: ModelFormat, platform: string): string {
  let file: string;
  if (isAlignmentModel(id)) file = `${id}.gguf`;
  else if (format === "bin") file = `ggml-${id}.bin`;
  else if (format === "zip" && /^qwen3-asr/i.test(id)) file = `${id}-${osTag(platform)}.zip`;
  else file = `${id}.${format}`;
  return `${fileHostBase}/model/${file}`;
}

/** Joins with "/" and collapses repeated slashes. */
export function joinPath(...parts: string[]): string {
  return parts.join("/").replace(/\/{2,}/g, "/");
}

/** Where a model is written in the model folder; the extension follows the URL's .gguf/.bin. */
export function destinationPath(modelDir: string, id: string, format: ModelFormat, url: string): string {
  const file = format === "bin" ? `ggml-${id}.bin` : format === "gguf" ? `${id}.gguf` : `${id}.zip`;
  let dest = joinPath(modelDir, file);
  const bare = url.split(/[?#]/)[0];
  if (bare.endsWith(".gguf") && dest.endsWith(".bin")) dest = dest.slice(0, -4) + ".gguf";
  else if (bare.endsWith(".bin") && dest.endsWith(".gguf")) dest = dest.slice(0, -5) + ".bin";
  return dest;
}

/** "12.5 MB": one decimal, units of 1024; zero or less is "0 B". */
export function formatBytes(bytes: number, units = ["B", "KB", "MB", "GB"]): string {
  if (!(bytes > 0)) return "0 B";
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

/** "03:07": minutes and seconds, two digits each. */
export function formatTime(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
  percent: number;
  speedBps: number;
  speedText: string;
  etaSec: number;
  etaText: string;
}

/** The progress record after `downloaded` bytes, `elapsedSec` after the start with `sinceStart` new bytes. */
export function progressOf(downloaded: number, estimate: number, sinceStart: number, elapsedSec: number): DownloadProgress {
  const percent = estimate > 0 ? Math.min(100, Math.floor((downloaded / estimate) * 100)) : 0;
  const speedBps = elapsedSec > 0 ? sinceStart / elapsedSec : 0;
  const etaSec = speedBps > 0 && estimate > downloaded ? (estimate - downloaded) / speedBps : 0;
  return {
    downloaded,
    total: estimate,
    percent,
    speedBps,
    speedText: `${formatBytes(speedBps, ["B", "KB", "MB", "GB", "TB"])}/s`,
    etaSec,
    etaText: formatTime(etaSec),
  };
}

/**
 * What a failed download shows: the advice, then the download's own words
 * (an unreachable host, a refused token), so the user learns what went wrong.
 */
export function downloadFailureText(message: string): string {
  if (message.includes("用户未登录")) return "请先登录后再下载模型";
  const cause = message.trim();
  return cause ? `下载失败，再点击下载或使用网盘下载: ${cause}` : "下载失败，再点击下载或使用网盘下载";
}
