// "应用设置": everything the core and the workspace read from the settings,
// edited on a working copy and stored together by "保存设置".

import { useCallback, useEffect, useRef, useState } from "react";
import { dialog, errorText, invoke, notify, platformName } from "../bridge";
import { defaultConfig, type AppConfig, type HotWordEntry } from "../lib/config";
import { apiConfigSaveProblem, type ApiConfig } from "../lib/apiEndpoint";
import { defaultAiModelConfig, gapMs, loadAiModelConfig, modelOptions, readModelLists, setAtPath, type AiModelConfig, type ModelLists, REMOTE_ASR_MODEL } from "../lib/aiModels";
import { builtinPrompt, discernPrompt, PROMPT_LANGUAGES } from "../lib/prompts";
import { AppStore, ConfigStore, HotWordStore, hotWordsConfigToMap } from "../lib/stores";
import { replaceLanguage } from "../lib/hotWords";
import { ApiConfigPanel } from "./ApiConfigPanel";
import { CliToolPanel } from "./CliToolPanel";
import { HotWordSettings } from "./HotWordSettings";
import { Input, NumberInput, Textarea } from "./fields";
import { PromptEditor } from "./PromptEditor";
import { toast } from "./Toaster";
import { Modal } from "./Modal";

export const SETTINGS_TABS: [string, string][] = [
  ["transcription", "转录设置"],
  ["remoteTranscription", "远程转录"],
  ["hotwords", "热词设置"],
  ["client", "命令行工具"],
  ["api", "API 配置"],
  ["shortcut", "快捷键"],
  ["translation", "翻译"],
  ["chapter", "章节"],
  ["basic", "基础设置"],
  ["correction", "AI 纠错"],
];

const SHORTCUT_ROWS: [string, string, string][] = [
  ["splitLine", "拆分当前行", "将当前行拆分成两行"],
  ["fn", "`fn` + 鼠标", "调整字幕区块时间时磁性关联调整"],
  ["mergeForward", "向前合并行", "将当前行与上一行合并"],
  ["mergeBackward", "向后合并行", "将当前行与下一行合并"],
  ["deleteSubtitle", "删除当前字幕", "删除当前选中的字幕块"],
  ["addSubtitle", "新增字幕区块", "在当前位置插入新的字幕块"],
  ["undo", "撤销", "撤销上一步操作"],
  ["redo", "重做", "重做已撤销的操作"],
  ["cancelEdit", "取消编辑", "退出编辑模式，放弃当前更改"],
];

function platformShortcuts(): Record<string, string> {
  const m = platformName() === "macos" ? "Cmd" : "Ctrl";
  return {
    splitLine: "Enter",
    fn: "fn+鼠标",
    mergeForward: `${m}+,`,
    mergeBackward: `${m}+.`,
    deleteSubtitle: `${m}+-`,
    addSubtitle: `${m}++`,
    undo: `${m}+Z`,
    redo: `${m}+Y`,
    cancelEdit: "Escape",
  };
}

const noApiConfig = (): ApiConfig => ({ enabled: false, endpoint: "", apiKey: "", model: "", concurrency_limit: 15 });

function ModelSelect({
  label,
  value,
  options,
  loading,
  error,
  description,
  hint,
  onRefresh,
  onChange,
}: {
  label: string;
  value: string;
  options: string[];
  loading: boolean;
  error: string;
  description?: string;
  hint?: string;
  onRefresh: () => void;
  onChange: (v: string) => void;
}) {
  return (
    <label className="model-select-block">
      {label}
      <span className="row">
        <select className="field" value={value} disabled={loading && !options.length} onChange={(e) => onChange(e.target.value)}>
          <option value="" disabled>选择{label}</option>
          {options.map((m) => (
            <option key={m} value={m}>{m}</option>
          ))}
        </select>
        <button onClick={onRefresh} disabled={loading}>
          <span className={loading ? "spinning" : ""}>刷新</span>
        </button>
      </span>
      {description && <span className="hint muted">{description}</span>}
      {hint && <span className="hint muted">{hint}</span>}
      {error && <span className="error-text">模型列表加载失败：{error}</span>}
    </label>
  );
}

export function SettingsDialog({ open, onClose, tab = "hotwords" }: { open: boolean; onClose: () => void; tab?: string }) {
  const [selected, setSelected] = useState(tab);
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [hotWords, setHotWords] = useState<HotWordEntry[]>([]);
  const [aiModels, setAiModels] = useState<AiModelConfig>(defaultAiModelConfig());
  const [hotLang, setHotLang] = useState("zh");
  const [lists, setLists] = useState<ModelLists>({ asr: [], llm: [] });
  const [listsLoading, setListsLoading] = useState(false);
  const [listsError, setListsError] = useState("");
  // The settings and hot words as read when the dialog opened (or last saved):
  // a save writes only what the dialog changed since.
  const baseConfig = useRef<AppConfig | null>(null);
  const baseHotWords = useRef<HotWordEntry[]>([]);

  useEffect(() => {
    if (open) setSelected(tab);
  }, [open, tab]);

  const loadLists = useCallback(async () => {
    setListsLoading(true);
    setListsError("");
    try {
      setLists(readModelLists(await invoke("get_llm_models")));
    } catch (e) {
      setLists({ asr: [], llm: [] });
      setListsError(errorText(e));
    } finally {
      setListsLoading(false);
    }
  }, []);

  useEffect(() => {
    if (!open) return;
    let gone = false;
    setConfig(null);
    (async () => {
      try {
        const [c, h] = await Promise.all([ConfigStore.initializeConfig(), HotWordStore.initializeConfig()]);
        const models = loadAiModelConfig(await AppStore.get("ai_model_config", defaultAiModelConfig()));
        if (gone) return;
        baseConfig.current = c;
        baseHotWords.current = h;
        setConfig({
          ...c,
          remoteTranscription: { ...c.remoteTranscription, model: c.remoteTranscription?.model || REMOTE_ASR_MODEL },
          translationSettings: { ...c.translationSettings, model: c.translationSettings?.model || "qwen3.5-plus" },
        });
        setHotWords(h);
        setAiModels(models);
        setHotLang("zh");
      } catch (e) {
        console.error("加载设置失败:", e);
        if (!gone) setConfig(defaultConfig());
      }
    })();
    void loadLists();
    return () => {
      gone = true;
    };
  }, [open, loadLists]);

  // A closed dialog no longer lets the page reach an endpoint it never saved.
  useEffect(() => {
    if (!open) void AppStore.remove("api_endpoint_draft").catch(() => {});
  }, [open]);

  const edit = (dotted: string, value: unknown) => setConfig((c) => (c ? setAtPath(c, dotted, value) : c));

  const save = async () => {
    if (!config) return;
    // An enabled endpoint without a model would send every AI call nowhere.
    const problem = apiConfigSaveProblem(config.apiConfig);
    if (problem) return alert(`保存设置失败: ${problem}`);
    try {
      // The prompt editor stores its prompts itself while the dialog is open: they are not the dialog's change.
      const base = baseConfig.current ?? (await ConfigStore.loadConfig());
      await ConfigStore.saveConfig({ ...config, prompts: base.prompts }, base);
      await HotWordStore.saveConfig(hotWords, baseHotWords.current);
      // What other programs wrote meanwhile shows in the dialog from now on.
      const [c, h] = await Promise.all([ConfigStore.loadConfig(), HotWordStore.loadConfig()]);
      baseConfig.current = c;
      baseHotWords.current = h;
      setConfig(c);
      setHotWords(h);
      if (!(await AppStore.set("ai_model_config", aiModels))) throw new Error("保存模型配置失败");
      notify("settings-updated");
      toast.success("保存成功");
    } catch (e) {
      alert(`保存设置失败: ${errorText(e)}`);
    }
  };

  if (!open) return null;

  const selector = (key: keyof AiModelConfig, label: string, kind: "asr" | "llm", extra: { description?: string; hint?: string } = {}) => (
    <ModelSelect
      label={label}
      value={aiModels[key]}
      options={key === "asr" ? modelOptions(lists.asr, undefined, REMOTE_ASR_MODEL) : modelOptions(lists[kind], aiModels[key], defaultAiModelConfig()[key])}
      loading={listsLoading}
      error={listsError}
      onRefresh={() => void loadLists()}
      onChange={(v) => setAiModels((m) => ({ ...m, [key]: key === "asr" ? REMOTE_ASR_MODEL : v }))}
      {...extra}
    />
  );
  const saveButton = (
    <div className="dialog-buttons">
      <button className="primary save-settings" onClick={() => void save()}>保存设置</button>
    </div>
  );

  const body = () => {
    if (!config) return <div className="muted">加载配置中...</div>;
    const t = config.transcription as Record<string, unknown>;
    switch (selected) {
      case "basic":
        return (
          <div className="settings-form">
            <label>
              项目目录
              <span className="row">
                <Input className="project-directory" placeholder="文稿/quorle" value={config.projectDirectory} onChange={(e) => edit("projectDirectory", e.target.value)} />
                <button
                  onClick={async () => {
                    const picked = await dialog.open({ directory: true, defaultPath: config.projectDirectory || undefined });
                    if (typeof picked === "string") edit("projectDirectory", picked);
                  }}
                >
                  选择目录
                </button>
              </span>
              <span className="hint muted">所有项目文件将存储在此目录下</span>
            </label>
            {saveButton}
          </div>
        );
      case "transcription":
        return (
          <div className="settings-form">
            <label>
              片段之间自动贴合 (ms)
              <NumberInput
                value={t.plyingupGapMs === undefined ? 500 : gapMs(t.plyingupGapMs)}
                min={0}
                step={100}
                onChange={(v) => edit("transcription.plyingupGapMs", gapMs(v))}
              />
            </label>
            <label className="switch">
              <input type="checkbox" checked={t.removeInterjections !== false} onChange={(e) => edit("transcription.removeInterjections", e.target.checked)} />
              去掉语气词
            </label>
            <label className="switch">
              <input
                type="checkbox"
                checked={t.addSpaceBetweenEnglishAndCjk !== false}
                onChange={(e) => edit("transcription.addSpaceBetweenEnglishAndCjk", e.target.checked)}
              />
              中英之间添加空格
            </label>
            {saveButton}
          </div>
        );
      case "remoteTranscription":
        return (
          <div className="settings-form">
            {selector("asr", "远程转录模型", "asr")}
            {saveButton}
          </div>
        );
      case "hotwords":
        return (
          <HotWordSettings
            lang={hotLang}
            setLang={setHotLang}
            itemsByLang={hotWordsConfigToMap(hotWords)}
            onItemsChange={(lang, items) => setHotWords((list) => replaceLanguage(list, lang, items))}
            onSave={() => void save()}
            onClose={onClose}
          />
        );
      case "client":
        return <CliToolPanel />;
      case "api":
        return (
          <ApiConfigPanel
            config={{ ...noApiConfig(), ...(config.apiConfig ?? {}) }}
            onChange={(changes) => setConfig((c) => (c ? { ...c, apiConfig: { ...noApiConfig(), ...(c.apiConfig ?? {}), ...changes } } : c))}
            onSave={() => void save()}
          />
        );
      case "shortcut": {
        const keys = (config as Record<string, unknown>).shortcutConfig as Record<string, string> | undefined;
        const shown = keys ?? platformShortcuts();
        return (
          <div className="settings-form shortcut-tab">
            <p className="muted">暂时只能查看，不能修改</p>
            <table className="shortcut-table">
              <thead>
                <tr><th>功能</th><th>快捷键</th><th>描述</th></tr>
              </thead>
              <tbody>
                {SHORTCUT_ROWS.map(([key, label, text]) => (
                  <tr key={key}><td>{label}</td><td><code>{shown[key] ?? ""}</code></td><td>{text}</td></tr>
                ))}
              </tbody>
            </table>
          </div>
        );
      }
      case "translation": {
        const lang = config.translationPrompts.selectedLanguage || "en";
        return (
          <div className="settings-form">
            {selector("translation", "翻译模型", "llm", { description: "建议选择合适模型，而不是最贵模型，模型的执行速度会差别" })}
            <label>
              语言
              <select className="field" value={lang} onChange={(e) => edit("translationPrompts.selectedLanguage", e.target.value)}>
                {PROMPT_LANGUAGES.map(([code, name]) => <option key={code} value={code}>{name}</option>)}
              </select>
              <span className="hint muted">为不同目标语言单独设置翻译提示词。双语翻译会分别读取上行和下行语言对应的提示词。</span>
            </label>
            <PromptEditor
              key={lang}
              type="translation"
              lang={lang}
              defaultPrompt={builtinPrompt("translation", lang)}
              label="翻译提示词"
              onChange={(text) => edit(`translationPrompts.promptsByLanguage.${lang}`, text)}
            />
            <span className="hint muted">占位符变量：{"{{target_language}}"}、{"{{text}}"}</span>
            {saveButton}
          </div>
        );
      }
      case "chapter":
        return (
          <div className="settings-form">
            {selector("chapter", "章节模型", "llm", { description: "建议选择合适模型，而不是最贵模型，模型的执行速度会差别" })}
            {saveButton}
          </div>
        );
      case "correction": {
        const lang = config.correctionPrompts.selectedLanguage || "zh";
        return (
          <div className="settings-form">
            <div className="row">
              {selector("discern", "识错模型", "llm", { description: "用于第一步识别疑似错误字幕片段。" })}
              {selector("correction", "纠错模型", "llm", { description: "用于第二步生成具体纠错结果。" })}
            </div>
            <label>
              语言
              <select className="field" value={lang} onChange={(e) => edit("correctionPrompts.selectedLanguage", e.target.value)}>
                {PROMPT_LANGUAGES.map(([code, name]) => <option key={code} value={code}>{name}</option>)}
              </select>
              <span className="hint muted">为不同语言单独设置“疑似错误识别”提示词。留空时才使用内置默认提示词。</span>
            </label>
            <label>
              疑似错误识别提示词
              <Textarea
                style={{ minHeight: 180 }}
                value={discernPrompt(config.correctionPrompts.promptsByLanguage, lang)}
                onChange={(e) => edit(`correctionPrompts.promptsByLanguage.${lang}`, e.target.value)}
              />
              <span className="hint muted">这里的提示词用于第一步“筛选哪些句子疑似有误”。它应返回可疑句索引的 JSON，不负责直接改写字幕文本。</span>
            </label>
            <button onClick={() => edit(`correctionPrompts.promptsByLanguage.${lang}`, builtinPrompt("discern", lang))}>重置为默认提示词</button>
            {saveButton}
          </div>
        );
      }
      default:
        return null;
    }
  };

  return (
    <Modal onClick={onClose} onClose={onClose}>
      <div className="dialog settings-dialog" onClick={(e) => e.stopPropagation()}>
        <div className="row space-between">
          <h3>应用设置</h3>
          <button className="close-settings" onClick={onClose}>✕</button>
        </div>
        <div className="settings-body">
          <nav className="settings-tabs">
            {SETTINGS_TABS.map(([id, label]) => (
              <button key={id} className={`tab settings-tab tab-${id} ${selected === id ? "active" : ""}`} onClick={() => setSelected(id)}>
                {label}
              </button>
            ))}
          </nav>
          <section className={`settings-content content-${selected}`}>{body()}</section>
        </div>
      </div>
    </Modal>
  );
}
