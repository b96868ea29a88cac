import { afterEach, describe, expect, it, vi } from "vitest";
import { stubCore } from "./fakeCore";
import { noteRename, ownProjectFolder, projectFolder } from "./stores";

// An in-memory core with the projects folder /p holding `folders`.
function fakeCore(folders: Set<string>) {
  stubCore({
    "plugin:path|join": (a) => (a.paths as string[]).join("/").replace(/\/+/g, "/"),
    "plugin:fs|exists": (a) => a.path === "/p" || folders.has(a.path as string),
    "plugin:store|get": (a) => (a.key === "app_config" ? { projectDirectory: "/p" } : null),
  });
}

afterEach(() => vi.unstubAllGlobals());

describe("a project's folder after a rename", () => {
  // Renamed A -> B in this session; a delete goes to ownProjectFolder.
  it.each([
    ["A's folder gone: work of the old name follows to B", ["/p/B"], "/p/B", "/p/A"],
    ["A's folder came back (quorle-cli, a batch): it is A's own", ["/p/A", "/p/B"], "/p/A", "/p/A"],
  ])("%s", async (_what, folders, resolved, own) => {
    fakeCore(new Set(folders));
    noteRename("A", "B", "/p/A", "/p/B");
    expect(await projectFolder("A")).toBe(resolved);
    expect(await ownProjectFolder("A")).toBe(own);
    expect(await projectFolder("B")).toBe("/p/B");
  });
});
