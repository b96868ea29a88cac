// The header's account area and the sign-in dialog.

import { useEffect, useRef, useState } from "react";
import { notify, serviceBase, SOFTWARE_PREFIX } from "../bridge";
import { pluginTextRequest } from "../lib/http";
import { openAccountPage, openForgotPasswordPage, openSignUpPage } from "../lib/links";
import {
  accountName,
  badgeText,
  checkLogin,
  maskTokens,
  resultFromReply,
  sessionFromReply,
  sessionValid,
  type LoginResult,
} from "../lib/session";
import { AppStore } from "../lib/stores";
import { Input } from "./fields";
import { Modal } from "./Modal";

export function LoginDialog({ onClose }: { onClose: () => void }) {
  const [account, setAccount] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<LoginResult | null>(null);

  useEffect(() => {
    AppStore.get<string>("last_login_phone").then((v) => v && setAccount(v));
  }, []);

  const signIn = async () => {
    if (busy) return;
    const refused = checkLogin(account, password);
    if (refused) return setResult(refused);
    setBusy(true);
    try {
      // Through the core: the service answers without cross-origin headers.
      const r = await pluginTextRequest(`${serviceBase()}${SOFTWARE_PREFIX}/login`, {
        method: "POST",
        headers: [["Content-Type", "application/json"]],
        body: JSON.stringify({ phone: account.trim(), password }),
      });
      const reply = JSON.parse(r.text) as unknown;
      console.log("[LOGIN] 登录响应:", JSON.stringify(maskTokens(reply)));
      setResult(resultFromReply(reply));
      const session = sessionFromReply(reply);
      if (session) {
        if (!(await AppStore.setUser(session))) throw new Error("保存登录状态失败");
        if (!(await AppStore.set("last_login_phone", account.trim()))) console.error("保存登录账号失败");
        notify("loginSuccess");
        setTimeout(() => window.location.reload(), 1000);
      }
    } catch (e) {
      setResult({ success: false, message: "登录失败", error: (e instanceof Error && e.message) || "网络错误" });
    } finally {
      setBusy(false);
    }
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Enter" && !busy) void signIn();
  };
  const failed = result && !result.success;
  return (
    <Modal onClose={onClose}>
      <div className="dialog login-dialog">
        <h3>用户登录</h3>
        <label>
          手机号/邮箱
          <Input
            className={`login-account ${failed ? "invalid" : ""}`}
            placeholder="请输入手机号或邮箱"
            value={account}
            onChange={(e) => {
              setAccount(e.target.value);
              setResult(null);
            }}
            onKeyDown={onKey}
          />
        </label>
        <label>
          密码
          <span className="row">
            <Input
              className="login-password"
              type={shown ? "text" : "password"}
              placeholder="请输入密码"
              value={password}
              onChange={(e) => {
                setPassword(e.target.value);
                setResult(null);
              }}
              onKeyDown={onKey}
            />
            <button className="show-password" title={shown ? "隐藏密码" : "显示密码"} onClick={() => setShown((v) => !v)}>
              {shown ? "隐藏" : "显示"}
            </button>
          </span>
        </label>
        {result && (
          <div className={`login-result ${result.success ? "success" : "error"}`}>
            <div>{result.message}</div>
            {!result.success && result.error && <div>错误详情：{result.error}</div>}
          </div>
        )}
        <div className="row links">
          <button className="link" onClick={() => void openSignUpPage()}>还没有账号？立即注册</button>
          <button className="link" onClick={() => void openForgotPasswordPage()}>忘记密码？</button>
        </div>
        <div className="dialog-buttons">
          <button onClick={onClose}>取消</button>
          <button className="primary login-submit" disabled={busy || !account.trim() || !password.trim()} onClick={() => void signIn()}>
            {busy ? "登录中..." : "登录"}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function AccountArea() {
  const [user, setUser] = useState<Record<string, unknown> | null>(null);
  const [loginOpen, setLoginOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = async () => {
      try {
        const stored = await AppStore.getUser();
        if (sessionValid(stored)) return setUser((stored!.user as Record<string, unknown>) ?? {});
        await AppStore.clearUser();
        setUser(null);
        timer = setTimeout(() => setLoginOpen(true), 1000);
      } catch (e) {
        console.error("检查登录状态失败:", e);
        setUser(null);
      }
    };
    void check();
    const onLogin = () => void check();
    window.addEventListener("loginSuccess", onLogin);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("loginSuccess", onLogin);
    };
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const outside = (e: MouseEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [menuOpen]);

  const signOut = async () => {
    await AppStore.clearUser().catch((e) => console.error("退出登录失败:", e));
    setUser(null);
    setMenuOpen(false);
  };

  return (
    <div className="account-area" ref={area}>
      {user ? (
        <button className="account-button" onClick={() => setMenuOpen((v) => !v)}>
          <span className="badge">{badgeText(user)}</span> ▾
        </button>
      ) : (
        <button className="login-open" onClick={() => setLoginOpen(true)}>登录</button>
      )}
      {user && menuOpen && (
        <div className="account-menu">
          <div className="row">
            <span className="badge">{badgeText(user)}</span>
            <span className="account-name">{accountName(user)}</span>
          </div>
          <button className="user-info" onClick={() => void openAccountPage()}>用户信息</button>
          <button className="sign-out danger" onClick={() => void signOut()}>退出登录</button>
        </div>
      )}
      {loginOpen && <LoginDialog onClose={() => setLoginOpen(false)} />}
    </div>
  );
}
