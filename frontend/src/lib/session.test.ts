import { describe, expect, it } from "vitest";
import { badgeText, checkLogin, maskTokens, sessionFromReply, sessionValid } from "./session";

describe("sign-in", () => {
  const now = 1_700_000_000_000;
  it.each([
    [{ session: { expires_at: now / 1000 + 1 } }, true],
    [{ session: { expires_at: now / 1000 } }, false], // the current second has already run out
    [{ session: {} }, false],
    [null, false],
  ])("session %j is valid: %s", (stored, valid) => expect(sessionValid(stored, now)).toBe(valid));

  it.each([
    ["13800001234", "12345", "密码长度不能少于6位"],
    ["  ", "123456", "请输入手机号/邮箱和密码"],
    ["a@b.c", "   ", "请输入手机号/邮箱和密码"],
    ["a@b.c", "密码密码密码", null],
  ])("%j / %j is refused with %j", (account, password, message) =>
    expect(checkLogin(account, password)?.message ?? null).toBe(message));

  it.each([
    [{ phone: "13800001234" }, "34"],
    [{ email: "bob@example.com" }, "B"],
    [{ phone: "", email: "" }, "U"],
  ])("badge of %j is %s", (user, badge) => expect(badgeText(user)).toBe(badge));

  it("logs the reply with its tokens masked and stores only a reply with data", () => {
    const reply = { success: true, data: { user: { key: "k" }, session: { access_token: "A", refresh_token: "R", expires_at: 9 } } };
    expect(JSON.stringify(maskTokens(reply))).not.toMatch(/"A"|"R"|"k"/);
    expect(sessionFromReply(reply)?.session).toEqual(reply.data.session);
    expect(sessionFromReply({ success: true, message: "ok" })).toBeNull();
  });
});
