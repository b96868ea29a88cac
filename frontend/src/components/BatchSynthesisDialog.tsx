// "批量合成字幕到视频": burns each selected video's lines into a new video in
// one folder, through the core's burn-in queue.

import { BatchDialogFrame } from "./BatchDialogFrame";
import { useEffect, useRef, useState } from "react";
import { dialog, path, platformName, invoke } from "../bridge";
import {
  burnCandidate,
  type BurnCandidate,
  isActiveTask,
  isBurnable,
  outputPath,
  outputPathProblem,
} from "../lib/batch";
import { defaultSubtitleStyles, type SubtitleStyle } from "../lib/config";
import type { MediaFile } from "../lib/project";
import { startBatchRun } from "../lib/runLog";
import { AppStore, BatchSynthesisStore } from "../lib/stores";
import { burnStyle } from "../lib/subtitleExport";

/** One request per file: its output path and the two burn-in styles from the stored ones. */
async function burnRequests(eligible: BurnCandidate[], folder: string) {
  const defaults = defaultSubtitleStyles(platformName());
  const upper = (await AppStore.get<Partial<SubtitleStyle>>("main_subtitle_style")) ?? defaults.main;
  const lower = (await AppStore.get<Partial<SubtitleStyle>>("vice_subtitle_style")) ?? defaults.vice;
  const offset = typeof lower.bottomOffset === "number" ? lower.bottomOffset : 64;
  const gap = typeof upper.lineGap === "number" ? upper.lineGap : 16;
  return Promise.all(
    eligible.map(async (c) => {
      const size = { width: c.videoWidth, height: c.videoHeight };
      const upperStyle = burnStyle(upper, c.isBilingual ? "top" : "bottom", size, offset, gap, lower);
      return {
        id: c.id,
        path: c.path,
        name: c.name,
        video_path: c.videoPath,
        output_path: outputPath(folder, c.name, await path.extname(c.videoPath)),
        is_bilingual: c.isBilingual && !!c.mainSrtContent && !!c.viceSrtContent,
        srt_content: c.srtContent,
        main_srt_content: c.mainSrtContent,
        vice_srt_content: c.viceSrtContent,
        style: upperStyle,
        main_style: upperStyle,
        vice_style: burnStyle(lower, "bottom", size, offset, gap),
      };
    }),
  );
}

export function BatchSynthesisDialog({ files, onClose }: { files: MediaFile[]; onClose: () => void }) {
  const [folder, setFolder] = useState("");
  const [taskRunning, setTaskRunning] = useState(false);
  const [busy, setBusy] = useState(false);
  const folderRef = useRef(folder);
  folderRef.current = folder;
  const candidates = files.map(burnCandidate);
  const eligible = candidates.filter(isBurnable);

  useEffect(() => {
    let gone = false;
    BatchSynthesisStore.getConfig<{ exportDirectory?: string }>()
      .then((c) => !gone && c?.exportDirectory && setFolder(c.exportDirectory))
      .catch((e) => console.error("Failed to load batch synthesis config:", e));
    BatchSynthesisStore.getTask()
      .then((t) => !gone && setTaskRunning(isActiveTask(t)))
      .catch((e) => console.error("Failed to load batch synthesis task:", e));
    return () => {
      gone = true;
    };
  }, []);

  const save = () => BatchSynthesisStore.saveConfig({ exportDirectory: folderRef.current });
  const close = () => {
    if (busy) return;
    void save();
    onClose();
  };

  const choose = async () => {
    try {
      const picked = await dialog.open({ directory: true, multiple: false });
      const p = Array.isArray(picked) ? picked[0] : picked;
      if (p) setFolder(p);
    } catch (e) {
      console.error("Failed to select synthesis directory:", e);
    }
  };

  const start = async () => {
    if (!eligible.length) return alert("请先选择包含字幕的视频文件");
    if (!folder.trim()) return alert("请选择合成后视频的导出目录");
    setBusy(true);
    await save();
    const started = await startBatchRun("batch_synthesis", "Failed to start batch synthesis:", eligible.length, async () => {
      const requests = await burnRequests(eligible, folder);
      // Refused before anything runs: one bad path would overwrite a source or another result.
      const problem = outputPathProblem(requests.map((r) => ({ name: r.name, videoPath: r.video_path, outputPath: r.output_path })));
      if (problem) throw new Error(problem);
      await invoke("start_batch_synthesis", { files: requests, config: { export_directory: folder } });
    });
    setBusy(false);
    if (started) onClose();
  };

  return (
    <BatchDialogFrame title="批量合成字幕到视频" className="batch-synthesis" onClose={close}>
        <p className="summary">
          已选择 {files.length} 个文件，可合成 {eligible.length} 个包含字幕的视频文件
        </p>
        {files.length !== eligible.length && <p className="muted skip-note">音频文件、缺少视频源的文件或没有字幕数据的文件会被自动跳过</p>}
        <label>
          导出目录
          <div className="folder-field">
            <span className="folder">{folder || "请选择导出目录"}</span>
            <button className="choose-folder" onClick={() => void choose()}>
              选择
            </button>
          </div>
        </label>
        {taskRunning && <p className="warning">当前已有批量合成任务在执行中，继续启动会覆盖前一次任务状态显示。</p>}
        <div className="dialog-buttons">
          <button disabled={busy} onClick={close}>
            取消
          </button>
          <button className="primary start-batch-synthesis" disabled={busy || !eligible.length || !folder.trim()} onClick={() => void start()}>
            开始执行
          </button>
        </div>
    </BatchDialogFrame>
  );
}
