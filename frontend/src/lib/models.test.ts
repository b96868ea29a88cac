import { describe, expect, it } from "vitest";
import {
  ALIGNMENT_MODEL,
  candidateNames,
  destinationPath,
  downloadFailureText,
  fixedModelUrl,
  formatBytes,
  formatTime,
  isAlignmentModel,
  normalizeModelId,
  pickListedUrl,
  progressOf,
} from "./models";

describe("installed names", () => {
  it.each([
    ["ggml-qwen3-asr-0.6b.bin", "qwen3-asr-0.6b-q8_0"],
    [`${ALIGNMENT_MODEL}.gguf`, ALIGNMENT_MODEL],
    ["  GGML-Qwen3-ASR-1.7B.BIN ", "Qwen3-ASR-1.7B"],
    ["qwen3-asr-1.7b.gguf", "qwen3-asr-1.7b-q8_0"],
    ["parakeet-tdt-0.6b-ja.onnx", "parakeet-tdt-0.6b-ja"],
    ["cohere-transcribe-q8_0", "cohere-transcribe-q8_0"],
  ])("%s is %s", (name, id) => expect(normalizeModelId(name)).toBe(id));

  it.each([
    ["https://h/model/wav2vec2-large-xlsr-53-chinese-zh-cn.gguf", true],
    ["/models/wav2vec2", true],
    ["wav2vec2", true],
    ["wav2vec2-base", false],
    ["qwen3-asr-0.6b-q8_0", false],
  ])("alignment model: %s", (text, yes) => expect(isAlignmentModel(text)).toBe(yes));
});

describe("where a model comes from and goes to", () => {
  const list = [
    { name: "other.gguf", download_url: "https://h/other" },
    { name: "COHERE-TRANSCRIBE.gguf", download_url: "  " },
    { name: "Cohere-Transcribe-Q8_0.GGUF", download_url: "https://h/c.gguf" },
  ];

  it("takes the first listed candidate with a URL, names compared without case", () => {
    expect(pickListedUrl(list, candidateNames("cohere-transcribe-q8_0", "gguf", "linux"))).toBe("https://h/c.gguf");
    expect(pickListedUrl(list, candidateNames("parakeet-tdt-0.6b-ja", "gguf", "linux"))).toBeNull();
  });

  it("offers the platform's archive and the aliases", () => {
    expect(candidateNames("qwen3-asr-0.6b-q8_0", "zip", "windows").slice(0, 3)).toEqual([
      "qwen3-asr-0.6b-q8_0.zip",
      "qwen3-asr-0.6b-q8_0-win.zip",
      "qwen3-asr-0.6b",
    ]);
  });

  it.each([
    [ALIGNMENT_MODEL, "gguf", "macos", `https://f/model/${ALIGNMENT_MODEL}.gguf`],
    ["qwen3-asr-0.6b-q8_0", "zip", "macos", "https://f/model/qwen3-asr-0.6b-q8_0-mac.zip"],
    ["qwen3-asr-0.6b-q8_0", "bin", "windows", "https://f/model/ggml-qwen3-asr-0.6b-q8_0.bin"],
    ["parakeet-tdt-0.6b-ja", "gguf", "windows", "https://f/model/parakeet-tdt-0.6b-ja.gguf"],
  ] as const)("fixed address of %s (%s, %s)", (id, format, platform, url) =>
    expect(fixedModelUrl("https://f", id, format, platform)).toBe(url));

  it.each([
    ["/m//", "a", "gguf", "https://h/a.gguf", "/m/a.gguf"],
    ["/m", "a", "bin", "https://h/a.gguf?x=1", "/m/ggml-a.gguf"],
    ["/m", "a", "gguf", "https://h/a.bin", "/m/a.bin"],
    ["/m", "a", "zip", "https://h/a-mac.zip", "/m/a.zip"],
  ] as const)("destination in %s of %s (%s) from %s", (dir, id, format, url, dest) =>
    expect(destinationPath(dir, id, format, url)).toBe(dest));
});

describe("progress texts", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [1023, "1023.0 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [3 * 1024 ** 4, "3072.0 GB"],
  ])("%d bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [187, "03:07"],
    [Infinity, "00:00"],
  ])("%d s read %s", (s, text) => expect(formatTime(s)).toBe(text));

  it.each([
    ["用户未登录，请先登录后再下载模型", "请先登录后再下载模型"],
    [
      "Failed to download chunk after 3 attempts: error sending request: Connection refused",
      "下载失败，再点击下载或使用网盘下载: Failed to download chunk after 3 attempts: error sending request: Connection refused",
    ],
    ["", "下载失败，再点击下载或使用网盘下载"],
  ])("a download failing with %j reads %j", (message, text) => expect(downloadFailureText(message)).toBe(text));

  it("caps the percent at 100 and leaves it 0 without an estimate", () => {
    const p = progressOf(2048, 1024, 2048, 2);
    expect([p.percent, p.speedBps, p.speedText, p.etaSec]).toEqual([100, 1024, "1.0 KB/s", 0]);
    expect(progressOf(500, 0, 500, 1).percent).toBe(0);
    const half = progressOf(512, 1024, 256, 1);
    expect([half.percent, half.etaSec, half.etaText]).toEqual([50, 2, "00:02"]);
  });
});
