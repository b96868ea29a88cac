import { describe, expect, it } from "vitest";
import { appliedLines, applyChanges, apiInUse, hotWordCandidates, llmCallSettings, mergeHotWords, reviewRows, type ReviewRow } from "./aiTools";
import { documentSrt, firstTextLines, parseSrtReply, roundedSrtTime, zipBilingual } from "./translation";
import { acceptsManuscript, chapterText, chapterViewKey, matchFailureText, progressStepMs } from "./chapters";

const row = (segmentIndex: number, wrong: string, correct: string, start: number, end: number, checked = true): ReviewRow => ({
  id: `${segmentIndex}-${start}`, segmentIndex, segmentId: String(segmentIndex), originalSentence: "", wrong, correct, start, end, checked,
});

describe("AI correction review", () => {
  it.each([
    ["at its place only", "我们的的确确", [row(0, "的", "地", 3, 4)], "我们的地确确"],
    ["right to left", "ab cd ef", [row(0, "ab", "AB", 0, 2), row(0, "ef", "EFG", 6, 8)], "AB cd EFG"],
    ["first occurrence when the place moved", "xx的yy", [row(0, "的", "地", 0, 1)], "xx地yy"],
    ["left alone when the text is gone", "xyz", [row(0, "的", "地", 0, 1)], "xyz"],
  ])("applies changes %s", (_name, text, changes, out) => expect(applyChanges(text, changes)).toBe(out));

  it("rows only real changes, sorted by line then start", () => {
    const rows = reviewRows(
      [{ id: "a", start: 0, end: 1, text: "x" }, { start: 1, end: 2, text: "y" }],
      [[], [{ wrong: "b", correct: "c", start: 5, end: 6 }, { wrong: "a", correct: "a", start: 0, end: 1 }, { wrong: "d", correct: "e", start: 1, end: 2 }]],
    );
    expect(rows.map((r) => [r.segmentId, r.wrong, r.start])).toEqual([["1", "d", 1], ["1", "b", 5]]);
    expect(reviewRows([{ start: 0, end: 1, text: "x" }], [[]])).toEqual([]);
  });

  it("offers short words as hot words but applies a long correction too", () => {
    const long = "一二三四五六七八九十一二三"; // 13 characters
    const rows = [row(0, "张山", "张三", 0, 2), row(1, "章三", "张三", 0, 2), row(2, "错", long, 0, 1), row(3, "好，", "好", 0, 2)];
    expect(hotWordCandidates(rows)).toEqual([{ word: "张三", aliases: ["张山", "章三"] }]);
    const lines = appliedLines([{ start: 0, end: 1, text: "x" }, { start: 0, end: 1, text: "x" }, { start: 0, end: 1, text: "错", words: [{ word: "错", start: 0, end: 1 }] }], [], [rows[2]]);
    expect(lines[2]).toEqual({ start: 0, end: 1, text: long, words: [{ word: long, start: 0, end: 1 }] });
  });

  it("merges built hot words: known words gain aliases, new ones are counted", () => {
    const merged = mergeHotWords(
      [{ word: "张三", pinyin: "", first_letters: "", aliases: ["张山"] }],
      [{ word: "张三", pinyin: "zs", first_letters: "zs", aliases: [" 张山", "章三"] }, { word: "GPU", pinyin: "", first_letters: "", aliases: ["gpu"] }],
    );
    expect(merged.added).toBe(1);
    expect(merged.list[0].aliases).toEqual(["张山", "章三"]);
  });

  it.each([
    [{ enabled: true, endpoint: "http://own/v1", apiKey: "" }, "proxy", "user-key", false],
    [{ enabled: false, endpoint: "http://own/v1", apiKey: "sk" }, "proxy", "user-key", false],
    [{ enabled: true, endpoint: "http://own/v1", apiKey: "sk" }, "http://own/v1", "sk", true],
  ])("the user's endpoint %j sends to %s with %s", async (api, endpoint, key, own) => {
    expect(apiInUse(api)).toBe(own);
    const call = await llmCallSettings("translation", api, "user-key", async () => "", "proxy");
    expect([call.endpoint, call.apiKey, call.useCustomLlmEndpoint, call.model]).toEqual([endpoint, key, own, "qwen3.5-plus"]);
  });
});

describe("translation text", () => {
  it.each([
    [1.9996, "00:00:02,000"],
    [3661.5, "01:01:01,500"],
    [-1, "00:00:00,000"],
    [Number.NaN, "00:00:00,000"],
  ])("%s s is %s", (t, text) => expect(roundedSrtTime(t)).toBe(text));

  it("numbers the trimmed lines", () =>
    expect(documentSrt([{ start: 0, end: 1.9996, text: " a " }, { start: 2, end: 3, text: "b" }])).toBe(
      "1\n00:00:00,000 --> 00:00:02,000\na\n\n2\n00:00:02,000 --> 00:00:03,000\nb\n\n",
    ));

  it("drops a reply block with a malformed time line", () => {
    const reply = "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01 --> 00:00:02,000\nBad\n\n3\n00:00:02,000-->00:00:03,500\nTwo\nlines\n";
    expect(parseSrtReply(reply)).toEqual([
      { start: 0, end: 1, text: "Hello" },
      { start: 2, end: 3.5, text: "Two\nlines" },
    ]);
  });

  it("sends only the first text line of bilingual lines", () =>
    expect(firstTextLines("1\n00:00:00,000 --> 00:00:01,000\n上\nlow\n\n")).toBe("1\n00:00:00,000 --> 00:00:01,000\n上\n\n"));

  it("zips upper and lower lines, the upper alone without a lower", () =>
    expect(zipBilingual([{ start: 0, end: 1, text: "a" }, { start: 1, end: 2, text: "b" }], [{ start: 0, end: 1, text: "A" }]).map((s) => s.text)).toEqual([
      "a\nA",
      "b",
    ]));
});

describe("manuscript and chapters", () => {
  it("refuses a manuscript over 20000 characters", () => {
    expect(acceptsManuscript("字".repeat(20000))).toBe(true);
    expect(acceptsManuscript("字".repeat(20001))).toBe(false);
  });

  it("steps the simulated progress once a second for 3000 characters", () => expect(progressStepMs(3000)).toBe(1000));

  const chapters = [
    { start: 0, title: "Intro", content: "hello" },
    { start: 125.9, title: "Next", content: "" },
  ];
  it.each([
    ["titles", "00:00:00 Intro\n00:02:05 Next"],
    ["full", "00:00:00 Intro\nhello\n\n00:02:05 Next"],
    ["text", "hello"],
  ] as const)("the %s view reads %j", (view, text) => expect(chapterText(chapters, view)).toBe(text));

  it("keys saved text by the project's slug and the view", () => {
    expect(chapterViewKey(" My  Project ", "clip.mp4", "full")).toBe("manuscript_view:my_project:full");
    expect(chapterViewKey("", "", "titles")).toBe("manuscript_view:default:titles");
  });

  it.each([
    [new Error("boom"), "boom"],
    [{ data: { error: "bad" } }, "bad"],
    [{ code: 1 }, '{"code":1}'],
    ["", "文稿处理失败"],
  ])("a failure %j reads %j", (e, text) => expect(matchFailureText(e)).toBe(text));
});
