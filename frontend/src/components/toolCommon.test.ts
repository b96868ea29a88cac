import { afterEach, describe, expect, it, vi } from "vitest";
import { saveReviewedLines } from "./toolCommon";
import type { Project } from "../lib/project";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("saving an applied AI review", () => {
  it("puts the lines into the reviewed file and logs a failed write as the review's", async () => {
    vi.stubGlobal("window", {
      __QUORLE__: { invoke: async () => Promise.reject(new Error("磁盘已满")), listen: () => () => {} },
    });
    const logged: unknown[][] = [];
    vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void logged.push(args));
    const project: Project = {
      id: "p",
      name: "demo",
      cutPoints: [],
      createdAt: "",
      updatedAt: "",
      audio_path: "/m/b.wav",
      mediaFiles: [
        { id: "a", name: "a.mp4", path: "/m/a.mp4", pre_process_media_path: "/tmp/a_16k.wav" },
        { id: "b", name: "b.wav", path: "/m/b.wav" },
      ] as Project["mediaFiles"],
    };
    let shown: Project | null = null;
    const lines = [{ start: 0, end: 1, text: "今天天气好" }];
    saveReviewedLines({ current: project }, (p) => (shown = p), "/tmp/a_16k.wav", lines);
    expect(shown!.mediaFiles[0].segments).toEqual(lines);
    expect(shown!.mediaFiles[1].segments).toBeUndefined();
    await new Promise((r) => setTimeout(r, 0));
    expect(logged.map((l) => l[0])).toContain("[AI校正] 保存确认后的字幕文件失败:");
    expect(logged.map((l) => l[0])).not.toContain("保存转录文件失败:");
  });
});
