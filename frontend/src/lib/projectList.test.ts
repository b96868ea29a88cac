import { describe, expect, it } from "vitest";
import { changeListing, lastListing, refreshedInPlace, rememberListing, type ProjectEntry } from "./projectList";

const entry = (name: string, createdAt = "2025-01-01T00:00:00.000Z"): ProjectEntry => ({
  name,
  path: "",
  createdAt,
  updatedAt: createdAt,
});
const names = (rows: { name: string; gone?: boolean }[]) => rows.map((r) => (r.gone ? `${r.name}(gone)` : r.name));

describe("the list dialog's rows refreshed in place", () => {
  it.each([
    ["the same rows", ["b", "a"], ["b", "a"], ["b", "a"]],
    // A project made since would go first in the fresh order: it comes last, nothing moves.
    ["a new project", ["b", "a"], ["c", "b", "a"], ["b", "a", "c"]],
    ["a project gone meanwhile", ["c", "b", "a"], ["c", "a"], ["c", "b(gone)", "a"]],
    ["a project renamed by another program", ["b", "a"], ["b", "a2"], ["b", "a(gone)", "a2"]],
    ["a first listing of nothing", [], ["a"], ["a"]],
  ])("%s", (_, shown, fresh, expected) => {
    expect(names(refreshedInPlace(shown.map((n) => entry(n)), fresh.map((n) => entry(n))))).toEqual(expected);
  });

  it("shows the fresh values of a row that stays", () => {
    const rows = refreshedInPlace([entry("a")], [{ ...entry("a"), description: "新的" }]);
    expect(rows[0].description).toBe("新的");
  });
});

describe("the last listing", () => {
  it("is kept newest created first without gone rows, and follows the window's own changes", () => {
    rememberListing([
      entry("old", "2025-01-01T00:00:00.000Z"),
      { ...entry("gone", "2025-03-01T00:00:00.000Z"), gone: true },
      entry("newer", "2025-02-01T00:00:00.000Z"),
    ]);
    expect(names(lastListing()!)).toEqual(["newer", "old"]);
    changeListing({ add: entry("made", "2025-04-01T00:00:00.000Z") });
    changeListing({ rename: ["old", "renamed"] });
    changeListing({ remove: "newer" });
    expect(names(lastListing()!)).toEqual(["made", "renamed"]);
    expect(lastListing()!.some((r) => "gone" in r)).toBe(false);
  });
});
