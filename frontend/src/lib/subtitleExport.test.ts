import { describe, expect, it } from "vitest";
import {
  assTime,
  burnSource,
  burnStyle,
  dualBurnStyles,
  exportFileName,
  fontList,
  formatSubtitles,
  removeCutPoints,
  samePath,
  singleBurnStyle,
  splitBilingual,
  ASS_HEADER,
} from "./subtitleExport";
import { normalizeProject } from "./project";

const line = (start: number, end: number, text = "x", words?: { word: string; start: number; end: number }[]) => ({
  start,
  end,
  text,
  ...(words ? { words } : {}),
});
const spans = (lines: { start: number; end: number }[]) => lines.map((l) => [l.start, l.end]);

describe("removeCutPoints", () => {
  const cuts = [
    { startTime: 30, endTime: 31, enabled: false },
    { startTime: 10, endTime: 12, enabled: true },
  ];
  it.each([
    ["a line across a cut keeps both outer parts", line(9, 13), [[9, 10], [10, 11]]],
    ["a disabled cut moves nothing, an enabled one before moves the line", line(40, 41), [[38, 39]]],
    ["a line inside a cut is gone", line(10.5, 11.5), []],
    ["a 0.05 s piece left by a cut is dropped", line(9.95, 11), []],
    ["a line before every cut stays", line(1, 2), [[1, 2]]],
  ])("%s", (_name, seg, want) => {
    expect(spans(removeCutPoints([seg], cuts))).toEqual(want);
  });

  it("clips and moves the words with their piece", () => {
    const words = [
      { word: "a", start: 9, end: 9.8 },
      { word: "b", start: 9.8, end: 10.6 },
      { word: "c", start: 11, end: 11.5 },
      { word: "d", start: 12.2, end: 13 },
    ];
    const [first, second] = removeCutPoints([line(9, 13, "abcd", words)], cuts);
    expect(first.words).toEqual([
      { word: "a", start: 9, end: 9.8 },
      { word: "b", start: 9.8, end: 10 },
    ]);
    expect(second.words).toEqual([{ word: "d", start: 10.2, end: 11 }]);
  });

  it("counts overlapping cuts once and leaves lines alone without enabled cuts", () => {
    const overlapping = [
      { startTime: 10, endTime: 12, enabled: true },
      { startTime: 11, endTime: 13, enabled: true },
    ];
    expect(spans(removeCutPoints([line(20, 21)], overlapping))).toEqual([[17, 18]]);
    const lines = [line(1, 2)];
    expect(removeCutPoints(lines, [{ startTime: 0, endTime: 5, enabled: false }])).toBe(lines);
  });
});

describe("splitBilingual", () => {
  it.each([
    ["原文\n译文", "原文", "译文"],
    ["  原文 \n\n 译文 ", "原文", "译文"],
    ["只有一行", "只有一行", "只有一行"],
    ["", "", ""],
  ])("%j", (text, upper, lower) => {
    const [u, l] = splitBilingual([line(0, 1, text)]);
    expect([u[0].text, l[0].text]).toEqual([upper, lower]);
  });
});

describe("formatSubtitles", () => {
  const lines = [line(1.5, 59.996, "一\n二"), line(3661.0429, 3662, "三")];
  it("writes each format", () => {
    expect(formatSubtitles(lines, "srt")).toBe("1\n00:00:01,500 --> 00:00:59,996\n一\n二\n\n2\n01:01:01,042 --> 01:01:02,000\n三\n\n");
    expect(formatSubtitles(lines, "vtt")).toBe("WEBVTT\n\n00:00:01.500 --> 00:00:59.996\n一\n二\n\n01:01:01.042 --> 01:01:02.000\n三\n\n");
    expect(formatSubtitles(lines, "txt")).toBe("[00:00:01,500 - 00:00:59,996] 一\n二\n[01:01:01,042 - 01:01:02,000] 三\n");
    expect(formatSubtitles(lines, "ass")).toBe(
      ASS_HEADER + "Dialogue: 0,0:00:01.50,0:01:00.00,Default,,0,0,0,,一\\N二\nDialogue: 0,1:01:01.04,1:01:02.00,Default,,0,0,0,,三\n",
    );
    expect(ASS_HEADER.startsWith("[Script Info]\nTitle: Exported Subtitle\nScriptType: v4.00+\n\n[V4+ Styles]\n")).toBe(true);
  });
  it.each([
    [59.996, "0:01:00.00"],
    [0.004, "0:00:00.00"],
    [3599.995, "1:00:00.00"],
    [-1, "0:00:00.00"],
  ])("ASS time of %d s is %s", (t, want) => {
    expect(assTime(t)).toBe(want);
  });
});

describe("burn-in styles", () => {
  const main = { color: "#fff", fontFamily: "Noto", fontSize: 45, strokeColor: "#000", strokeWidth: 1, bottomOffset: 64, lineGap: 10 };
  const vice = { ...main, color: "#fde68a", fontSize: 30, strokeWidth: 3, bottomOffset: 100 };

  it("fills what a style leaves out", () => {
    expect(burnStyle({}, "bottom", {}, 64, 0)).toEqual({
      font: "Arial",
      font_size: 24,
      font_color: "white",
      border_width: 2,
      border_color: "black",
      shadow_offset: 2,
      shadow_color: "black",
      position: "bottom",
      margin_bottom: 64,
      margin_top: 10,
      play_res_x: 1920,
      play_res_y: 1080,
    });
    expect(burnStyle({ fontSize: 8, strokeWidth: 0 }, "bottom", {}, -5, 0)).toMatchObject({
      font_size: 12,
      border_width: 0,
      margin_bottom: 0,
    });
  });

  it("uses a portrait frame for portrait video", () => {
    expect(burnStyle(main, "bottom", { width: 1080, height: 1920 }, 64, 0)).toMatchObject({ play_res_x: 1080, play_res_y: 1920 });
    expect(burnStyle(main, "bottom", { width: 1920, height: 1080 }, 64, 0)).toMatchObject({ play_res_x: 1920, play_res_y: 1080 });
  });

  it("puts the upper line above the lower one", () => {
    const { mainStyle, viceStyle } = dualBurnStyles(main, vice, {});
    // 100 + (30 + 2*3 + 8) + 10
    expect([mainStyle.margin_bottom, mainStyle.margin_top]).toEqual([154, 154]);
    expect([viceStyle.margin_bottom, viceStyle.margin_top, viceStyle.font_color]).toEqual([100, 10, "#fde68a"]);
  });

  it("moves a single line with the lower row's bottom distance", () => {
    expect(singleBurnStyle(main, vice, {}).margin_bottom).toBe(100);
    expect(singleBurnStyle(main, {}, {}).margin_bottom).toBe(64);
    expect(singleBurnStyle({}, {}, {}).margin_bottom).toBe(64);
  });
});

describe("burnSource", () => {
  const project = (extra: Record<string, unknown>) =>
    normalizeProject({
      name: "p",
      mediaFiles: [
        { id: "a", path: "/m/a.mp4", type: "video", audio_path: "/m/a.wav", width: 1080, height: 1920 },
        { id: "b", path: "/m/b.mp3", type: "audio" },
        { id: "c", path: "/m/c.mov", type: "video", audio_path: "/m/c.wav", width: 1920, height: 1080 },
      ],
      ...extra,
    });
  it.each([
    ["the video of the current audio", { audio_path: "/m/c.wav" }, "c", "/m/c.mov", 1080],
    ["an audio file burns into the project's video", { audio_path: "/m/b.mp3", video_path: "/m/a.mp4" }, "b", "/m/a.mp4", 1920],
    ["an audio file without one burns into the first video", { audio_path: "/m/b.mp3" }, "b", "/m/a.mp4", 1920],
  ])("%s", (_name, extra, media, video, height) => {
    const s = burnSource(project(extra));
    expect([s.media?.id, s.videoPath, s.size.height]).toEqual([media, video, height]);
  });
});

describe("exportFileName", () => {
  const files = [
    { id: "v", path: "/in/talk_a.mp4", name: "talk_a.mp4", type: "video", audio_path: "/p/media/talk_a_audio_ab587cec701766b4.wav" },
    { id: "s", path: "/in/song.mp3", type: "audio" },
  ];
  it.each([
    ["a video's own name, not its extracted audio's", "/p/media/talk_a_audio_ab587cec701766b4.wav", "talk_a"],
    ["an audio file without a stored name", "/in/song.mp3", "song"],
    ["audio that no media file holds", "/x/other.wav", "other"],
    ["no audio at all", undefined, "subtitle"],
  ])("%s", (_name, audio_path, want) => {
    expect(exportFileName(normalizeProject({ name: "p", mediaFiles: files, audio_path }))).toBe(want);
  });
});

describe("helpers", () => {
  it("compares output paths in any case and slash", () => {
    expect(samePath("/Videos/A.MP4", "/videos/a.mp4")).toBe(true);
    expect(samePath("C:\\v\\a.mp4", "c:/v/a.mp4/")).toBe(true);
    expect(samePath("/v/a.mp4", "/v/b.mp4")).toBe(false);
  });
  it("lists each font once, defaults included", () => {
    const list = fontList([" Noto Sans CJK SC ", "Arial", "", 3, "DejaVu Sans"]);
    expect(list.filter((f) => f === "Arial")).toHaveLength(1);
    expect(list).toContain("Noto Sans CJK SC");
    expect(list).toContain("PingFang SC");
    expect(list).toHaveLength(8);
  });
});
