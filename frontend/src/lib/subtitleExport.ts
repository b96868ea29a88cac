// Handing the lines out: subtitle files, the lines with the project's cuts
// taken out, bilingual documents split in two, and the burn-in styles the
// core draws with.

import type { SubtitleStyle } from "./config";
import type { MediaFile, Project } from "./project";
import { srtTime, toSrt, type Segment, type Word } from "./subtitles";

export interface CutPoint {
  startTime: number;
  endTime: number;
  enabled?: boolean;
}

/** Pieces shorter than this left by a cut are dropped. */
const MIN_PIECE = 0.1;

export function enabledCuts(points: unknown[]): CutPoint[] {
  const cuts = points
    .filter((p): p is CutPoint => {
      const c = p as CutPoint;
      return !!c && c.enabled === true && Number.isFinite(c.startTime) && Number.isFinite(c.endTime) && c.endTime > c.startTime;
    })
    .map((c) => ({ startTime: c.startTime, endTime: c.endTime, enabled: true }))
    .sort((a, b) => a.startTime - b.startTime);
  // Overlapping ranges are one cut: counted twice they would shift lines too far.
  const merged: CutPoint[] = [];
  for (const c of cuts) {
    const last = merged[merged.length - 1];
    if (last && c.startTime <= last.endTime) last.endTime = Math.max(last.endTime, c.endTime);
    else merged.push(c);
  }
  return merged;
}

/**
 * The lines as they play once the enabled cut ranges are taken out: each line
 * loses what lies inside a cut, each piece left (over 0.1 s) becomes a line,
 * moved earlier by the cuts before it, with its words clipped and moved too.
 */
export function removeCutPoints(segments: Segment[], cutPoints: unknown[] = []): Segment[] {
  const cuts = enabledCuts(Array.isArray(cutPoints) ? cutPoints : []);
  if (!cuts.length) return segments;
  const out: Segment[] = [];
  for (const seg of segments) {
    let pieces: [number, number][] = [[seg.start, seg.end]];
    for (const c of cuts) {
      const next: [number, number][] = [];
      for (const [a, b] of pieces) {
        if (c.endTime <= a || c.startTime >= b) {
          next.push([a, b]);
          continue;
        }
        if (c.startTime > a) next.push([a, c.startTime]);
        if (c.endTime < b) next.push([c.endTime, b]);
      }
      pieces = next;
    }
    for (const [a, b] of pieces) {
      if (b - a <= MIN_PIECE) continue;
      const shift = cuts.filter((c) => c.endTime <= a).reduce((sum, c) => sum + (c.endTime - c.startTime), 0);
      const line: Segment = { ...seg, start: a - shift, end: b - shift };
      if (seg.words) {
        line.words = seg.words
          .filter((w: Word) => w.end > a && w.start < b)
          .map((w) => ({ ...w, start: Math.max(w.start, a) - shift, end: Math.min(w.end, b) - shift }));
      }
      out.push(line);
    }
  }
  return out;
}

/** The upper (source) and lower (translation) documents of bilingual lines. */
export function splitBilingual(segments: Segment[]): [Segment[], Segment[]] {
  const upper: Segment[] = [];
  const lower: Segment[] = [];
  for (const seg of segments) {
    const text = seg.text ?? "";
    const lines = text
      .split("\n")
      .map((l) => l.trim())
      .filter(Boolean);
    upper.push({ ...seg, text: lines[0] ?? text });
    lower.push({ ...seg, text: lines[1] ?? lines[0] ?? text });
  }
  return [upper, lower];
}

export type ExportFormat = "srt" | "vtt" | "ass" | "txt";
export const EXPORT_FORMATS: { value: ExportFormat; label: string }[] = [
  { value: "srt", label: "SRT (.srt)" },
  { value: "vtt", label: "WebVTT (.vtt)" },
  { value: "ass", label: "ASS (.ass)" },
  { value: "txt", label: "Text (.txt)" },
];

const pad2 = (n: number) => String(n).padStart(2, "0");

/** H:MM:SS.cc, rounded to the nearest hundredth (which may carry into the minute). */
export function assTime(seconds: number): string {
  const cs = Math.round(Math.max(0, seconds) * 100);
  return `${Math.floor(cs / 360000)}:${pad2(Math.floor(cs / 6000) % 60)}:${pad2(Math.floor(cs / 100) % 60)}.${pad2(cs % 100)}`;
}

const vttTime = (s: number) => srtTime(s).replace(",", ".");

export const ASS_HEADER = [
  "[Script Info]",
  "Title: Exported Subtitle",
  "ScriptType: v4.00+",
  "",
  "[V4+ Styles]",
  "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
  "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1",
  "",
  "[Events]",
  "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
]
  .map((l) => l + "\n")
  .join("");

export function formatSubtitles(segments: Segment[], format: ExportFormat): string {
  switch (format) {
    case "srt":
      return toSrt(segments);
    case "vtt":
      return "WEBVTT\n\n" + segments.map((s) => `${vttTime(s.start)} --> ${vttTime(s.end)}\n${s.text ?? ""}\n\n`).join("");
    case "ass":
      return (
        ASS_HEADER +
        segments
          .map((s) => `Dialogue: 0,${assTime(s.start)},${assTime(s.end)},Default,,0,0,0,,${(s.text ?? "").replace(/\r?\n/g, "\\N")}\n`)
          .join("")
      );
    case "txt":
      return segments.map((s) => `[${srtTime(s.start)} - ${srtTime(s.end)}] ${s.text ?? ""}\n`).join("");
  }
}

/** The core's burn-in style record. */
export interface BurnStyle {
  font: string;
  font_size: number;
  font_color: string;
  border_width: number;
  border_color: string;
  shadow_offset: number;
  shadow_color: string;
  position: string;
  margin_bottom: number;
  margin_top: number;
  play_res_x: number;
  play_res_y: number;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const fontSizeOf = (s?: Partial<SubtitleStyle>) => num(s?.fontSize);

/**
 * The burn-in style of one line position. `bottomOffset` is the distance of
 * the lower line from the bottom; the upper line ("top") sits above the line
 * below it, its height and border, and the gap.
 */
export function burnStyle(
  style: Partial<SubtitleStyle> | undefined,
  position: "bottom" | "top",
  size: { width?: number; height?: number },
  bottomOffset: number,
  lineGap: number,
  below?: Partial<SubtitleStyle>,
): BurnStyle {
  const s = style ?? {};
  const stroke = num(s.strokeWidth);
  const portrait = (num(size.height) ?? 0) > (num(size.width) ?? 0);
  let offset = bottomOffset;
  if (position === "top") {
    const c = Math.max(12, Math.round(fontSizeOf(below) ?? fontSizeOf(s) ?? 24));
    const u = Math.max(0, Math.round(num(below?.strokeWidth) ?? 0));
    offset = bottomOffset + (c + 2 * u + 8) + lineGap;
  }
  const margin = Math.max(0, Math.round(offset));
  return {
    font: s.fontFamily || "Arial",
    font_size: Math.max(12, Math.round(fontSizeOf(s) ?? 24)),
    font_color: s.color || "white",
    border_width: stroke === undefined ? 2 : Math.max(0, Math.round(stroke)),
    border_color: s.strokeColor || "black",
    shadow_offset: 2,
    shadow_color: "black",
    position: "bottom",
    margin_bottom: margin,
    margin_top: position === "top" ? margin : 10,
    play_res_x: portrait ? 1080 : 1920,
    play_res_y: portrait ? 1920 : 1080,
  };
}

/** What a single-line burn-in sends: the upper style at the shared bottom distance. */
export function singleBurnStyle(main: Partial<SubtitleStyle>, vice: Partial<SubtitleStyle>, size: { width?: number; height?: number }) {
  const offset = num(vice?.bottomOffset) ?? num(main?.bottomOffset) ?? 64;
  return burnStyle(main, "bottom", size, offset, 0);
}

/** The two styles of a bilingual burn-in: upper above lower. */
export function dualBurnStyles(main: Partial<SubtitleStyle>, vice: Partial<SubtitleStyle>, size: { width?: number; height?: number }) {
  const offset = num(vice?.bottomOffset) ?? 64;
  const gap = num(main?.lineGap) ?? 16;
  return {
    mainStyle: burnStyle(main, "top", size, offset, gap, vice),
    viceStyle: burnStyle(vice, "bottom", size, offset, gap),
  };
}

/** The media file being edited: its `path` or `audio_path` is the project's `audio_path`. */
export function currentMediaFile(project: Project | null): MediaFile | undefined {
  const ap = project?.audio_path;
  if (!project || !ap) return undefined;
  return project.mediaFiles.find((m) => m.path === ap || m.audio_path === ap);
}

/** The export's default file name: the current media file's own name without its
 * extension (the project's audio may be an extracted copy under a made-up name),
 * else the project audio's base name, else "subtitle". */
export function exportFileName(project: Project | null): string {
  const media = currentMediaFile(project);
  const own = media && (media.name || (media.path ? baseName(media.path) : ""));
  const ap = project?.audio_path;
  return (own && stripExtension(own)) || (ap && stripExtension(baseName(ap))) || "subtitle";
}

export interface BurnSource {
  media?: MediaFile;
  videoPath?: string;
  size: { width?: number; height?: number };
}

/** The lines to burn and the video they go into. */
export function burnSource(project: Project): BurnSource {
  const ap = project.audio_path;
  const files = project.mediaFiles;
  const videoWithAudio = ap ? files.find((m) => m.type === "video" && m.audio_path === ap) : undefined;
  const media = videoWithAudio ?? (ap ? files.find((m) => m.path === ap) ?? files.find((m) => m.audio_path === ap) : undefined);
  let videoPath: string | undefined;
  if (media && media.type === "video" && media.path) videoPath = media.path;
  else videoPath = project.video_path || videoWithAudio?.path || files.find((m) => m.type === "video")?.path;
  const record =
    media && media.type === "video" && media.path === videoPath ? media : files.find((m) => m.type === "video" && m.path === videoPath);
  return { media, videoPath: videoPath || undefined, size: { width: num(record?.width), height: num(record?.height) } };
}

const sameFileKey = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
/** Paths compared as the burn-in does: slashes either way, no trailing ones, any case. */
export const samePath = (a: string, b: string) => sameFileKey(a) === sameFileKey(b);

export function joinOutput(folder: string, name: string, ext: string): string {
  return `${folder.replace(/[\\/]+$/, "")}/${name}.${ext}`;
}

export function baseName(p: string): string {
  const last = p.split(/[\\/]/).pop() ?? "";
  return last;
}
export function stripExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}
export function extensionOf(p: string): string {
  const name = baseName(p);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
}

export const DEFAULT_FONTS = ["PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", "Source Han Sans SC", "Arial", "Georgia"];

/** The picker's families: the defaults and the system's, once each, in Chinese order. */
export function fontList(system: unknown[]): string[] {
  const names = new Set(DEFAULT_FONTS);
  for (const f of system) if (typeof f === "string" && f.trim()) names.add(f.trim());
  const collator = new Intl.Collator("zh-CN");
  return [...names].sort(collator.compare);
}

/** The burn-in's stage as shown. */
export function stageText(stage: string): string {
  switch (stage) {
    case "analyzing":
      return "分析中...";
    case "processing":
      return "处理中...";
    case "encoding":
      return "合成中...";
    case "complete":
    case "completed":
      return "完成";
    case "error":
      return "失败";
    default:
      return "准备中...";
  }
}
