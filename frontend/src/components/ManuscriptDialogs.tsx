// "文稿匹配" and "生成章节": work from the editor's script and from a language model.

import { useEffect, useRef, useState } from "react";
import { invoke, notify } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { acceptsManuscript, matcherSegments, matchFailureText, progressStepMs, readChapters } from "../lib/chapters";
import { builtinPrompt } from "../lib/prompts";
import { reportRun } from "../lib/runLog";
import type { Segment } from "../lib/subtitles";
import { linesFromAiReply } from "../lib/transcribe";
import { currentMediaIndex } from "../lib/project";
import { Textarea } from "./fields";
import { PromptEditor } from "./PromptEditor";
import { ApiNotice, callSettings, currentLines, mediaLanguage, mediaOfProjectAudio, replaceDocument, ResultView, RunButton, RunProgress, ToolFooter, type ToolState } from "./toolCommon";
import { Modal } from "./Modal";

type Rec = Record<string, unknown>;

export function ManuscriptDialog({ tool, onClose }: { tool: ToolState; onClose: () => void }) {
  const { projectRef, setProject } = useProject();
  const [text, setText] = useState("");
  const [useLineBreaks, setUseLineBreaks] = useState(true);
  const ticker = useRef<ReturnType<typeof setInterval>>();
  useEffect(() => () => clearInterval(ticker.current), []);

  const format = async () => {
    try {
      const lines = await invoke<string[]>("format_manuscript_command", { manuscript: text });
      setText(lines.join("\n"));
      tool.setResult({ type: "success", text: `格式化完成！共 ${lines.length} 行` });
      setTimeout(() => tool.setResult(null), 2000);
    } catch (e) {
      tool.setResult({ type: "error", text: `格式化失败: ${(e instanceof Error ? e.message : typeof e === "string" ? e : "") || "未知错误"}` });
    }
  };

  const match = async () => {
    if (!text.trim()) return alert("请输入文稿内容");
    const p = projectRef.current;
    const lines = currentLines(p);
    if (!lines.length) return alert("请先转录字幕后，再执行文稿匹配");
    const started = new Date();
    tool.setProcessing(true);
    tool.setProgress(0);
    tool.setResult(null);
    let shown = 0;
    ticker.current = setInterval(() => {
      if (shown < 90) tool.setProgress(++shown);
    }, progressStepMs(text.length));
    try {
      const reply = await invoke<Rec>(useLineBreaks ? "match_manuscript_with_transcription" : "correct_transcription_with_manuscript", {
        manuscript: text,
        transcriptionSegments: matcherSegments(lines),
      });
      clearInterval(ticker.current);
      tool.setProgress(100);
      const now = projectRef.current;
      const mi = mediaOfProjectAudio(now);
      const bilingual = mi >= 0 && !!now!.mediaFiles[mi].isBilingual;
      let segments: Segment[] = linesFromAiReply(Array.isArray(reply.segments) ? reply.segments : []);
      if (bilingual) segments = segments.map((s) => ({ ...s, text: s.text.split("\n")[0] }));
      replaceDocument(projectRef, setProject, { segments, isBilingual: false }, (q) => q.name, () => mi);
      tool.setResult({ type: "success", text: "文稿匹配完成！" });
      void reportRun("ai_manuscript", started, "success");
      setTimeout(onClose, 2000);
    } catch (e) {
      const message = matchFailureText(e);
      tool.setResult({ type: "error", text: message });
      void reportRun("ai_manuscript", started, "fail", message);
    } finally {
      clearInterval(ticker.current);
      tool.setProcessing(false);
    }
  };

  return (
    <Modal onClose={tool.processing ? undefined : onClose}>
      <div className="dialog tool-dialog manuscript-dialog" style={{ minHeight: 500 }}>
        <h3>文稿匹配</h3>
        <label>
          <span>
            文稿内容 （支持中文、英文、日文） <span className="manuscript-count">{[...text].length}</span>
          </span>
          <Textarea
            className="manuscript-text"
            style={{ minHeight: 320 }}
            placeholder="先执行格式化文稿，再执行开始匹配"
            value={text}
            onChange={(e) => acceptsManuscript(e.target.value) && setText(e.target.value)}
          />
        </label>
        <label className="switch">
          <input type="checkbox" className="use-line-breaks" checked={useLineBreaks} onChange={(e) => setUseLineBreaks(e.target.checked)} />
          拆行遵循文稿
        </label>
        <RunProgress tool={tool} />
        <ResultView tool={tool} />
        <div className="dialog-buttons">
          <button onClick={() => (tool.processing ? tool.cancel() : onClose())}>{tool.processing ? "取消执行" : "取消"}</button>
          <button className="format-manuscript" disabled={tool.processing || !text.trim()} onClick={() => void format()}>
            格式化文稿
          </button>
          <RunButton tool={tool} label="开始匹配" className="start-matching" onRun={() => void match()} />
        </div>
      </div>
    </Modal>
  );
}

const chapterDefault = (lang: string) => builtinPrompt("chapter", lang.toLowerCase());

export function ChapterDialog({ tool, onClose }: { tool: ToolState; onClose: () => void }) {
  const { project, projectRef, setProject } = useProject();
  const lang = mediaLanguage(project);
  // Opening starts from the built-in prompt; an edit replaces it.
  const [prompt, setPrompt] = useState(chapterDefault(lang));

  const run = async () => {
    const { key, call } = await callSettings("chapter");
    if (!key) return alert("请先登录账号");
    const lines = currentLines(projectRef.current);
    if (!lines.length) return alert("当前没有字幕数据");
    if (!prompt.trim()) return alert("请输入章节总结提示词");
    tool.setProcessing(true);
    tool.setProgress(0);
    tool.setStage("生成章节中...");
    tool.setResult(null);
    const stop = await tool.follow<{ percentage?: number }>("chapter_progress", (e) => tool.setProgress(Math.round(e?.percentage ?? 0)));
    try {
      const segmentsJson = JSON.stringify(
        lines.map((s) => ({
          start: typeof s.start === "number" ? s.start : 0,
          end: typeof s.end === "number" ? s.end : 0,
          text: String(s.text ?? "").trim(),
        })),
      );
      const reply = await invoke<Rec>("generate_chapters", {
        segmentsJson,
        prompt,
        apiToken: key,
        endpoint: call.endpoint,
        apiKey: call.apiKey,
        model: call.model,
        concurrencyLimit: call.concurrencyLimit,
        useCustomLlmEndpoint: call.useCustomLlmEndpoint,
      });
      const chapters = readChapters(reply);
      const p = projectRef.current;
      const mi = currentMediaIndex(p);
      if (p && mi >= 0) {
        const now = new Date().toISOString();
        const files = [...p.mediaFiles];
        files[mi] = { ...files[mi], chapters, last_updated: now };
        setProject({ ...p, mediaFiles: files, updatedAt: now });
      }
      tool.setProgress(100);
      tool.setStage("处理完成");
      tool.setResult({ type: "success", text: `章节生成完成，共 ${chapters.length} 个章节` });
      notify("quorle:set-view-mode", "manuscript");
      setTimeout(onClose, 1200);
    } catch (e) {
      tool.setResult({ type: "error", text: typeof e === "string" ? e : (e as Error)?.message || "操作失败" });
    } finally {
      stop();
      tool.setProcessing(false);
    }
  };

  return (
    <Modal onClose={tool.processing ? undefined : onClose}>
      <div className="dialog tool-dialog chapter-dialog">
        <h3>生成章节</h3>
        <ApiNotice text="您开启了自定义大模型 API，将使用您的 API 生成章节" />
        <PromptEditor type="chapter" lang={lang} defaultPrompt={chapterDefault(lang)} label="章节总结提示词" onChange={setPrompt} />
        <ToolFooter tool={tool} label="开始执行" className="start-chapters" onRun={() => void run()} onClose={onClose} />
      </div>
    </Modal>
  );
}

