import { describe, expect, it } from "vitest";
import { keep, kept } from "./keptState";

describe("state kept across a redraw of a panel", () => {
  it("is found again in its scope only, and a new scope drops the old one's", () => {
    const a = "talk\n/media/a.wav";
    const b = "talk\n/media/b.wav";
    keep(a, "history", [1, 2, 3]);
    keep(a, "search", "公园");
    expect(kept(a, "history")).toEqual([1, 2, 3]);
    expect(kept(a, "search")).toBe("公园");
    // Another media file of the same project starts with nothing of it.
    expect(kept(b, "history")).toBeUndefined();
    keep(b, "search", "");
    expect(kept(b, "search")).toBe("");
    expect(kept(a, "history")).toBeUndefined();
    expect(kept(a, "search")).toBeUndefined();
  });
});
