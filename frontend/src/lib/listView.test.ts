import { describe, expect, it } from "vitest";
import type { SetStateAction, UIEvent } from "react";
import { followScroll, type ListView } from "./listView";

describe("the list's scroll handler", () => {
  // React clears currentTarget once the handlers ran; the updater runs after that.
  it.each([
    [0, 4400, { top: 4400, height: 600 }],
    [4400, 0, { top: 0, height: 600 }],
  ])("from %s to %s: the position read at the event reaches the view", (from, to, want) => {
    const updates: SetStateAction<ListView>[] = [];
    const event = { currentTarget: { scrollTop: to } } as unknown as UIEvent<HTMLElement>;
    followScroll((u) => updates.push(u))(event);
    (event as { currentTarget: unknown }).currentTarget = null;
    const before = { top: from, height: 600 };
    const after = updates.reduce<ListView>((v, u) => (typeof u === "function" ? u(v) : u), before);
    expect(after).toEqual(want);
  });

  it("keeps the view when the position did not change, so nothing redraws", () => {
    let update: SetStateAction<ListView> = (v) => v;
    followScroll((u) => (update = u))({ currentTarget: { scrollTop: 88 } } as unknown as UIEvent<HTMLElement>);
    const view = { top: 88, height: 600 };
    expect(typeof update === "function" && update(view)).toBe(view);
  });
});
