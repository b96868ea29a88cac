// "AI 识错与纠错": the core's detection and correction, then a review in which
// the user confirms word-level changes and may add them as hot words.

import { useState } from "react";
import { invoke } from "../bridge";
import { useProject } from "../context/ProjectContext";
import {
  appliedLines,
  chosenRows,
  correctionProgress,
  hotWordCandidates,
  reviewRows,
  type ReviewRow,
} from "../lib/aiTools";
import type { HotWordItem } from "../lib/config";
import { builtinPrompt } from "../lib/prompts";
import { ConfigStore, HotWordStore } from "../lib/stores";
import { numberedSegmentsJson } from "../lib/transcribe";
import type { Segment } from "../lib/subtitles";
import { PromptEditor } from "./PromptEditor";
import { toast } from "./Toaster";
import { Input } from "./fields";
import { ApiNotice, callSettings, currentLines, mediaLanguage, ResultView, RunButton, saveReviewedLines, type ToolState } from "./toolCommon";
import { currentMediaIndex } from "../lib/project";
import { Modal } from "./Modal";

interface Review {
  audioPath: string;
  selectedLanguage: string;
  originalSegments: Segment[];
  correctedSegments: unknown[];
  rows: ReviewRow[];
  correctedCount: number;
  elapsedSeconds: number;
}

type Rec = Record<string, unknown>;
const correctionDefault = (lang: string) => builtinPrompt("discern", lang);

/** The rules sent: the dialog's text, else the saved entry, else the settings' prompt, else the built-in one. */
async function correctionRules(typed: string, lang: string): Promise<string | null> {
  if (typed.trim()) return typed;
  const config = await ConfigStore.loadConfig();
  const own = config.correctionPrompts.promptsByLanguage?.[lang];
  const fallback = own && own.trim() ? own : correctionDefault(lang);
  const entry = await ConfigStore.getPromptEntry("correction", lang, fallback);
  return entry.prompt || null;
}

export function AiCorrectionDialog({ tool, onClose }: { tool: ToolState; onClose: () => void }) {
  const { project, projectRef, setProject } = useProject();
  const lang = mediaLanguage(project);
  const [prompt, setPrompt] = useState("");
  const [review, setReview] = useState<Review | null>(null);

  const run = async () => {
    const p = projectRef.current;
    const { key, call } = await callSettings("correction");
    if (!key) return alert("请先登录账号");
    const lines = currentLines(p);
    if (!lines.length) return alert("当前没有字幕数据");
    const rules = await correctionRules(prompt, lang);
    tool.setProcessing(true);
    tool.setProgress(5);
    tool.setResult(null);
    const stop = await tool.follow<{ percentage?: number }>("ai_correction_progress", (e) =>
      tool.setProgress(correctionProgress(e?.percentage ?? 0)),
    );
    try {
      const mi = currentMediaIndex(p);
      const m = mi >= 0 ? p!.mediaFiles[mi] : null;
      const audioPath = (m?.pre_process_media_path as string) || m?.audio_path || m?.path || p?.audio_path || "";
      const reply = await invoke<Rec>("ai_correct_subtitle_v2", {
        segmentsJson: numberedSegmentsJson(lines),
        audioPath,
        lang,
        endpoint: call.endpoint,
        apiKey: call.apiKey,
        model: call.model,
        detectionModel: call.detectionModel,
        correctionModel: call.correctionModel,
        apiToken: key,
        customRules: rules,
        concurrencyLimit: call.concurrencyLimit,
        useCustomLlmEndpoint: call.useCustomLlmEndpoint,
      });
      tool.setProgress(100);
      if (rules) {
        await ConfigStore.savePromptEntry("correction", lang, rules, correctionDefault(lang)).catch(() => {});
        const c = await ConfigStore.loadConfig();
        await ConfigStore.saveConfig({
          ...c,
          correctionPrompts: { ...c.correctionPrompts, promptsByLanguage: { ...c.correctionPrompts.promptsByLanguage, [lang]: rules } },
        }, c).catch(() => {});
      }
      const rows = reviewRows(lines, reply.corrections);
      const count = typeof reply.corrected_count === "number" ? reply.corrected_count : 0;
      if (!rows.length) {
        tool.setResult({ type: "success", text: `AI 校正完成！共校正 ${count} 段，但没有可确认的词级修改。` });
        setTimeout(onClose, 2000);
        return;
      }
      const stats = (reply.stats ?? {}) as Rec;
      setReview({
        audioPath,
        selectedLanguage: lang,
        originalSegments: lines,
        correctedSegments: Array.isArray(reply.segments) ? reply.segments : [],
        rows,
        correctedCount: count,
        elapsedSeconds: typeof stats.elapsed_seconds === "number" ? stats.elapsed_seconds : 0,
      });
    } catch (e) {
      tool.setResult({ type: "error", text: (e instanceof Error ? e.message : typeof e === "string" ? e : "") || "AI 校正失败" });
    } finally {
      stop();
      tool.setProcessing(false);
    }
  };

  const apply = (r: Review, rows: ReviewRow[]) => {
    const chosen = chosenRows(rows);
    if (!chosen.length) {
      setReview(null);
      tool.setResult({ type: "success", text: "未勾选任何修改，原字幕保持不变。" });
      return;
    }
    try {
      const next = appliedLines(r.originalSegments, r.correctedSegments, chosen);
      saveReviewedLines(projectRef, setProject, r.audioPath, next);
      setReview(null);
      tool.setResult({ type: "success", text: `AI 校正已生效！应用 ${chosen.length} 处修改` });
      setTimeout(() => tool.setResult(null), 2500);
      onClose();
    } catch (e) {
      tool.setResult({ type: "error", text: e instanceof Error ? e.message : String(e) });
    }
  };

  if (review)
    return <ReviewDialog review={review} onCancel={() => setReview(null)} onApply={(rows) => apply(review, rows)} />;

  return (
    <Modal onClose={tool.processing ? undefined : onClose}>
      <div className="dialog tool-dialog ai-correction-dialog">
        <h3>AI 识错与纠错</h3>
        <ApiNotice text="您开启了自定义大模型 API，将使用您的 API 进行识错和纠错" />
        <p className="muted">快速识别出需要修改的错误点，AI 纠正错误，一键添加热词表中</p>
        <div style={{ height: 420, overflow: "auto" }}>
          <PromptEditor type="correction" lang={lang} defaultPrompt={correctionDefault(lang)} label="AI识别错误提示词" onChange={setPrompt} />
        </div>
        {tool.processing && (
          <div className="progress-block tool-progress">
            <span>处理中... {tool.progress}%</span>
            <progress max={100} value={tool.progress} />
          </div>
        )}
        <ResultView tool={tool} />
        <div className="dialog-buttons">
          <button disabled={tool.processing} onClick={onClose}>取消</button>
          <RunButton tool={tool} label="开始处理" className="start-correction" onRun={() => void run()} />
        </div>
      </div>
    </Modal>
  );
}

function ReviewDialog({ review, onCancel, onApply }: { review: Review; onCancel: () => void; onApply: (rows: ReviewRow[]) => void }) {
  const [rows, setRows] = useState(review.rows);
  const [adding, setAdding] = useState(false);
  const [applying, setApplying] = useState(false);
  const set = (i: number, change: Partial<ReviewRow>) => setRows((rs) => rs.map((r, k) => (k === i ? { ...r, ...change } : r)));
  const ready = chosenRows(rows).length > 0;

  const addHotWords = async () => {
    const selected = rows.filter((r) => r.checked);
    if (!chosenRows(selected).length) return toast.warning("没有可添加的已选词条");
    const groups = hotWordCandidates(selected);
    if (!groups.length) return toast.warning("没有可添加的有效热词");
    setAdding(true);
    try {
      const items = await invoke<HotWordItem[]>("add_hot_words_batch_command", { items: groups });
      const merged = await HotWordStore.merge(review.selectedLanguage, items);
      toast.success(merged.added ? `已添加 ${merged.added} 个热词到热词表` : "已更新热词表中的现有词条");
    } catch (e) {
      console.error("[AI校正] 手动添加热词失败:", e);
      toast.error(e instanceof Error ? e.message : String(e));
    } finally {
      setAdding(false);
    }
  };

  const allChecked = rows.every((r) => r.checked);
  return (
    <Modal onClose={applying || adding ? undefined : onCancel}>
      <div className="dialog correction-review" style={{ maxWidth: 900 }}>
        <h3>校正替换确认</h3>
        <table className="review-table">
          <thead>
            <tr>
              <th>
                <input
                  type="checkbox"
                  className="select-all"
                  checked={allChecked}
                  onChange={(e) => {
                    // Read while the event is dispatched: the updater runs after it.
                    const checked = e.target.checked;
                    setRows((rs) => rs.map((r) => ({ ...r, checked })));
                  }}
                />
              </th>
              <th>原始句子</th>
              <th>问题点</th>
              <th>AI修正</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={r.id} className="review-row">
                <td>
                  <input type="checkbox" checked={r.checked} onChange={(e) => set(i, { checked: e.target.checked })} />
                </td>
                <td>{r.originalSentence}</td>
                <td>
                  <Input className="review-wrong" value={r.wrong} onChange={(e) => set(i, { wrong: e.target.value })} />
                </td>
                <td>
                  <Input className="review-correct" value={r.correct} onChange={(e) => set(i, { correct: e.target.value })} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <div className="row">
          <button className="add-hot-words" disabled={!ready || adding} onClick={() => void addHotWords()}>
            {adding ? "添加中..." : "添加到热词表中"}
          </button>
          <span className="muted">
            {rows.length} 个可疑错误点 / 执行耗时 {review.elapsedSeconds.toFixed(1)} 秒
          </span>
        </div>
        <div className="dialog-buttons">
          <button disabled={applying || adding} onClick={onCancel}>取消</button>
          <button
            className="primary confirm-review"
            disabled={!ready || applying}
            onClick={() => {
              setApplying(true);
              onApply(rows);
            }}
          >
            {applying ? "应用中..." : "确认"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
