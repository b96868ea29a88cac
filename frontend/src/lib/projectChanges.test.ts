import { describe, expect, it } from "vitest";
import { applyProjectChanges, noChanges, projectChanges, sameValue } from "./projectChanges";
import { applyConfigChanges, configChanges } from "./stores";

// The project as the window read it: two media files.
const read = {
  id: "p",
  name: "proj",
  updatedAt: "t0",
  mediaFiles: [
    { id: "a", path: "/a.wav", segments: [{ text: "a1" }, { text: "a2" }] },
    { id: "b", path: "/b.wav", segments: [] },
  ],
};
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v));

describe("the window's changes of a project", () => {
  it("carry an edit over what a batch wrote meanwhile, and bring the batch's lines back", () => {
    const mine = clone(read);
    mine.mediaFiles[0].segments[1].text = "edited";
    mine.updatedAt = "t1";
    const theirs = clone(read) as typeof read & { lastModified?: string };
    theirs.mediaFiles[1] = { ...theirs.mediaFiles[1], segments: [{ text: "batch" }] };
    theirs.lastModified = "batch";

    const changes = projectChanges(read, mine);
    expect(changes).toEqual({
      set: { updatedAt: "t1" },
      media: [{ id: "a", path: "/a.wav", set: { segments: [{ text: "a1" }, { text: "edited" }] } }],
    });
    const saved = applyProjectChanges(theirs, changes);
    expect(saved.mediaFiles.map((m) => m.segments.map((s) => s.text))).toEqual([["a1", "edited"], ["batch"]]);

    // The window typed once more while the save ran: the batch's part joins it, the new edit stays.
    const open = clone(mine);
    open.mediaFiles[0].segments[0].text = "typed";
    const outside = projectChanges(mine, saved);
    expect(applyProjectChanges(open, outside).mediaFiles.map((m) => m.segments.map((s) => s.text))).toEqual([
      ["typed", "edited"],
      ["batch"],
    ]);
  });

  it("name new, removed and moved media files, and nothing for an unchanged record", () => {
    expect(noChanges(projectChanges(read, clone(read)))).toBe(true);
    // Key order does not make a change.
    expect(noChanges(projectChanges(read, { mediaFiles: read.mediaFiles, updatedAt: "t0", name: "proj", id: "p" }))).toBe(true);

    const mine = { ...clone(read), mediaFiles: [{ id: "c", path: "/c.wav", segments: [] }, clone(read.mediaFiles[0])] };
    const changes = projectChanges(read, mine);
    expect(changes).toEqual({ added: [mine.mediaFiles[0]], removed: ["b"], order: ["c", "a"] });
    // Another program's new file stays, after the window's.
    const theirs = { ...clone(read), mediaFiles: [...clone(read.mediaFiles), { id: "d", path: "/d.wav" }] };
    expect(applyProjectChanges(theirs, changes).mediaFiles.map((m) => m.id)).toEqual(["c", "a", "d"]);
  });

  it("of a record never read are the whole record", () => {
    const changes = projectChanges(null, { ...read, transcription: { segments: [] } });
    expect(changes).toEqual({ set: { id: "p", name: "proj", updatedAt: "t0" }, added: read.mediaFiles });
    expect(applyProjectChanges({}, changes)).toEqual(read);
  });

  it("remove the keys the window dropped", () => {
    const changes = projectChanges({ ...read, description: "x" }, read);
    expect(changes).toEqual({ unset: ["description"] });
    expect("description" in applyProjectChanges({ ...read, description: "x" }, changes)).toBe(false);
  });
});

describe("a dialog's changes of the settings", () => {
  it("lay only the members it changed over the settings as they are on disk", () => {
    const opened = { currentProject: "/p/old", transcription: { language: "zh", model: "m" }, prompts: [1] };
    const saved = { ...opened, transcription: { ...opened.transcription, language: "en" } };
    // quorle-cli created a project while the dialog was open.
    const onDisk = { ...opened, currentProject: "/p/cliproj", projectDirectory: "/p" };
    const changes = configChanges(opened, saved);
    expect(changes).toEqual([[["transcription", "language"], "en"]]);
    expect(applyConfigChanges(onDisk, changes)).toEqual({
      currentProject: "/p/cliproj",
      projectDirectory: "/p",
      transcription: { language: "en", model: "m" },
      prompts: [1],
    });
    expect(configChanges(opened, clone(opened))).toEqual([]);
    // Lists are values of their own; a member the dialog dropped goes.
    expect(applyConfigChanges(onDisk, configChanges(opened, { transcription: opened.transcription, prompts: [2] }))).toEqual({
      projectDirectory: "/p",
      transcription: { language: "zh", model: "m" },
      prompts: [2],
    });
    expect(sameValue({ a: [1, { b: 2 }] }, { a: [1, { b: 3 }] })).toBe(false);
  });
});
