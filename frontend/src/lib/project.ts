// The project record of project.json and the merges that bring in media files
// other programs wrote (cli_result.json, the editor plug-ins' project.json).

import type { Segment } from "./subtitles";
import { extractProjectName, sameProjectFolder } from "./names";

export interface MediaFile {
  id: string;
  path: string;
  name: string;
  type: "audio" | "video";
  lang?: string;
  segments: Segment[];
  origin_segments: Segment[];
  audio_path?: string;
  isBilingual?: boolean;
  from?: string;
  last_updated?: string;
  [key: string]: unknown;
}

export interface Transcription {
  language: string;
  lang: string;
  segments: Segment[];
}

export interface Project {
  id: string;
  name: string;
  mediaFiles: MediaFile[];
  cutPoints: unknown[];
  createdAt: string;
  updatedAt: string;
  lastModified?: string;
  audio_path?: string;
  video_path?: string;
  description?: string;
  lastOpenedAt?: string;
  transcription?: Transcription;
  [key: string]: unknown;
}

type Rec = Record<string, unknown>;
const isObject = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * Whether a parsed project.json is a record this program writes (the core
 * and quorle-cli go by the same rule): an object with a string `name`, `id`
 * a string and `mediaFiles` a list where present, and one of the marks that
 * every version wrote: the media list, an id "project-…" or the list of
 * source videos. Any other folder holding a project.json is not a project.
 */
export function isProjectRecord(value: unknown): value is Rec {
  if (!isObject(value) || typeof value.name !== "string") return false;
  if ("id" in value && typeof value.id !== "string") return false;
  if ("mediaFiles" in value && !Array.isArray(value.mediaFiles)) return false;
  return (
    Array.isArray(value.mediaFiles) ||
    (typeof value.id === "string" && value.id.startsWith("project-")) ||
    Array.isArray(value.source_video_paths)
  );
}

export function normalizeMediaFile(value: unknown, index: number, now = Date.now()): MediaFile {
  const m: Rec = isObject(value) ? { ...value } : {};
  const out: MediaFile = {
    ...m,
    id: typeof m.id === "string" ? m.id : `media-${index}-${now}`,
    path: typeof m.path === "string" ? m.path : "",
    name: typeof m.name === "string" ? m.name : "",
    type: m.type === "audio" ? "audio" : "video",
    segments: Array.isArray(m.segments) ? (m.segments as Segment[]) : [],
    origin_segments: Array.isArray(m.origin_segments) ? (m.origin_segments as Segment[]) : [],
  };
  if (typeof m.lang !== "string") delete out.lang;
  return out;
}

export function normalizeProject(value: unknown, name?: string, now = new Date()): Project {
  const p: Rec = isObject(value) ? { ...value } : {};
  const iso = now.toISOString();
  const rawName = typeof p.name === "string" && p.name ? p.name : name ?? "";
  const given = extractProjectName(name ?? rawName) || extractProjectName(rawName);
  // A record read through its folder keeps the name the user typed: "a b" lives in a_b.
  const own = extractProjectName(rawName);
  return {
    ...p,
    id: typeof p.id === "string" && p.id ? p.id : String(now.getTime()),
    name: own && sameProjectFolder(own, given) ? own : given,
    mediaFiles: (Array.isArray(p.mediaFiles) ? p.mediaFiles : []).map((m, i) => normalizeMediaFile(m, i, now.getTime())),
    cutPoints: Array.isArray(p.cutPoints) ? p.cutPoints : [],
    createdAt: typeof p.createdAt === "string" ? p.createdAt : iso,
    updatedAt: typeof p.updatedAt === "string" ? p.updatedAt : iso,
  };
}

/**
 * The record after its folder moved from `from` to `to`: every path the record
 * and its media files hold inside the old folder points into the new one.
 */
export function movedProject(project: Project, from: string, to: string): Project {
  const strip = (d: string) => d.replace(/[\\/]+$/, "");
  const [a, b] = [strip(from), strip(to)];
  const move = (v: unknown) =>
    typeof v === "string" && (v === a || v.startsWith(a + "/") || v.startsWith(a + "\\")) ? b + v.slice(a.length) : v;
  const shallow = <T extends Rec>(r: T): T => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, move(v)])) as T;
  return { ...shallow(project), mediaFiles: project.mediaFiles.map((m) => shallow(m)) };
}

/** The media file being edited: the one whose path or audio path is the project's audio path. */
export function currentMediaIndex(project: Project | null): number {
  if (!project?.audio_path) return -1;
  return project.mediaFiles.findIndex((m) => m.path === project.audio_path || m.audio_path === project.audio_path);
}

/** Lays each incoming entry over the project file with its path (or audio path); appends the rest. */
export function mergeMediaFiles(files: MediaFile[], incoming: Rec[]): MediaFile[] {
  const out = [...files];
  for (const entry of incoming) {
    const i = out.findIndex((m) => m.path === entry.path || m.audio_path === entry.path);
    if (i >= 0) out[i] = { ...out[i], ...entry } as MediaFile;
    else out.push(entry as MediaFile);
  }
  return out;
}

/**
 * The editor plug-in's files ("from": "dav") replace ours with the same id or
 * path; the others are appended. None when the file is not newer or holds none.
 */
export function mergePluginProject(open: Project, file: unknown): { mediaFiles: MediaFile[]; updatedAt: string } | null {
  if (!isObject(file) || typeof file.updatedAt !== "string" || !open.updatedAt) return null;
  if (!(Date.parse(file.updatedAt) > Date.parse(open.updatedAt))) return null;
  const dav = (Array.isArray(file.mediaFiles) ? file.mediaFiles : []).filter(
    (m): m is MediaFile => isObject(m) && m.from === "dav",
  );
  if (!dav.length) return null;
  const used = new Set<MediaFile>();
  const kept = open.mediaFiles
    .filter((m) => m.from !== "dav")
    .map((m) => {
      const hit = dav.find((d) => d.id === m.id || d.path === m.path);
      if (!hit) return m;
      used.add(hit);
      return hit;
    });
  return { mediaFiles: [...kept, ...dav.filter((d) => !used.has(d))], updatedAt: file.updatedAt };
}

/** The cli_result.json a new or just-read project leaves behind: no pending media files. */
export function emptyCliResult(read: Rec, now: string) {
  return {
    id: typeof read.id === "string" ? read.id : "",
    name: typeof read.name === "string" ? read.name : "",
    createdAt: typeof read.createdAt === "string" ? read.createdAt : now,
    updatedAt: now,
    mediaFiles: [],
  };
}

/**
 * The changes a tool makes to the current media file, adjusted for its
 * bilingual state: new plain lines over a bilingual file keep only their upper
 * line and end the bilingual state.
 */
export function adjustMediaChanges(file: MediaFile, changes: Partial<MediaFile>): Partial<MediaFile> {
  if (file.isBilingual && changes.segments) {
    return {
      ...changes,
      segments: changes.segments.map((s) => {
        const first = (s.text ?? "").split("\n")[0];
        return { ...s, text: first || s.text };
      }),
      isBilingual: false,
      origin_segments: [],
    };
  }
  if (changes.isBilingual) return { ...changes, origin_segments: changes.origin_segments ?? file.origin_segments ?? [] };
  return { ...changes, origin_segments: [] };
}
