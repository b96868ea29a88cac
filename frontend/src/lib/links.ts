// Opening the maker's pages and other links in the system browser.

import { invoke, pageConfig } from "../bridge";

export async function openLink(
  url: string,
  options: { newTab?: boolean; showErrors?: boolean; onError?: (message: string) => void } = {},
): Promise<boolean> {
  const { newTab = true, onError } = options;
  try {
    try {
      new URL(url);
    } catch {
      throw new Error("无效的URL格式: " + url);
    }
    try {
      await invoke("open_file", { path: url });
      return true;
    } catch {
      const opened = newTab ? window.open(url, "_blank", "noopener,noreferrer") : (window.location.assign(url), window);
      if (!opened) throw new Error("浏览器阻止了弹出窗口或新标签页");
      return true;
    }
  } catch (e) {
    const message = "打开链接失败: " + (e instanceof Error ? e.message : String(e));
    console.error("链接打开失败:", message);
    onError?.(message);
    return false;
  }
}

export const siteUrl = (page: string) => `${pageConfig().siteBase ?? ""}${page}`;
export const openFeedbackPage = () => openLink(siteUrl("/feedback/quorle"));
export const openGuidePage = () => openLink(siteUrl("/guide/quorle"));
export const openAccountPage = () => openLink(siteUrl("/my"));
export const openSignUpPage = () => openLink(siteUrl("/sign-up"));
export const openForgotPasswordPage = () => openLink(siteUrl("/forgot-password"));
