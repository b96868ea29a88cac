// "下载转录模型": installed speech models, downloads from the maker's file host,
// deletion, the model folder and the cloud-drive links.

import { useCallback, useEffect, useState } from "react";
import { dialog, errorText, invoke, listen, path, type Unlisten } from "../bridge";
import { openLink } from "../lib/links";
import { downloadWithAlignment } from "../lib/modelDownload";
import { fetchDriveList, modelDirPath, pageModelEnv, type DriveEntry } from "../lib/modelIo";
import { ALIGNMENT_MODEL, CATALOGUE, DEFAULT_MODEL, downloadFailureText, formatBytes, formatTime, normalizeModelId, type DownloadProgress } from "../lib/models";
import { AppStore } from "../lib/stores";
import { toast } from "./Toaster";
import { Modal } from "./Modal";

export interface ModelManagerProps {
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  selectedModel?: string;
  onModelDownloadStart?: (id: string) => void;
  isTranscribing?: boolean;
}

interface Progress {
  percent: number;
  downloaded: number;
  total: number;
  speedText: string;
  etaText: string;
}
const noProgress: Progress = { percent: 0, downloaded: 0, total: 0, speedText: "", etaText: "" };

export async function loadInstalledModels(): Promise<string[]> {
  const names = await invoke<string[]>("get_downloaded_models");
  return names.map(normalizeModelId);
}

export function ModelManager({ open, onOpenChange, selectedModel = DEFAULT_MODEL, onModelDownloadStart, isTranscribing = false }: ModelManagerProps) {
  const [installed, setInstalled] = useState<string[]>([]);
  const [downloading, setDownloading] = useState(false);
  const [current, setCurrent] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress>(noProgress);
  const [modelDir, setModelDir] = useState("");
  const [moving, setMoving] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  // The last download's failure, shown until the next one starts (a toast alone passes unseen).
  const [failure, setFailure] = useState("");
  const [drives, setDrives] = useState<{ open: boolean; list: DriveEntry[]; loading: boolean }>({ open: false, list: [], loading: false });

  const reload = useCallback(async () => {
    try {
      setInstalled(await loadInstalledModels());
    } catch (e) {
      console.error("[ModelManager] 获取已安装模型失败:", e);
    }
  }, []);

  useEffect(() => {
    void reload();
    modelDirPath()
      .catch(() => AppStore.ensureModelsDirPath())
      .then(setModelDir, (e) => console.error("[ModelManager] 获取模型目录失败:", e));
  }, [reload]);

  // The core's own downloads report through these events.
  useEffect(() => {
    const removers: Unlisten[] = [];
    let gone = false;
    const table: [string, (payload: unknown) => void][] = [
      ["model-download-start", (p) => {
        setDownloading(true);
        setCurrent(Array.isArray(p) && typeof p[0] === "string" ? p[0] : null);
        setProgress({ ...noProgress });
      }],
      ["model-download-progress", (p) => typeof p === "number" && setProgress((v) => ({ ...v, percent: p }))],
      ["model-download-complete", () => {
        setDownloading(false);
        setProgress((v) => ({ ...v, percent: 100 }));
        setCurrent(null);
        void reload();
      }],
      ["model-download-stats", (p) => {
        const s = (p ?? {}) as Record<string, unknown>;
        const num = (k: string) => (typeof s[k] === "number" ? (s[k] as number) : undefined);
        setProgress((v) => ({
          ...v,
          downloaded: num("downloaded") ?? v.downloaded,
          total: num("total") ?? v.total,
          speedText: num("speed_bps") !== undefined ? `${formatBytes(num("speed_bps")!)}/s` : v.speedText,
          etaText: num("eta_sec") !== undefined ? `${formatTime(num("eta_sec")!)} 剩余` : v.etaText,
        }));
      }],
      ["model-found-in-cache", () => setDownloading(false)],
    ];
    Promise.all(table.map(([event, fn]) => listen(event, (e) => {
      try {
        fn(e.payload);
      } catch (err) {
        console.warn("[ModelManager] 事件内容无法解析:", event, err);
      }
    })))
      .then((list) => (gone ? list.forEach((r) => r()) : removers.push(...list)))
      .catch((e) => console.error("[ModelManager] 监听下载事件失败:", e));
    return () => {
      gone = true;
      removers.forEach((r) => r());
    };
  }, [reload]);

  const onProgress = (p: DownloadProgress) =>
    setProgress({ percent: p.percent, downloaded: p.downloaded, total: p.total, speedText: p.speedText, etaText: `${p.etaText} 剩余` });

  const download = async (id: string) => {
    setDownloading(true);
    setCurrent(id);
    setProgress({ ...noProgress });
    setFailure("");
    onModelDownloadStart?.(id);
    try {
      await downloadWithAlignment(id, pageModelEnv(onProgress), loadInstalledModels, () => {
        void reload();
        setCurrent(ALIGNMENT_MODEL);
        setProgress({ ...noProgress });
      });
    } catch (e) {
      console.error("[handleDownloadModel] 下载失败:", e);
      const text = downloadFailureText(e instanceof Error || typeof e === "string" ? errorText(e) : "");
      setFailure(text);
      toast.error(text);
    } finally {
      await reload();
      setDownloading(false);
      setCurrent(null);
    }
  };

  const confirmDelete = async () => {
    const id = deleting;
    setDeleting(null);
    if (!id) return;
    try {
      await invoke("delete_model", { model: id });
      await reload();
    } catch (e) {
      toast.error(`删除模型失败：${errorText(e)}`);
    }
  };

  const chooseFolder = async () => {
    try {
      const start = modelDir ? await path.dirname(modelDir) : undefined;
      const chosen = await dialog.open({ directory: true, multiple: false, title: "选择模型目录", ...(start ? { defaultPath: start } : {}) });
      if (typeof chosen !== "string" || !chosen || chosen === modelDir) return;
      setMoving(true);
      const dir = await invoke<string>("set_model_dir_path", { path: chosen });
      setModelDir(dir);
      await AppStore.set("models_dir_path", dir);
      await reload();
      toast.success("模型目录已更新，已有模型已复制到新位置");
    } catch (e) {
      toast.error(`更新模型目录失败：${errorText(e)}`);
    } finally {
      setMoving(false);
    }
  };

  const openFolder = async () => {
    try {
      const dir = modelDir || (await modelDirPath());
      await invoke("show_in_folder", { path: dir });
    } catch (e) {
      toast.error(`打开模型目录失败：${errorText(e)}`);
    }
  };

  const openDrives = async () => {
    setDrives({ open: true, list: [], loading: true });
    const list = await fetchDriveList();
    setDrives({ open: true, list, loading: false });
  };

  const busy = downloading || isTranscribing;
  const content = (
    <div className="model-manager">
      {CATALOGUE.map((group) => (
        <section key={group.title} className="model-group">
          <div className="panel-title">{group.title}</div>
          {group.models.map((m) => {
            const has = installed.includes(m.id);
            return (
              <div key={m.id} className={`model-row${m.id === selectedModel ? " selected" : ""}`} data-model={m.id}>
                <div className="model-info">
                  <span className="model-name">{m.name}</span>
                  <span className="muted"> {m.size}</span>
                  {has && <span className="badge-current installed">已安装</span>}
                  <div className="muted model-description">{m.description}</div>
                </div>
                {has ? (
                  <button className="delete-model" disabled={busy} onClick={() => setDeleting(m.id)}>删除模型</button>
                ) : (
                  <button className="download-model" disabled={busy} onClick={() => void download(m.id)}>下载模型</button>
                )}
              </div>
            );
          })}
        </section>
      ))}
      {downloading && (
        <div className="download-progress">
          {current === ALIGNMENT_MODEL && <div>正在下载对齐模型，请勿关闭弹层</div>}
          <div className="percent">{progress.percent}%</div>
          <div className="bar"><div style={{ width: `${progress.percent}%` }} /></div>
          <div>已下载：{formatBytes(progress.downloaded)} / {formatBytes(progress.total)}</div>
          <div>下载速度：{progress.speedText}</div>
          <div>剩余时间：{progress.etaText}</div>
        </div>
      )}
      {!downloading && failure && <div className="download-failure error-text">{failure}</div>}
      <div className="model-folder">
        <div className="panel-title">自定义模型存放位置</div>
        <div className="folder-row">
          <input className="field model-dir" readOnly value={modelDir} placeholder="请选择模型目录" />
          <button disabled={busy || moving} onClick={() => void chooseFolder()}>{moving ? "迁移中..." : "选择目录"}</button>
        </div>
      </div>
      <div className="dialog-buttons">
        <button onClick={() => void openFolder()}>打开模型所在目录</button>
        <button onClick={() => void openDrives()}>网盘下载模型</button>
      </div>
      {deleting && (
        <Modal onClose={() => setDeleting(null)}>
          <div className="dialog">
            <h3>确认删除模型</h3>
            <p>确定要删除模型吗？</p>
            <div className="dialog-buttons">
              <button onClick={() => setDeleting(null)}>取消</button>
              <button className="confirm-delete" onClick={() => void confirmDelete()}>确认删除</button>
            </div>
          </div>
        </Modal>
      )}
      {drives.open && (
        <Modal onClick={() => setDrives({ ...drives, open: false })} onClose={() => setDrives({ ...drives, open: false })}>
          <div className="dialog" onClick={(e) => e.stopPropagation()}>
            <h3>网盘下载模型</h3>
            {drives.loading ? (
              <p className="muted">加载中...</p>
            ) : drives.list.length === 0 ? (
              <p>获取网盘列表失败，请重试</p>
            ) : (
              <div className="dialog-buttons">
                {drives.list.map((d) => (
                  <button key={d.url} onClick={() => {
                    void openLink(d.url, { onError: (m) => toast.error(`打开网盘失败：${m}`) });
                    setDrives({ ...drives, open: false });
                  }}>{d.name}</button>
                ))}
              </div>
            )}
            <p className="muted">下载模型完成后，点击“打开模型所在目录”按钮，将模型放在该目录下即可</p>
          </div>
        </Modal>
      )}
    </div>
  );

  if (open === undefined || !onOpenChange) return content;
  if (!open) return null;
  return (
    <Modal onClick={() => onOpenChange(false)} onClose={() => onOpenChange(false)}>
      <div className="dialog model-dialog" onClick={(e) => e.stopPropagation()}>
        <h3>下载转录模型</h3>
        {content}
        <div className="dialog-buttons">
          <button onClick={() => onOpenChange(false)}>关闭</button>
        </div>
      </div>
    </Modal>
  );
}
