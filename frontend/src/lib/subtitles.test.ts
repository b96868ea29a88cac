import { describe, expect, it } from "vitest";
import {
  HISTORY_LIMIT,
  applySplit,
  insertAfter,
  linesForSave,
  modifiedMarks,
  joinPlain,
  joinTexts,
  mergeWithNext,
  mergeWithPrevious,
  modifiedCount,
  onlyTimesChanged,
  pushHistory,
  replaceAll,
  splitAtCaret,
  srtTime,
  startHistory,
  toSrt,
  transcriptionJson,
  undoHistory,
  type Segment,
} from "./subtitles";

describe("SRT", () => {
  it.each([
    [3661.5, "01:01:01,500"],
    [0.9999, "00:00:00,999"],
    [0, "00:00:00,000"],
    [0.29, "00:00:00,290"],
    [59.999, "00:00:59,999"],
  ])("writes %s s as %s", (t, text) => expect(srtTime(t)).toBe(text));

  it("numbers cues from 1 and leaves a missing text empty", () => {
    const segs = [
      { start: 0, end: 1.5, text: "a" },
      { start: 1.5, end: 2, text: undefined as unknown as string },
    ];
    expect(toSrt(segs)).toBe("1\n00:00:00,000 --> 00:00:01,500\na\n\n2\n00:00:01,500 --> 00:00:02,000\n\n\n");
  });

  it("writes words under text whichever member carried them", () => {
    const json = transcriptionJson([{ start: 0, end: 1, text: "x", words: [{ word: "a", start: 0, end: 0.5, probability: 0.7 }, { text: "b", start: 0.5, end: 1, confidence: 0.9 }] }]);
    expect(json.language).toBe("auto");
    expect(json.segments[0].id).toBe(0);
    expect(json.segments[0].words).toEqual([
      { text: "a", start: 0, end: 0.5, confidence: 0.7 },
      { text: "b", start: 0.5, end: 1, confidence: 0.9 },
    ]);
  });
});

describe("joining texts", () => {
  it.each([
    ["你好", "world", "你好world"],
    ["hello", "world", "hello world"],
    ["  a   b ", "", "a b"],
    ["", "x", "x"],
    ["word", "ありがとう", "wordありがとう"],
    ["안녕", "hi", "안녕hi"],
  ])("%j + %j = %j", (a, b, out) => expect(joinPlain(a, b)).toBe(out));

  it("joins bilingual lines upper with upper and lower with lower", () => {
    expect(joinTexts("甲\nA", "乙\nB", true)).toBe("甲乙\nA B");
    expect(joinTexts("甲", "乙", true)).toBe("甲乙");
  });
});

const three: Segment[] = [
  { start: 0, end: 1, text: "one", words: [{ word: "one", start: 0, end: 1 }] },
  { start: 1, end: 2, text: "two" },
  { start: 2, end: 3, text: "three" },
];

describe("line operations", () => {
  it("merges with the next line: times span both, words concatenate", () => {
    const out = mergeWithNext(three, 0, false);
    expect(out).toHaveLength(2);
    expect(out[0]).toEqual({ start: 0, end: 2, text: "one two", words: [{ word: "one", start: 0, end: 1 }] });
  });

  it("leaves the list alone at the edges", () => {
    expect(mergeWithNext(three, 2, false)).toBe(three);
    expect(mergeWithPrevious(three, 0, false)).toBe(three);
  });

  it("merging two lines without words gives none", () => {
    expect(mergeWithPrevious(three, 2, false)[1]).toEqual({ start: 1, end: 3, text: "two three" });
  });

  it("inserts an empty line in the second half of the span", () => {
    const out = insertAfter(three, 1);
    expect(out.slice(1, 3)).toEqual([
      { start: 1, end: 1.5, text: "two" },
      { start: 1.5, end: 2, text: "" },
    ]);
  });

  it("splits at the caret by the words' characters, at the end of the first part's last word", () => {
    const seg: Segment = {
      start: 0,
      end: 3,
      text: "ab cd",
      words: [
        { word: "ab", start: 0, end: 1 },
        { word: " cd", start: 1.2, end: 3 },
      ],
    };
    const parts = splitAtCaret(seg, 2)!;
    expect(parts).toMatchObject({ firstText: "ab", secondText: "cd", splitTime: 1 });
    const out = applySplit([seg], 0, parts);
    expect(out.map((s) => [s.text, s.start, s.end, s.words?.length])).toEqual([
      ["ab", 0, 1, 1],
      ["cd", 1, 3, 1],
    ]);
  });

  // Lines as the parakeet fixture's run gives them: English words under `word`,
  // each as long as one frame (start = end), one space between them.
  const spoken = (text: string, times: number[]): Segment => {
    const words = text.split(" ").map((word, i) => ({ word, start: times[i], end: times[i] }));
    return { start: times[0], end: times[times.length - 1], text, words };
  };
  it.each([
    // caret after "colder three": End, then Left ten times
    [spoken("colder three cold blue", [17.22, 17.62, 18.1, 18.74]), 12, "colder three", "cold blue", 2, 17.62],
    // after the third of four words, where counting the words alone drifts by the two spaces
    [spoken("hello world one two", [1.54, 1.94, 2.26, 2.66]), 15, "hello world one", "two", 3, 2.26],
    [spoken("green house three blue water", [4.71, 5.06, 5.38, 5.62, 5.86]), 18, "green house three", "blue water", 3, 5.38],
    // inside a word: that word begins the second line, the first keeps the words before it
    [spoken("big dog four cat", [8.1, 8.5, 8.82, 9.22]), 6, "big do", "g four cat", 1, 8.1],
  ])("splits the recognised line %# at its caret", (seg, caret, first, second, firstWords, time) => {
    const parts = splitAtCaret(seg, caret)!;
    expect([parts.firstText, parts.secondText, parts.firstWords.length, parts.splitTime]).toEqual([first, second, firstWords, time]);
    expect(parts.firstWords.length + parts.secondWords.length).toBe(seg.words!.length);
  });

  it("counts the words' `text` first, as the AI tools return them", () => {
    const seg: Segment = { start: 0, end: 2, text: "Hello, world.", words: [{ text: "Hello,", word: "x", start: 0, end: 0.5 }, { text: "world.", start: 1, end: 2 }] };
    expect(splitAtCaret(seg, 6)).toMatchObject({ firstText: "Hello,", secondText: "world.", splitTime: 0.5 });
  });

  // Stored lines are files a user or another program may have written.
  it.each([
    ["a word that is null", [null, { word: "b", start: 1, end: 2 }]],
    ["words that are not a list", "a b"],
    ["a word without any text", [{ start: 0, end: 1 }, { word: 7, start: 1, end: 2 }]],
  ])("splits and replaces a line with %s without failing", (_, words) => {
    const seg = { start: 0, end: 2, text: "a b", words } as unknown as Segment;
    expect(splitAtCaret(seg, 1)).toMatchObject({ firstText: "a", secondText: "b" });
    expect(replaceAll([seg], "b", "c")[0].text).toBe("a c");
  });

  it.each([0, 5])("does not split with the caret at %i", (caret) =>
    expect(splitAtCaret({ start: 0, end: 1, text: "hello" }, caret)).toBeNull(),
  );

  it("splits a line without words at its end time", () => {
    expect(splitAtCaret({ start: 0, end: 4, text: "hello" }, 2)!.splitTime).toBe(4);
  });

  it("replaces literally and without regard to case, in texts and word texts", () => {
    const out = replaceAll([{ start: 0, end: 1, text: "ABC abc", words: [{ text: "aBc", start: 0, end: 1 }, { word: "abc", start: 0, end: 1 }] }], "abc", "X");
    expect(out[0].text).toBe("X X");
    expect(out[0].words).toEqual([{ text: "X", start: 0, end: 1 }, { word: "abc", start: 0, end: 1 }]);
    expect(replaceAll([{ start: 0, end: 1, text: "a.c abc" }], "a.c", "$&")[0].text).toBe("$& abc");
  });
});

describe("history", () => {
  it("keeps the last 50 snapshots and stops undo at the oldest", () => {
    let h = startHistory([]);
    for (let i = 1; i <= 60; i++) h = pushHistory(h, [{ start: i, end: i + 1, text: String(i) }]);
    expect(h.snapshots).toHaveLength(HISTORY_LIMIT);
    let undos = 0;
    for (let next = undoHistory(h); next; next = undoHistory(h)) {
      h = next;
      undos++;
    }
    expect(undos).toBe(HISTORY_LIMIT - 1);
    expect(h.snapshots[h.index][0].text).toBe("11");
  });

  it("a push after undo drops the redo branch", () => {
    let h = pushHistory(pushHistory(startHistory([]), three), three.slice(1));
    h = pushHistory(undoHistory(h)!, three.slice(2));
    expect(h.snapshots).toHaveLength(3);
    expect(h.snapshots[2]).toEqual(three.slice(2));
  });
});

describe("modified marks", () => {
  it("marks changed texts, moved ends and new starts", () => {
    const edited = [{ ...three[0], text: "uno" }, { ...three[1], end: 2.5 }, three[2], { start: 9, end: 10, text: "new" }];
    expect(modifiedMarks(edited, three)).toEqual([true, true, false, true]);
    // uno, the moved line, the new line, and the span 1-2 no line has any more.
    expect(modifiedCount(edited, three)).toBe(4);
    expect(modifiedCount(three, three)).toBe(0);
  });

  it("compares with the first loaded line starting within a millisecond", () => {
    const loaded = [{ start: 5, end: 6, text: "b" }, { start: 4.9995, end: 6, text: "a" }, { start: 1, end: 2, text: "c" }];
    expect(modifiedMarks([{ start: 5.0004, end: 6, text: "b" }, { start: 1.002, end: 2, text: "c" }], loaded)).toEqual([false, true]);
  });

  it("saves each line with the id and words of the stored line at the same span", () => {
    const stored = [{ id: "s1", start: 0, end: 1, text: "old", words: [{ word: "old", start: 0, end: 1 }] }, { id: "s2", start: 1, end: 2, text: "x" }];
    expect(linesForSave([{ start: 0.005, end: 1, text: "new" }, { start: 1, end: 2.5, text: "y" }], stored)).toEqual([
      { id: "s1", start: 0.005, end: 1, text: "new", words: [{ word: "old", start: 0, end: 1 }] },
      { id: 1, start: 1, end: 2.5, text: "y" },
    ]);
  });

  it("tells a timeline drag from an edit", () => {
    expect(onlyTimesChanged(three, [three[0], { ...three[1], start: 1.1 }, three[2]])).toBe(true);
    expect(onlyTimesChanged(three, [three[0], { ...three[1], text: "x", start: 1.1 }, three[2]])).toBe(false);
    expect(onlyTimesChanged(three, three)).toBe(false);
  });
});
