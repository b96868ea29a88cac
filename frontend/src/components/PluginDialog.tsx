// "安装插件": the DaVinci Resolve script and the Premiere Pro panel, which the
// core installs. Each tab checks its status every time it is shown.

import { useCallback, useEffect, useState } from "react";
import { errorText, invoke, notify } from "../bridge";
import { openLink, siteUrl } from "../lib/links";
import { toast } from "./Toaster";
import { Modal } from "./Modal";

export type PluginTab = "davinci" | "pr";

interface DavinciStatus {
  davinci_installed: boolean;
  plugin_installed: boolean;
  installation_type?: string;
  plugin_path?: string;
  davinci_path?: string;
  platform?: string;
}
interface PrStatus {
  plugin_installed: boolean;
  plugin_path?: string;
  plugin_dir?: string;
  platform?: string;
}

const openCliSettings = () => notify("open-settings", { tab: "client" });

function StatusLine({ checking, installed, missingHost }: { checking: boolean; installed?: boolean; missingHost?: boolean }) {
  if (installed === undefined) return <span className="plugin-status">{checking ? "检查中..." : ""}</span>;
  if (missingHost) return <span className="plugin-status error-text">未安装达芬奇</span>;
  return installed ? <span className="plugin-status success-text">插件已安装</span> : <span className="plugin-status warning-text">插件未安装</span>;
}

// A tab's status, checked whenever the tab is shown, and its commands: each
// reply as a notice followed by a new check; a failure as a notice.
function useTab<T>(load: () => Promise<T>) {
  const [status, setStatus] = useState<T | null>(null);
  const [checking, setChecking] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const check = useCallback(async () => {
    setChecking(true);
    try {
      setStatus(await load());
    } catch (e) {
      toast.error(`检查状态失败: ${errorText(e)}`);
    } finally {
      setChecking(false);
    }
  }, [load]);
  useEffect(() => void check(), [check]);
  const run = async (command: string, failure: string) => {
    setBusy(command);
    try {
      const reply = await invoke<string>(command);
      if (reply) toast.success(String(reply));
      await check();
    } catch (e) {
      toast.error(failure + errorText(e));
    } finally {
      setBusy(null);
    }
  };
  return { status, checking, busy, run, locked: checking || !!busy };
}

const loadDavinci = () => invoke<DavinciStatus>("check_plugin_status");
const loadPr = async () => {
  const [s, debug] = await Promise.all([invoke<PrStatus>("check_pr_plugin_status"), invoke<boolean>("check_debug_mode")]);
  return { ...s, debug: !!debug };
};

function DavinciTab() {
  const { status, checking, run, locked } = useTab(loadDavinci);
  const path = status?.plugin_path ?? "";

  return (
    <div className="plugin-tab davinci-tab">
      <div className="row">
        {checking && <span className="spinner" />}
        <StatusLine checking={checking} installed={status?.plugin_installed} missingHost={status ? !status.davinci_installed : false} />
      </div>
      {status && !status.davinci_installed && <p className="muted">请先安装达芬奇软件后再安装插件</p>}
      {status?.davinci_installed && !status.plugin_installed && (
        <div className="row">
          <button disabled={locked} onClick={openCliSettings}>先点此开启命令行工具</button>
          <button className="primary install-plugin" disabled={locked} onClick={() => void run("install_davinci_plugin", "安装失败: ")}>
            安装插件
          </button>
        </div>
      )}
      {status?.davinci_installed && status.plugin_installed && (
        <button className="uninstall-plugin" disabled={locked} onClick={() => void run("uninstall_davinci_plugin", "卸载失败: ")}>
          卸载插件
        </button>
      )}
      {status?.platform === "windows" && (
        <div className="note-box">
          <p>• 如果插件菜单中没有显示，请尝试重启达芬奇</p>
          <p>• 确保达芬奇安装在默认路径</p>
          <p>• 插件位置: %APPDATA%\Blackmagic Design\DaVinci Resolve\Fusion\Scripts\Utility\</p>
          <button
            disabled={!path || locked}
            onClick={() => void invoke("open_file", { path: path.slice(0, path.lastIndexOf("\\")) }).catch((e) => console.error("打开目录失败:", e))}
          >
            打开目录
          </button>
        </div>
      )}
      <div className="note-box">
        <strong>使用说明</strong>
        <p>打开达芬奇，在菜单栏选择: <code>工作区 &gt; 脚本 &gt; quorle</code></p>
        <p>插件不支持免费版达芬奇</p>
      </div>
    </div>
  );
}

function PrTab() {
  const { status, checking, busy, run, locked } = useTab(loadPr);
  const debug = !!status?.debug;

  return (
    <div className="plugin-tab pr-tab">
      <div className="row">
        {checking && <span className="spinner" />}
        <StatusLine checking={checking} installed={status?.plugin_installed} />
      </div>
      {status && !status.plugin_installed && (
        <div className="row">
          <button disabled={locked} onClick={openCliSettings}>先点此开启命令行工具</button>
          <button className="primary install-plugin" disabled={locked} onClick={() => void run("download_and_install_pr_plugin", "安装失败: ")}>
            {busy === "download_and_install_pr_plugin" ? "下载中..." : "安装插件"}
          </button>
        </div>
      )}
      {status?.plugin_installed && (
        <button className="uninstall-plugin" disabled={locked} onClick={() => void run("uninstall_pr_plugin", "卸载失败: ")}>
          卸载插件
        </button>
      )}
      <div className="row">
        <span>插件安装路径:</span>
        <code className="plugin-dir">{status ? status.plugin_dir : "加载中..."}</code>
        <button disabled={!status?.plugin_path || locked} onClick={() => void invoke("open_file", { path: status!.plugin_path }).catch((e) => console.error("打开目录失败:", e))}>
          打开目录
        </button>
      </div>
      <div className="note-box">
        <p>点开启 Adobe 调试模式后才能在 PR 中看到插件 ，开启后需要重启下 PR</p>
        <button
          className="debug-mode"
          disabled={debug || locked}
          onClick={() => void run("setup_dev_environment", "开启调试模式失败: ")}
        >
          {debug ? "调试模式已开启" : busy === "setup_dev_environment" ? "开启中..." : "开启 Adobe 调试模式"}
        </button>
      </div>
      <div className="note-box">
        <strong>使用说明</strong>
        <p>1. 打开 Premiere Pro，在菜单栏选择: <code>窗口 &gt; 扩展 &gt; quorle</code></p>
        <p>
          2.{" "}
          <a href="#" onClick={(e) => (e.preventDefault(), void openLink(siteUrl(`/guide/quorle/${encodeURIComponent("3.2 安装与使用 PR 插件")}`)))}>
            使用教程
          </a>
        </p>
      </div>
    </div>
  );
}

export function PluginDialog({ open, onClose, tab = "davinci" }: { open: boolean; onClose: () => void; tab?: PluginTab }) {
  const [shown, setShown] = useState<PluginTab>(tab);
  // Whenever it opens, the tab its opener asked for.
  useEffect(() => {
    if (open) setShown(tab);
  }, [open, tab]);
  if (!open) return null;
  return (
    <Modal onClick={onClose} onClose={onClose}>
      <div className="dialog plugin-dialog" onClick={(e) => e.stopPropagation()}>
        <h3>安装插件</h3>
        <div className="tabs">
          {(
            [
              ["davinci", "达芬奇插件"],
              ["pr", "Premiere插件"],
            ] as const
          ).map(([id, label]) => (
            <button key={id} className={`tab tab-${id} ${shown === id ? "active" : ""}`} onClick={() => setShown(id)}>
              {label}
            </button>
          ))}
        </div>
        {shown === "davinci" ? <DavinciTab /> : <PrTab />}
        <div className="dialog-buttons">
          <button onClick={onClose}>关闭</button>
        </div>
      </div>
    </Modal>
  );
}
