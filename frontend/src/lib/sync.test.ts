import { afterEach, describe, expect, it, vi } from "vitest";
import { stubCore, type Handlers } from "./fakeCore";
import { checkProjectFiles } from "./sync";
import { normalizeProject, type Project } from "./project";
import { applyProjectChanges, sameValue } from "./projectChanges";

// An in-memory core: the plug-ins the check uses, over a map of files.
function fakeCore(files: Map<string, string>, onRead?: (path: string, count: number) => void) {
  const stores = new Map<string, Record<string, unknown>>([["app.json", { app_config: { projectDirectory: "/p" } }]]);
  const reads = new Map<string, number>();
  const handlers: Handlers = {
    "plugin:path|join": (a) => (a.paths as string[]).join("/").replace(/\/+/g, "/"),
    "plugin:fs|exists": (a) => files.has(a.path as string) || [...files.keys()].some((k) => k.startsWith(`${a.path}/`)) || a.path === "/p",
    "plugin:fs|mkdir": () => null,
    "plugin:fs|read_text_file": (a) => {
      const p = a.path as string;
      const n = (reads.get(p) ?? 0) + 1;
      reads.set(p, n);
      const text = files.get(p);
      onRead?.(p, n);
      if (text === undefined) throw new Error("missing " + p);
      return text;
    },
    "plugin:fs|write_text_file": (a) => void files.set(a.path as string, a.data as string),
    // The core's two writers of the shared files, over the same map.
    save_project_changes: (a) => {
      const file = `${a.projectDir}/project.json`;
      const now = files.has(file) ? JSON.parse(files.get(file)!) : a.record;
      const next = applyProjectChanges(now, a.changes as never);
      files.set(file, JSON.stringify(next));
      return next;
    },
    clear_cli_result_entries: (a) => {
      const file = `${a.projectDir}/cli_result.json`;
      const doc = JSON.parse(files.get(file)!);
      for (const taken of a.mediaFiles as unknown[]) {
        const at = doc.mediaFiles.findIndex((m: unknown) => sameValue(m, taken));
        if (at >= 0) doc.mediaFiles.splice(at, 1);
      }
      files.set(file, JSON.stringify(doc));
      return { left: doc.mediaFiles.length };
    },
    "plugin:store|get": (a) => stores.get(a.path as string)?.[a.key as string] ?? null,
    "plugin:store|set": (a) => {
      const s = stores.get(a.path as string) ?? {};
      s[a.key as string] = a.value;
      stores.set(a.path as string, s);
    },
  };
  stubCore(handlers);
}

afterEach(() => vi.unstubAllGlobals());

const cli = (mediaFiles: unknown[]) => JSON.stringify({ id: "i", name: "proj", createdAt: "c", mediaFiles });
const open = () =>
  normalizeProject({ id: "i", name: "proj", updatedAt: "2025-01-01T00:00:00.000Z", mediaFiles: [{ id: "a", path: "/m/a.wav", name: "a" }] });

describe("file synchronisation", () => {
  it("merges new media files over the project as it is then, and empties the file", async () => {
    const files = new Map([["/p/proj/cli_result.json", cli([{ path: "/m/a.wav", lang: "en" }, { path: "/m/b.wav" }])]]);
    fakeCore(files);
    let current: Project = open();
    // An edit the user makes while the check runs.
    const edited = { ...current, description: "typed meanwhile" };
    await checkProjectFiles("proj", { current: () => edited, open: (p) => (current = p) });
    expect(current.description).toBe("typed meanwhile");
    expect(current.mediaFiles.map((m) => [m.path, m.lang])).toEqual([["/m/a.wav", "en"], ["/m/b.wav", undefined]]);
    expect(JSON.parse(files.get("/p/proj/cli_result.json")!)).toMatchObject({ id: "i", name: "proj", createdAt: "c", mediaFiles: [] });
    // Sent as changes of the file as it is: the record's own keys and the new entries.
    expect(JSON.parse(files.get("/p/proj/project.json")!)).toMatchObject({ description: "typed meanwhile" });
    expect(JSON.parse(files.get("/p/proj/project.json")!).mediaFiles).toHaveLength(2);
  });

  it("keeps entries a run wrote after the file was read", async () => {
    const path = "/p/proj/cli_result.json";
    const files = new Map([[path, cli([{ path: "/m/b.wav" }])]]);
    // A run adds an entry right after the window read the file.
    fakeCore(files, (p, n) => n === 1 && p === path && files.set(path, cli([{ path: "/m/b.wav" }, { path: "/m/c.wav" }])));
    let current: Project = open();
    await checkProjectFiles("proj", { current: () => current, open: (p) => (current = p) });
    expect(current.mediaFiles.map((m) => m.path)).toEqual(["/m/a.wav", "/m/b.wav"]);
    expect(JSON.parse(files.get(path)!).mediaFiles).toEqual([{ path: "/m/c.wav" }]);
  });
});

describe("a change another program made to the open project's file", () => {
  it("reaches the open record at the next check, once", async () => {
    const file = "/p/proj/project.json";
    const read = { id: "i", name: "proj", updatedAt: "t0", mediaFiles: [{ id: "a", path: "/m/a.wav", segments: [] }] };
    const files = new Map([[file, JSON.stringify(read)]]);
    fakeCore(files);
    const { loadProjectConfig, onOutsideProjectChanges } = await import("./projects");
    const seen: unknown[] = [];
    onOutsideProjectChanges((name, changes) => seen.push([name, changes]));
    await loadProjectConfig("proj");
    // A batch writes the file's lines.
    files.set(file, JSON.stringify({ ...read, mediaFiles: [{ ...read.mediaFiles[0], segments: [{ text: "batch" }] }] }));
    const hooks = { current: () => normalizeProject(read), open: () => {} };
    await checkProjectFiles("proj", hooks);
    await checkProjectFiles("proj", hooks);
    expect(seen).toEqual([["proj", { media: [{ id: "a", path: "/m/a.wav", set: { segments: [{ text: "batch" }] } }] }]]);
    onOutsideProjectChanges(() => {});
  });

  it("is not undone by a save whose record was handed over before the change arrived", async () => {
    const file = "/p/proj/project.json";
    const media = (text: string, b: unknown[]) => [
      { id: "a", path: "/m/a.wav", segments: [{ text }] },
      { id: "b", path: "/m/b.wav", segments: b },
    ];
    const read = { id: "i", name: "proj", updatedAt: "t0", mediaFiles: media("old", []) };
    const files = new Map([[file, JSON.stringify(read)]]);
    fakeCore(files);
    const { knownFiles, loadProjectConfig, saveProjectConfig } = await import("./projects");
    await loadProjectConfig("proj");
    // The window's next record is made and its save waits (a timer, a look at the folder) ...
    const known = knownFiles();
    const later = normalizeProject({ ...read, mediaFiles: media("second edit", []) });
    // ... while a batch writes file b's lines, which the answer of the save before brings in.
    files.set(file, JSON.stringify({ ...read, mediaFiles: media("old", [{ text: "batch" }]) }));
    await saveProjectConfig("proj", normalizeProject({ ...read, mediaFiles: media("first edit", []) }));
    await saveProjectConfig("proj", later, { known });
    const saved = JSON.parse(files.get(file)!).mediaFiles;
    expect(saved.map((m: { segments: unknown[] }) => m.segments)).toEqual([[{ text: "second edit" }], [{ text: "batch" }]]);
  });

  it("keeps what a save handed over while an earlier one was under way removed, and lets the program end after both", async () => {
    const file = "/p/proj/project.json";
    const entry = (id: string) => ({ id, path: `/m/${id}.mp4`, segments: [] });
    const read = { id: "i", name: "proj", updatedAt: "t0", mediaFiles: [] };
    const files = new Map([[file, JSON.stringify(read)]]);
    fakeCore(files);
    const { loadProjectConfig, saveProjectConfig, savesSettled } = await import("./projects");
    await loadProjectConfig("proj");
    const stored = () => JSON.parse(files.get(file)!).mediaFiles.map((m: { id: string }) => m.id);
    // An import's one-second save of three new cards, and before its answer the
    // save of the opened card, after two of them were refused.
    void saveProjectConfig("proj", normalizeProject({ ...read, mediaFiles: ["v", "t", "e"].map(entry) }), { onlyIfKept: true });
    void saveProjectConfig("proj", normalizeProject({ ...read, mediaFiles: [entry("v")], audio_path: "/m/v.wav" }));
    // The quit's request comes now: both have written when it is answered.
    await savesSettled();
    expect(stored()).toEqual(["v"]);
    expect(JSON.parse(files.get(file)!).audio_path).toBe("/m/v.wav");
  });
});
