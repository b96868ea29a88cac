import { describe, expect, it } from "vitest";
import { clockText, currentWord, fitResize, hoverText, lineAt, lineAtPlayhead, loadFailureText, peaksFromFile, splitAtPlayhead, styleScaler, wordsSpellText } from "./timeline";

const line = (start: number, end: number, text = "") => ({ start, end, text });
const spans = (lines: { start: number; end: number }[]) => lines.map((l) => [l.start, l.end]);

describe("time texts", () => {
  it.each([
    [59.99, "00:59", "0:59.99"],
    [61.5, "01:01", "1:01.50"],
    [3725, "01:02:05", "62:05.00"],
  ])("%s s", (t, clock, hover) => {
    expect(clockText(t)).toBe(clock);
    expect(hoverText(t)).toBe(hover);
  });
});

describe("resizing a line", () => {
  const lines = [line(0, 1), line(1, 1.5), line(1.5, 2), line(2, 4), line(4, 6)];

  it.each([
    ["a start dragged back over two short lines removes both and trims the third", 3, 0.5, 4, [[0, 0.5], [0.5, 4], [4, 6]]],
    ["an end dragged forward trims the next line", 0, 0, 1.2, [[0, 1.2], [1.2, 1.5], [1.5, 2], [2, 4], [4, 6]]],
    ["an end past the timeline stops at its length", 4, 4, 9, [[0, 1], [1, 1.5], [1.5, 2], [2, 4], [4, 7]]],
    ["a start shrunk to 0.05 s is pulled back to 0.1 s", 3, 3.95, 4, [[0, 1], [1, 1.5], [1.5, 2], [3.9, 4], [4, 6]]],
    ["an end shrunk to 0.05 s is pulled out to 0.1 s", 3, 2, 2.05, [[0, 1], [1, 1.5], [1.5, 2], [2, 2.1], [4, 6]]],
  ])("%s", (_n, index, start, end, expected) => {
    expect(spans(fitResize(lines, index, start, end, 7)).map((s) => s.map((v) => Math.round(v * 1000) / 1000))).toEqual(expected);
  });
});

describe("times written from the waveform", () => {
  // What a drag hands over: pixels over 60 px a second, with float noise.
  const decimals = (v: number) => (String(v).split(".")[1] ?? "").length;
  const lines = [line(0.2, 2), line(2, 4), line(4, 6)];

  it.each([
    ["an end dragged to a noisy time", 1, 2, 5.049999999999998, [[0.2, 2], [2, 5.05], [5.05, 6]]],
    ["a start dragged to a noisy time", 1, 1.7000000000000002, 4, [[0.2, 1.7], [1.7, 4], [4, 6]]],
    ["an end a third of a pixel off", 0, 0.2, 1.0166666666666666, [[0.2, 1.017], [2, 4], [4, 6]]],
    ["an end given way to the minimum length", 0, 0.2, 0.25, [[0.2, 0.3], [2, 4], [4, 6]]],
    ["a start given way to the minimum length", 0, 0.28, 0.3, [[0.2, 0.3], [2, 4], [4, 6]]],
  ])("%s has at most three decimals", (_n, index, start, end, expected) => {
    const out = fitResize(lines, index, start, end, 7);
    expect(spans(out)).toEqual(expected);
    expect(out.flatMap((l) => [l.start, l.end]).every((v) => decimals(v) <= 3)).toBe(true);
  });

  it("splits at the playhead to the millisecond", () => {
    const out = splitAtPlayhead([line(1, 3, "ab")], 0, 2.0166666666666666)!;
    expect(spans(out)).toEqual([[1, 2.017], [2.017, 3]]);
  });
});

describe("splitting at the playhead", () => {
  it("changes nothing with the playhead outside the line", () => {
    expect(splitAtPlayhead([line(1, 2, "ab")], 0, 2.5)).toBeNull();
  });

  it("without words cuts the time and leaves an empty second line", () => {
    expect(splitAtPlayhead([line(1, 3, "ab")], 0, 2)).toEqual([line(1, 2, "ab"), line(2, 3, "")]);
  });

  it.each([
    ["inside a word", 1.5, "今天", "天气好"],
    ["between words, after the nearest ended one", 2.05, "今天天气", "好"],
  ])("with words splits %s", (_n, t, first, second) => {
    const words = [
      { word: "今天", start: 1, end: 1.6 },
      { word: "天气", start: 1.6, end: 2 },
      { word: "好", start: 2.1, end: 2.5 },
    ];
    const out = splitAtPlayhead([{ start: 1, end: 3, text: "今天天气好", words }], 0, t)!;
    expect(out.map((l) => l.text)).toEqual([first, second]);
    expect(out[0].end).toBe(out[1].start);
    expect(out[1].end).toBe(3);
  });

  it("cuts an English line after the split word, the space between them in neither line", () => {
    const words = ["hello", "world", "one", "two"].map((word, i) => ({ word, start: 1 + i * 0.4, end: 1.2 + i * 0.4 }));
    const out = splitAtPlayhead([{ start: 1, end: 3, text: "hello world one two", words }], 0, 1.5)!;
    expect(out.map((l) => [l.text, l.words?.length])).toEqual([["hello world", 2], ["one two", 2]]);
  });
});

describe("overlay and loading", () => {
  it("draws words one by one only when they spell the line", () => {
    expect(wordsSpellText([{ word: "Hello", start: 0, end: 1 }, { word: "world", start: 1, end: 2 }], "Hello, world!")).toBe(true);
    expect(wordsSpellText([{ word: "Hello", start: 0, end: 1 }], "Hello world")).toBe(false);
    expect(currentWord([{ start: 0, end: 1 }, { start: 1, end: 2 }], 1.2)).toBe(1);
    expect(currentWord([{ start: 1, end: 2 }], 0.5)).toBe(-1);
  });

  it.each([
    ["video", 960, 540, 1920, 1080, [24, 1, 4]],
    ["video", 540, 960, 1080, 1920, [24, 1, 4]],
    ["audio", 4000, 100, undefined, undefined, [38, 0.5, 4]],
  ] as const)("scales a %s style to %sx%s", (kind, w, h, vw, vh, [font, stroke, offset]) => {
    const s = styleScaler(kind, w, h, vw, vh);
    expect([s.font(48), s.stroke(kind === "audio" ? 0.1 : 2), s.offset(2)]).toEqual([font, stroke, offset]);
  });

  it("finds the line under the playhead, the last one's end included", () => {
    const lines = [line(0, 1), line(1, 2)];
    expect([lineAtPlayhead(lines, 0.5), lineAtPlayhead(lines, 1), lineAtPlayhead(lines, 2), lineAtPlayhead(lines, 3)]).toEqual([0, 1, 1, -1]);
  });

  it("shows the line that starts where the one before it ends, and a gap's end still as the line's", () => {
    const lines = [line(0, 1), line(1, 2), line(3, 4)];
    expect([0.5, 1, 2, 2.5, 4].map((t) => lineAt(lines, t)?.start ?? null)).toEqual([0, 1, 1, null, 3]);
  });

  it("reads peaks of one or more channels and refuses anything else", () => {
    expect(peaksFromFile({ data: [0.1, 0.2] })).toEqual([[0.1, 0.2]]);
    expect(peaksFromFile({ data: [[0.1], [0.2]] })).toEqual([[0.1], [0.2]]);
    for (const bad of [{}, { data: [] }, { data: ["x"] }, null]) expect(peaksFromFile(bad)).toBeNull();
  });

  it.each([
    ["HTTP 404", "找不到文件,请将文件放回原位置,再执行刷新"],
    ["Failed to fetch", "找不到文件,请将文件放回原位置,再执行刷新"],
    ["decode", "加载失败: decode"],
  ])("a load failure %s reads %s", (m, text) => expect(loadFailureText(m)).toBe(text));
});
