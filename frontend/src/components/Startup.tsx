// What runs once the page is up: the window's size and place, the model cache
// and plug-in data checks, the default subtitle styles. All best effort.

import { useEffect } from "react";
import { appWindow, checkServiceBase, invoke } from "../bridge";
import { ConfigStore } from "../lib/stores";
import { windowFit } from "../lib/navigation";
import { MainLayout } from "./MainLayout";

async function fitWindow() {
  try {
    const [w, h] = await invoke<[number, number]>("get_screen_size");
    const fit = windowFit(w, h);
    await appWindow.setSize(fit.width, fit.height);
    await appWindow.setPosition(fit.x, fit.y);
    await appWindow.show();
  } catch (e) {
    console.error("窗口大小设置失败:", e);
    await appWindow.setSize(1280, 720).catch(() => {});
    await appWindow.center().catch(() => {});
    await appWindow.show().catch(() => {});
  }
}

async function startUp() {
  await fitWindow();
  try {
    await invoke("ensure_model_cache_preserved");
    console.log("模型缓存:", await invoke("verify_model_cache_integrity"));
  } catch (e) {
    console.warn("⚠️ 模型缓存检查失败 (非关键错误):", e);
  }
  try {
    console.log("plugin_data:", await invoke("init_plugin_data"));
  } catch (e) {
    console.warn("⚠️ plugin_data 初始化失败 (非关键错误):", e);
  }
  try {
    await ConfigStore.initializeSubtitleStyles();
  } catch (e) {
    console.warn("⚠️ 字幕默认样式初始化失败 (非关键错误):", e);
  }
}

export function Startup() {
  useEffect(() => {
    checkServiceBase();
    const timer = setTimeout(() => void startUp(), 100);
    const bye = () => console.log("🛑 应用正在退出，清理资源...");
    window.addEventListener("unload", bye);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("unload", bye);
      bye();
    };
  }, []);
  return <MainLayout />;
}
