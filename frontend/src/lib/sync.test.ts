import { afterEach, describe, expect, it, vi } from "vitest";
import { stubFilesCore } from "./fakeCore";
import { checkProjectFiles } from "./sync";
import { normalizeProject, type Project } from "./project";

const fakeCore = (files: Map<string, string>, onRead?: (path: string, count: number) => void) =>
  stubFilesCore(files, { onRead });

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
});
