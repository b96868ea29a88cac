// "批量翻译": one language or a bilingual pair for the selected files' lines,
// handed to the core's translation queue.

import { BatchDialogFrame } from "./BatchDialogFrame";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { Switch } from "./transcriptionFields";
import {
  defaultTranslationSettings,
  isActiveTask,
  openTranslationSettings,
  storedTranslationConfig,
  taskTokens,
  translationRequestConfig,
  type BatchTranslationSettings,
} from "../lib/batch";
import type { MediaFile } from "../lib/project";
import { startBatchRun } from "../lib/runLog";
import { BatchTranslationStore } from "../lib/stores";

const LANGUAGES: [string, string][] = [
  ["zh", "中文"], ["en", "英语"], ["ja", "日语"], ["ko", "韩语"], ["fr", "法语"], ["de", "德语"],
  ["es", "西班牙语"], ["ru", "俄语"], ["pt", "葡萄牙语"], ["it", "意大利语"], ["th", "泰语"], ["vi", "越南语"],
];

function LanguageSelect(props: { label: string; className: string; value: string; onChange: (v: string) => void }) {
  return (
    <label>
      {props.label}
      <select className={`field ${props.className}`} value={props.value} onChange={(e) => props.onChange(e.target.value)}>
        {LANGUAGES.map(([code, name]) => (
          <option key={code} value={code}>
            {name}
          </option>
        ))}
      </select>
    </label>
  );
}

export function BatchTranslationDialog({ files, onClose }: { files: MediaFile[]; onClose: () => void }) {
  const { projectRef } = useProject();
  const [s, setS] = useState<BatchTranslationSettings>(defaultTranslationSettings);
  const [task, setTask] = useState<unknown>(null);
  const live = useRef(s);
  live.current = s;

  useEffect(() => {
    let gone = false;
    BatchTranslationStore.getConfig()
      .then((stored) => !gone && stored && setS(openTranslationSettings(stored)))
      .catch((e) => console.error("Failed to load batch translation config:", e));
    BatchTranslationStore.getTask()
      .then((t) => !gone && setTask(isActiveTask(t) ? t : null))
      .catch((e) => console.error("Failed to check batch translation task:", e));
    return () => {
      gone = true;
    };
  }, []);

  const change = (patch: Partial<BatchTranslationSettings>) => setS((cur) => ({ ...cur, ...patch }));
  const save = () => BatchTranslationStore.saveConfig(storedTranslationConfig(live.current, projectRef.current?.name ?? ""));
  const close = () => {
    void save();
    onClose();
  };

  const start = async () => {
    if (!files.length) return alert("请先选择要翻译的文件");
    await save();
    const started = await startBatchRun("batch_translation", "Failed to start batch translation:", files.length, () =>
      invoke("start_batch_translation", {
        files: files.map((m) => ({ id: m.id, path: m.path, name: m.name })),
        config: translationRequestConfig(s, projectRef.current?.name ?? ""),
      }),
    );
    if (started) onClose();
  };

  const tokens = taskTokens(task);
  const bilingual = s.mode === "bilingual";
  return (
    <BatchDialogFrame title="批量翻译" className="batch-translation" onClose={close}>
        <label>
          翻译模式
          <select className="field mode-select" value={s.mode} onChange={(e) => change({ mode: e.target.value as BatchTranslationSettings["mode"] })}>
            <option value="translate">翻译模式</option>
            <option value="bilingual">双语模式</option>
          </select>
        </label>
        {bilingual ? (
          <fieldset>
            <legend>双语语言</legend>
            <LanguageSelect label="上行语言" className="top-language" value={s.topLanguage} onChange={(v) => change({ topLanguage: v })} />
            <LanguageSelect label="下行语言" className="bottom-language" value={s.bottomLanguage} onChange={(v) => change({ bottomLanguage: v })} />
          </fieldset>
        ) : (
          <LanguageSelect label="目标语言" className="target-language" value={s.targetLanguage} onChange={(v) => change({ targetLanguage: v })} />
        )}
        <Switch label="AI 热词替换" checked={s.enableAIHotWordsReplace} disabled={false} onChange={(on) => change({ enableAIHotWordsReplace: on })} />
        <p className="muted">{bilingual ? "分别处理上下行语言热词" : "翻译完成后执行热词替换"}</p>
        {(tokens.input > 0 || tokens.output > 0) && (
          <p className="muted tokens">
            输入 tokens：{tokens.input}，输出 tokens：{tokens.output}
          </p>
        )}
        <div className="dialog-buttons">
          <button onClick={close}>关闭</button>
          <button className="primary start-batch-translation" disabled={!files.length} onClick={() => void start()}>
            开始翻译
          </button>
        </div>
    </BatchDialogFrame>
  );
}
