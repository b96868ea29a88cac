import { describe, expect, it } from "vitest";
import {
  automaticProjectName,
  extractProjectName,
  isUsableFolderName,
  sameProjectFolder,
  sanitizeProjectName,
  shownDateTime,
  suggestedProjectName,
} from "./names";
import { nextSegment, previousSegment, segmentToDelete, windowFit } from "./navigation";

describe("project list dates", () => {
  it.each([
    [new Date(2026, 0, 5, 9, 3, 7).toISOString(), "2026/1/5 09:03:07"],
    [new Date(2025, 11, 31, 23, 59, 0).toISOString(), "2025/12/31 23:59:00"],
    ["", ""],
    ["not a time", ""],
  ])("%j shows as %j", (iso, shown) => expect(shownDateTime(iso)).toBe(shown));
});

describe("project names", () => {
  it.each([
    ["a:b  c?", "a_b_c_"],
    ['<x>|"y"*', "_x___y__"],
    ["tab\there", "tab_here"],
    ["a/b\\c", "a_b_c"],
    ["批量 测试\u3000项目", "批量_测试_项目"],
  ])("sanitises %j to %j", (name, out) => expect(sanitizeProjectName(name)).toBe(out));

  it.each([
    ["..", false],
    [".", false],
    ["", false],
    ["   ", false],
    ["../..", true], // becomes .._.., a plain name
    ["a.", true],
    ["models", false], // the model store beside the projects
    [" plugin_data ", false],
    ["models 2", true],
  ])("%j names a folder of its own: %s", (name, ok) => expect(isUsableFolderName(name)).toBe(ok));

  it.each([
    ["批量 测试 项目 一", "批量_测试_项目_一", true],
    ["/p/批量_测试_项目_一", "批量 测试 项目 一", true],
    ["a b", "a  b", true],
    ["a b", "ab", false],
  ])("%j and %j share a folder: %s", (a, b, same) => expect(sameProjectFolder(a, b)).toBe(same));

  it.each([
    ["/home/u/Documents/quorle/p1/", "p1"],
    ["C:\\x\\y\\\\", "y"],
    ["", ""],
  ])("takes the last component of %j", (p, name) => expect(extractProjectName(p)).toBe(name));

  it("numbers new projects across dates, the dialog's suggestion within today", () => {
    const folders = ["2024_01_05_3", "2025_02_01_1", "notes"];
    const day = new Date(2025, 1, 1, 9, 5);
    expect(automaticProjectName(folders, day)).toBe("2025_02_01_4");
    expect(suggestedProjectName(folders, day)).toBe("2025_02_01_2");
    expect(automaticProjectName(null, day)).toBe("2025_02_01_1");
    expect(suggestedProjectName(null, day)).toBe("2025_02_01_0905");
    expect(suggestedProjectName(["2025_02_01_x"], day)).toBe("2025_02_01_1");
  });
});

describe("global keys", () => {
  const segs = [
    { start: 1, end: 2, text: "a" },
    { start: 3, end: 4, text: "b" },
    { start: 5, end: 6, text: "c" },
  ];
  it.each([
    [1.5, 1],
    [2.5, 1],
    [0, 0],
    [7, null],
    [5.5, null],
  ])("next from %s is %s", (t, i) => expect(nextSegment(segs, t)).toBe(i));
  it.each([
    [3.5, 0],
    [4.5, 0],
    [0.5, null],
    [7, 1],
    [1.5, null],
  ])("previous from %s is %s", (t, i) => expect(previousSegment(segs, t)).toBe(i));
  it.each([
    [3.5, 1],
    [2.4, 0],
    [2.5, 0],
    [2.6, 1],
  ])("delete at %s takes %s", (t, i) => expect(segmentToDelete(segs, t)).toBe(i));
  it("deletes nothing from an empty list", () => expect(segmentToDelete([], 1)).toBeNull());

  it("fits the window to nine tenths of a 1920x1080 screen", () =>
    expect(windowFit(1920, 1080)).toEqual({ width: 1728, height: 972, x: 96, y: 54 }));
});
