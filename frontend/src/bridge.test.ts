import { describe, expect, it } from "vitest";
import { convertFileSrc, errorText } from "./bridge";

describe("convertFileSrc", () => {
  const base = "http://127.0.0.1:4100/tok";
  it.each([
    ["/home/u/a.mp4", `${base}/home/u/a.mp4`],
    ["/home/u/片段 #1?.mp4", `${base}/home/u/%E7%89%87%E6%AE%B5%20%231%3F.mp4`],
    ["/tmp/100%.wav", `${base}/tmp/100%25.wav`],
  ])("%s goes on the media route with every part escaped", (path, url) => {
    expect(convertFileSrc(path, base)).toBe(url);
  });
  it("gives nothing without the route", () => {
    expect(convertFileSrc("/a.mp4", "")).toBe("");
  });
});

describe("errorText", () => {
  it.each([
    [new Error("磁盘已满"), "磁盘已满"],
    [new Error(""), "未知错误"],
    ["没有权限", "没有权限"],
    ["", "未知错误"],
    [null, "未知错误"],
    [{ message: "x" }, "未知错误"],
  ])("%o reads %s", (e, text) => expect(errorText(e)).toBe(text));
});
