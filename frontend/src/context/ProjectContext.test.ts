import { createElement } from "react";
import { act, create, type ReactTestRenderer } from "react-test-renderer";
import { afterEach, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { stubFilesCore, type FilesCore } from "../lib/fakeCore";
import { savesSettled } from "../lib/projects";
import { projectChanges, type ProjectChanges } from "../lib/projectChanges";
import { ProjectProvider, savePendingProject, saveRetry, useProject, type ProjectContextValue } from "./ProjectContext";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The provider's listener of other programs' changes, called here at the
// moment a test chooses (in the window: when a save's answer or the 5 s check
// brings them, which may fall just before the user's next key).
let outside: (name: string, changes: ProjectChanges) => void = () => {};
vi.mock("../lib/projects", async (original) => {
  const real = await original<typeof import("../lib/projects")>();
  return {
    ...real,
    onOutsideProjectChanges: (listener: typeof outside) => {
      outside = listener;
      real.onOutsideProjectChanges(listener);
    },
  };
});

let ctx!: ProjectContextValue;
function Probe() {
  ctx = useProject();
  return null;
}

const line = (id: string, text: string) => ({ id, start: 0, end: 1, text });
const texts = (f: { mediaFiles: { segments: { text: string }[] }[] }) => f.mediaFiles.map((m) => m.segments.map((s) => s.text));

afterEach(() => vi.unstubAllGlobals());

/** Types into the open project's only line. */
const editOnlyLine = (text: string) =>
  act(() => {
    const open = ctx.projectRef.current!;
    ctx.setProject({ ...open, mediaFiles: [{ ...open.mediaFiles[0], segments: [line("1", text)] }] });
  });

/** The provider over a core of `files`, with "clip" open as at a start; gives its renderer. */
async function openClip(files: Map<string, string>, hooks: FilesCore = {}): Promise<ReactTestRenderer> {
  stubFilesCore(files, hooks);
  await invoke("plugin:store|set", { path: "app.json", key: "app_config", value: { projectDirectory: "/p", currentProject: "/p/clip" } });
  let root!: ReactTestRenderer;
  await act(async () => void (root = create(createElement(ProjectProvider, null, createElement(Probe)))));
  await vi.waitFor(() => expect(ctx.project?.name).toBe("clip"));
  return root;
}

// Another program's lines reach the window while the user edits: both are
// drawn in one render, and the edit still gets its one-second save.
it("saves an edit drawn in the same render as another program's lines", async () => {
  const file = "/p/clip/project.json";
  const record = {
    id: "project-1",
    name: "clip",
    mediaFiles: [
      { id: "m1", path: "/m/a.wav", segments: [line("1", "第一行")] },
      { id: "m2", path: "/m/b.wav", segments: [] },
    ],
  };
  const files = new Map([[file, JSON.stringify(record)]]);
  const root = await openClip(files);

  // A batch writes the second file's lines; the window learns of them, and
  // the user's key comes before the page has drawn them.
  const batch = JSON.parse(files.get(file)!);
  batch.mediaFiles[1].segments = [line("1", "今天天气很好")];
  files.set(file, JSON.stringify(batch));
  act(() => {
    outside("clip", projectChanges(record, batch));
    const open = ctx.projectRef.current!;
    const [first, second] = open.mediaFiles;
    ctx.setProject({ ...open, mediaFiles: [{ ...first, segments: [line("1", "窗口改的第一行")] }, second] });
  });
  expect(texts(ctx.project!)).toEqual([["窗口改的第一行"], ["今天天气很好"]]);

  await act(async () => {
    await new Promise((r) => setTimeout(r, 1300));
    await savesSettled();
  });
  expect(texts(JSON.parse(files.get(file)!))).toEqual([["窗口改的第一行"], ["今天天气很好"]]);
  act(() => root.unmount());
});

// A save refused while another program keeps the project's lock: the edit
// stays open and marked unsaved with the core's reason, and goes to disk by
// itself once the lock is given back.
it("keeps an edit whose save failed, marked unsaved, and saves it once the lock is free", async () => {
  const file = "/p/clip/project.json";
  const record = { id: "project-1", name: "clip", mediaFiles: [{ id: "m1", path: "/m/a.wav", segments: [line("1", "第一行")] }] };
  const files = new Map([[file, JSON.stringify(record)]]);
  const busy = "写入项目文件失败: 锁文件 /p/clip/.project.json.lock 被另一个程序占用，等待超时，未写入 /p/clip/project.json";
  let locked = true;
  const root = await openClip(files, {
    beforeSave: () => {
      if (locked) throw new Error(busy);
    },
  });

  editOnlyLine("改过的第一行");
  await act(async () => {
    await new Promise((r) => setTimeout(r, 1300));
    await savesSettled();
  });
  expect(ctx.saveFailure).toBe(busy);
  expect(texts(ctx.project!)).toEqual([["改过的第一行"]]);
  expect(texts(JSON.parse(files.get(file)!))).toEqual([["第一行"]]);

  locked = false;
  await act(async () => {
    await new Promise((r) => setTimeout(r, 3300));
    await savesSettled();
  });
  expect(ctx.saveFailure).toBeNull();
  expect(texts(JSON.parse(files.get(file)!))).toEqual([["改过的第一行"]]);
  act(() => root.unmount());
}, 10_000);

// Edits that follow one another while another program keeps the lock (each
// save waits out its bound, then fails, and is tried again sooner than a
// bound): one save runs at a time, a newer edit or a retry joins the save
// that waits instead of adding one, so the quit's save of the pending edits
// ends within two of those waits; once the lock is free, every edit goes in.
it.each([
  ["two edits, the second while the first save waits", [1200]],
  ["three edits, the last after the first save failed", [1200, 500]],
])("%s: one save at a time, and the quit's save ends", async (_name, gaps) => {
  const file = "/p/clip/project.json";
  const lines3 = [line("1", "第一行"), line("2", "第二行"), line("3", "第三行")];
  const record = { id: "project-1", name: "clip", mediaFiles: [{ id: "m1", path: "/m/a.wav", segments: lines3 }] };
  const files = new Map([[file, JSON.stringify(record)]]);
  const busy = "锁文件 /p/clip/.project.json.lock 被另一个程序占用，等待超时";
  const bound = 500;
  saveRetry.ms = 150; // as 3 s against the 10 s a save waits on a held lock
  let locked = true;
  let running = 0;
  let most = 0;
  const root = await openClip(files, {
    beforeSave: async () => {
      most = Math.max(most, ++running);
      await new Promise((r) => setTimeout(r, locked ? bound : 0));
      running--;
      if (locked) throw new Error(busy);
    },
  });

  const edit = (i: number) =>
    act(() => {
      const open = ctx.projectRef.current!;
      const segs = open.mediaFiles[0].segments.map((s, k) => (k === i ? { ...s, text: `改过的第${i + 1}行` } : s));
      ctx.setProject({ ...open, mediaFiles: [{ ...open.mediaFiles[0], segments: segs }] });
    });
  edit(0);
  for (const [k, gap] of gaps.entries()) {
    await act(() => new Promise((r) => setTimeout(r, gap)));
    edit(k + 1);
  }
  // The save under way, then the newest edit's.
  let ended = "";
  await act(async () => {
    const waited = new Promise<string>((r) => setTimeout(() => r("still waiting"), 2 * bound + 400));
    ended = await Promise.race([savePendingProject().then(() => "saved"), waited]);
  });
  expect(ended).toBe("saved");
  expect(most).toBe(1);
  expect(ctx.saveFailure).toBe(busy);
  const edited = [0, ...gaps.map((_, k) => k + 1)];
  const want = lines3.map((l, k) => (edited.includes(k) ? `改过的第${k + 1}行` : l.text));
  expect(texts(ctx.project!)).toEqual([want]);
  expect(texts(JSON.parse(files.get(file)!))).toEqual([lines3.map((l) => l.text)]);

  locked = false;
  await act(async () => {
    await new Promise((r) => setTimeout(r, bound + 400));
    await savePendingProject();
  });
  saveRetry.ms = 3000;
  expect(most).toBe(1);
  expect(ctx.saveFailure).toBeNull();
  expect(texts(JSON.parse(files.get(file)!))).toEqual([want]);
  act(() => root.unmount());
}, 15_000);

// The open project's folder deleted from outside: an edit's save says the
// project is gone, keeps the edit in the editor marked unsaved, and makes no
// folder, on its first try and on its retries.
it("keeps an edit of a project deleted from outside unsaved, saying so, and makes no folder", async () => {
  const file = "/p/clip/project.json";
  const record = { id: "project-1", name: "clip", mediaFiles: [{ id: "m1", path: "/m/a.wav", segments: [line("1", "第一行")] }] };
  const files = new Map([[file, JSON.stringify(record)]]);
  saveRetry.ms = 150;
  const root = await openClip(files);

  files.delete(file);
  editOnlyLine("改过的第一行");
  await act(async () => {
    await new Promise((r) => setTimeout(r, 1600));
    await savePendingProject();
  });
  saveRetry.ms = 3000;
  expect(ctx.saveFailure).toBe('项目 "clip" 已不存在');
  expect(texts(ctx.project!)).toEqual([["改过的第一行"]]);
  expect([...files.keys()].filter((k) => k.startsWith("/p/clip"))).toEqual([]);
  expect(await invoke("plugin:fs|exists", { path: "/p/clip" })).toBe(false);
  act(() => root.unmount());
});
