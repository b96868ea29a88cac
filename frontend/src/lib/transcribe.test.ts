import { afterEach, describe, expect, it, vi } from "vitest";
import {
  chooseLanguage,
  chooseModel,
  clampLineLength,
  failureText,
  hotWordEntries,
  hotWordLanguages,
  onlineHotWords,
  installedCatalogueModels,
  nextProgress,
  normalizeModelName,
  numberedSegmentsJson,
  offeredModels,
  onlineAudioDuration,
  onlineLines,
  readOnlineOptions,
  runsAlignment,
  statusText,
} from "./transcribe";

describe("local transcription choices", () => {
  it.each([
    ["qwen3-asr-0.6b-q8_0", true],
    ["cohere-transcribe-q8_0", true],
    ["parakeet-tdt-0.6b-ja", false],
    ["Parakeet-Tiny-EN", false],
  ])("a run of %s needs the alignment model: %s", (model, aligns) => expect(runsAlignment(model)).toBe(aligns));

  it.each([
    ["ggml-qwen3-asr-1.7b.bin", "qwen3-asr-1.7b-q8_0"],
    ["  Qwen3-ASR-0.6B.gguf ", "qwen3-asr-0.6b-q8_0"],
    ["QWEN3-ASR-0.6B", "qwen3-asr-0.6b-q8_0"],
    ["", "qwen3-asr-0.6b-q8_0"],
    ["parakeet-tdt-0.6b-ja.onnx", "parakeet-tdt-0.6b-ja"],
  ])("model name %j is %s", (name, id) => expect(normalizeModelName(name)).toBe(id));

  it("selects an installed saved model by its normalised name and never the aligner", () => {
    const installed = installedCatalogueModels(["ggml-qwen3-asr-1.7b.bin", "wav2vec2", "qwen3-asr-0.6b"]);
    expect(installed).toEqual(["qwen3-asr-0.6b-q8_0", "qwen3-asr-1.7b-q8_0"]);
    expect(chooseModel("ggml-qwen3-asr-1.7b.bin", installed)).toBe("qwen3-asr-1.7b-q8_0");
    expect(chooseModel("cohere-transcribe-q8_0", installed)).toBe("qwen3-asr-0.6b-q8_0");
    expect(chooseModel("cohere-transcribe-q8_0", [])).toBe("cohere-transcribe-q8_0");
    expect(chooseModel("mystery", ["parakeet-tdt-0.6b-ja"])).toBe("parakeet-tdt-0.6b-ja");
  });

  it("offers a test build's models after the catalogue, each with its one language", () => {
    vi.stubGlobal("window", { __QUORLE__: { config: { testModels: [{ id: "parakeet-tiny-en", language: "en" }, { id: "qwen3-asr-0.6b-q8_0", language: "fr" }] } } });
    expect(offeredModels().map((m) => m.id)).toEqual([
      "qwen3-asr-0.6b-q8_0", "qwen3-asr-1.7b-q8_0", "cohere-transcribe-q8_0", "parakeet-tdt-0.6b-ja", "parakeet-tiny-en",
    ]);
    expect(installedCatalogueModels(["parakeet-tiny-en.gguf", "other.gguf"])).toEqual(["parakeet-tiny-en"]);
    expect(chooseLanguage("zh", "parakeet-tiny-en")).toBe("en");
    expect(chooseLanguage("zh", "qwen3-asr-0.6b-q8_0")).toBe("zh");
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["fr", "qwen3-asr-0.6b-q8_0", "zh"],
    ["fr", "qwen3-asr-1.7b-q8_0", "fr"],
    ["zh", "cohere-transcribe-q8_0", "en"],
    ["zh", "parakeet-tdt-0.6b-ja", "ja"],
    ["el", "unknown-model", "el"],
  ])("saved language %s with %s is %s", (lang, model, expected) => expect(chooseLanguage(lang, model)).toBe(expected));

  it.each([
    [50, 40],
    [10, 14],
    ["20", 20],
    ["abc", 25],
    [undefined, 25],
  ])("line length %j shows %s", (v, expected) => expect(clampLineLength(v)).toBe(expected));

  it("never shows lower progress within a run", () => {
    const shown: number[] = [];
    let p = 0;
    for (const e of [30, 25, { progress: 40 }, "x", 120]) shown.push((p = nextProgress(p, e)));
    expect(shown).toEqual([30, 30, 40, 40, 100]);
  });

  it.each([
    [95, "hotwords", "qwen3-asr-0.6b-q8_0", "AI 热词替换中..."],
    [98, "split", "qwen3-asr-0.6b-q8_0", "AI 智能拆行中..."],
    [99, "finalizing", "qwen3-asr-0.6b-q8_0", "正在保存字幕..."],
    [75, "idle", "qwen3-asr-0.6b-q8_0", "转录完成,字幕与音频对齐中..."],
    [75, "idle", "Qwen3-ASR-0.6B", "转录中，请稍等..."],
    [20, "idle", "qwen3-asr-0.6b-q8_0", "转录中，请稍等..."],
  ] as const)("status at %s%% in %s", (p, stage, model, text) => expect(statusText(p, stage, model)).toBe(text));
});

describe("hot words", () => {
  const file = [
    { lang: "zh", hot_words: [{ word: " 公园 ", pinyin: "gong yuan", first_letters: "gy", aliases: [" 工元 ", " "] }] },
    { lang: "en", hot_words: [{ word: "Quorle", pinyin: "", first_letters: "", aliases: [] }, { word: " ", pinyin: "", first_letters: "", aliases: [" "] }] },
    { lang: "ja", hot_words: [] },
  ];

  it("sends the chosen language's entry and the Chinese one, trimmed, without empty words", () => {
    expect(hotWordEntries(file, hotWordLanguages("en"))).toEqual([
      { lang: "en", hot_words: [{ word: "Quorle", pinyin: "", first_letters: "", aliases: [] }] },
      { lang: "zh", hot_words: [{ word: "公园", pinyin: "gong yuan", first_letters: "gy", aliases: ["工元"] }] },
    ]);
    expect(hotWordLanguages("auto")).toEqual(["auto", "zh"]);
    expect(hotWordEntries(file, ["ja"])).toEqual([]);
  });

  it("sends the Chinese entry beside the chosen language's from an online run too", () => {
    expect(onlineHotWords(file, { enableAIHotWordsReplace: true, language: "en" }).map((e) => e.lang)).toEqual(["en", "zh"]);
    expect(onlineHotWords(file, { enableAIHotWordsReplace: false, language: "en" })).toEqual([]);
  });

  it("numbers the lines by their decimal id, else their index", () => {
    const json = JSON.parse(
      numberedSegmentsJson([
        { id: "7", start: 0, end: 1, text: "a", words: [{ word: "a", start: 0, end: 1 }] },
        { id: "x", start: 1, end: 2, text: "b" },
      ]),
    );
    expect(json).toEqual([
      { id: 7, text: "a", start: 0, end: 1, words: [{ text: "a", start: 0, end: 1 }] },
      { id: 1, text: "b", start: 1, end: 2, words: [] },
    ]);
  });
});

describe("online transcription", () => {
  const storage = (entries: Record<string, string>) => ({ getItem: (k: string) => entries[k] ?? null });

  it.each([
    [{}, { language: "zh", maxLineLength: 25, enableAICorrection: false, enableAISplit: true, enableAIHotWordsReplace: true }],
    [{ onlineTranscript_enableAICorrection: "false" }, { enableAISplit: false }],
    [{ onlineTranscript_enableAICorrection: "false", onlineTranscript_enableAISplit: "true" }, { enableAISplit: true }],
    [{ onlineTranscript_language: "en", onlineTranscript_maxLineLength: "42", onlineTranscript_enableAIHotWordsReplace: "false" },
      { language: "en", maxLineLength: 42, enableAIHotWordsReplace: false }],
  ])("stored %j gives %j", (stored, expected) => expect(readOnlineOptions(storage(stored))).toMatchObject(expected));

  it.each([
    [95000, undefined, 95],
    [0, undefined, 0],
    [undefined, 12.5, 12.5],
    [NaN, -3, 0],
    [27000, undefined, 27000],
  ])("duration %s (media %s) is sent as %s", (ctx, media, expected) => expect(onlineAudioDuration(ctx, media)).toBe(expected));

  it("keeps only the first line of a bilingual file's texts", () => {
    expect(onlineLines([{ start: 0, end: 1, text: "你好\nhello" }], true)[0].text).toBe("你好");
    expect(onlineLines([{ start: 0, end: 1, text: "a\nb" }], false)[0].text).toBe("a\nb");
  });

  it.each([
    [new Error("boom"), "boom"],
    ["plain", "plain"],
    [{ message: "m" }, "m"],
    [{ error: "e" }, "e"],
    [{ code: 3 }, '{"code":3}'],
    [null, "未知错误"],
  ])("failure %j reads %s", (e, text) => expect(failureText(e)).toBe(text));
});
