import { afterEach, describe, expect, it, vi } from "vitest";
import { fs } from "../bridge";
import { stubFilesCore } from "./fakeCore";
import { getProjectDir, getTranscriptionOutputDir, makeOutputFolder, saveProjectConfig, writeProjectTranscription } from "./projects";
import { normalizeProject } from "./project";

afterEach(() => vi.unstubAllGlobals());

// A project deleted from outside while it is open: every write on its way
// into the project's folder says it is gone and makes no folder; a project
// that is there gets the subfolder the write needs.
describe("a write into a project deleted from outside", () => {
  const record = normalizeProject({ id: "p1", name: "g1", mediaFiles: [] }, "g1");
  const writes: [string, () => Promise<unknown>, string][] = [
    ["the project's folder", () => getProjectDir("g1"), "/p/g1"],
    ["the transcription folder", () => getTranscriptionOutputDir("g1"), "/p/g1/transcriptions"],
    ["the transcription files of an edit", () => writeProjectTranscription("g1", "tone", []), "/p/g1/transcriptions/tone.srt"],
    ["an export into its folder", () => makeOutputFolder("/p/g1/exports"), "/p/g1/exports"],
    ["the save of an edit", () => saveProjectConfig("g1", record), "/p/g1/project.json"],
  ];
  it.each(writes)("%s: fails, saying so, and makes nothing", async (_name, write) => {
    const files = new Map<string, string>();
    stubFilesCore(files);
    await expect(write()).rejects.toThrow('项目 "g1" 已不存在');
    expect(await fs.exists("/p/g1")).toBe(false);
    expect([...files.keys()]).toEqual([]);
  });
  it.each(writes)("%s: goes into a project that is there", async (_name, write, made) => {
    const files = new Map([["/p/g1/project.json", JSON.stringify(record)]]);
    stubFilesCore(files);
    await write();
    expect(await fs.exists(made)).toBe(true);
  });
});
