// The signed-in session: what counts as signed in, the sign-in request's
// checks, the account badge, and the reply as it may be logged.

export interface LoginResult {
  success: boolean;
  message: string;
  error?: string;
}

type Rec = Record<string, unknown>;
const isObject = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

/** Signed in while the stored session's `expires_at` lies after this second. */
export function sessionValid(stored: unknown, nowMs = Date.now()): boolean {
  if (!isObject(stored) || !isObject(stored.session)) return false;
  const expires = stored.session.expires_at;
  return typeof expires === "number" && expires > Math.floor(nowMs / 1000);
}

/** The refusal before any request is sent, else null. */
export function checkLogin(account: string, password: string): LoginResult | null {
  if (!account.trim() || !password.trim())
    return { success: false, message: "请输入手机号/邮箱和密码", error: "手机号/邮箱和密码不能为空" };
  // Characters as the user typed them, not UTF-16 units.
  if ([...password].length < 6) return { success: false, message: "密码长度不能少于6位", error: "密码至少需要6个字符" };
  return null;
}

/** The round badge: the phone's last two characters, else the e-mail's first in upper case, else "U". */
export function badgeText(user: unknown): string {
  const u = isObject(user) ? user : {};
  const phone = typeof u.phone === "string" ? u.phone : "";
  if (phone) return [...phone].slice(-2).join("");
  const email = typeof u.email === "string" ? u.email : "";
  if (email) return [...email][0].toUpperCase();
  return "U";
}

export function accountName(user: unknown): string {
  const u = isObject(user) ? user : {};
  for (const k of ["phone", "email"]) if (typeof u[k] === "string" && u[k]) return u[k] as string;
  return "未知用户";
}

// The user's service key is as secret as the tokens.
const SECRET_KEYS = new Set(["access_token", "refresh_token", "key"]);

/** A copy of the reply fit for the log: every token and the user's key replaced by "***". */
export function maskTokens(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskTokens);
  if (!isObject(value)) return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, SECRET_KEYS.has(k) ? "***" : maskTokens(v)]));
}

/** The session to store from a reply, or null when the reply does not sign in. */
export function sessionFromReply(reply: unknown, now = new Date()): { user: unknown; session: unknown; loginTime: string } | null {
  if (!isObject(reply) || reply.success !== true || !isObject(reply.data)) return null;
  return { user: reply.data.user, session: reply.data.session, loginTime: now.toISOString() };
}

/** The reply as the dialog shows it. */
export function resultFromReply(reply: unknown): LoginResult {
  const r = isObject(reply) ? reply : {};
  return {
    success: r.success === true,
    message: typeof r.message === "string" ? r.message : "",
    error: typeof r.error === "string" ? r.error : undefined,
  };
}
