// What the tools menu's dialogs share: the busy state and result line, the
// call settings of a run, the cancel path and the document replacement.

import { useCallback, useEffect, useState } from "react";
import { invoke, listen, type Unlisten } from "../bridge";
import { apiInUse, llmCallSettings, type AiTask, type LlmCall } from "../lib/aiTools";
import { currentMediaIndex, type MediaFile, type Project } from "../lib/project";
import { writeProjectTranscription } from "../lib/projects";
import { ConfigStore, AppStore } from "../lib/stores";
import type { Segment } from "../lib/subtitles";

export interface ResultLine {
  type: "success" | "error";
  text: string;
}

export interface ToolState {
  processing: boolean;
  progress: number;
  stage: string;
  result: ResultLine | null;
  setProcessing: (v: boolean) => void;
  setProgress: (v: number) => void;
  setStage: (v: string) => void;
  setResult: (v: ResultLine | null) => void;
  cancel: () => void;
  /** Listens to a progress event for the run; the returned call stops listening. */
  follow: <T>(event: string, handler: (payload: T) => void) => Promise<Unlisten>;
}

export function useToolState(): ToolState {
  const [processing, setProcessing] = useState(false);
  const [progress, setProgress] = useState(0);
  const [stage, setStage] = useState("");
  const [result, setResult] = useState<ResultLine | null>(null);
  const cancel = useCallback(() => {
    setStage("正在取消...");
    setResult({ type: "error", text: "正在取消..." });
    invoke("cancel_ai_operation").catch((e) => console.error("取消执行失败:", e));
  }, []);
  const follow = useCallback(async <T,>(event: string, handler: (payload: T) => void) => {
    try {
      return await listen<T>(event, (e) => handler(e.payload));
    } catch (e) {
      console.warn("监听进度失败:", e);
      return () => {};
    }
  }, []);
  return { processing, progress, stage, result, setProcessing, setProgress, setStage, setResult, cancel, follow };
}

/** The signed-in key and the call settings of a task. */
export async function callSettings(kind: "chapter" | "correction" | "translation"): Promise<{ key: string; call: LlmCall }> {
  const key = await AppStore.getUserKey();
  const config = await ConfigStore.loadConfig();
  const call = await llmCallSettings(kind, config.apiConfig, key, (task: AiTask) =>
    invoke<string>("get_model_name", { taskName: task }),
  );
  return { key, call };
}

export async function apiConfigInUse(): Promise<boolean> {
  return apiInUse((await ConfigStore.loadConfig()).apiConfig);
}

/** The language of the current media file, else of the project's transcription. */
export function mediaLanguage(project: Project | null, fallback = "zh"): string {
  const mi = currentMediaIndex(project);
  return (mi >= 0 ? project!.mediaFiles[mi].lang : "") || project?.transcription?.language || fallback;
}

/** The media file the project's audio path names, else the current one. */
export function mediaOfProjectAudio(p: Project | null): number {
  if (!p) return -1;
  const i = p.mediaFiles.findIndex((m) => m.path === p.audio_path || m.audio_path === p.audio_path);
  return i >= 0 ? i : currentMediaIndex(p);
}

export function currentLines(project: Project | null): Segment[] {
  const mi = currentMediaIndex(project);
  return mi >= 0 ? project!.mediaFiles[mi].segments ?? [] : [];
}

/**
 * Replaces the current media file's record with `changes` (and a new stamp),
 * opens the new project and writes the transcription files under `base`; a
 * failed write is logged with `saveFailure`.
 */
export function replaceDocument(
  ref: React.MutableRefObject<Project | null>,
  setProject: (p: Project) => void,
  changes: Partial<MediaFile> & { segments: Segment[] },
  base: (p: Project, m: MediaFile) => string,
  find: (p: Project) => number = currentMediaIndex,
  saveFailure = "保存转录文件失败:",
): Project | null {
  const p = ref.current;
  if (!p) return null;
  const mi = find(p);
  if (mi < 0) return null;
  const now = new Date().toISOString();
  const files = [...p.mediaFiles];
  files[mi] = { ...files[mi], ...changes, last_updated: now };
  const next = { ...p, mediaFiles: files, updatedAt: now };
  setProject(next);
  writeProjectTranscription(p.name, base(p, files[mi]), changes.segments, files[mi].lang).catch((e) =>
    console.error(saveFailure, e),
  );
  return next;
}

/** The lines an applied AI review leaves, in the media file whose audio the review ran on. */
export function saveReviewedLines(
  ref: React.MutableRefObject<Project | null>,
  setProject: (p: Project) => void,
  audioPath: string,
  lines: Segment[],
): Project | null {
  return replaceDocument(
    ref,
    setProject,
    { segments: lines },
    (p) => p.name,
    (p) => {
      // The path the run was given may be the file's pre-processed audio.
      const i = p.mediaFiles.findIndex((m) => [m.path, m.audio_path, m.pre_process_media_path].includes(audioPath));
      return i >= 0 ? i : currentMediaIndex(p);
    },
    "[AI校正] 保存确认后的字幕文件失败:",
  );
}

export function RunProgress({ tool, label }: { tool: ToolState; label?: string }) {
  if (!tool.processing) return null;
  return (
    <div className="progress-block tool-progress">
      <span>
        {label ?? (tool.stage || "处理中...")} {tool.progress}%
      </span>
      <progress max={100} value={tool.progress} />
    </div>
  );
}

export function ResultView({ tool }: { tool: ToolState }) {
  return tool.result ? <div className={`tool-result ${tool.result.type}`}>{tool.result.text}</div> : null;
}

export function ApiNotice({ text }: { text: string }) {
  const [inUse, setInUse] = useState(false);
  useEffect(() => {
    apiConfigInUse().then(setInUse, () => setInUse(false));
  }, []);
  return inUse ? <div className="tool-notice api-notice">{text}</div> : null;
}

/** The footer's main button: its own label, or "取消执行" while the run lasts. */
export function RunButton({ tool, label, className, onRun, disabled }: {
  tool: ToolState;
  label: string;
  className: string;
  onRun: () => void;
  disabled?: boolean;
}) {
  return (
    <button className={`primary ${className}`} disabled={!tool.processing && disabled} onClick={() => (tool.processing ? tool.cancel() : onRun())}>
      {tool.processing ? "取消执行" : label}
    </button>
  );
}

/** A tool dialog's progress, result line and its two buttons. */
export function ToolFooter({ tool, label, className, onRun, onClose, disabled }: {
  tool: ToolState;
  label: string;
  className: string;
  onRun: () => void;
  onClose: () => void;
  disabled?: boolean;
}) {
  return (
    <>
      <RunProgress tool={tool} />
      <ResultView tool={tool} />
      <div className="dialog-buttons">
        <button disabled={tool.processing} onClick={onClose}>取消</button>
        <RunButton tool={tool} label={label} className={className} disabled={disabled} onRun={onRun} />
      </div>
    </>
  );
}
