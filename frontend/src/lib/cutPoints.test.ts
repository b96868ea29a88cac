import { describe, expect, it } from "vitest";
import { cutPointJump, removeCutPoints } from "./cutPoints";

const cuts = [
  { startTime: 30, endTime: 31, enabled: false },
  { startTime: 10, endTime: 12, enabled: true },
];
const spans = (lines: { start: number; end: number }[]) => lines.map((l) => [l.start, l.end]);

describe("removeCutPoints", () => {
  it.each([
    ["a line across a cut keeps both outer parts, the second shifted", [[9, 13]], [[9, 10], [10, 11]]],
    ["a line after the cut moves earlier by its length", [[40, 41]], [[38, 39]]],
    ["a line before the cut stays", [[1, 2]], [[1, 2]]],
    ["a line inside the cut disappears", [[10.5, 11.5]], []],
    ["a piece of 0.05 s left by a cut is dropped", [[9.95, 11]], []],
    ["a disabled cut changes nothing", [[30, 32]], [[28, 30]]],
  ])("%s", (_name, input, expected) => {
    const lines = input.map(([start, end]) => ({ start, end, text: "x" }));
    expect(spans(removeCutPoints(lines, cuts))).toEqual(expected);
  });

  it("clips and shifts the words with their piece", () => {
    const line = {
      start: 9,
      end: 13,
      text: "ab",
      words: [
        { word: "a", start: 9, end: 10.5 },
        { word: "b", start: 12.5, end: 13 },
      ],
    };
    const [first, second] = removeCutPoints([line], cuts);
    expect(first.words).toEqual([{ word: "a", start: 9, end: 10 }]);
    expect(second.words).toEqual([{ word: "b", start: 10.5, end: 11 }]);
  });

  it("counts overlapping cuts once", () => {
    const overlapping = [
      { startTime: 10, endTime: 12, enabled: true },
      { startTime: 11, endTime: 13, enabled: true },
    ];
    expect(spans(removeCutPoints([{ start: 20, end: 21, text: "" }], overlapping))).toEqual([[17, 18]]);
  });

  it("leaves the list as it is without enabled cuts", () => {
    const lines = [{ start: 1, end: 2, text: "a" }];
    expect(removeCutPoints(lines, [{ startTime: 0, endTime: 5, enabled: false }])).toBe(lines);
  });
});

describe("cutPointJump", () => {
  it.each([
    [9.9, 12],
    [9.84, 12],
    [11.99, 12],
    [9.8, null],
    [12, null],
    [30.5, null],
  ])("at %s s playback continues at %s", (t, expected) => {
    expect(cutPointJump(cuts, t)).toBe(expected);
  });
});
