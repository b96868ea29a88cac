import { describe, expect, it } from "vitest";
import { aiStepFailure } from "./aiTools";

// A step that failed after a transcription is said in the program's words,
// with what is kept; the service's own refusal keeps its words.
describe("an AI step's failure", () => {
  it.each([
    ["no network", new Error(" Failed to send request to start task: Could not resolve host: api.example"), "无法连接服务，请检查网络"],
    ["an answer that cannot be read", "Failed to parse task start response: expected value", "服务的答复无法读取"],
    ["an unknown failure", "Unknown error", "未知错误"],
    ["the service's refusal", "余额不足，请充值", "余额不足，请充值"],
  ])("%s", (_name, e, why) => {
    const text = aiStepFailure("AI 拆行", "转录结果已保留，已按规则拆行", e);
    expect(text).toBe(`AI 拆行失败：${why}。转录结果已保留，已按规则拆行`);
    expect(text).not.toMatch(/Failed|resolve|error/);
  });
});
