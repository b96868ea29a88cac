// "翻译", "双语字幕" and "简繁转换": each rewrites the whole document.

import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { currentMediaIndex, type Project } from "../lib/project";
import { saveProjectConfig, withoutExtension } from "../lib/projects";
import { builtinPrompt } from "../lib/prompts";
import { ConfigStore, HotWordStore } from "../lib/stores";
import type { Segment } from "../lib/subtitles";
import { fallbackCount, hotWordEntries, hotWordLanguages, linesFromAiReply, numberedSegmentsJson } from "../lib/transcribe";
import {
  documentSrt,
  firstTextLines,
  languageName,
  parseSrtReply,
  seconds,
  tokenLine,
  TRANSLATION_LANGUAGES,
  translationProgress,
  withIndexIds,
  zipBilingual,
} from "../lib/translation";
import { PromptEditor } from "./PromptEditor";
import { toast } from "./Toaster";
import { ApiNotice, callSettings, currentLines, mediaOfProjectAudio, replaceDocument, ToolFooter, type ToolState } from "./toolCommon";
import { Modal } from "./Modal";

type Rec = Record<string, unknown>;
const errorOf = (e: unknown, fallback: string) => (e instanceof Error ? e.message : typeof e === "string" ? e : "") || fallback;

interface SharedSettings {
  topLanguage: string;
  bottomLanguage: string;
  targetLanguage: string;
  enableAIHotWordsReplace: boolean;
}

/** The four settings both dialogs share: loaded on open, written back 300 ms after a change. */
function useTranslationSettings(): [SharedSettings | null, (c: Partial<SharedSettings>) => void] {
  const [s, setS] = useState<SharedSettings | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => {
    ConfigStore.loadConfig().then(
      (c) => {
        const t = c.translationSettings;
        setS({ topLanguage: t.topLanguage, bottomLanguage: t.bottomLanguage, targetLanguage: t.targetLanguage, enableAIHotWordsReplace: t.enableAIHotWordsReplace });
      },
      (e) => console.error("加载翻译设置失败:", e),
    );
    return () => clearTimeout(timer.current);
  }, []);
  const change = (c: Partial<SharedSettings>) => {
    if (!s) return;
    const next = { ...s, ...c };
    setS(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(async () => {
      try {
        const config = await ConfigStore.loadConfig();
        await ConfigStore.saveConfig({ ...config, translationSettings: { ...config.translationSettings, ...next } }, config);
      } catch (e) {
        console.error("保存翻译设置失败:", e);
      }
    }, 300);
  };
  return [s, change];
}

/** The saved prompt of a language: the prompt entry, else the settings' text, else null. */
async function savedPrompt(code: string): Promise<string | null> {
  const entry = await ConfigStore.getPromptEntry("translation", code, builtinPrompt("translation", code));
  if (entry.prompt.trim()) return entry.prompt.trim();
  const own = (await ConfigStore.loadConfig()).translationPrompts.promptsByLanguage?.[code];
  return typeof own === "string" && own.trim() ? own : null;
}

/** Hot-word replacement of translated lines through the maker's proxy; only the user's key is passed on. */
async function replaceHotWords(lines: Segment[], words: ReturnType<typeof hotWordEntries>, key: string): Promise<Segment[]> {
  const r = await invoke<Rec>("ai_hot_words_replace_subtitle_2", {
    segmentsJson: numberedSegmentsJson(lines),
    apiKey: key,
    apiToken: key,
    hotwords: words,
  });
  return Array.isArray(r?.segments) ? linesFromAiReply(r.segments) : lines;
}

function LanguageSelect({ className, value, onChange, disabled }: { className: string; value: string; onChange: (v: string) => void; disabled?: boolean }) {
  return (
    <select className={`field ${className}`} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      {TRANSLATION_LANGUAGES.map(([code, name]) => (
        <option key={code} value={code}>
          {name}
        </option>
      ))}
    </select>
  );
}

function HotWordsSwitch({ on, onChange }: { on: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="switch">
      <input type="checkbox" className="hot-words-switch" checked={on} onChange={(e) => onChange(e.target.checked)} />
      AI 热词替换
    </label>
  );
}

function findMedia(p: Project): number {
  const mi = currentMediaIndex(p);
  return mi;
}

/** The translated lines into the document, the old ones kept; saved, opened, written. */
function storeTranslation(
  ref: React.MutableRefObject<Project | null>,
  setProject: (p: Project) => void,
  lines: Segment[],
  extra: Rec = {},
) {
  const p = ref.current;
  const mi = p ? findMedia(p) : -1;
  if (!p || mi < 0) return;
  const next = replaceDocument(
    ref,
    setProject,
    { ...extra, origin_segments: p.mediaFiles[mi].segments, segments: withIndexIds(lines) },
    (_p, m) => withoutExtension(m.name),
    findMedia,
  );
  if (next) saveProjectConfig(next.name, next).catch((e) => console.error("保存项目失败:", e));
}

/** The result line's note of lines that kept their source text, also shown as a warning. */
function keptSource(reply: Rec): string {
  const kept = fallbackCount(reply);
  if (!kept) return "";
  const text = `${kept} 行未能翻译，保留原文`;
  toast.warning(text);
  return `；${text}`;
}

export function TranslateDialog({ tool, onClose }: { tool: ToolState; onClose: () => void }) {
  const { projectRef, setProject } = useProject();
  const [s, change] = useTranslationSettings();
  const [prompt, setPrompt] = useState("");
  const target = s?.targetLanguage ?? "en";

  const run = async () => {
    const { key, call } = await callSettings("translation");
    if (!key) return alert("请先登录账号");
    const srt = documentSrt(currentLines(projectRef.current));
    if (!srt.trim()) return alert("当前没有字幕数据");
    tool.setProcessing(true);
    tool.setProgress(0);
    tool.setStage("翻译中...");
    const stop = await tool.follow<{ percentage?: number }>("translate_progress", (e) => {
      tool.setProgress(translationProgress(e?.percentage ?? 0));
      tool.setStage("翻译中...");
    });
    try {
      const reply = await invoke<Rec>("translate_subtitle", {
        srtContent: srt,
        targetLanguage: languageName(target),
        endpoint: call.endpoint,
        apiKey: call.apiKey,
        model: call.model,
        apiToken: key,
        taskType: "translation",
        concurrencyLimit: call.concurrencyLimit,
        customPrompt: prompt.trim() ? prompt : await savedPrompt(target),
        useCustomLlmEndpoint: call.useCustomLlmEndpoint,
      });
      let lines = parseSrtReply(typeof reply.srt === "string" ? reply.srt : "");
      if (s?.enableAIHotWordsReplace && key) {
        tool.setProgress(70);
        tool.setStage("准备执行 AI 热词替换...");
        try {
          const words = hotWordEntries(await HotWordStore.loadConfig(), hotWordLanguages(target));
          if (words.length) {
            tool.setStage(`AI 热词替换（${languageName(target)}）`);
            lines = await replaceHotWords(lines, words, key);
          }
        } catch (e) {
          toast.error(errorOf(e, "AI 热词替换失败"));
        }
      }
      tool.setProgress(100);
      tool.setStage("处理完成");
      storeTranslation(projectRef, setProject, lines);
      tool.setResult({ type: "success", text: `翻译完成，${tokenLine(reply)}，耗时 ${seconds(reply.duration)}s${keptSource(reply)}` });
      setTimeout(onClose, 2000);
    } catch (e) {
      const text = errorOf(e, "翻译失败");
      toast.error(text);
      tool.setResult({ type: "error", text });
    } finally {
      stop();
      tool.setProgress(100);
      tool.setStage("处理完成");
      tool.setProcessing(false);
    }
  };

  return (
    <Modal onClose={tool.processing ? undefined : onClose}>
      <div className="dialog tool-dialog translate-dialog">
        <h3>翻译字幕</h3>
        <ApiNotice text="您开启了自定义大模型 API，将使用您的 API 进行翻译" />
        {s && (
          <>
            <label>
              目标语言
              <LanguageSelect className="target-language" value={target} disabled={tool.processing} onChange={(v) => change({ targetLanguage: v })} />
            </label>
            <PromptEditor type="translation" lang={target} defaultPrompt={builtinPrompt("translation", target)} label="翻译提示词" onChange={setPrompt} />
            <HotWordsSwitch on={s.enableAIHotWordsReplace} onChange={(on) => change({ enableAIHotWordsReplace: on })} />
          </>
        )}
        <ToolFooter tool={tool} label="开始处理" className="start-translation" disabled={!s} onRun={() => void run()} onClose={onClose} />
      </div>
    </Modal>
  );
}

export function BilingualDialog({ tool, onClose }: { tool: ToolState; onClose: () => void }) {
  const { projectRef, setProject } = useProject();
  const [s, change] = useTranslationSettings();

  const run = async () => {
    if (!s) return;
    const { key, call } = await callSettings("translation");
    if (!key) return alert("请先登录账号");
    const p = projectRef.current;
    const mi = currentMediaIndex(p);
    if (mi >= 0 && p!.mediaFiles[mi].isBilingual) return alert("无法二次运行双语字幕，请重新转录后再执行");
    const full = documentSrt(currentLines(p));
    if (!full.trim()) return alert("当前没有字幕数据");
    const srt = firstTextLines(full);
    const source = (mi >= 0 ? p!.mediaFiles[mi].lang : "") || p?.transcription?.language || "auto";
    tool.setProcessing(true);
    tool.setProgress(0);
    tool.setStage("双语翻译中...");
    const stop = await tool.follow<{ percentage?: number; stage?: string }>("bilingual_translate_progress", (e) => {
      tool.setProgress(translationProgress(e?.percentage ?? 0));
      tool.setStage(e?.stage || "双语翻译中...");
    });
    try {
      const reply = await invoke<Rec>("translate_bilingual_subtitle", {
        srtContent: srt,
        sourceLanguage: source,
        topLanguage: s.topLanguage,
        bottomLanguage: s.bottomLanguage,
        endpoint: call.endpoint,
        apiKey: call.apiKey,
        model: call.model,
        apiToken: key,
        taskType: "bilingualism",
        concurrencyLimit: call.concurrencyLimit,
        topCustomPrompt: await savedPrompt(s.topLanguage),
        bottomCustomPrompt: await savedPrompt(s.bottomLanguage),
        useCustomLlmEndpoint: call.useCustomLlmEndpoint,
      });
      const listOf = (v: unknown) => (Array.isArray(v) ? linesFromAiReply(v) : []);
      let lines = listOf(reply.segments);
      if (s.enableAIHotWordsReplace && key) {
        tool.setProgress(70);
        try {
          const list = await HotWordStore.loadConfig();
          const topWords = hotWordEntries(list, hotWordLanguages(s.topLanguage));
          const bottomWords = hotWordEntries(list, hotWordLanguages(s.bottomLanguage));
          let top = listOf(reply.top_language_segments);
          let bottom = listOf(reply.bottom_language_segments);
          if (topWords.length) {
            tool.setStage(`AI 热词替换（上行 ${languageName(s.topLanguage)}）`);
            top = await replaceHotWords(top, topWords, key);
          }
          tool.setProgress(85);
          if (bottomWords.length) {
            tool.setStage(`AI 热词替换（下行 ${languageName(s.bottomLanguage)}）`);
            bottom = await replaceHotWords(bottom, bottomWords, key);
          }
          lines = zipBilingual(top, bottom);
          console.log("[AI-HOTWORDS] 双语热词替换完成");
        } catch (e) {
          toast.error(errorOf(e, "AI 热词替换失败"));
        }
      }
      tool.setProgress(100);
      tool.setStage("处理完成");
      storeTranslation(projectRef, setProject, lines, { isBilingual: true });
      tool.setResult({ type: "success", text: `双语字幕翻译完成，${tokenLine(reply)}，耗时 ${seconds(reply.duration)}s${keptSource(reply)}` });
      setTimeout(onClose, 2000);
    } catch (e) {
      const text = errorOf(e, "双语翻译失败");
      toast.error(text);
      tool.setResult({ type: "error", text });
    } finally {
      stop();
      tool.setProcessing(false);
    }
  };

  return (
    <Modal onClose={tool.processing ? undefined : onClose}>
      <div className="dialog tool-dialog bilingual-dialog">
        <h3>双语字幕</h3>
        <ApiNotice text="您开启了自定义大模型 API，将使用您的 API 进行双语字幕处理" />
        {s && (
          <>
            <label>
              上行字幕语言
              <LanguageSelect className="top-language" value={s.topLanguage} disabled={tool.processing} onChange={(v) => change({ topLanguage: v })} />
            </label>
            <label>
              下行字幕语言
              <LanguageSelect className="bottom-language" value={s.bottomLanguage} disabled={tool.processing} onChange={(v) => change({ bottomLanguage: v })} />
            </label>
            <HotWordsSwitch on={s.enableAIHotWordsReplace} onChange={(on) => change({ enableAIHotWordsReplace: on })} />
          </>
        )}
        <ToolFooter tool={tool} label="开始处理" className="start-bilingual" disabled={!s} onRun={() => void run()} onClose={onClose} />
      </div>
    </Modal>
  );
}

export function ConvertDialog({ tool, onClose }: { tool: ToolState; onClose: () => void }) {
  const { projectRef, setProject } = useProject();
  const [direction, setDirection] = useState<"s2t" | "t2s">("s2t");

  const run = async () => {
    const lines = currentLines(projectRef.current);
    if (!lines.length) return alert("当前没有字幕数据");
    tool.setProcessing(true);
    tool.setProgress(0);
    tool.setResult(null);
    try {
      const reply = await invoke<Rec>("convert_subtitle", { segmentsJson: numberedSegmentsJson(lines), direction });
      const next = linesFromAiReply(Array.isArray(reply.segments) ? reply.segments : []);
      replaceDocument(projectRef, setProject, { segments: next }, (p) => p.name, mediaOfProjectAudio);
      tool.setProgress(100);
      tool.setResult({
        type: "success",
        text: `转换为${direction === "s2t" ? "繁体" : "简体"}成功！共转换 ${reply.converted_count ?? 0} 段`,
      });
      setTimeout(onClose, 2000);
    } catch (e) {
      tool.setResult({ type: "error", text: errorOf(e, "简繁转换失败") });
    } finally {
      tool.setProcessing(false);
    }
  };

  return (
    <Modal onClose={tool.processing ? undefined : onClose}>
      <div className="dialog tool-dialog convert-dialog">
        <h3>简繁转换</h3>
        <label>
          转换方向
          <select className="field convert-direction" value={direction} disabled={tool.processing} onChange={(e) => setDirection(e.target.value as "s2t" | "t2s")}>
            <option value="s2t">简体 → 繁体</option>
            <option value="t2s">繁体 → 简体</option>
          </select>
        </label>
        <ToolFooter tool={tool} label="开始转换" className="start-convert" onRun={() => void run()} onClose={onClose} />
      </div>
    </Modal>
  );
}
