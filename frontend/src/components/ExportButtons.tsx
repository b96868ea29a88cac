// The header's "导出", "合成" and "打开": subtitle files, burning the lines into
// a copy of the video, and revealing the transcription file.

import { useEffect, useState } from "react";
import { dialog, errorText, fs, invoke, listen, type Unlisten } from "../bridge";
import { useProject } from "../context/ProjectContext";
import type { Project } from "../lib/project";
import { getProjectDir, getTranscriptionOutputDir, makeOutputFolder } from "../lib/projects";
import { ConfigStore } from "../lib/stores";
import {
  EXPORT_FORMATS,
  baseName,
  burnSource,
  currentMediaFile,
  dualBurnStyles,
  exportFileName,
  extensionOf,
  formatSubtitles,
  joinOutput,
  removeCutPoints,
  samePath,
  singleBurnStyle,
  splitBilingual,
  stageText,
  stripExtension,
  type ExportFormat,
} from "../lib/subtitleExport";
import { toSrt } from "../lib/subtitles";
import { Input } from "./fields";
import "../export.css";
import { Modal } from "./Modal";
import { toast } from "./Toaster";

/** Where output goes unless the user picks elsewhere. */
async function defaultFolder(project: Project | null): Promise<string> {
  const stored = (await ConfigStore.loadConfig()).defaultExportDirectory;
  if (stored.trim()) return stored;
  return project ? getProjectDir(project.name) : "";
}

/** The dialog's folder at its opening; a project deleted meanwhile is said, and no folder is filled in. */
function fillFolder(project: Project | null, set: (folder: string) => void) {
  defaultFolder(project).then(set, (e) => {
    console.error("获取输出目录失败:", e);
    toast.error("获取输出目录失败: " + errorText(e));
  });
}

/** A folder the user used becomes the default for next time. */
async function rememberFolder(folder: string) {
  if (!folder.trim()) return;
  const config = await ConfigStore.loadConfig();
  if (config.defaultExportDirectory !== folder) await ConfigStore.saveConfig({ ...config, defaultExportDirectory: folder }, config);
}

/** While running: the stage and percentage with a bar; then "取消" and the main button. */
function RunFooter(props: { running: boolean; label: string; percent: number; ready: boolean; idleText: string; busyText: string; onCancel: () => void; onRun: () => void }) {
  const { running, label, percent, ready, idleText, busyText, onCancel, onRun } = props;
  return (
    <>
      {running && (
        <div className="progress-block">
          <span>{label}</span> <span>{Math.round(percent)}%</span>
          <div className="bar">
            <div style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}
      <div className="dialog-buttons">
        <button onClick={onCancel} disabled={running}>
          取消
        </button>
        <button className="primary" disabled={running || !ready} onClick={onRun}>
          {running ? busyText : idleText}
        </button>
      </div>
    </>
  );
}

function FolderField({ value, placeholder, disabled, onChange }: { value: string; placeholder?: string; disabled: boolean; onChange: (v: string) => void }) {
  const pick = async () => {
    try {
      const chosen = await dialog.open({ directory: true, multiple: false });
      if (typeof chosen === "string" && chosen) {
        onChange(chosen);
        await rememberFolder(chosen);
      }
    } catch (e) {
      console.error("选择目录失败:", e);
    }
  };
  return (
    <span className="folder-field">
      <Input value={value} placeholder={placeholder} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
      <button disabled={disabled} onClick={pick}>
        选择
      </button>
    </span>
  );
}

export function ExportDialog({ onClose }: { onClose: () => void }) {
  const { project, projectRef } = useProject();
  const bilingual = !!currentMediaFile(project)?.isBilingual;
  const [name, setName] = useState(project?.name || "subtitle");
  const [folder, setFolder] = useState("");
  const [format, setFormat] = useState<ExportFormat>("srt");
  const [extra, setExtra] = useState(true);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState(0);

  useEffect(() => {
    setName(exportFileName(project));
    fillFolder(project, setFolder);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const run = async () => {
    const p = projectRef.current;
    const media = currentMediaFile(p);
    const lines = media?.segments ?? [];
    if (!p || !lines.length) return alert("没有找到字幕数据");
    setRunning(true);
    setProgress(0);
    try {
      const base = name.trim();
      await rememberFolder(folder);
      await makeOutputFolder(folder);
      const main = joinOutput(folder, base, format);
      await fs.writeTextFile(main, formatSubtitles(lines, format));
      setProgress(50);
      const written = [main];
      if (media?.isBilingual && extra && format === "srt") {
        const [upper, lower] = splitBilingual(lines);
        written.push(joinOutput(folder, `${base}_1`, "srt"), joinOutput(folder, `${base}_2`, "srt"));
        await fs.writeTextFile(written[1], toSrt(removeCutPoints(upper, p.cutPoints)));
        await fs.writeTextFile(written[2], toSrt(removeCutPoints(lower, p.cutPoints)));
      }
      setProgress(100);
      setTimeout(async () => {
        try {
          await invoke("show_in_folder", { path: main });
          // A file browser may not come up at all: the notice names what was written.
          toast.success(`字幕导出成功：${written.join("、")}`);
        } catch {
          alert(`字幕导出成功！\n文件路径：${main}`);
        }
        onClose();
      }, 500);
    } catch (e) {
      alert("字幕导出失败: " + errorText(e));
    } finally {
      setRunning(false);
    }
  };

  return (
    <Modal onClick={() => !running && onClose()} onClose={running ? undefined : onClose}>
      <div className="dialog export-dialog" onClick={(e) => e.stopPropagation()}>
        <h3>导出字幕</h3>
        <label>
          文件名
          <Input value={name} placeholder="输入文件名" disabled={running} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          导出目录
          <FolderField value={folder} disabled={running} onChange={setFolder} />
        </label>
        <label>
          导出格式
          <select className="field" value={format} disabled={running} onChange={(e) => setFormat(e.target.value as ExportFormat)}>
            {EXPORT_FORMATS.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
        {bilingual && (
          <label className="check-row">
            <input type="checkbox" checked={extra} disabled={running} onChange={(e) => setExtra(e.target.checked)} />
            额外导出二个语言的字幕文件
          </label>
        )}
        <RunFooter
          running={running}
          label="导出进度"
          percent={progress}
          ready={!!name.trim() && !!folder.trim()}
          idleText="导出"
          busyText="导出中..."
          onCancel={onClose}
          onRun={run}
        />
      </div>
    </Modal>
  );
}

interface SynthesisProgress {
  percentage?: number;
  stage?: string;
}

export function BurnDialog({ onClose }: { onClose: () => void }) {
  const { project, projectRef } = useProject();
  const bilingual = !!(project && burnSource(project).media?.isBilingual);
  const [folder, setFolder] = useState("");
  const [name, setName] = useState(() => {
    const video = project ? burnSource(project).videoPath : undefined;
    return (video && stripExtension(baseName(video))) || "video";
  });
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState(0);
  const [stage, setStage] = useState("");

  useEffect(() => {
    fillFolder(project, setFolder);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const run = async () => {
    const p = projectRef.current;
    if (!p) return alert("没有找到字幕数据");
    const src = burnSource(p);
    const lines = src.media?.segments ?? [];
    if (!lines.length) return alert("没有找到字幕数据");
    const video = src.videoPath;
    if (!video) return alert("当前项目里没有可用于合成字幕的视频文件");
    setRunning(true);
    setProgress(0);
    setStage("preparing");
    let unlisten: Unlisten | undefined;
    try {
      unlisten = await listen<SynthesisProgress>("subtitle-synthesis-progress", (e) => {
        if (typeof e.payload?.percentage === "number") setProgress(e.payload.percentage);
        if (e.payload?.stage) setStage(e.payload.stage);
      });
      await rememberFolder(folder);
      const cut = removeCutPoints(lines, p.cutPoints);
      const output = joinOutput(folder, name.trim(), extensionOf(video) || "mp4");
      if (samePath(output, video)) throw new Error("输出文件不能与原视频相同，请修改输出目录或文件名");
      await makeOutputFolder(folder);
      const styles = await ConfigStore.initializeSubtitleStyles();
      if (src.media?.isBilingual) {
        const [upper, lower] = splitBilingual(cut);
        await invoke("burn_subtitles_dual", {
          videoPath: video,
          mainSrtContent: toSrt(upper),
          viceSrtContent: toSrt(lower),
          outputPath: output,
          ...dualBurnStyles(styles.main, styles.vice, src.size),
        });
      } else {
        await invoke("burn_subtitles", {
          videoPath: video,
          srtContent: toSrt(cut),
          outputPath: output,
          style: singleBurnStyle(styles.main, styles.vice, src.size),
        });
      }
      setProgress(100);
      setStage("completed");
      setTimeout(() => {
        // Whether a file browser comes up or not, the notice names the file.
        toast.success(`字幕合成成功：${output}`);
        invoke("show_in_folder", { path: output }).catch((e) => console.error("打开输出目录失败:", e));
        onClose();
      }, 500);
    } catch (e) {
      setStage("error");
      alert("字幕合成失败: " + errorText(e));
    } finally {
      unlisten?.();
      setRunning(false);
    }
  };

  return (
    <Modal onClick={() => !running && onClose()} onClose={running ? undefined : onClose}>
      <div className="dialog burn-dialog" onClick={(e) => e.stopPropagation()}>
        <h3>合成字幕到视频</h3>
        {bilingual && <p className="notice">检测到双语字幕，将合成两条字幕（上行：原文，下行：译文）</p>}
        <label>
          输出目录
          <FolderField value={folder} placeholder="选择输出目录" disabled={running} onChange={setFolder} />
        </label>
        <label>
          输出文件名
          <Input value={name} placeholder="输入文件名" disabled={running} onChange={(e) => setName(e.target.value)} />
        </label>
        <RunFooter
          running={running}
          label={stageText(stage)}
          percent={progress}
          ready={!!name.trim() && !!folder.trim()}
          idleText="开始合成"
          busyText="合成中..."
          onCancel={onClose}
          onRun={run}
        />
      </div>
    </Modal>
  );
}

/** "打开": reveals the current media file's transcription SRT file. */
async function revealTranscription(project: Project | null) {
  if (!project) return alert("当前没有项目");
  const media = currentMediaFile(project);
  if (!media) return alert("当前没有媒体文件");
  try {
    const dir = await getTranscriptionOutputDir(project.name);
    const file = `${dir}/${stripExtension(media.name || baseName(media.path))}.srt`;
    if (!(await fs.exists(file))) return alert("字幕文件不存在，请先进行转录");
    await invoke("show_in_folder", { path: file });
  } catch (e) {
    alert("打开字幕文件失败: " + errorText(e));
  }
}

export function ExportButtons() {
  const { project } = useProject();
  const [open, setOpen] = useState<"export" | "burn" | null>(null);
  return (
    <span className="export-buttons">
      <button className="export-button" onClick={() => setOpen("export")}>
        导出
      </button>
      <button className="burn-button" onClick={() => setOpen("burn")}>
        合成
      </button>
      <button className="open-srt-button" onClick={() => void revealTranscription(project)}>
        打开
      </button>
      {open === "export" && <ExportDialog onClose={() => setOpen(null)} />}
      {open === "burn" && <BurnDialog onClose={() => setOpen(null)} />}
    </span>
  );
}
