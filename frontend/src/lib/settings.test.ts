import { afterEach, describe, expect, it, vi } from "vitest";
import { apiConfigSaveProblem, chatAddress, isKeyed, isLocalEndpoint, isWellFormedEndpoint, modelListFailure, modelNames, modelsAddress, replyError, testCandidates } from "./apiEndpoint";
import { batchAddHotWords, isSuitableHotWord, parseHotWordText } from "./hotWords";
import { gapMs, loadAiModelConfig, modelOptions, readModelLists, setAtPath } from "./aiModels";
import { applyUpdaterEvent, checkForUpdate, downloadAndInstall, formatBytes, idleProgress, type UpdateProgress, type UpdaterEvent } from "./update";
import { builtinPrompt, discernPrompt, PROMPT_LANGUAGES } from "./prompts";
import type { HotWordItem } from "./config";

describe("endpoint addresses", () => {
  it.each([
    ["https://api.example.com/v1/", "https://api.example.com/v1/chat/completions", "https://api.example.com/v1/models"],
    ["https://h/v1/chat/completions?x=1", "https://h/v1/chat/completions?x=1", "https://h/v1/models"],
    ["https://h/v1/responses#frag", "https://h/v1/responses", "https://h/v1/models"],
    ["https://h/api/completions", "https://h/api/completions", "https://h/api/models"],
    ["  http://127.0.0.1:11434  ", "http://127.0.0.1:11434/chat/completions", "http://127.0.0.1:11434/models"],
    ["http://h/v1/models", "http://h/v1/models/chat/completions", "http://h/v1/models/models"],
    ["api.example.com/v1//", "api.example.com/v1/chat/completions", "api.example.com/v1/models"],
    ["localhost:8080/v1/completions", "localhost:8080/v1/completions", "localhost:8080/v1/models"],
    ["   ", "", ""],
  ])("%j gives %j and %j", (typed, chat, models) => {
    expect(chatAddress(typed)).toBe(chat);
    expect(modelsAddress(typed)).toBe(models);
  });

  it.each([
    ["", true],
    ["https://h/v1", true],
    ["https://h/v1/", true],
    ["https://h", true],
    ["https://h/v1/chat/completions", true],
    ["https://h/api", false],
    ["https://h/v2/models", false],
  ])("%j is well formed: %s", (endpoint, ok) => expect(isWellFormedEndpoint(endpoint)).toBe(ok));

  it.each([
    ["http://localhost:11434/v1", true],
    ["http://127.0.0.1/v1", true],
    ["http://[::1]:8080", true],
    ["HTTP://LOCALHOST:1/v1", true],
    ["http://0.0.0.0", true],
    ["http://localhost.evil.com/v1", false],
    ["https://api.example.com/v1", false],
    ["localhost:11434/v1", false],
  ])("%j is local: %s", (endpoint, local) => expect(isLocalEndpoint(endpoint)).toBe(local));

  it("needs a key only for an enabled remote endpoint", () => {
    expect(isKeyed({ enabled: true, endpoint: "http://localhost:11434/v1", apiKey: "" })).toBe(true);
    expect(isKeyed({ enabled: true, endpoint: "https://h/v1", apiKey: "  " })).toBe(false);
    expect(isKeyed({ enabled: true, endpoint: "https://h/v1", apiKey: "sk" })).toBe(true);
    expect(isKeyed({ enabled: false, endpoint: "https://h/v1", apiKey: "" })).toBe(true);
  });

  it.each([
    [{ data: [{ id: "b" }, { id: "a" }, { id: "a" }] }, ["a", "b"]],
    [["z", " y ", ""], ["y", "z"]],
    [{ models: [{ name: "m2" }, { model: "m1" }, { id: 3 }, null] }, ["m1", "m2"]],
    [{ data: "none", models: [] }, []],
    [null, []],
  ])("models reply %j lists %j", (reply, names) => expect(modelNames(reply)).toEqual(names));

  it.each([
    [401, "Unauthorized", '{"error":{"message":"bad key"}}', "bad key"],
    [500, "Internal Server Error", '{"message":"down"}', "down"],
    [502, "Bad Gateway", "upstream gone", "upstream gone"],
    [404, "Not Found", "", "HTTP 404 Not Found"],
  ])("a %i reply reads as its message", (status, text, body, message) => expect(replyError(status, text, body)).toBe(message));

  it.each([
    ["error sending request: Failed to connect to 127.0.0.1 port 9: Connection refused", false,
      "模型列表获取失败: 无法连接到 API 端点 (error sending request: Failed to connect to 127.0.0.1 port 9: Connection refused)"],
    ["", false, "模型列表获取失败: 无法连接到 API 端点"],
    ["bad key", true, "模型列表获取失败: bad key"],
    ["  ", true, "模型列表获取失败"],
  ])("a model list failing with %j (reached: %s) reads %j", (reason, reached, text) => expect(modelListFailure(reason, reached)).toBe(text));

  it.each([
    [{ enabled: true, endpoint: "http://127.0.0.1:11434/v1", model: "" }, "已启用自定义 API，请先选择模型名称"],
    [{ enabled: true, endpoint: " ", model: "a" }, "已启用自定义 API，请填写 API 端点 URL"],
    [{ enabled: true, endpoint: "http://127.0.0.1:11434/v1", model: "a" }, null],
    [{ enabled: false, endpoint: "", model: "" }, null],
    [undefined, null],
  ])("saving %j is refused with %j", (config, problem) => expect(apiConfigSaveProblem(config)).toBe(problem));

  it("tries the typed endpoint, then its chat address, once each", () => {
    expect(testCandidates("https://h/v1")).toEqual(["https://h/v1", "https://h/v1/chat/completions"]);
    expect(testCandidates("https://h/v1/chat/completions")).toEqual(["https://h/v1/chat/completions"]);
  });
});

describe("hot-word text", () => {
  it.each([
    ["张三=张山，章三\nGPU=gpu,G P U", [{ word: "张三", aliases: ["张山", "章三"] }, { word: "GPU", aliases: ["gpu", "G P U"] }]],
    ["Alpha\nBeta\nGamma", [{ word: "Alpha", aliases: ["Beta", "Gamma"] }]],
    ["  \nquorle=quorl\n\nquorle=qworle, quorl", [{ word: "quorle", aliases: ["quorl", "qworle"] }]],
    ["=orphan\nAlpha\nBeta\nXen=y\nGamma\nDelta", [{ word: "Xen", aliases: ["y"] }, { word: "Alpha", aliases: ["Beta"] }, { word: "Gamma", aliases: ["Delta"] }]],
    ["处理\n跑起来", []],
  ])("%j parses to %j", (text, entries) => expect(parseHotWordText(text)).toEqual(entries));

  it.each([
    ["处理", false],
    ["处理器", true],
    ["跑起来", false],
    ["5G网络", true],
    ["猫", false],
    ["Rendering", false],
    ["quickly", false],
    ["2024", false],
    ["sing", true],
    ["O'Neil", true],
    ["used", false],
    ["Ted", true],
    ["A.", false],
    ["--", false],
    ["Kubernetes", true],
  ])("%j is kept: %s", (word, kept) => expect(isSuitableHotWord(word)).toBe(kept));

  const build = async (word: string, aliases: string[]): Promise<HotWordItem> => ({
    word,
    pinyin: `py:${word}`,
    first_letters: word.slice(0, 1),
    aliases,
  });

  it("adds an existing word's new alias to its one item and appends new words in order", async () => {
    const existing = [{ word: "张三", pinyin: "zhang san", first_letters: "zs", aliases: ["张山"] }];
    const out = await batchAddHotWords("张三=章三\nGPU=gpu\n处理=chu li", existing, build);
    expect(out.map((i) => [i.word, i.aliases])).toEqual([["张三", ["张山", "章三"]], ["GPU", ["gpu"]]]);
    expect(out[1].pinyin).toBe("py:GPU");
    expect(existing[0].aliases).toEqual(["张山"]); // the caller's list is left as it was
  });

  it("returns the list unchanged when nothing is left, and raises a builder failure", async () => {
    const existing: HotWordItem[] = [];
    expect(await batchAddHotWords("跑起来\n\n", existing, build)).toBe(existing);
    await expect(batchAddHotWords("Xen=y", [], async () => Promise.reject(new Error("no pinyin")))).rejects.toThrow("no pinyin");
  });
});

describe("settings values", () => {
  it.each([
    ["1234.6", 1235],
    ["-5", 0],
    ["abc", 500],
    ["", 500],
    [undefined, 500],
    [250, 250],
  ])("gap %j stores %i", (typed, stored) => expect(gapMs(typed)).toBe(stored));

  it("loads a stored model choice over the defaults with the remote recogniser forced", () => {
    expect(loadAiModelConfig({ asr: "paraformer", translation: "gpt-x" })).toEqual({
      translation: "gpt-x",
      chapter: "qwen3.5-plus",
      discern: "qwen3.5-plus",
      correction: "mimo-v2.5-pro",
      asr: "qwen3-asr-flash",
    });
    expect(loadAiModelConfig(null).correction).toBe("mimo-v2.5-pro");
  });

  it("offers the service's names, the current choice and the default, once each", () => {
    expect(readModelLists({ asr: "x", llm: [{ model_name: "a" }, { name: "b" }, { model_name: "c" }] })).toEqual({ asr: [], llm: ["a", "c"] });
    expect(modelOptions([], "stored-model", "qwen3.5-plus")).toEqual(["stored-model", "qwen3.5-plus"]);
    expect(modelOptions(["a", "qwen3.5-plus"], "a", "qwen3.5-plus")).toEqual(["a", "qwen3.5-plus"]);
    expect(modelOptions(["a"], "", "")).toEqual(["a"]);
  });

  it("writes at a dotted path, creating the records on the way, without touching the original", () => {
    const original = { transcription: { a: 1 } };
    const out = setAtPath(original, "translationPrompts.promptsByLanguage.th", "T");
    expect(out).toEqual({ transcription: { a: 1 }, translationPrompts: { promptsByLanguage: { th: "T" } } });
    expect(setAtPath(original, "transcription.plyingupGapMs", 5)).toEqual({ transcription: { a: 1, plyingupGapMs: 5 } });
    expect(original).toEqual({ transcription: { a: 1 } });
  });
});

describe("built-in prompts", () => {
  it.each(PROMPT_LANGUAGES.map(([code]) => code))("translation %s has its own text with both placeholders", (code) => {
    const p = builtinPrompt("translation", code);
    expect(p).toContain("{{target_language}}");
    expect(p).toContain("{{text}}");
    if (code !== "en") expect(p).not.toBe(builtinPrompt("translation", "en"));
  });

  it("falls back to English and reads codes trimmed and in lower case", () => {
    expect(builtinPrompt("translation", "pl")).toBe(builtinPrompt("translation", "en"));
    expect(builtinPrompt("chapter", " JA ")).toBe(builtinPrompt("chapter", "ja"));
    expect(builtinPrompt("discern", "th")).toBe(builtinPrompt("discern", "en"));
  });

  it.each(["zh", "en", "ja", "ko"])("error detection %s asks for the segments reply", (code) =>
    expect(builtinPrompt("discern", code)).toContain('{"segments":[{"i":0},{"i":2}]}'),
  );

  it("uses a stored error-detection prompt only when it is not blank", () => {
    expect(discernPrompt({ zh: "mine" }, "zh")).toBe("mine");
    expect(discernPrompt({ zh: "  " }, "zh")).toBe(builtinPrompt("discern", "zh"));
  });
});

describe("update progress", () => {
  const run = (events: UpdaterEvent[]) => events.map((_e, i, all) => all.slice(0, i + 1).reduce(applyUpdaterEvent, idleProgress()));

  it("counts chunks against the announced length and ends at 100", () => {
    const steps = run([{ event: "Started", data: { contentLength: 1000 } }, { event: "Progress", data: { chunkLength: 333 } }, { event: "Progress", data: { chunkLength: 667 } }, { event: "Finished" }]);
    expect(steps.map((s) => s.progress)).toEqual([0, 33, 100, 100]);
    expect(steps[3]).toEqual({ progress: 100, downloadedBytes: 1000, totalBytes: 1000, speed: "完成" });
  });

  it("shows 0 without a content length until Finished", () => {
    const steps = run([{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 5 << 20 } }, { event: "Finished" }]);
    expect(steps.map((s) => s.progress)).toEqual([0, 0, 100]);
    expect(steps[1].speed).toBe("5.00 MB");
  });

  it.each([
    [0, "0 B"],
    [512, "512.0 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
  ])("%i bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("update service", () => {
  afterEach(() => vi.unstubAllGlobals());
  // A page bridge whose commands answer from `answers` (an Error rejects); the
  // download command sends `events` first.
  function bridge(answers: Record<string, unknown>, events: UpdaterEvent[] = []) {
    const handlers: ((e: { event: string; payload: unknown }) => void)[] = [];
    vi.stubGlobal("window", {
      __QUORLE__: {
        invoke: async (cmd: string) => {
          if (cmd === "plugin:updater|download_and_install") events.forEach((payload) => handlers.forEach((h) => h({ event: "updater://download", payload })));
          const a = answers[cmd];
          if (a instanceof Error || a === undefined) throw a ?? new Error(`unknown ${cmd}`);
          return a;
        },
        listen: (_: string, h: (e: { event: string; payload: unknown }) => void) => (handlers.push(h), () => handlers.splice(handlers.indexOf(h), 1)),
      },
    });
  }

  it("reports the running version, else 8.1.1, when there is no update; words a failed check", async () => {
    bridge({ "plugin:updater|check": null, get_app_version: "10.9.1" });
    expect(await checkForUpdate()).toEqual({ version: "10.9.1", body: "", date: "", available: false });
    bridge({ "plugin:updater|check": null });
    expect((await checkForUpdate()).version).toBe("8.1.1");
    bridge({ "plugin:updater|check": new Error("offline") });
    await expect(checkForUpdate()).rejects.toThrow("检查更新失败: offline");
  });

  it("downloads with progress, refuses without an update and words an install failure", async () => {
    const events: UpdaterEvent[] = [{ event: "Started", data: { contentLength: 10 } }, { event: "Progress", data: { chunkLength: 4 } }, { event: "Finished" }];
    const seen: UpdateProgress[] = [];
    bridge({ "plugin:updater|check": { version: "10.9.2" }, "plugin:updater|download_and_install": null }, events);
    await downloadAndInstall((p) => seen.push(p));
    expect(seen.map((p) => p.progress)).toEqual([0, 40, 100]);
    bridge({ "plugin:updater|check": null, get_app_version: "10.9.1" });
    await expect(downloadAndInstall(() => {})).rejects.toThrow("没有可用的更新");
    bridge({ "plugin:updater|check": { version: "10.9.2" }, "plugin:updater|download_and_install": new Error("更新包签名验证失败") });
    await expect(downloadAndInstall(() => {})).rejects.toThrow("安装更新失败: 更新包签名验证失败");
  });
});
