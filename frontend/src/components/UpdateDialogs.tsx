// Updates: the banner in the header after the start-up check, the check
// dialog of the menu, the update dialog with its download, and the about dialog.

import { useEffect, useRef, useState } from "react";
import { app, errorText, invoke } from "../bridge";
import { checkForUpdate, downloadAndInstall, formatBytes, type UpdateProgress } from "../lib/update";
import { AppStore } from "../lib/stores";
import { Modal } from "./Modal";

export interface UpdateInfo {
  version: string;
  releaseTime: string;
  changelog: string;
  sizeFormatted: string;
  downloadCount: number;
}

function updateInfo(version: string, body: string, date: string): UpdateInfo {
  return { version, releaseTime: date || new Date().toISOString(), changelog: body || "有新版本可用", sizeFormatted: "未知", downloadCount: 0 };
}

async function skipVersion(version: string) {
  const settings = (await AppStore.get<Record<string, unknown>>("update_settings", { disableUpdateNotification: false })) ?? {
    disableUpdateNotification: false,
  };
  await AppStore.set("update_settings", { ...settings, lastSkippedVersion: version });
}

async function restart() {
  try {
    await invoke("restart_app");
  } catch (e) {
    alert(`重启失败: ${errorText(e)}`);
  }
}

/** "发现新版本" in the middle of the header, after one check when the header appears. */
export function UpdateBanner() {
  const [version, setVersion] = useState("");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState(0);
  useEffect(() => {
    checkForUpdate().then(
      (r) => r.available && r.version && setVersion(r.version),
      (e) => console.warn("⚠️ 更新检查出错: ", e),
    );
  }, []);
  if (!version) return null;
  return (
    <div className="update-banner">
      发现新版本：{version}
      <button
        className="banner-install"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          try {
            await downloadAndInstall((p) => setProgress(p.progress));
            await invoke("restart_app");
          } catch (e) {
            alert(`安装更新失败: ${errorText(e)}`);
            setBusy(false);
            setProgress(0);
          }
        }}
      >
        下载并安装更新
      </button>
      {progress > 0 && <span className="banner-progress">进度 {progress} %</span>}
    </div>
  );
}

type State = "available" | "downloading" | "ready_to_restart" | "error";

export function UpdateDialog({ info, onClose }: { info: UpdateInfo | null; onClose: () => void }) {
  const [state, setState] = useState<State>("available");
  const [message, setMessage] = useState("");
  const [progress, setProgress] = useState<UpdateProgress | null>(null);

  const skip = async () => {
    if (info?.version) await skipVersion(info.version).catch((e) => console.error("[UpdateModal] 保存跳过版本失败:", e));
    onClose();
  };

  const install = async () => {
    if (!info?.version) {
      setState("error");
      setMessage("无法获取更新版本信息");
      return;
    }
    setState("downloading");
    try {
      await downloadAndInstall(setProgress);
      setState("ready_to_restart");
    } catch (e) {
      console.error("[UpdateModal] 更新失败:", e);
      setState("error");
      setMessage(e instanceof Error && e.message ? e.message : "未知错误");
    }
  };

  return (
    <Modal onClose={!info ? onClose : state === "available" || state === "error" ? () => void skip() : undefined}>
      <div className="dialog update-dialog" data-state={state}>
        <h3>应用更新</h3>
        {!info ? (
          <>
            <p>⚠️ 无更新信息</p>
            <p className="muted">无法获取应用更新信息</p>
            <div className="dialog-buttons"><button onClick={onClose}>关闭</button></div>
          </>
        ) : state === "available" ? (
          <>
            <p>应用有新的版本，是否现在更新？</p>
            <p className="update-version">v{info.version}</p>
            <div className="dialog-buttons">
              <button className="primary update-install" onClick={() => void install()}>下载并安装</button>
              <button className="update-cancel" onClick={() => void skip()}>取消</button>
            </div>
          </>
        ) : state === "downloading" ? (
          <>
            <p>正在下载更新</p>
            <p className="update-version">v{info.version}</p>
            {progress && (
              <div className="download-progress">
                <span>下载进度 <span className="update-percent">{progress.progress}%</span></span>
                <div className="bar"><div style={{ width: `${progress.progress}%`, height: "100%", background: "var(--accent)" }} /></div>
                <span className="muted">
                  {formatBytes(progress.downloadedBytes)} / {formatBytes(progress.totalBytes)} {progress.speed}
                </span>
              </div>
            )}
            <p className="muted">下载完成后将提示安装</p>
          </>
        ) : state === "ready_to_restart" ? (
          <>
            <p className="update-done">应用已更新</p>
            <p className="muted">需要重启应用</p>
            <div className="dialog-buttons">
              <button className="primary" onClick={() => void restart().finally(onClose)}>确定</button>
            </div>
          </>
        ) : (
          <>
            <p className="update-failed error-text">更新失败</p>
            <p className="update-message">{message}</p>
            <div className="dialog-buttons">
              <button onClick={() => { setState("available"); setMessage(""); setProgress(null); }}>重试</button>
              <button className="update-close" onClick={() => void skip()}>关闭</button>
            </div>
            <div className="note-box muted">
              <p>💡 提示：如果问题持续存在，请检查：</p>
              <p>1. 网络连接是否正常</p>
              <p>2. 磁盘空间是否充足</p>
              <p>3. 系统是否为最新版本</p>
            </div>
          </>
        )}
      </div>
    </Modal>
  );
}

/** "menu-check-update": checks, then offers the update or says the version is current. */
export function UpdateCheckDialog({ onClose }: { onClose: () => void }) {
  const [checking, setChecking] = useState(true);
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    checkForUpdate()
      .then(
        (r) => !gone.current && r.available && setInfo(updateInfo(r.version, r.body, r.date)),
        (e) => console.error("[UpdateModal] 检查更新失败:", e),
      )
      .finally(() => !gone.current && setChecking(false));
    return () => {
      gone.current = true;
    };
  }, []);
  if (info) return <UpdateDialog info={info} onClose={onClose} />;
  return (
    <Modal onClick={onClose} onClose={onClose}>
      <div className="dialog update-check" onClick={(e) => e.stopPropagation()}>
        <h3>检查应用更新</h3>
        {checking ? (
          <p><span className="spinner" /> 正在检查应用更新...</p>
        ) : (
          <>
            <p className="update-latest">✅ 已是最新版本</p>
            <p className="muted">您正在运行最新版本的 quorle</p>
            <div className="dialog-buttons"><button onClick={onClose}>关闭</button></div>
          </>
        )}
      </div>
    </Modal>
  );
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [version, setVersion] = useState("");
  useEffect(() => {
    app.version().then(setVersion, (e) => console.error("获取版本失败:", e));
  }, []);
  return (
    <Modal onClick={onClose} onClose={onClose}>
      <div className="dialog about-dialog" onClick={(e) => e.stopPropagation()}>
        <h3>关于 quorle</h3>
        <p className="about-version">版本 {version}</p>
        <div className="dialog-buttons"><button onClick={onClose}>关闭</button></div>
      </div>
    </Modal>
  );
}
