import { createElement } from "react";
import { act, create, type ReactTestRenderer } from "react-test-renderer";
import { afterEach, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { stubFilesCore } from "../lib/fakeCore";
import { savesSettled } from "../lib/projects";
import { projectChanges, type ProjectChanges } from "../lib/projectChanges";
import { ProjectProvider, useProject, type ProjectContextValue } from "./ProjectContext";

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
  stubFilesCore(files);
  await invoke("plugin:store|set", { path: "app.json", key: "app_config", value: { projectDirectory: "/p", currentProject: "/p/clip" } });

  let root!: ReactTestRenderer;
  await act(async () => void (root = create(createElement(ProjectProvider, null, createElement(Probe)))));
  await vi.waitFor(() => expect(ctx.project?.name).toBe("clip"));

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
  stubFilesCore(files, {
    beforeSave: () => {
      if (locked) throw new Error(busy);
    },
  });
  await invoke("plugin:store|set", { path: "app.json", key: "app_config", value: { projectDirectory: "/p", currentProject: "/p/clip" } });
  let root!: ReactTestRenderer;
  await act(async () => void (root = create(createElement(ProjectProvider, null, createElement(Probe)))));
  await vi.waitFor(() => expect(ctx.project?.name).toBe("clip"));

  act(() => {
    const open = ctx.projectRef.current!;
    ctx.setProject({ ...open, mediaFiles: [{ ...open.mediaFiles[0], segments: [line("1", "改过的第一行")] }] });
  });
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
