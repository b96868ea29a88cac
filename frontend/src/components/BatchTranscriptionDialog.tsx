// "批量转录": the settings of a transcription batch, handed with the selected
// files to the core's queue. Progress and stopping live in the media panel.

import { BatchDialogFrame } from "./BatchDialogFrame";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { LengthSlider, Switch } from "./transcriptionFields";
import {
  BATCH_MODELS,
  batchLanguagesFor,
  chooseBatchLanguage,
  defaultTranscriptionSettings,
  installedDefault,
  openTranscriptionSettings,
  storedTranscriptionConfig,
  transcriptionInputs,
  transcriptionRequestConfig,
  type BatchTranscriptionSettings,
} from "../lib/batch";
import type { MediaFile } from "../lib/project";
import { startBatchRun } from "../lib/runLog";
import { BatchTranscriptionStore, ConfigStore } from "../lib/stores";
import { normalizeModelName } from "../lib/transcribe";

export function BatchTranscriptionDialog({ files, onClose }: { files: MediaFile[]; onClose: () => void }) {
  const { projectRef } = useProject();
  const [s, setS] = useState<BatchTranscriptionSettings>(defaultTranscriptionSettings);
  const [installed, setInstalled] = useState<string[]>([]);
  const live = useRef(s);
  live.current = s;

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const names = ((await invoke<string[]>("get_downloaded_models")) ?? []).map(normalizeModelName);
        if (gone) return;
        setInstalled(names);
        setS((cur) => ({ ...cur, model: installedDefault(names, cur.model) }));
      } catch (e) {
        console.error("Failed to load downloaded models:", e);
      }
      // The stored settings come after the installed default, so they win.
      try {
        const [stored, config] = await Promise.all([BatchTranscriptionStore.getConfig(), ConfigStore.loadConfig()]);
        if (gone) return;
        const next = openTranscriptionSettings(live.current, stored, config.transcription?.enableAIProperNounCorrection as boolean | undefined);
        setS(next);
        try {
          const fresh = await ConfigStore.loadConfig();
          await ConfigStore.saveConfig({ ...fresh, transcription: { ...fresh.transcription, enableAIProperNounCorrection: next.properNoun } }, fresh);
        } catch (e) {
          console.error("Failed to save proper noun correction preference:", e);
        }
      } catch (e) {
        console.error("Failed to load batch transcription config:", e);
      }
    })();
    return () => {
      gone = true;
    };
  }, []);

  const change = (patch: Partial<BatchTranscriptionSettings>) =>
    setS((cur) => {
      const next = { ...cur, ...patch };
      return { ...next, language: chooseBatchLanguage(next.language, next.model) };
    });

  const save = () => BatchTranscriptionStore.saveConfig(storedTranscriptionConfig(live.current, projectRef.current?.name ?? ""));
  const close = () => {
    void save();
    onClose();
  };

  const start = async () => {
    if (!files.length) return alert("请先选择要转录的文件");
    if (!installed.includes(s.model)) return alert("请先下载转录模型");
    await save();
    const started = await startBatchRun("batch_transcription", "Failed to start batch transcription:", files.length, () =>
      invoke("start_batch_transcription", {
        files: transcriptionInputs(files),
        config: transcriptionRequestConfig(s, projectRef.current?.name ?? ""),
      }),
    );
    if (started) onClose();
  };

  return (
    <BatchDialogFrame title="批量转录" className="batch-transcription" onClose={close}>
        <label>
          本地模型
          <select className="field model-select" value={s.model} onChange={(e) => change({ model: e.target.value })}>
            {!BATCH_MODELS.some((m) => m.id === s.model) && <option value="">选择模型</option>}
            {BATCH_MODELS.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          语言
          <select className="field language-select" value={s.language} onChange={(e) => change({ language: e.target.value })}>
            {batchLanguagesFor(s.model).map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
        <LengthSlider value={s.maxSubtitleLength} min={14} max={30} disabled={false} onChange={(v) => change({ maxSubtitleLength: v })} />
        <Switch label="AI 智能拆行" checked={s.enableAISplit} disabled={false} onChange={(on) => change({ enableAISplit: on })} />
        <Switch
          label="AI 热词替换"
          checked={s.enableAIHotWordsReplace}
          disabled={false}
          onChange={(on) => change({ enableAIHotWordsReplace: on })}
        />
        <div className="dialog-buttons">
          <button onClick={close}>关闭</button>
          <button className="primary start-batch-transcription" disabled={!files.length || !installed.includes(s.model)} onClick={() => void start()}>
            开始转录
          </button>
        </div>
    </BatchDialogFrame>
  );
}
