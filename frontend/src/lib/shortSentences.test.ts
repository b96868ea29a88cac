import { describe, expect, it } from "vitest";
import { isShort, mergeDown, mergeUp } from "./shortSentences";
import { adjustMediaChanges, type MediaFile } from "./project";

describe("short lines", () => {
  it.each([
    ["one two three", "en", true],
    ["one two three four", "English", false],
    ["你好世界", "zh", true],
    ["你好世界啊", "zh", false],
    ["   ", "zh", false],
  ])("%j in %s is short: %s", (text, lang, short) => expect(isShort(text, lang)).toBe(short));

  const lines = [
    { start: 0, end: 1, text: "A" },
    { start: 1, end: 2, text: "b" },
    { start: 2, end: 3, text: "c" },
    { start: 3, end: 4, text: "D" },
  ];

  it("merging up chains selected neighbours into the line before them", () => {
    expect(mergeUp(lines, [1, 2], new Map([[2, "C"]]))).toEqual([
      { start: 0, end: 3, text: "AbC" },
      { start: 3, end: 4, text: "D" },
    ]);
  });

  it("merging down prepends to the next line and skips the last", () => {
    expect(mergeDown(lines, [1, 3], new Map())).toEqual([
      { start: 0, end: 1, text: "A" },
      { start: 1, end: 3, text: "bc" },
      { start: 3, end: 4, text: "D" },
    ]);
  });
});

describe("changes to the current media file", () => {
  const file = { id: "m", path: "/a", name: "a", type: "audio", segments: [], origin_segments: [{ start: 0, end: 1, text: "o" }] } as MediaFile;
  it("plain lines over a bilingual file keep their upper line", () => {
    const out = adjustMediaChanges({ ...file, isBilingual: true }, { segments: [{ start: 0, end: 1, text: "上\nlower" }, { start: 1, end: 2, text: "\nonly" }] });
    expect(out).toEqual({ segments: [{ start: 0, end: 1, text: "上" }, { start: 1, end: 2, text: "\nonly" }], isBilingual: false, origin_segments: [] });
  });
  it("bilingual changes keep the original lines", () => {
    expect(adjustMediaChanges(file, { isBilingual: true }).origin_segments).toEqual(file.origin_segments);
    expect(adjustMediaChanges(file, { lang: "en" }).origin_segments).toEqual([]);
  });
});
