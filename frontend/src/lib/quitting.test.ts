import { describe, expect, it } from "vitest";
import { answerPendingEdits, type PendingEditsAnswer } from "./quitting";

describe("answering the core's request for the pending edits", () => {
  const cases: { name: string; failure: string | null; choice: boolean; answers: PendingEditsAnswer[] }[] = [
    { name: "saved: one answer, nobody asked", failure: null, choice: false, answers: [{ request: 7 }] },
    {
      name: "not saved, the user quits anyway",
      failure: "锁被占用",
      choice: true,
      answers: [
        { request: 7, failure: "锁被占用" },
        { request: 7, failure: "锁被占用", quit: true },
      ],
    },
    {
      name: "not saved, the user stays",
      failure: "锁被占用",
      choice: false,
      answers: [
        { request: 7, failure: "锁被占用" },
        { request: 7, failure: "锁被占用", quit: false },
      ],
    },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const log: (PendingEditsAnswer | string)[] = [];
      await answerPendingEdits(
        7,
        async () => c.failure,
        (q) => (log.push(q), c.choice),
        async (a) => log.push(a),
      );
      // The core hears of the failure before the question blocks the page.
      const question = c.failure === null ? [] : [`项目未保存：${c.failure}。仍要退出吗？`];
      expect(log).toEqual(c.answers.length > 1 ? [c.answers[0], ...question, c.answers[1]] : c.answers);
    });
});
