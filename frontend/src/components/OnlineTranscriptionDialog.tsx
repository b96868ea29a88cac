// "在线转录": the current audio through the maker's transcription service.

import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../bridge";
import { openLink, siteUrl } from "../lib/links";
import { useProject } from "../context/ProjectContext";
import { LengthSlider, RunStatus, Switch } from "./transcriptionFields";
import { currentMediaIndex } from "../lib/project";
import { reportRun } from "../lib/runLog";
import { AppStore, HotWordStore } from "../lib/stores";
import {
  GENERAL_LANGUAGES,
  ONLINE_KEYS,
  failureText,
  onlineAudioDuration,
  onlineHotWords,
  onlineLines,
  readOnlineOptions,
  type OnlineOptions,
} from "../lib/transcribe";
import { Modal } from "./Modal";

type Rec = Record<string, unknown>;

const PRICE_PAGE = "/guide/quorle/模型价格";

async function onlineModel(): Promise<string> {
  try {
    const name = await invoke<string>("get_model_name", { taskName: "asr" });
    if (typeof name === "string" && name.trim()) return name;
  } catch {
    console.warn("获取 asr 模型配置失败，使用默认模型");
  }
  return "mimo-v2.5-asr";
}

export function OnlineTranscriptionDialog({ onClose }: { onClose: () => void }) {
  const ctx = useProject();
  const live = useRef(ctx);
  live.current = ctx;
  const [options, setOptions] = useState<OnlineOptions>(() => readOnlineOptions(localStorage));
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState(0);
  const [status, setStatus] = useState("");
  const [error, setError] = useState<string | null>(null);

  const change = (patch: Partial<OnlineOptions>) => {
    setOptions((o) => ({ ...o, ...patch }));
    for (const [k, v] of Object.entries(patch)) localStorage.setItem(ONLINE_KEYS[k as keyof OnlineOptions], String(v));
  };

  useEffect(() => {
    let remove: (() => void) | null = null;
    let gone = false;
    listen<Rec>("online-transcript-progress", (e) => {
      const p = e.payload ?? {};
      if (typeof p.progress === "number") setProgress(p.progress);
      if (typeof p.message === "string") setStatus(p.message);
      if (p.error !== undefined && p.error !== null && p.error !== "") setStatus(`错误：${String(p.error)}`);
    }).then((r) => (gone ? r() : (remove = r)), () => {});
    return () => {
      gone = true;
      remove?.();
    };
  }, []);

  const run = async () => {
    const c = live.current;
    const project = c.projectRef.current;
    setError(null);
    if (!project?.id || !project.audio_path) return setError("项目或音频文件未找到");
    const key = await AppStore.getUserKey();
    if (!key) return setError("请先登录后再使用远程转录");
    setRunning(true);
    setProgress(0);
    setStatus("");
    const start = new Date();
    try {
      const mi = currentMediaIndex(project);
      const media = mi >= 0 ? project.mediaFiles[mi] : null;
      const audioPath = (typeof media?.pre_process_media_path === "string" && media.pre_process_media_path) || project.audio_path;
      const hotWords = options.enableAIHotWordsReplace ? onlineHotWords(await HotWordStore.loadConfig(), options) : [];
      const reply = await invoke<Rec>("transcribe_audio_online", {
        options: {
          audio_file_path: audioPath,
          main_language: options.language,
          api_token: key,
          max_line_length: options.maxLineLength,
          remote_transcription_model: await onlineModel(),
          audio_duration: onlineAudioDuration(c.duration, media?.duration),
          enable_ai_correction: options.enableAICorrection,
          enable_ai_split: options.enableAISplit,
          enable_ai_hot_words_replace: options.enableAIHotWordsReplace,
          hot_words: hotWords,
        },
      });
      const now = live.current.projectRef.current ?? project;
      const stamp = new Date().toISOString();
      const files = now.mediaFiles.map((m) =>
        m.path === now.audio_path || m.audio_path === now.audio_path
          ? {
              ...m,
              lang: options.language,
              srt: typeof reply?.srt === "string" ? reply.srt : "",
              segments: onlineLines(Array.isArray(reply?.segments) ? reply.segments : [], !!m.isBilingual),
              origin_segments: [],
              last_updated: stamp,
              isBilingual: false,
            }
          : m,
      );
      live.current.setProject({ ...now, mediaFiles: files, updatedAt: stamp });
      setProgress(100);
      setStatus("转录完成！");
      void reportRun("app_online_transcript", start, "success");
      setTimeout(() => {
        setRunning(false);
        setProgress(0);
        setStatus("");
        onClose();
      }, 2000);
    } catch (e) {
      const text = failureText(e);
      setStatus(text);
      setError(text);
      setProgress(0);
      setRunning(false);
      void reportRun("app_online_transcript", start, "fail", text);
    }
  };

  return (
    <Modal onClose={running ? undefined : onClose}>
      <div className="dialog transcription-dialog online-transcription">
        <h3>在线转录</h3>
        <p className="muted">
          最长支持<b>45分钟</b>，API 调用价格，请看
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              void openLink(siteUrl(PRICE_PAGE));
            }}
          >
            模型价格说明
          </a>
        </p>
        <label>
          语言
          <select className="field language-select" value={options.language} disabled={running} onChange={(e) => change({ language: e.target.value })}>
            {GENERAL_LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
        <LengthSlider value={options.maxLineLength} min={10} max={50} disabled={running} onChange={(v) => change({ maxLineLength: v })} />
        <Switch label="AI智能拆行" checked={options.enableAISplit} disabled={running} onChange={(on) => change({ enableAISplit: on })} />
        <Switch
          label="AI 热词替换"
          checked={options.enableAIHotWordsReplace}
          disabled={running}
          onChange={(on) => change({ enableAIHotWordsReplace: on })}
        />
        {(running || status) && <RunStatus text={status} progress={progress} />}
        {error && <div className="error-box">{error}</div>}
        <div className="dialog-buttons">
          <button disabled={running} onClick={onClose}>
            取消
          </button>
          <button className="primary confirm-online" disabled={running} onClick={() => void run()}>
            {running ? "处理中..." : "确认"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
