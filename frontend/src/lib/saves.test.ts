import { afterEach, describe, expect, it, vi } from "vitest";
import { stubFilesCore } from "./fakeCore";
import { normalizeProject } from "./project";
import {
  deleteProjectFolder,
  knownNow,
  loadProjectConfig,
  onOutsideProjectChanges,
  refreshFromDisk,
  saveProjectConfig,
  savesSettled,
} from "./projects";

type Rec = Record<string, unknown>;
const entry = (id: string, lines: string[] = []) => ({ id, path: `/m/${id}.wav`, segments: lines.map((text) => ({ text })) });

// One project with one media file "a"; each case drives the window's saves,
// another program's writes and the core's answers in its own order.
function world(name: string) {
  const file = `/p/${name}/project.json`;
  const read = { id: "i", name, updatedAt: "t0", mediaFiles: [entry("a", ["old"])] };
  const files = new Map([[file, JSON.stringify(read)]]);
  // Saves held at the core until released, or failing there.
  const held: (() => void)[] = [];
  let holding = 0;
  let failing = 0;
  const answered: string[] = [];
  stubFilesCore(files, {
    beforeSave: async () => {
      if (failing > 0 && failing--) throw new Error("disk full");
      if (holding > 0 && holding--) await new Promise<void>((go) => held.push(go));
      answered.push(texts(JSON.parse(files.get(file) ?? "{}")).join(" "));
    },
  });
  const seen: unknown[] = [];
  onOutsideProjectChanges((n, changes) => seen.push([n, changes]));
  const stored = (): Rec | null => (files.has(file) ? JSON.parse(files.get(file)!) : null);
  return {
    files,
    seen,
    stored,
    open: () => loadProjectConfig(name),
    /** The window's record with these media files. */
    record: (...media: ReturnType<typeof entry>[]) => normalizeProject({ ...read, mediaFiles: media }),
    save: (media: ReturnType<typeof entry>[], options = {}) =>
      saveProjectConfig(name, normalizeProject({ ...read, mediaFiles: media }), options),
    /** Another program writes the file (a batch's lines, quorle-cli). */
    outside: (change: (f: Rec) => Rec) => files.set(file, JSON.stringify(change(stored()!))),
    hold: () => void holding++,
    fail: () => void failing++,
    release: async () => {
      await until(() => held.length > 0);
      held.shift()!();
    },
    answered,
  };
}
type World = ReturnType<typeof world>;

function texts(f: Rec | null): string[] {
  const media = (f?.mediaFiles as { id: string; segments: { text: string }[] }[]) ?? [];
  return media.map((m) => `${m.id}:${m.segments.map((s) => s.text).join("|")}`);
}

async function until(ready: () => boolean) {
  for (let i = 0; i < 200 && !ready(); i++) await new Promise((r) => setTimeout(r, 1));
  expect(ready()).toBe(true);
}

const batchLines = (f: Rec) => ({ ...f, mediaFiles: [...(f.mediaFiles as unknown[]), entry("b", ["batch"])] });

afterEach(() => {
  onOutsideProjectChanges(() => {});
  vi.unstubAllGlobals();
});

describe("the saves of one project", () => {
  it.each<[string, (w: World) => Promise<void>, string[]]>([
    [
      "a save behind a save keeps the one before's edit and what it removed",
      async (w) => {
        w.hold();
        const first = w.save([entry("a", ["one"]), entry("t"), entry("e")]);
        const second = w.save([entry("a", ["one"])]);
        await w.release();
        await Promise.all([first, second]);
        expect(w.answered).toEqual(["a:old", "a:one t: e:"]);
      },
      ["a:one"],
    ],
    [
      "another program's write between two saves stays, and reaches the window",
      async (w) => {
        await w.save([entry("a", ["one"])]);
        w.outside(batchLines);
        await w.save([entry("a", ["two"])]);
        expect(w.seen).toEqual([[expect.any(String), { added: [entry("b", ["batch"])] }]]);
      },
      ["a:two", "b:batch"],
    ],
    [
      "a record made before the save ahead of it does not undo what that save's answer brought",
      async (w) => {
        const known = knownNow(w.record().name);
        w.outside(batchLines);
        await w.save([entry("a", ["one"])]);
        await w.save([entry("a", ["two"])], { known });
      },
      ["a:two", "b:batch"],
    ],
    [
      "the 5 s check during a save leaves the outside change to the save's answer, told once",
      async (w) => {
        w.hold();
        const saving = w.save([entry("a", ["one"])]);
        w.outside(batchLines);
        expect(await refreshFromDisk(w.record().name)).toBeNull();
        expect(w.seen).toEqual([]);
        await w.release();
        await saving;
        expect(w.seen).toHaveLength(1);
        expect(await refreshFromDisk(w.record().name)).not.toBeNull();
        expect(w.seen).toHaveLength(1);
      },
      ["a:one", "b:batch"],
    ],
    [
      "quit during a save is answered after it and after the save handed over meanwhile",
      async (w) => {
        w.hold();
        void w.save([entry("a", ["one"])]);
        let settled = false;
        const quit = savesSettled().then(() => (settled = true));
        void w.save([entry("a", ["two"])]);
        await new Promise((r) => setTimeout(r, 5));
        expect(settled).toBe(false);
        await w.release();
        await quit;
        expect(texts(w.stored())).toEqual(["a:two"]);
      },
      ["a:two"],
    ],
    [
      "a delete during a save waits for it, and a pending edit's save does not make the folder again",
      async (w) => {
        w.hold();
        const saving = w.save([entry("a", ["one"])]);
        const deleting = deleteProjectFolder(w.record().name);
        const pending = w.save([entry("a", ["two"])], { onlyIfKept: true });
        await new Promise((r) => setTimeout(r, 5));
        expect(w.stored()).not.toBeNull();
        await w.release();
        await Promise.all([saving, deleting, pending]);
        expect([...w.files.keys()]).toEqual([]);
      },
      [],
    ],
    [
      "a save after the delete fails, saying the project is gone, and makes no folder",
      async (w) => {
        await w.open();
        await deleteProjectFolder(w.record().name);
        await expect(w.save([entry("a", ["two"])])).rejects.toThrow(`项目 "${w.record().name}" 已不存在`);
        expect([...w.files.keys()]).toEqual([]);
      },
      [],
    ],
    [
      "a save whose answer fails leaves its edit to the next save",
      async (w) => {
        w.fail();
        w.hold();
        const failed = w.save([entry("a", ["one"])]);
        const next = w.save([entry("a", ["one"]), entry("c", ["new"])]);
        await expect(failed).rejects.toThrow("disk full");
        await w.release();
        await next;
        await savesSettled();
      },
      ["a:one", "c:new"],
    ],
  ])("%s", async (name, steps, after) => {
    const w = world(`proj${name.length}`);
    await w.open();
    await steps(w);
    await savesSettled();
    expect(texts(w.stored())).toEqual(after);
  });
});
