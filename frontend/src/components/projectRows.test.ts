import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { stubFilesCore } from "../lib/fakeCore";
import type { ListedRow } from "../lib/projectList";

type Rec = Record<string, unknown>;
type Rows = typeof import("./ProjectListDialog");
type Projects = typeof import("../lib/projects");
type List = typeof import("../lib/projectList");

// The projects folder /p: "demo" open, with two media files; "v4" opened
// earlier in the session (it has a stored copy); "ext1" written by another
// program and never opened.
const record = (id: string, name: string, media: string[]) => ({
  id,
  name,
  createdAt: "2025-01-01T00:00:00.000Z",
  updatedAt: "2025-01-01T00:00:00.000Z",
  mediaFiles: media.map((m) => ({ id: m, path: `/p/${name}/media/${m}.wav`, name: `${m}.wav`, segments: [] })),
  ...(media.length ? { audio_path: `/p/${name}/media/${media[0]}.wav` } : {}),
});

async function world() {
  vi.resetModules();
  const files = new Map<string, string>([
    ["/p/demo/project.json", JSON.stringify(record("1798494594369", "demo", ["a", "b"]))],
    ["/p/v4/project.json", JSON.stringify(record("400", "v4", ["v"]))],
    ["/p/ext1/project.json", JSON.stringify(record("900", "ext1", []))],
  ]);
  stubFilesCore(files);
  await invoke("plugin:store|set", { path: "app.json", key: "app_config", value: { projectDirectory: "/p", currentProject: "/p/demo" } });
  const rows: Rows = await import("./ProjectListDialog");
  const projects: Projects = await import("../lib/projects");
  const list: List = await import("../lib/projectList");
  await projects.loadProjectConfig("v4");
  const open = (await projects.loadProjectConfig("demo"))!;
  const listed = await rows.refreshList();
  const folders = async () => (await invoke<{ name: string }[]>("plugin:fs|read_dir", { path: "/p" })).map((e) => e.name).sort();
  const records = () => [...files].filter(([k]) => k.endsWith("/project.json")).map(([, v]) => JSON.parse(v) as Rec);
  // Another program deletes the project's folder.
  const deleteOutside = (name: string) => {
    for (const k of [...files.keys()]) if (k.startsWith(`/p/${name}/`)) files.delete(k);
  };
  return { files, rows, projects, list, open, listed, folders, records, deleteOutside };
}

afterEach(() => vi.unstubAllGlobals());

describe("a row whose project another program deleted", () => {
  beforeEach(() => vi.spyOn(console, "log").mockImplementation(() => {}));

  // What each action on the row does; it must make nothing and open nothing.
  type World = Awaited<ReturnType<typeof world>>;
  const actions: [string, (w: World, row: ListedRow, opened: string[]) => Promise<void>][] = [
    ["click", async (w, row, opened) => {
      await expect(w.rows.openRow(row, async (n) => (opened.push(n), null))).rejects.toThrow(`项目 "${row.name}" 已不存在`);
    }],
    ["rename", async (w, row) => {
      await expect(w.rows.renameRow(row, `${row.name}new`, w.open)).rejects.toBeInstanceOf(w.projects.ProjectGone);
    }],
    ["list again", async (w, row) => {
      const shown = w.list.refreshedInPlace(w.listed, await w.rows.refreshList());
      expect(shown.find((r) => r.name === row.name)?.gone).toBe(true);
    }],
    ["delete", async (w, row, opened) => {
      const load = async (n: string) => (opened.push(n), null);
      await w.rows.deleteRow(row, w.open, load, async () => (opened.push("new"), w.open));
    }],
  ];
  const cases = actions.flatMap(([what, act]) =>
    [["opened in the window", "v4"], ["never opened", "ext1"]].map(([kind, name]) => [`${what}: ${kind}`, name, act] as const),
  );

  it.each(cases)("%s", async (_what, name, act) => {
    const w = await world();
    const row = w.listed.find((r) => r.name === name)!;
    expect(row).toBeDefined();
    const demoFile = w.files.get("/p/demo/project.json");
    const open = structuredClone(w.open);
    w.deleteOutside(name);
    const before = await w.folders();
    const opened: string[] = [];

    await act(w, row, opened);

    expect(await w.folders()).toEqual(before);
    const ids = w.records().map((r) => r.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(w.files.get("/p/demo/project.json")).toBe(demoFile);
    expect(w.open).toEqual(open);
    expect(opened).toEqual([]);
  });

  // The same from the header: the open project, deleted by another program, is not made again by a rename.
  it("renamed from the header while open is not made again", async () => {
    const w = await world();
    w.deleteOutside("demo");
    await expect(w.rows.renameProject(w.open, "demo2")).rejects.toBeInstanceOf(w.projects.ProjectGone);
    expect(await w.folders()).toEqual(["ext1", "v4"]);
  });
});

// A project still there is renamed with its own record: a never-opened one
// keeps its own id and media, and the open one is left as it was.
it("renames a never opened project from its own record", async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  const w = await world();
  const demoFile = w.files.get("/p/demo/project.json");
  const renamed = await w.rows.renameRow(w.listed.find((r) => r.name === "ext1")!, "ext1b", w.open);
  expect(renamed).toMatchObject({ id: "900", name: "ext1b", mediaFiles: [] });
  expect(await w.folders()).toEqual(["demo", "ext1b", "v4"]);
  expect(JSON.parse(w.files.get("/p/ext1b/project.json")!)).toMatchObject({ id: "900", name: "ext1b", mediaFiles: [] });
  expect(w.files.get("/p/demo/project.json")).toBe(demoFile);
});
