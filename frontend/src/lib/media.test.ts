import { describe, expect, it } from "vitest";
import { clickSelection, failedImports, filesToDelete, mediaKind, newMediaId, openedProject, progressFromEvent, projectWithout } from "./media";
import { normalizeProject, type MediaFile } from "./project";

const media = (id: string, type: "audio" | "video", extra: Partial<MediaFile> = {}): MediaFile => ({
  id,
  path: `/src/${id}.${type === "video" ? "mp4" : "wav"}`,
  name: `${id}.${type === "video" ? "mp4" : "wav"}`,
  type,
  segments: [],
  origin_segments: [],
  ...extra,
});

describe("import", () => {
  it("names the files the core could not read, with its reason", () => {
    const errors = ["文件 /x/t.mp4: 无法识别为音频或视频: Invalid data", "文件 /x/e.mp4: 文件为空", 7];
    expect(failedImports(["/x/ok.mp4", "/x/t.mp4", "/x/e.mp4", "/x/gone.mp4", "/x/t.mp4"], { "/x/ok.mp4": {} }, errors)).toEqual([
      { path: "/x/t.mp4", reason: "无法识别为音频或视频: Invalid data" },
      { path: "/x/e.mp4", reason: "文件为空" },
      { path: "/x/gone.mp4", reason: "无法读取为音频或视频" },
    ]);
    expect(failedImports(["/x/ok.mp4"], { "/x/ok.mp4": {} }, undefined)).toEqual([]);
  });

  it.each([
    ["/x/a.MKV", null],
    ["/x/a.Mp4", "video"],
    ["/x/b.webm", "video"],
    ["/x/c.AAC", "audio"],
    ["/x/noext", null],
  ])("%s is %s", (p, kind) => expect(mediaKind(p)).toBe(kind));

  it("makes ids of time, position and nine base-36 characters", () => {
    expect(newMediaId(1700000000000, 2, () => 0.5)).toBe("1700000000000_2_iiiiiiiii");
  });

  it("shows the core's progress one-based and clamped", () => {
    expect(progressFromEvent({ current_file_index: 1, total_files: 2, overall_progress: 140, stage: "提取音频", file_name: "a.mp4" }))
      .toEqual({ current: 2, total: 2, percentage: 100, stage: "提取音频", fileName: "a.mp4" });
    expect(progressFromEvent({ current_file_index: 5, total_files: 2, overall_progress: -1 })).toMatchObject({ current: 2, percentage: 0 });
  });
});

describe("selection", () => {
  const order = ["a", "b", "c", "d"];
  it.each([
    ["a plain click selects only the card", { ids: ["a", "b"], anchor: "a" }, "c", {}, { ids: ["c"], anchor: "c" }],
    ["ctrl toggles and moves the anchor", { ids: ["a"], anchor: "a" }, "c", { toggle: true }, { ids: ["a", "c"], anchor: "c" }],
    ["ctrl on a selected card removes it", { ids: ["a", "c"], anchor: "a" }, "a", { toggle: true }, { ids: ["c"], anchor: "a" }],
    ["shift adds the range from the anchor", { ids: ["b"], anchor: "b" }, "d", { range: true }, { ids: ["b", "c", "d"], anchor: "b" }],
    ["shift without anchor adds the card", { ids: [], anchor: null }, "c", { range: true }, { ids: ["c"], anchor: "c" }],
  ])("%s", (_n, sel, id, mods, expected) =>
    expect(clickSelection(sel, order, id, { toggle: false, range: false, ...mods })).toEqual(expected));
});

describe("opening and removing", () => {
  const project = (files: MediaFile[], current?: MediaFile) =>
    normalizeProject({
      id: "p",
      name: "p",
      mediaFiles: files,
      cutPoints: [{ startTime: 1, endTime: 2, enabled: true }],
      audio_path: current ? current.audio_path ?? current.path : undefined,
      video_path: current?.type === "video" ? current.path : undefined,
    });

  it("opens a video by its extracted audio, not one whose audio is missing", () => {
    const a = media("a", "audio");
    const v = media("v", "video", { audio_path: "/proj/media/v.wav", segments: [{ start: 0, end: 1, text: "x" }], lang: "en" });
    const next = openedProject(project([a, v], a), v)!;
    expect(next).toMatchObject({ audio_path: "/proj/media/v.wav", video_path: v.path, cutPoints: [] });
    expect(next.transcription?.language).toBe("en");
    expect(openedProject(project([a, v], a), media("w", "video"))).toBeNull();
    // Reopening the same file keeps the cut points.
    expect(openedProject(next, v)!.cutPoints).toEqual(next.cutPoints);
  });

  it.each([
    ["the current of three opens the one before it", 2, "b"],
    ["the first current opens the second", 0, "b"],
    ["the middle current opens the first", 1, "a"],
  ])("removing %s", (_n, at, successor) => {
    const files = [media("a", "audio"), media("b", "video", { audio_path: "/proj/media/b.wav" }), media("c", "audio")];
    const r = projectWithout(project(files, files[at]), files[at].id, files[at].id);
    expect(r.successor?.id).toBe(successor);
    expect(r.project.mediaFiles).toHaveLength(2);
    expect(r.project.audio_path).toBe(r.successor!.audio_path ?? r.successor!.path);
    expect(r.cleared).toBe(false);
  });

  it("removing the only file clears the document, the player and the cut points", () => {
    const a = media("a", "video", { audio_path: "/x/a.wav" });
    const r = projectWithout(project([a], a), "a", "a");
    expect(r).toMatchObject({ successor: null, cleared: true });
    expect(r.project.audio_path).toBeUndefined();
    expect(r.project.video_path).toBeUndefined();
    expect(r.project.cutPoints).toEqual([]);
  });

  it("removing another file keeps the current one", () => {
    const files = [media("a", "audio"), media("b", "audio")];
    const r = projectWithout(project(files, files[0]), "b", "a");
    expect(r).toMatchObject({ successor: null, cleared: false });
    expect(r.project.audio_path).toBe(files[0].path);
  });

  it("deletes only files inside the project folder", () => {
    const inside = media("clip", "video", { audio_path: "/home/u/proj/media/clip.wav" });
    expect(filesToDelete("/home/u/proj/", inside).map((f) => f.path)).toEqual([
      "/home/u/proj/exports/clip.srt",
      "/home/u/proj/transcriptions/clip.srt",
      "/home/u/proj/transcriptions/clip.json",
      "/home/u/proj/media/clip.mp4",
      "/home/u/proj/media/clip.wav",
    ]);
    for (const audio of ["/home/u/music/clip.wav", "/home/u/proj/../other/x.wav", "relative.wav"]) {
      const paths = filesToDelete("/home/u/proj", { ...inside, audio_path: audio }).map((f) => f.path);
      expect(paths).not.toContain(audio);
      expect(paths).toHaveLength(4);
    }
    expect(filesToDelete("/home/u/proj", { ...inside, name: ".." }).map((f) => f.path)).not.toContain("/home/u/proj/media/..");
  });
});
