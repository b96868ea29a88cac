import { afterEach, describe, expect, it, vi } from "vitest";
import { openLink } from "./links";

function page(invoke: (cmd: string, args: unknown) => Promise<unknown>, open: () => unknown) {
  vi.stubGlobal("window", { __QUORLE__: { invoke, listen: () => () => {} }, open, location: { assign() {} } });
}

afterEach(() => vi.unstubAllGlobals());

describe("link opener", () => {
  it("refuses a text that is not a URL without invoking anything", async () => {
    const invoke = vi.fn(() => Promise.resolve(null));
    const errors: string[] = [];
    page(invoke, () => null);
    expect(await openLink("not a url", { onError: (m) => errors.push(m) })).toBe(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(errors).toEqual(["打开链接失败: 无效的URL格式: not a url"]);
  });

  it("asks the core first, then the page's own browser context", async () => {
    const invoke = vi.fn((_cmd: string, _args: unknown) => Promise.reject("no opener"));
    const open = vi.fn(() => ({}));
    page(invoke, open);
    expect(await openLink("https://example.test/x")).toBe(true);
    expect(invoke).toHaveBeenCalledWith("open_file", { path: "https://example.test/x" });
    expect(open).toHaveBeenCalledWith("https://example.test/x", "_blank", "noopener,noreferrer");
  });

  it("reports a refused pop-up", async () => {
    const errors: string[] = [];
    page(() => Promise.reject("no"), () => null);
    expect(await openLink("https://example.test/", { onError: (m) => errors.push(m) })).toBe(false);
    expect(errors).toEqual(["打开链接失败: 浏览器阻止了弹出窗口或新标签页"]);
  });
});
