import { describe, expect, it } from "vitest";
import {
  batchLanguagesFor,
  burnCandidate,
  chooseBatchLanguage,
  burnSrt,
  cardBar,
  defaultTranscriptionSettings,
  idleBatchState,
  isBurnable,
  onBurnProgress,
  onEngineProgress,
  onQueueProgress,
  onSynthesisProgress,
  openTranscriptionSettings,
  openTranslationSettings,
  outputPath,
  outputPathProblem,
  statusLine,
  transcriptionRequestConfig,
  type BatchEffect,
  type BatchState,
} from "./batch";
import { batchImporter } from "./batchImport";
import type { MediaFile, Project } from "./project";

type Rec = Record<string, unknown>;
const ev = (stage: string, index: number, extra: Rec = {}) => ({
  task_id: "t1",
  total_files: 3,
  current_file_index: index,
  current_file_id: `m${index}`,
  file_progress: 10,
  stage,
  ...extra,
});

/** Replays recorded events; returns the final state and every effect. */
function replay(events: [string, unknown][], state: BatchState = idleBatchState()) {
  const effects: BatchEffect[] = [];
  for (const [name, payload] of events) {
    if (name === "batch_transcription_progress" || name === "batch_translation_progress") {
      const r = onQueueProgress(state, name === "batch_transcription_progress" ? "transcription" : "translation", payload);
      state = r.state;
      effects.push(...r.effects);
    } else if (name === "batch_synthesis_progress") state = onSynthesisProgress(state, payload);
    else if (name === "transcription-progress") state = onEngineProgress(state, payload);
    else if (name === "subtitle-synthesis-progress") state = onBurnProgress(state, payload);
  }
  return { state, effects };
}

describe("batch progress events", () => {
  it("announces one error per task, file, stage and text until a new run starts", () => {
    const failed = ev("失败", 1, { error: "模型加载失败" });
    const { effects } = replay([
      ["batch_transcription_progress", ev("转录中", 0)],
      ["batch_transcription_progress", failed],
      ["batch_transcription_progress", failed],
      ["batch_transcription_progress", ev("失败", 1, { error: "另一个错误" })],
      ["batch_transcription_progress", ev("转录中", 0)],
      ["batch_transcription_progress", failed],
    ]);
    expect(effects.filter((e) => e.kind === "error").map((e) => (e as { text: string }).text)).toEqual([
      "模型加载失败",
      "另一个错误",
      "模型加载失败",
    ]);
  });

  it("keeps the engine's progress within 80 and never lowers it", () => {
    const cases: [unknown[], number][] = [
      [[95], 80],
      [[95, 60], 80],
      [[{ progress: 30 }, { progress: 20 }], 30],
      [["45"], 45],
      [[-5, null], 0],
    ];
    for (const [values, shown] of cases) {
      const { state } = replay([
        ["batch_transcription_progress", ev("转录中", 0, { file_progress: 0 })],
        ...values.map((v) => ["transcription-progress", v] as [string, unknown]),
      ]);
      expect(state.transcription.files.m0.progress, JSON.stringify(values)).toBe(shown);
      expect(cardBar(state.transcription, "m0")?.label).toBe(`转录中 ${shown}%`);
    }
  });

  it("ignores the engine's progress once the file left transcribing, and outside a batch", () => {
    expect(replay([["transcription-progress", 50]]).state).toEqual(idleBatchState());
    const { state } = replay([
      ["batch_transcription_progress", ev("AI 智能拆行中", 0, { file_progress: 90 })],
      ["transcription-progress", 50],
    ]);
    expect(state.transcription.files.m0).toEqual({ progress: 90, stage: "AI 智能拆行中", error: null });
  });

  it("follows the running stages, imports at 完成 and resets at 全部完成", () => {
    const mid = replay([
      ["batch_transcription_progress", ev("转录中", 1)],
      ["batch_transcription_progress", ev("完成", 1, { file_progress: 100 })],
    ]);
    expect(mid.state.transcription.running).toBe(true);
    expect(mid.state.transcription.current).toBeNull();
    expect(cardBar(mid.state.transcription, "m1")).toBeNull();
    expect(mid.effects).toEqual([{ kind: "import", queue: "transcription", payload: ev("完成", 1, { file_progress: 100 }) }]);

    const failed = replay([["batch_transcription_progress", ev("失败", 1, { error: "x" })]], mid.state);
    expect(failed.state.transcription.running).toBe(false);

    const done = replay([["batch_translation_progress", { ...ev("全部完成", 3), input_tokens: 120, output_tokens: 80 }]]);
    expect(done.effects).toEqual([{ kind: "success", text: "批量翻译完成，输入 tokens：120，输出 tokens：80" }]);
    expect(done.state.translation).toMatchObject({ running: false, taskId: null, current: null, files: {} });
  });

  it("shows a file a cancel sent back to pending as paused, not failed", () => {
    const { state, effects } = replay([
      ["batch_transcription_progress", ev("转录中", 0)],
      ["batch_transcription_progress", ev("已暂停", 0, { file_progress: 0 })],
    ]);
    expect(effects.filter((e) => e.kind !== "import")).toEqual([]);
    expect(state.transcription.running).toBe(false);
    expect(state.transcription.files.m0).toEqual({ progress: 0, stage: "已暂停", error: null });
    expect(cardBar(state.transcription, "m0")).toBeNull();
  });

  it("orders the status line burn-in, translation, transcription, then the selection", () => {
    const { state } = replay([
      ["batch_transcription_progress", ev("转录中", 0)],
      ["batch_translation_progress", ev("翻译中", 1)],
      ["batch_synthesis_progress", { ...ev("合成中", 5), total_files: 3 }],
    ]);
    expect(statusLine(state, 0)).toBe("合成中, 进度: 3/3 个文件");
    expect(statusLine({ ...state, synthesis: idleBatchState().synthesis }, 0)).toBe("翻译中, 进度: 2/3 个文件");
    expect(statusLine({ ...state, synthesis: idleBatchState().synthesis, translation: idleBatchState().translation }, 0)).toBe(
      "转录中, 进度: 1/3 个文件",
    );
    expect(statusLine(idleBatchState(), 2)).toBe("已选择 2 个媒体文件");
    expect(statusLine(idleBatchState(), 1)).toBeNull();
  });

  it("shows burn-in file progress until the queue finishes", () => {
    const { state } = replay([
      ["batch_synthesis_progress", ev("合成中", 0, { file_progress: 0 })],
      ["subtitle-synthesis-progress", { percentage: 40, stage: "encoding" }],
    ]);
    expect(cardBar(state.synthesis, "m0")).toEqual({ label: "合成中 40%", width: 40 });
    expect(replay([["batch_synthesis_progress", { task_id: "t1", stage: "completed_all" }]], state).state.synthesis.running).toBe(false);
  });
});

describe("batch dialogs' stored settings", () => {
  it("opens a stored transcription configuration with normalised model and language", () => {
    const cases: [Rec, string, string][] = [
      [{ model: "Qwen3-ASR-0.6B", language: "fr" }, "qwen3-asr-0.6b-q8_0", "zh"],
      [{ model: "qwen3-asr-0.6b", language: "en" }, "qwen3-asr-0.6b-q8_0", "en"],
      [{ model: "cohere-transcribe-q8_0", language: "zh" }, "cohere-transcribe-q8_0", "en"],
      [{ model: "parakeet-tdt-0.6b-ja", language: "en" }, "parakeet-tdt-0.6b-ja", "ja"],
      [{ model: "" }, "qwen3-asr-0.6b-q8_0", "zh"],
      // A model outside the four keeps a language of the dialog's own list.
      [{ model: "whisper-large-v3", language: "ko" }, "whisper-large-v3", "ko"],
      [{ model: "whisper-large-v3", language: "pl" }, "whisper-large-v3", "zh"],
    ];
    for (const [stored, model, language] of cases) {
      const s = openTranscriptionSettings(defaultTranscriptionSettings(), stored, undefined);
      expect([s.model, s.language], JSON.stringify(stored)).toEqual([model, language]);
    }
  });

  it("offers its own ten languages for a model outside the four it names", () => {
    expect(batchLanguagesFor("whisper-large-v3").map((l) => l.code)).toEqual(["zh", "en", "ja", "ko", "de", "fr", "es", "it", "pt", "ru"]);
    expect(batchLanguagesFor("cohere-transcribe-q8_0").map((l) => l.code)).toContain("nl");
    expect(chooseBatchLanguage("ru", "my-model")).toBe("ru");
  });

  it("carries a stored proper-noun flag but never asks the core for it", () => {
    const s = openTranscriptionSettings(defaultTranscriptionSettings(), { model: "qwen3-asr-0.6b", enable_ai_proper_noun_correction: true }, false);
    expect(s.properNoun).toBe(true);
    expect(transcriptionRequestConfig(s, "p").enable_ai_proper_noun_correction).toBe(false);
    expect(openTranscriptionSettings(defaultTranscriptionSettings(), null, true).properNoun).toBe(true);
  });

  it("reads a translation configuration stored with snake_case keys", () => {
    expect(openTranslationSettings({ translation_mode: "bilingual", top_language: "ja", enable_ai_hot_words_replace: true })).toEqual({
      mode: "bilingual",
      topLanguage: "ja",
      bottomLanguage: "en",
      targetLanguage: "en",
      enableAIHotWordsReplace: true,
    });
  });
});

describe("batch burn-in requests", () => {
  it("rounds SRT times to whole milliseconds before splitting them", () => {
    expect(burnSrt([{ id: "1", start: -1, end: 59.9996, text: "a" }, { id: "2", start: NaN, end: 3661.5 } as never])).toBe(
      "1\n00:00:00,000 --> 00:01:00,000\na\n\n2\n00:00:00,000 --> 01:01:01,500\n\n",
    );
  });

  it("sends only videos with lines, a bilingual file without its upper lines as plain", () => {
    const seg = [{ id: "1", start: 0, end: 1, text: "x" }];
    const video = (extra: Partial<MediaFile>): MediaFile => ({ id: "v", path: "/in/a.mp4", name: "a.mp4", type: "video", segments: seg, origin_segments: [], ...extra });
    const cases: [MediaFile, boolean][] = [
      [video({}), true],
      [video({ segments: [] }), false],
      [video({ segments: [], srt: "1\n..." }), true],
      [{ ...video({}), type: "audio" }, false],
    ];
    for (const [m, ok] of cases) expect(isBurnable(burnCandidate(m)), JSON.stringify(m)).toBe(ok);
    const half = burnCandidate(video({ isBilingual: true }));
    expect([half.mainSrtContent, half.viceSrtContent !== "", half.srtContent !== ""]).toEqual(["", true, true]);
  });

  it("names outputs after the media and refuses overwrites of a source or of each other", () => {
    expect(outputPath("/out/", "clip.mp4", "mp4")).toBe("/out/clip.mp4");
    expect(outputPath("/out", "noext", "")).toBe("/out/noext.mp4");
    const f = (name: string, videoPath: string, folder = "/out") => ({ name, videoPath, outputPath: outputPath(folder, name, "mp4") });
    expect(outputPathProblem([f("a.mp4", "/x/a.mp4"), f("b.mp4", "/x/b.mp4")])).toBeNull();
    expect(outputPathProblem([f("a.mp4", "/x/a.mp4"), f("a.mp4", "/y/a.mp4")])).toBe("输出文件重名: a.mp4");
    expect(outputPathProblem([f("a.mp4", "/x/a.mp4", "/x")])).toBe("输出文件不能与原视频相同: a.mp4");
  });
});

describe("batch result import", () => {
  const lines = [{ id: "s1", start: 0, end: 1, text: "新的一行" }];
  function setup(open: Partial<Project> = {}) {
    let project: Project = {
      id: "p",
      name: "proj",
      cutPoints: [],
      createdAt: "",
      updatedAt: "",
      audio_path: "/a/one.wav",
      mediaFiles: [
        { id: "m0", path: "/v/one.mp4", audio_path: "/a/one.wav", name: "one.mp4", type: "video", segments: [{ id: "o", start: 0, end: 1, text: "旧" }], origin_segments: [] },
        { id: "m1", path: "/v/two.mp4", name: "two.mp4", type: "video", segments: [], origin_segments: [] },
      ],
      ...open,
    };
    let current: string | null = "m1";
    const synced: Record<string, string[]> = { transcription: [], translation: [] };
    const saved: Project[] = [];
    const task = {
      files: [
        { id: "m0", path: "/a/one.wav", json_path: "/r/one.json", srt_path: "/r/one.srt" },
        { id: "m1", path: "/v/two.mp4", json_path: "/r/two.json" },
      ],
      config: { translation_mode: "bilingual" },
    };
    const run = batchImporter({
      project: () => project,
      getTask: async () => task,
      loadResult: async (p) => ({ language: "zh", lang: "zh", segments: p === "/r/one.json" ? lines : [{ ...lines[0], text: "二" }] }),
      readText: async () => "SRT",
      getCurrentMedia: async () => current,
      setCurrentMedia: async (_p, id) => (current = id),
      updateCurrentMediaFile: async (_p, files, changes) => files.map((m) => (m.id === current ? { ...m, ...changes } : m)),
      saveProject: async (_n, r) => void saved.push(r),
      setProject: (r) => (project = r),
      synced: (q) => synced[q],
      markSynced: (q, id) => synced[q].push(id),
    });
    return { run, get: () => ({ project, current, saved, synced }) };
  }

  it("imports a repeated 完成 once, keeps the open media and fills the document of the open audio", async () => {
    const { run, get } = setup();
    const payload = { current_file_index: 0, stage: "完成" };
    const results = await Promise.all([run("transcription", payload), run("transcription", payload)]);
    await run("transcription", payload);
    expect(results.filter(Boolean)).toHaveLength(1);
    const { project, current, saved } = get();
    expect(saved).toHaveLength(1);
    expect(current).toBe("m1");
    expect(project.mediaFiles[0]).toMatchObject({ segments: lines, srt: "SRT", lang: "zh", isBilingual: false });
    expect(project.transcription?.segments).toEqual(lines);
  });

  it("lands overlapping imports of two files each on its own file", async () => {
    const { run, get } = setup();
    await Promise.all([run("transcription", { current_file_index: 0 }), run("transcription", { current_file_index: 1 })]);
    expect(get().project.mediaFiles.map((m) => m.segments[0].text)).toEqual(["新的一行", "二"]);
    expect(get().current).toBe("m1");
  });

  it("keeps the previous lines as the upper source of a bilingual translation", async () => {
    const { run, get } = setup();
    expect(await run("translation", { current_file_index: 0 })).toBe(true);
    expect(get().project.mediaFiles[0]).toMatchObject({ isBilingual: true, segments: lines, origin_segments: [{ text: "旧" }] });
    expect(get().saved).toHaveLength(0);
  });
});
