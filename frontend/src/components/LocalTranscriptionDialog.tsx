// "转录字幕": the current audio through the local recogniser, then hot words
// and line splitting, the transcription files and the document.

import { useEffect, useRef, useState } from "react";
import { errorText, invoke, listen, notify, path } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { toast } from "./Toaster";
import { LengthSlider, RunStatus, Switch } from "./transcriptionFields";
import { currentMediaIndex } from "../lib/project";
import { getTranscriptionOutputDir, writeTranscriptionFiles } from "../lib/projects";
import { aiStepFailure } from "../lib/aiTools";
import { reportRun } from "../lib/runLog";
import { AppStore, ConfigStore, HotWordStore, ProjectStore } from "../lib/stores";
import type { Segment } from "../lib/subtitles";
import { baseName, stripExtension } from "../lib/subtitleExport";
import {
  JAPANESE_MODEL,
  runsAlignment,
  MAX_LINE_LENGTH,
  MIN_LINE_LENGTH,
  chooseLanguage,
  chooseModel,
  clampLineLength,
  fallbackCount,
  hotWordEntries,
  hotWordLanguages,
  installedCatalogueModels,
  languagesFor,
  linesFromAiReply,
  linesFromRecognition,
  linesFromRuleSplit,
  logLine,
  nextProgress,
  numberedSegmentsJson,
  offeredModels,
  statusText,
  type Stage,
} from "../lib/transcribe";
import { Modal } from "./Modal";

interface Settings {
  model: string;
  language: string;
  maxSubtitleLength: number;
  enableAIProperNounCorrection: boolean;
  enableAIHotWordsReplace: boolean;
  enableAISplit: boolean;
  enableVocalSeparation: boolean;
}

type Rec = Record<string, unknown>;

export function LocalTranscriptionDialog({ onClose }: { onClose: () => void }) {
  const ctx = useProject();
  const live = useRef(ctx);
  live.current = ctx;
  const [settings, setSettings] = useState<Settings | null>(null);
  const [installed, setInstalled] = useState<string[] | null>(null);
  const [alignerReady, setAlignerReady] = useState(true);
  const [progress, setProgress] = useState(0);
  const [stage, setStage] = useState<Stage>("idle");
  const [running, setRunning] = useState(false);
  const progressRef = useRef(0);

  const bump = (value: number) => {
    progressRef.current = nextProgress(progressRef.current, value);
    setProgress(progressRef.current);
  };

  const refreshInstalled = async () => {
    try {
      const list = installedCatalogueModels(await invoke<string[]>("get_downloaded_models"));
      setInstalled(list);
      return list;
    } catch (e) {
      console.error("[TRANSCRIPTION] 获取已下载模型失败:", e);
      setInstalled([]);
      return [];
    }
  };

  // Opening: the saved settings, the installed models, the aligner.
  useEffect(() => {
    (async () => {
      const t = (await ConfigStore.loadConfig()).transcription as Rec;
      const list = await refreshInstalled();
      const model = chooseModel(typeof t.model === "string" ? t.model : undefined, list);
      setSettings({
        model,
        language: chooseLanguage(typeof t.language === "string" ? t.language : undefined, model),
        maxSubtitleLength: clampLineLength(t.maxSubtitleLength),
        enableAIProperNounCorrection: t.enableAIProperNounCorrection === true,
        enableAIHotWordsReplace: t.enableAIHotWordsReplace !== false,
        enableAISplit: t.enableAISplit !== false,
        enableVocalSeparation: t.enableVocalSeparation === true,
      });
      invoke<boolean>("check_wav2vec2_model").then(
        (ok) => setAlignerReady(ok === true),
        () => setAlignerReady(false),
      );
    })();
  }, []);

  const save = async (s: Settings) => {
    const config = await ConfigStore.loadConfig();
    await ConfigStore.saveConfig({ ...config, transcription: { ...config.transcription, ...s } }, config);
  };
  // Written back half a second after a change, not while loading.
  const loadedOnce = useRef(false);
  useEffect(() => {
    if (!settings) return;
    if (!loadedOnce.current) {
      loadedOnce.current = true;
      return;
    }
    const timer = setTimeout(() => save(settings).catch((e) => console.error("保存转录设置失败:", e)), 500);
    return () => clearTimeout(timer);
  }, [settings]);

  // The core's progress and log lines while the dialog is open.
  useEffect(() => {
    const removers: (() => void)[] = [];
    let gone = false;
    const keep = (r: () => void) => (gone ? r() : removers.push(r));
    listen("transcription-progress", (e) => {
      progressRef.current = nextProgress(progressRef.current, e.payload);
      setProgress(progressRef.current);
    }).then(keep, () => {});
    listen("transcription-log", (e) => {
      const { level, text } = logLine(e.payload);
      console[level](text);
    }).then(keep, () => {});
    return () => {
      gone = true;
      removers.forEach((r) => r());
    };
  }, []);

  const change = (patch: Partial<Settings>) => setSettings((s) => (s ? { ...s, ...patch } : s));
  const changeModel = async (model: string) => {
    await refreshInstalled();
    setSettings((s) => (s ? { ...s, model, language: chooseLanguage(s.language, model) } : s));
  };

  const finish = () => {
    setRunning(false);
    progressRef.current = 0;
    setProgress(0);
    setStage("idle");
  };

  const run = async () => {
    if (!settings) return;
    const c = live.current;
    const project = c.projectRef.current;
    const mi = currentMediaIndex(project);
    const media = mi >= 0 ? project!.mediaFiles[mi] : null;
    const audioPath = (typeof media?.pre_process_media_path === "string" && media.pre_process_media_path) || project?.audio_path;
    if (!project || !audioPath) return alert("请先选择音频文件");
    const s = settings;
    const lang = s.language;
    const stored = lang === "auto" ? "zh" : lang;
    try {
      await save(s);
      setRunning(true);
      progressRef.current = 0;
      setProgress(0);
      const start = new Date();
      const name = stripExtension(baseName(audioPath));
      const dir = await getTranscriptionOutputDir(project.name);
      const jsonPath = await path.join(dir, `${name}.json`);

      const reply = await invoke<Rec>("transcribe_audio_sidecar", {
        audioPath,
        model: s.model,
        enableGpu: true,
        lang: stored,
        maxSubtitleLength: s.maxSubtitleLength,
      });
      const raw = Array.isArray(reply?.segments) ? reply.segments : [];
      if (!raw.length) {
        onClose();
        return;
      }
      bump(96);
      let lines: Segment[] = linesFromRecognition(raw);
      const key = await AppStore.getUserKey();

      if (s.enableAIHotWordsReplace && key) {
        const words = hotWordEntries(await HotWordStore.loadConfig(), hotWordLanguages(lang));
        if (words.length) {
          setStage("hotwords");
          bump(96);
          try {
            const r = await invoke<Rec>("ai_hot_words_replace_subtitle_2", {
              segmentsJson: numberedSegmentsJson(lines),
              apiKey: key,
              apiToken: key,
              hotwords: words,
            });
            if (Array.isArray(r?.segments)) lines = linesFromAiReply(r.segments);
            console.log("[TRANSCRIPTION] 热词替换数量:", r?.corrected_count);
            bump(97);
          } catch (e) {
            console.warn("[TRANSCRIPTION] AI 热词纠错失败:", e);
            toast.error(aiStepFailure("AI 热词纠错", "转录结果已保留，未做热词替换", e));
          }
        }
      }

      const ruleSplit = async () =>
        linesFromRuleSplit(await invoke<unknown[]>("split_segments_by_len", { segments: lines, maxLength: s.maxSubtitleLength }));
      if (!key) lines = await ruleSplit();
      else if (s.enableAISplit) {
        setStage("split");
        bump(98);
        try {
          const r = await invoke<Rec>("ai_split_subtitle", {
            segmentsJson: numberedSegmentsJson(lines),
            maxLineLength: s.maxSubtitleLength,
            apiKey: key,
            apiToken: key,
            language: lang,
          });
          if (Array.isArray(r?.segments)) lines = linesFromAiReply(r.segments);
          const kept = fallbackCount(r);
          if (kept) toast.warning(`${kept} 个句子未能使用 AI 拆行，保留规则拆行`);
          bump(99);
        } catch (e) {
          console.warn("[TRANSCRIPTION] AI 拆行失败:", e);
          toast.error(aiStepFailure("AI 拆行", "转录结果已保留，已按规则拆行", e));
          lines = await ruleSplit();
        }
      }

      setStage("finalizing");
      bump(99);
      try {
        await writeTranscriptionFiles(lines, await path.join(dir, `${name}.srt`), jsonPath, stored);
      } catch (e) {
        console.warn("[TRANSCRIPTION] 写入转录文件失败:", e);
      }

      const now = live.current.projectRef.current ?? project;
      // A project opened at start-up may have no stored current file yet: the edited one is it.
      if (media && !(await ProjectStore.getCurrentMedia(now.name))) await ProjectStore.setCurrentMedia(now.name, media.id);
      const files = await ProjectStore.updateCurrentMediaFile(now.name, now.mediaFiles, {
        srt: typeof reply.srt === "string" ? reply.srt : "",
        segments: lines,
        lang: stored,
      });
      const language = typeof reply.language === "string" && reply.language ? reply.language : "auto";
      live.current.setProject({
        ...now,
        transcription: { segments: lines, language, lang: language },
        mediaFiles: files,
        updatedAt: new Date().toISOString(),
      });
      bump(100);
      void reportRun("app_local_transcript", start, "success");
      onClose();
    } catch (e) {
      const m = errorText(e);
      if (m && m !== "未知错误" && !m.includes("transcription_cancelled")) alert(m);
    } finally {
      finish();
    }
  };

  const cancel = async () => {
    try {
      await invoke("cancel_transcription");
    } catch (e) {
      console.error("[TRANSCRIPTION] 取消失败:", e);
    }
    setRunning(false);
    progressRef.current = 0;
    setProgress(0);
  };

  const noModel = installed !== null && installed.length === 0;
  const model = settings?.model ?? "";
  return (
    <Modal onClose={running ? undefined : onClose}>
      <div className="dialog transcription-dialog local-transcription">
        <h3>转录字幕</h3>
        {noModel ? (
          <div className="warning">请先下载转录模型或模型不完整请重新下载</div>
        ) : (
          // A recogniser that times its own words needs no alignment model.
          !alignerReady && runsAlignment(model) && <div className="warning">请先下载对齐模型</div>
        )}
        <button onClick={() => notify("open-model-manager", { model })}>下载模型</button>
        <p className="muted">承诺数据隐私安全，不会保存文件数据，不会用于模型训练</p>
        <p className="muted">转录后可以使用 AI 识错与纠错功能快速修正错误</p>
        {model === JAPANESE_MODEL && installed && !installed.some((m) => m.startsWith("qwen3-asr")) && (
          <p className="muted">建议安装多语种-增强-2026模型，漏句时会使用该模型做补录</p>
        )}
        {settings && (
          <>
            <label>
              模型选择
              <select className="field model-select" value={model} disabled={running} onChange={(e) => void changeModel(e.target.value)}>
                {offeredModels().map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name}
                    {installed?.includes(m.id) ? "" : "（未安装）"}
                  </option>
                ))}
              </select>
            </label>
            <label>
              语言
              <select className="field language-select" value={settings.language} disabled={running} onChange={(e) => change({ language: e.target.value })}>
                {languagesFor(model).map((l) => (
                  <option key={l.code} value={l.code}>
                    {l.name}
                  </option>
                ))}
              </select>
            </label>
            <LengthSlider
              value={settings.maxSubtitleLength}
              min={MIN_LINE_LENGTH}
              max={MAX_LINE_LENGTH}
              disabled={running}
              onChange={(v) => change({ maxSubtitleLength: clampLineLength(v) })}
            />
            <Switch label="AI智能拆行" checked={settings.enableAISplit} disabled={running} onChange={(on) => change({ enableAISplit: on })} />
            <div className="switch-row">
              <Switch
                label="AI热词替换"
                checked={settings.enableAIHotWordsReplace}
                disabled={running}
                onChange={(on) => change({ enableAIHotWordsReplace: on })}
              />
              <button onClick={() => notify("open-settings", { tab: "hotwords", lang: settings.language })}>查看/配置热词</button>
            </div>
          </>
        )}
        {running && <RunStatus text={statusText(progress, stage, model)} progress={progress} />}
        <div className="dialog-buttons">
          {/* While a run lasts the main button is the one "取消". */}
          {!running && <button onClick={onClose}>取消</button>}
          <button className="primary start-transcription" disabled={!settings} onClick={() => void (running ? cancel() : run())}>
            {running ? "取消" : "开始转录"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
