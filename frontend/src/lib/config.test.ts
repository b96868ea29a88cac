import { describe, expect, it } from "vitest";
import { defaultConfig, getPromptEntry, mergeConfig, normalizeHotWords } from "./config";
import { commitNumber, emptyValueHistory, recordChange, undoValue, redoValue } from "./fieldHistory";
import { addEntry, recentEntries } from "./projectList";

describe("settings record", () => {
  it.each(["paraformer", "sensevoice", 3, undefined])("a stored remote model %j loads as qwen3-asr-flash", (model) =>
    expect(mergeConfig({ remoteTranscription: { model } }).remoteTranscription.model).toBe("qwen3-asr-flash"),
  );

  it("takes shortcutConfig whole: defaults without one, exactly the stored members with one", () => {
    expect(mergeConfig({}).shortcutConfig).toEqual(defaultConfig().shortcutConfig);
    expect(mergeConfig({ shortcutConfig: { undo: "Ctrl+U" } }).shortcutConfig).toEqual({ undo: "Ctrl+U" });
  });

  it("lays transcription members over the defaults", () => {
    const c = mergeConfig({ transcription: { language: "en" } });
    expect(c.transcription.language).toBe("en");
    expect(c.transcription.model).toBe("large-v3-turbo");
  });

  it("moves the older single prompt to its language", () => {
    expect(mergeConfig({ translationPrompts: { translation: "T" } }).translationPrompts).toEqual({
      selectedLanguage: "en",
      promptsByLanguage: { en: "T" },
    });
    expect(mergeConfig({ correctionPrompts: { correction: "C", promptsByLanguage: { zh: "keep" } } }).correctionPrompts.promptsByLanguage).toEqual({ zh: "keep" });
  });

  it("normalises stored prompts", () => {
    const c = mergeConfig({ prompts: [[], { " discern ": [{ lang: "zh", prompt: 5 }, { lang: " " }] }, { x: "no" }] });
    expect(c.prompts).toEqual([{ discern: [{ lang: "zh", prompt: "", defaultPrompt: "" }] }]);
  });

  it("gives the fallback prompt in zh when nothing is stored", () =>
    expect(getPromptEntry([], "discern", "", "F")).toEqual({ lang: "zh", prompt: "F", defaultPrompt: "F" }));
});

describe("hot-word file", () => {
  it("trims languages and items and drops repeated and blank aliases", () => {
    const out = normalizeHotWords([{ lang: " en ", hot_words: [{ word: " Word ", aliases: ["a", "a", " ", "b"] }, { word: " " }] }, { lang: "" }]);
    expect(out).toEqual([{ lang: "en", hot_words: [{ word: "Word", pinyin: "", first_letters: "", aliases: ["a", "b"] }] }]);
  });
});

describe("project list", () => {
  it("adding a listed name keeps one entry and moves it to the front", () => {
    let list = { projects: [] as { name: string; path: string; createdAt: string; updatedAt: string }[] };
    list = addEntry(list, { name: "a", path: "/a" }, "2025-01-01T00:00:00Z");
    list = addEntry(list, { name: "b", path: "/b" }, "2025-01-02T00:00:00Z");
    list = addEntry(list, { name: "a", path: "/a" }, "2025-01-03T00:00:00Z");
    expect(list.projects.map((p) => p.name)).toEqual(["a", "b"]);
    expect(recentEntries({ projects: [{ ...list.projects[0] }, { ...list.projects[1], lastOpenedAt: "2025-01-01T00:00:00Z" }] }, 1)[0].name).toBe("b");
  });
});

describe("text field history", () => {
  it("keeps 50 undos of 60 edits, and a new edit drops redo", () => {
    let h = emptyValueHistory();
    let v = "";
    for (let i = 1; i <= 60; i++) {
      h = recordChange(h, v, String(i));
      v = String(i);
    }
    let undos = 0;
    for (let step = undoValue(h, v); step; step = undoValue(h, v)) {
      [h, v] = step;
      undos++;
    }
    expect(undos).toBe(50);
    expect(v).toBe("10");
    expect(redoValue(recordChange(h, v, "z"), "z")).toBeNull();
  });

  it.each([
    ["250", 100],
    ["", 0],
    ["-3", 0],
    ["abc", 42],
    ["7.5", 7.5],
  ])("a number field in [0, 100] commits %j as %s", (text, out) => expect(commitNumber(text, 42, 0, 100)).toBe(out));
});
