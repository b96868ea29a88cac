import { describe, expect, it } from "vitest";
import { tooltipPlace } from "./tooltip";

describe("where a hint is drawn", () => {
  const view = { width: 1000, height: 600 };
  const tip = { width: 200, height: 30 };
  it.each([
    ["under the control, centred", { left: 400, top: 100, width: 100, height: 30 }, { left: 350, top: 136 }],
    ["above a control at the bottom", { left: 400, top: 560, width: 100, height: 30 }, { left: 350, top: 524 }],
    ["inside the window at the left edge", { left: 0, top: 100, width: 20, height: 20 }, { left: 4, top: 126 }],
    ["inside the window at the right edge", { left: 980, top: 100, width: 20, height: 20 }, { left: 796, top: 126 }],
    ["never above the window", { left: 400, top: 10, width: 100, height: 580 }, { left: 350, top: 4 }],
  ])("%s", (_n, control, place) => expect(tooltipPlace(control, tip, view)).toEqual(place));
});
