// The media panel's side of the three batch queues: their buttons and status
// line, the bars on the cards of the files they work on, stopping, and the
// import of each finished file. All of it follows the core's events.

import { useCallback, useEffect, useRef, useState } from "react";
import { fs, invoke, listen } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { toast } from "./Toaster";
import { BatchSynthesisDialog } from "./BatchSynthesisDialog";
import { BatchTranscriptionDialog } from "./BatchTranscriptionDialog";
import { BatchTranslationDialog } from "./BatchTranslationDialog";
import {
  batchFailureText,
  cardBar,
  idleBatchState,
  markSynced,
  onBurnProgress,
  onEngineProgress,
  onQueueProgress,
  onSynthesisProgress,
  onTranslateProgress,
  statusLine,
  type BatchEffect,
  type BatchState,
  type QueueKind,
} from "../lib/batch";
import { batchImporter } from "../lib/batchImport";
import type { MediaFile } from "../lib/project";
import { loadTranscriptionFile, saveProjectConfig } from "../lib/projects";
import { ProjectStore } from "../lib/stores";

type Dialog = "transcription" | "translation" | "synthesis" | null;

export function useBatchQueues() {
  const ctx = useProject();
  const live = useRef(ctx);
  live.current = ctx;
  const [state, setState] = useState<BatchState>(idleBatchState);
  const stateRef = useRef(state);

  // State changes go through the ref first, so the events of one tick see each other.
  const update = useCallback((fn: (s: BatchState) => BatchState) => {
    stateRef.current = fn(stateRef.current);
    setState(stateRef.current);
  }, []);

  const importer = useRef(
    batchImporter({
      project: () => live.current.projectRef.current,
      getTask: (q) => invoke(q === "transcription" ? "get_batch_transcription_task" : "get_batch_translation_task"),
      loadResult: loadTranscriptionFile,
      readText: fs.readTextFile,
      getCurrentMedia: ProjectStore.getCurrentMedia,
      setCurrentMedia: ProjectStore.setCurrentMedia,
      updateCurrentMediaFile: ProjectStore.updateCurrentMediaFile,
      saveProject: saveProjectConfig,
      setProject: (p) => live.current.setProject(p),
      synced: (q) => stateRef.current.synced[q],
      markSynced: (q, id) => update((s) => markSynced(s, q, id)),
    }),
  ).current;

  useEffect(() => {
    const removers: (() => void)[] = [];
    let gone = false;
    const keep = (r: () => void) => (gone ? r() : removers.push(r));
    const run = (effects: BatchEffect[]) => {
      for (const e of effects) {
        if (e.kind === "error") toast.error(e.text);
        else if (e.kind === "success") toast.success(e.text);
        else void importer(e.queue, e.payload);
      }
    };
    const queue = (q: "transcription" | "translation") => (e: { payload: unknown }) => {
      let effects: BatchEffect[] = [];
      update((s) => {
        const r = onQueueProgress(s, q, e.payload);
        effects = r.effects;
        return r.state;
      });
      run(effects);
    };
    const handlers: [string, (e: { payload: unknown }) => void][] = [
      ["batch_transcription_progress", queue("transcription")],
      ["batch_translation_progress", queue("translation")],
      ["batch_synthesis_progress", (e) => update((s) => onSynthesisProgress(s, e.payload))],
      ["transcription-progress", (e) => update((s) => onEngineProgress(s, e.payload))],
      ["translate_progress", (e) => update((s) => onTranslateProgress(s, e.payload))],
      ["bilingual_translate_progress", (e) => update((s) => onTranslateProgress(s, e.payload))],
      ["subtitle-synthesis-progress", (e) => update((s) => onBurnProgress(s, e.payload))],
    ];
    for (const [name, fn] of handlers) listen(name, fn).then(keep, (err) => console.error("设置批量转录进度监听失败:", err));
    const reset = () => update(() => idleBatchState());
    window.addEventListener("project-cleared", reset);
    return () => {
      gone = true;
      removers.forEach((r) => r());
      window.removeEventListener("project-cleared", reset);
    };
  }, [importer, update]);

  const stop = async (q: "transcription" | "translation") => {
    const taskId = stateRef.current[q].taskId;
    if (!taskId) return console.log(q === "transcription" ? "No active batch task id found" : "No active batch translation task id found");
    try {
      await invoke(q === "transcription" ? "pause_batch_transcription" : "pause_batch_translation", { taskId });
      await invoke(q === "transcription" ? "cancel_transcription" : "cancel_ai_operation");
      update((s) => ({ ...s, [q]: { ...s[q], running: false, current: null } }));
    } catch (e) {
      console.error(q === "transcription" ? "Failed to pause batch transcription:" : "Failed to pause batch translation:", e);
      alert(batchFailureText(e));
    }
  };

  return { state, stop };
}

const BAR_QUEUES: QueueKind[] = ["transcription", "translation", "synthesis"];

/** The bars of the queues working on this card's file. */
export function BatchCardBars({ state, id }: { state: BatchState; id: string }) {
  return (
    <>
      {BAR_QUEUES.map((q) => {
        const bar = cardBar(state[q], id);
        return (
          bar && (
            <div key={q} className={`batch-progress batch-${q}`}>
              <span className="muted">{bar.label}</span>
              <div className="bar">
                <div style={{ width: `${bar.width}%` }} />
              </div>
            </div>
          )
        );
      })}
    </>
  );
}

export function BatchButtons({
  state,
  stop,
  selected,
}: {
  state: BatchState;
  stop: (q: "transcription" | "translation") => Promise<void>;
  selected: MediaFile[];
}) {
  const [open, setOpen] = useState<Dialog>(null);
  const usable = selected.length > 1;
  const status = statusLine(state, selected.length);
  const spin = <span className="spinner" />;
  const toggle = (q: "transcription" | "translation") => (state[q].running ? void stop(q) : setOpen(q));
  return (
    <div className="batch-controls">
      {status && <div className="batch-status muted">{status}</div>}
      <div className="batch-buttons">
        <button className="batch-transcribe" disabled={!state.transcription.running && !usable} onClick={() => toggle("transcription")}>
          {state.transcription.running ? <>{spin}中止</> : "批量转录"}
        </button>
        <button className="batch-translate" disabled={!state.translation.running && !usable} onClick={() => toggle("translation")}>
          {state.translation.running ? <>{spin}中止</> : "翻译"}
        </button>
        <button className="batch-synthesize" disabled={!usable} onClick={() => setOpen("synthesis")}>
          {state.synthesis.running && spin}合成
        </button>
      </div>
      {open === "transcription" && <BatchTranscriptionDialog files={selected} onClose={() => setOpen(null)} />}
      {open === "translation" && <BatchTranslationDialog files={selected} onClose={() => setOpen(null)} />}
      {open === "synthesis" && <BatchSynthesisDialog files={selected} onClose={() => setOpen(null)} />}
    </div>
  );
}
