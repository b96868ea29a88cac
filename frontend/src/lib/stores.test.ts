import { afterEach, describe, expect, it, vi } from "vitest";
import { stubCore } from "./fakeCore";
import { ProjectStore, noteRename, ownProjectFolder, projectFolder } from "./stores";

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

describe("a project list entry's path", () => {
  // Only "gone" is listed without a path: its folder was deleted by another program.
  function listCore(projects: { name: string; path: string }[]) {
    const t = "2025-01-01T00:00:00.000Z";
    const doc: Record<string, unknown> = {
      app_config: { projectDirectory: "/p" },
      project_list: { projects: projects.map((p) => ({ ...p, createdAt: t, updatedAt: t })) },
    };
    const made: string[] = [];
    stubCore({
      "plugin:path|join": (a) => (a.paths as string[]).join("/").replace(/\/+/g, "/"),
      "plugin:fs|exists": (a) => a.path === "/p",
      "plugin:fs|mkdir": (a) => void made.push(a.path as string),
      "plugin:store|get": (a) => doc[a.key as string] ?? null,
      "plugin:store|set": (a) => {
        doc[a.key as string] = a.value;
        return true;
      },
    });
    const paths = () => Object.fromEntries((doc.project_list as { projects: { name: string; path: string }[] }).projects.map((p) => [p.name, p.path]));
    return { made, paths };
  }

  it.each([
    ["listed again without a path", () => ProjectStore.addProject({ name: "gone", path: "" })],
    ["filled in where it is empty", () => ProjectStore.fixEmptyProjectPaths()],
    ["renamed without a folder given", () => ProjectStore.renameProject("gone", "gone")],
  ])("is the project's folder, and no folder is made when it is %s", async (_what, change) => {
    const { made, paths } = listCore([{ name: "gone", path: "" }, { name: "kept", path: "/p/kept" }]);
    await change();
    expect(paths()).toEqual({ gone: "/p/gone", kept: "/p/kept" });
    expect(made).toEqual([]);
  });
});
