// The media panel's rules: which files it takes, the records an import makes,
// its progress, the selection, and what a removal changes and deletes.

import { convertFileSrc } from "../bridge";
import type { MediaFile, Project } from "./project";
import { baseName, extensionOf, stripExtension } from "./subtitleExport";

export { baseName };

/** The URL the page loads a local file from; a failure when the core offers no media route. */
export function mediaUrl(filePath: string): string {
  const url = convertFileSrc(filePath);
  if (!url) throw new Error(`无法访问文件: ${filePath}`);
  return url;
}

// The core serves only the files of the project that app.json names as open, so a page that
// has just opened another project loads media only once that name is stored.
let projectStored: Promise<void> = Promise.resolve();
export function holdMediaUntil(stored: Promise<unknown>): void {
  projectStored = stored.then(
    () => undefined,
    () => undefined,
  );
}
export function mediaStored(): Promise<void> {
  return projectStored;
}

export const VIDEO_EXTENSIONS = ["mp4", "mov", "webm"];
export const AUDIO_EXTENSIONS = ["mp3", "wav", "m4a", "aac"];
export const MEDIA_EXTENSIONS = [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS];

export function mediaKind(p: string): "video" | "audio" | null {
  const ext = extensionOf(p).toLowerCase();
  if (VIDEO_EXTENSIONS.includes(ext)) return "video";
  if (AUDIO_EXTENSIONS.includes(ext)) return "audio";
  return null;
}

/** A base name safe for the project's own file names: no line breaks or tabs. */
export function cleanName(p: string): string {
  return baseName(p).replace(/[\r\n\t]/g, "_");
}

export function newMediaId(now: number, position: number, random: () => number = Math.random): string {
  let tail = "";
  while (tail.length < 9) tail += Math.floor(random() * 36).toString(36);
  return `${now}_${position}_${tail}`;
}

export interface ImportProgress {
  current: number;
  total: number;
  percentage: number;
  stage: string;
  fileName?: string;
}

/** The core's per-file progress event as shown. */
export function progressFromEvent(p: Record<string, unknown>): ImportProgress {
  const total = Number(p.total_files) || 0;
  const pct = Number(p.overall_progress);
  return {
    current: Math.min((Number(p.current_file_index) || 0) + 1, total),
    total,
    percentage: Number.isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 0,
    stage: typeof p.stage === "string" ? p.stage : "",
    fileName: typeof p.file_name === "string" ? p.file_name : undefined,
  };
}

/** Records replacing those with the same id, the rest appended. */
export function upsertMedia(files: MediaFile[], records: MediaFile[]): MediaFile[] {
  const out = [...files];
  for (const r of records) {
    const i = out.findIndex((m) => m.id === r.id);
    if (i >= 0) out[i] = r;
    else out.push(r);
  }
  return out;
}

/**
 * The files of one metadata call that the core could not read as media, each
 * with the reason from its "文件 PATH: REASON" error; they get no card.
 */
export function failedImports(paths: string[], data: unknown, errors: unknown): { path: string; reason: string }[] {
  const read = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
  const texts = Array.isArray(errors) ? errors.filter((e): e is string => typeof e === "string") : [];
  return [...new Set(paths)]
    .filter((p) => !(p in read))
    .map((p) => {
      const prefix = `文件 ${p}: `;
      const text = texts.find((e) => e.startsWith(prefix));
      return { path: p, reason: text ? text.slice(prefix.length) : "无法读取为音频或视频" };
    });
}

// ---- selection ----

export interface Selection {
  ids: string[];
  anchor: string | null;
}

export function clickSelection(
  sel: Selection,
  order: string[],
  id: string,
  mods: { toggle: boolean; range: boolean },
): Selection {
  if (mods.toggle) {
    const ids = sel.ids.includes(id) ? sel.ids.filter((x) => x !== id) : [...sel.ids, id];
    return { ids, anchor: id };
  }
  if (mods.range) {
    const from = order.indexOf(sel.anchor ?? id);
    const to = order.indexOf(id);
    const a = from < 0 ? to : from;
    const range = order.slice(Math.min(a, to), Math.max(a, to) + 1);
    return { ids: [...new Set([...sel.ids, ...range])], anchor: sel.anchor ?? id };
  }
  return { ids: [id], anchor: id };
}

// ---- opening and removing ----

/** The project with `file` as the media file being edited; none for a video whose audio is not ready. */
export function openedProject(project: Project, file: MediaFile, now = new Date()): Project | null {
  if (file.type === "video" && !file.audio_path) return null;
  const audioPath = (file.audio_path as string) || file.path;
  const same = project.audio_path === audioPath;
  let transcription = project.transcription;
  if (!same) {
    transcription = Array.isArray(file.segments)
      ? { segments: file.segments, language: file.lang || "auto", lang: file.lang || "auto" }
      : undefined;
  } else if (Array.isArray(file.segments)) {
    const language = file.lang || project.transcription?.language || "auto";
    transcription = { segments: file.segments, language, lang: language };
  }
  const next: Project = {
    ...project,
    audio_path: audioPath,
    video_path: file.type === "video" ? file.path : undefined,
    transcription,
    cutPoints: same ? project.cutPoints : [],
    updatedAt: now.toISOString(),
  };
  if (!next.transcription) delete next.transcription;
  if (!next.video_path) delete next.video_path;
  return next;
}

/** The project without file `id`, and the file that becomes current (none when the list is empty or no successor). */
export function projectWithout(project: Project, id: string, currentId: string | null, now = new Date()) {
  const index = project.mediaFiles.findIndex((m) => m.id === id);
  const files = project.mediaFiles.filter((m) => m.id !== id);
  let successor: MediaFile | null = null;
  const clear = (p: Project): Project => {
    const { transcription: _t, audio_path: _a, video_path: _v, ...rest } = p;
    return { ...rest, cutPoints: [] } as Project;
  };
  let next: Project = { ...project, mediaFiles: files, updatedAt: now.toISOString() };
  if (!files.length) next = clear(next);
  else if (id === currentId) {
    successor = index > 0 ? project.mediaFiles[index - 1] : project.mediaFiles[1] ?? null;
    if (successor) {
      next.audio_path = (successor.audio_path as string) || successor.path;
      if (successor.type === "video") next.video_path = successor.path;
      else delete next.video_path;
    } else next = clear(next);
  }
  if (!files.length) successor = null;
  return { project: next, successor, cleared: !files.length || (id === currentId && !successor) };
}

// Paths are compared after "." and ".." are resolved, so "media/../../x" is not inside.
function resolved(p: string): string[] {
  const out: string[] = [];
  for (const part of p.split("/")) {
    if (!part || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return out;
}

export function isInside(folder: string, file: string): boolean {
  if (!folder.startsWith("/") || !file.startsWith("/")) return false;
  const f = resolved(folder);
  const p = resolved(file);
  return p.length > f.length && f.every((part, i) => p[i] === part);
}

/**
 * The files a removal deletes: the subtitle files of the name and the copy in
 * "media", and a video's extracted audio, all only inside the project folder;
 * a source file the user imported from elsewhere is never touched.
 */
export function filesToDelete(projectDir: string, file: MediaFile): { path: string; failure: string }[] {
  const dir = projectDir.replace(/\/+$/, "");
  const name = cleanName(file.name || file.path);
  const b = stripExtension(name);
  const list = [
    { path: `${dir}/exports/${b}.srt`, failure: "删除导出字幕文件失败:" },
    { path: `${dir}/transcriptions/${b}.srt`, failure: "删除转录字幕文件失败:" },
    { path: `${dir}/transcriptions/${b}.json`, failure: "删除转录数据文件失败:" },
    { path: `${dir}/media/${name}`, failure: "删除媒体文件失败:" },
  ];
  if (file.type === "video" && typeof file.audio_path === "string" && file.audio_path)
    list.push({ path: file.audio_path, failure: "删除提取的音频文件失败:" });
  return list.filter((f) => isInside(dir, f.path));
}
