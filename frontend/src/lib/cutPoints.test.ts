import { describe, expect, it } from "vitest";
import { cutPointJump } from "./cutPoints";

const cuts = [
  { startTime: 30, endTime: 31, enabled: false },
  { startTime: 10, endTime: 12, enabled: true },
];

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
