import { afterEach, describe, expect, it, vi } from "vitest";
import {
  currentMediaIndex,
  emptyCliResult,
  isProjectRecord,
  mergeMediaFiles,
  mergePluginProject,
  movedProject,
  normalizeProject,
  type Project,
} from "./project";
import { serviceBase } from "../bridge";
import { ProjectStore } from "./stores";

const project = (over: Partial<Project> = {}): Project =>
  normalizeProject({ id: "p", name: "p", updatedAt: "2025-01-01T00:00:00.000Z", mediaFiles: [], ...over });

describe("project record", () => {
  it("normalises names, media files and missing members", () => {
    const p = normalizeProject({ name: "/x/y/proj/", mediaFiles: [{ path: 3, type: "mp3", segments: "no" }] }, undefined, new Date(0));
    expect(p.name).toBe("proj");
    expect(p.mediaFiles[0]).toMatchObject({ id: "media-0-0", path: "", name: "", type: "video", segments: [], origin_segments: [] });
    expect(p.cutPoints).toEqual([]);
    expect(p.createdAt).toBe(new Date(0).toISOString());
  });

  it("keeps the name the user typed when read through its folder", () => {
    expect(normalizeProject({ name: "批量 测试 项目 一" }, "批量_测试_项目_一").name).toBe("批量 测试 项目 一");
    // Saved under another name (a rename): the new one.
    expect(normalizeProject({ name: "old one" }, "new one").name).toBe("new one");
    expect(normalizeProject({}, "批量_测试").name).toBe("批量_测试");
  });

  it("moves the paths inside the old folder when the folder is renamed", () => {
    const p = project({
      audio_path: "/q/old p/media/a.wav",
      video_path: "/elsewhere/a.mp4",
      mediaFiles: [
        { path: "/elsewhere/a.mp4", audio_path: "/q/old p/media/a.wav", peaks_json_path: "/q/old p/media/a.peaks.json" },
        { path: "/q/old p/media/b.mp3", note: "/q/old px/b" },
      ] as never,
    });
    const m = movedProject(p, "/q/old p/", "/q/新");
    expect(m.audio_path).toBe("/q/新/media/a.wav");
    expect(m.video_path).toBe("/elsewhere/a.mp4");
    expect(m.mediaFiles[0]).toMatchObject({ path: "/elsewhere/a.mp4", audio_path: "/q/新/media/a.wav", peaks_json_path: "/q/新/media/a.peaks.json" });
    expect(m.mediaFiles[1]).toMatchObject({ path: "/q/新/media/b.mp3", note: "/q/old px/b" });
  });

  it.each([
    ["the window's record", { id: "1736000000000", name: "a", mediaFiles: [], cutPoints: [] }, true],
    ["quorle-cli's record", { id: "project-1736000000000", name: "a", mediaFiles: [] }, true],
    ["an id of the program alone", { id: "project-1", name: "a" }, true],
    ["an editor plug-in's record", { name: "a", source_video_paths: ["/v.mp4"] }, true],
    ["a media list without an id", { name: "a", mediaFiles: [] }, true],
    ["a web site's package file", { name: "my-site", version: "1.0.0" }, false],
    ["an id of another program", { id: "site-1", name: "a" }, false],
    ["no name", { id: "project-1", mediaFiles: [] }, false],
    ["a name that is no string", { id: "project-1", name: 3, mediaFiles: [] }, false],
    ["an id that is no string", { id: 1, name: "a", mediaFiles: [] }, false],
    ["an id of null", { id: null, name: "a", mediaFiles: [] }, false],
    ["a media list that is no list", { id: "project-1", name: "a", mediaFiles: {} }, false],
    ["source videos that are no list", { name: "a", source_video_paths: "/v.mp4" }, false],
    ["a list", [{ name: "a", mediaFiles: [] }], false],
    ["a string", "project", false],
    ["null", null, false],
    ["an empty object", {}, false],
  ])("%s is a project record or not", (_what, value, expected) => {
    expect(isProjectRecord(value)).toBe(expected);
  });

  it("finds the current media file by path or audio path, wherever it is in the list", () => {
    const files = [{ path: "/a.mp4", audio_path: "/a.wav" }, { path: "/b.wav" }];
    expect(currentMediaIndex(project({ mediaFiles: files as never, audio_path: "/a.wav" }))).toBe(0);
    expect(currentMediaIndex(project({ mediaFiles: files as never, audio_path: "/b.wav" }))).toBe(1);
    expect(currentMediaIndex(project({ mediaFiles: files as never, audio_path: "/c.wav" }))).toBe(-1);
  });
});

describe("files other programs wrote", () => {
  it("lays a cli entry over the file with its path and appends the other", () => {
    const p = project({ mediaFiles: [{ id: "1", path: "/a.wav", name: "a", lang: "zh" }] as never });
    const out = mergeMediaFiles(p.mediaFiles, [{ path: "/a.wav", lang: "en" }, { path: "/b.wav", name: "b" }]);
    expect(out.map((m) => [m.id, m.path, m.lang])).toEqual([
      ["1", "/a.wav", "en"],
      [undefined, "/b.wav", undefined],
    ]);
  });

  it("empties cli_result.json keeping its identity", () => {
    expect(emptyCliResult({ id: "x", name: "n", createdAt: "c", mediaFiles: [{}] }, "now")).toEqual({ id: "x", name: "n", createdAt: "c", updatedAt: "now", mediaFiles: [] });
    expect(emptyCliResult({}, "now")).toEqual({ id: "", name: "", createdAt: "now", updatedAt: "now", mediaFiles: [] });
  });

  it("takes the editor plug-in's files only from a newer project.json", () => {
    const open = project({ mediaFiles: [{ id: "1", path: "/a" }, { id: "2", path: "/b", from: "dav" }, { id: "3", path: "/c" }] as never });
    const file = { updatedAt: "2025-01-02T00:00:00.000Z", mediaFiles: [{ id: "x", path: "/c", from: "dav" }, { id: "y", path: "/y", from: "dav" }, { id: "z", path: "/z" }] };
    const merged = mergePluginProject(open, file)!;
    expect(merged.mediaFiles.map((m) => m.id)).toEqual(["1", "x", "y"]);
    expect(merged.updatedAt).toBe(file.updatedAt);
    expect(mergePluginProject(open, { ...file, updatedAt: open.updatedAt })).toBeNull();
    expect(mergePluginProject(open, { ...file, mediaFiles: [{ id: "z", path: "/z" }] })).toBeNull();
  });
});

describe("service address", () => {
  it("uses the local service from the development server only", () => {
    expect(serviceBase({ hostname: "localhost", port: "5173" })).toBe("http://localhost:4001");
    expect(serviceBase({ hostname: "localhost", port: "80" })).not.toBe("http://localhost:4001");
  });
});

describe("project list shared with quorle-cli", () => {
  afterEach(() => vi.unstubAllGlobals());
  // app.json's store as the core keeps it; `between` runs once, as another
  // writer, after the page has read the list and before its write lands.
  function store(doc: Record<string, unknown>, between: () => void) {
    let other = between;
    vi.stubGlobal("window", {
      __QUORLE__: {
        invoke: async (cmd: string, args: { key: string; value?: unknown; expected?: unknown }) => {
          if (cmd === "plugin:store|get") return doc[args.key] ?? null;
          if (cmd !== "plugin:store|set") throw new Error(`unknown ${cmd}`);
          other();
          other = () => {};
          if (JSON.stringify(doc[args.key] ?? null) !== JSON.stringify(args.expected)) return false;
          doc[args.key] = args.value;
          return true;
        },
        listen: () => () => {},
      },
    });
  }

  it("keeps a project another program listed while the page changed the list", async () => {
    const t = "2025-01-01T00:00:00.000Z";
    const doc: Record<string, unknown> = { project_list: { projects: [{ name: "old", path: "/p/old", createdAt: t, updatedAt: t }] } };
    const cli = { name: "cli", path: "/p/cli", createdAt: t, updatedAt: t };
    store(doc, () => {
      const list = doc.project_list as { projects: unknown[] };
      doc.project_list = { ...list, projects: [...list.projects, cli] };
    });
    expect(await ProjectStore.addProject({ name: "page", path: "/p/page" })).toBe(true);
    const names = (doc.project_list as { projects: { name: string }[] }).projects.map((p) => p.name);
    expect(names.sort()).toEqual(["cli", "old", "page"]);

    store(doc, () => {});
    expect(await ProjectStore.removeProject("old")).toBe(true);
    expect((doc.project_list as { projects: { name: string }[] }).projects.map((p) => p.name).sort()).toEqual(["cli", "page"]);
  });
});
