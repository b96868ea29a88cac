// The subtitle list of the current media file: edits, merges, splits, undo and
// reset on the editor's own copy, each written back into the project.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useProject } from "../context/ProjectContext";
import { currentMediaIndex, type Project } from "../lib/project";
import { withoutExtension, writeProjectTranscription } from "../lib/projects";
import { rememberReplacement } from "../lib/stores";
import { PAGE, keep, kept, scopeOfProject, useKeptState } from "../lib/keptState";
import { followScroll, type ListView } from "../lib/listView";
import { useEditorTestFault } from "../lib/testFault";
import {
  applySplit,
  deleteLine,
  insertAfter,
  linesForSave,
  mergeWithNext,
  mergeWithPrevious,
  modifiedMarks as markModified,
  modifiedCount,
  pushHistory,
  replaceAll,
  splitAtCaret,
  startHistory,
  undoHistory,
  badgeTime,
  type History,
  type Segment,
} from "../lib/subtitles";
import { BILINGUAL_ROW_HEIGHT, ROW_HEIGHT, SubtitleRow, type RowActions, type ViewMode } from "./SubtitleRow";
import { SearchReplaceBar } from "./SearchReplaceBar";
import { ShortSentenceMergeDialog } from "./ShortSentenceMergeDialog";
import { WorkspaceTools } from "./WorkspaceTools";
import { ChapterView } from "./ChapterView";
import { dialogOpen } from "./Modal";
import { PanelBoundary } from "./PanelBoundary";

const isField = (el: Element | null) =>
  !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || (el as HTMLElement).isContentEditable);

export function SubtitleEditor() {
  const { project, projectRef, setProject, selectedSubtitleIndex, setSelectedSubtitleIndex, setCurrentTime, switching } =
    useProject();
  const mediaIndex = currentMediaIndex(project);
  const media = mediaIndex >= 0 ? project!.mediaFiles[mediaIndex] : null;
  const bilingual = !!media?.isBilingual;

  // The history, the loaded copy, the search and the list's place outlive a
  // redraw from scratch (the retry after the editor failed) and a visit to
  // another project or media file; the lines themselves are the project's.
  const scope = scopeOfProject(project);
  const stored: Segment[] = media?.segments ?? [];
  const [loaded, setLoaded] = useKeptState<Segment[]>(scope, "loaded", () => stored);
  const [history, setHistory] = useKeptState<History>(scope, "history", () => startHistory(stored));
  // The view mode lives with the workspace, through changes of media file and project.
  const [viewMode, setViewMode] = useKeptState<ViewMode>(PAGE, "viewMode", () => "normal");
  const [shortMergeOpen, setShortMergeOpen] = useState(false);

  // The stamp of the document this editor wrote last: its own write-backs
  // are not outside changes. Undo and reset hold a guard for 100 ms. A
  // document opened again takes the stamp it had: a change it never drew is
  // then taken in as an outside change, and can be undone.
  const ownStamp = useRef<string | undefined>(undefined);
  const guardUntil = useRef(0);
  const firstLoad = useRef(true);
  // Typing changes the lines without a snapshot; the next commit takes one.
  // A field that loses focus after a merge or an undo has nothing to commit.
  const typed = useRef(false);
  const opened = (where: string) => {
    const again = kept(where, "history") !== undefined;
    ownStamp.current = again ? kept<string>(where, "ownStamp") : media?.last_updated;
    typed.current = again && !!kept<boolean>(where, "typed");
    firstLoad.current = true;
    return { scope: where, lines: stored };
  };
  // The lines go with the scope they belong to, changed in the same render
  // as the project: a frame never shows one project's name over another's lines.
  const [doc, setDoc] = useState(() => opened(scope));
  let lines = doc.lines;
  if (doc.scope !== scope) {
    const next = opened(scope);
    lines = next.lines;
    setDoc(next);
  }
  const setLines = useCallback((next: Segment[]) => setDoc((d) => ({ scope: d.scope, lines: next })), []);
  useEditorTestFault(selectedSubtitleIndex === null ? undefined : lines[selectedSubtitleIndex]?.text);
  useEffect(() => {
    keep(scope, "ownStamp", ownStamp.current);
    keep(scope, "typed", typed.current);
  });

  // Outside changes (tools, the timeline, file synchronisation).
  const stamp = media?.last_updated;
  useEffect(() => {
    if (!media || stamp === ownStamp.current || Date.now() < guardUntil.current) return;
    ownStamp.current = stamp;
    const segs = media.segments;
    setLines(segs);
    setHistory((h) => pushHistory(h, segs));
    setLoaded((l) => (l.length !== segs.length || l.some((s, i) => s.text !== segs[i].text) ? segs : l));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stamp]);

  useEffect(() => {
    const clear = () => {
      setLines([]);
      setLoaded([]);
      setHistory(startHistory([]));
    };
    window.addEventListener("clear-video-editor", clear);
    window.addEventListener("quorle:set-view-mode", ((e: CustomEvent) => setViewMode(e.detail)) as EventListener);
    return () => window.removeEventListener("clear-video-editor", clear);
  }, []);

  const writeBack = useCallback(
    (next: Segment[]) => {
      const p = projectRef.current;
      const mi = currentMediaIndex(p);
      if (!p || mi < 0) return;
      const now = new Date().toISOString();
      const files = [...p.mediaFiles];
      files[mi] = { ...files[mi], segments: next, last_updated: now };
      ownStamp.current = now;
      setProject({ ...p, mediaFiles: files, updatedAt: now } as Project);
    },
    [projectRef, setProject],
  );

  // The operations, reached by the rows through a ref so that their callbacks never change.
  const state = useRef({ lines, history, bilingual });
  state.current = { lines, history, bilingual };

  const apply = useCallback(
    (next: Segment[], push = true) => {
      setLines(next);
      typed.current = !push;
      if (push) setHistory((h) => pushHistory(h, next));
      writeBack(next);
    },
    [writeBack],
  );

  const select = useCallback(
    (index: number) => {
      const s = state.current.lines[index];
      if (!s) return;
      setSelectedSubtitleIndex(index);
      setCurrentTime(s.start);
    },
    [setSelectedSubtitleIndex, setCurrentTime],
  );

  const undo = useCallback(() => {
    const h = undoHistory(state.current.history);
    if (!h) return;
    typed.current = false;
    guardUntil.current = Date.now() + 100;
    setHistory(h);
    const snap = h.snapshots[h.index];
    setLines(snap);
    writeBack(snap);
  }, [writeBack]);

  const reset = useCallback(() => {
    if (!loaded.length) return;
    typed.current = false;
    guardUntil.current = Date.now() + 100;
    setLines(loaded);
    setHistory(startHistory(loaded));
    writeBack(loaded);
  }, [loaded, writeBack]);

  const ops = useRef<RowActions>(null!);
  ops.current = {
    select,
    change: (i, text) => {
      const next = [...state.current.lines];
      next[i] = { ...next[i], text };
      apply(next, false);
    },
    commit: (i, before) => {
      const line = state.current.lines[i];
      if (!typed.current || !line || line.text === before) return;
      typed.current = false;
      const snapshot = state.current.lines;
      setHistory((h) => pushHistory(h, snapshot));
    },
    remove: (i) => apply(deleteLine(state.current.lines, i)),
    mergePrevious: (i) => {
      if (i <= 0) return;
      apply(mergeWithPrevious(state.current.lines, i, state.current.bilingual));
      setSelectedSubtitleIndex(i - 1);
    },
    mergeNext: (i) => {
      if (i >= state.current.lines.length - 1) return;
      apply(mergeWithNext(state.current.lines, i, state.current.bilingual));
      setSelectedSubtitleIndex(i);
    },
    insert: (i) => apply(insertAfter(state.current.lines, i)),
    split: (i, caret) => {
      const line = state.current.lines[i];
      const parts = line && splitAtCaret(line, caret);
      if (parts) apply(applySplit(state.current.lines, i, parts));
    },
    undo: (i, before) => {
      ops.current.commit(i, before);
      // The commit's push lands before the undo reads the history.
      setTimeout(undo, 0);
    },
    navigate: (i, delta) => select(i + delta),
  };
  const actions = useMemo<RowActions>(
    () => ({
      select: (i) => ops.current.select(i),
      change: (i, t) => ops.current.change(i, t),
      commit: (i, b) => ops.current.commit(i, b),
      remove: (i) => ops.current.remove(i),
      mergePrevious: (i) => ops.current.mergePrevious(i),
      mergeNext: (i) => ops.current.mergeNext(i),
      insert: (i) => ops.current.insert(i),
      split: (i, c) => ops.current.split(i, c),
      undo: (i, b) => ops.current.undo(i, b),
      navigate: (i, d) => ops.current.navigate(i, d),
    }),
    // Rebuilt per list length, as the rows compare it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [lines.length],
  );

  // The editor's keys.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // A dialog takes its keys itself; none of them edits the lines behind it.
      if (dialogOpen()) return;
      const mod = e.ctrlKey || e.metaKey;
      const inField = isField(document.activeElement);
      if (mod && e.key.toLowerCase() === "z" && !inField) {
        e.preventDefault();
        undo();
        return;
      }
      if (e.key === "Escape") {
        if (inField) (document.activeElement as HTMLElement).blur();
        else undo();
        return;
      }
      const sel = selectedSubtitleIndex;
      if (!mod || sel === null || sel < 0 || sel >= state.current.lines.length) return;
      const k = e.key;
      if (k === "-") ops.current.remove(sel);
      else if (k === ",") ops.current.mergePrevious(sel);
      else if (k === ".") ops.current.mergeNext(sel);
      else if (k === "=" || k === "+") ops.current.insert(sel);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [undo, selectedSubtitleIndex]);

  // The transcription files follow the lines one second after the last change.
  const mediaName = media?.name;
  useEffect(() => {
    if (firstLoad.current) {
      firstLoad.current = false;
      return;
    }
    const p = projectRef.current;
    if (!p || !mediaName) return;
    const stored = media?.segments ?? [];
    const timer = setTimeout(() => {
      writeProjectTranscription(p.name, withoutExtension(mediaName), linesForSave(lines, stored)).catch(() => {});
    }, 1000);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lines]);

  const modifiedMarks = useMemo(() => markModified(lines, loaded), [lines, loaded]);
  const anyModified = useMemo(() => modifiedCount(lines, loaded) > 0, [lines, loaded]);
  const charCount = useMemo(() => lines.reduce((n, l) => n + Array.from(l.text ?? "").length, 0), [lines]);

  // The normal view draws the rows in sight and a few around them.
  const list = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<ListView>({ top: 0, height: 800 });
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const follow = useMemo(() => followScroll(setView), []);
  const scopeNow = useRef(scope);
  scopeNow.current = scope;
  const onScroll = useCallback(
    (e: React.UIEvent<HTMLDivElement>) => {
      keep(scopeNow.current, "scrollTop", e.currentTarget.scrollTop);
      follow(e);
    },
    [follow],
  );
  const quick = viewMode === "quickEdit";
  const rowHeight = bilingual ? BILINGUAL_ROW_HEIGHT : ROW_HEIGHT;
  const overscan = 10;
  const first = quick ? 0 : Math.max(0, Math.floor(view.top / rowHeight) - overscan);
  const last = quick ? lines.length : Math.min(lines.length, Math.ceil((view.top + view.height) / rowHeight) + overscan);

  // A document opens where its list was left in this session, else with the
  // selected line (the one at its playback time) in the middle, else at its top.
  // A list not yet as tall as a row (still being laid out) puts the row at its top.
  const centre = (el: HTMLElement, index: number) =>
    Math.max(0, index * rowHeight - Math.max(0, el.clientHeight - rowHeight) / 2);
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const top = kept<number>(scope, "scrollTop");
    el.scrollTop = top ?? (selectedSubtitleIndex !== null && !quick ? centre(el, selectedSubtitleIndex) : 0);
    setView((v) => ({ ...v, top: el.scrollTop }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope]);

  // The selected row comes to the centre, also whenever a view with the list
  // comes back (from quick edit, from the chapter view); not the selection a
  // document opens with (it opens in its place). A row already in sight glides
  // there; any other jumps, with the rows there drawn before the next frame: a
  // smooth scroll over thousands of rows, begun again at every line that
  // playback reaches, never came to rest on a busy machine.
  const centredIn = useRef(scope);
  useLayoutEffect(() => {
    const el = list.current;
    const opening = centredIn.current !== scope;
    centredIn.current = scope;
    if (!el || viewMode === "manuscript" || selectedSubtitleIndex === null || opening) return;
    const place = quick
      ? quickRowPlace(el, selectedSubtitleIndex)
      : { inSight: rowInSight(el, selectedSubtitleIndex), top: centre(el, selectedSubtitleIndex) };
    const top = place.top;
    if (top === null) return;
    if (place.inSight) {
      el.scrollTo?.({ top, behavior: "smooth" });
      return;
    }
    el.scrollTop = top;
    setView((v) => ({ ...v, top: el.scrollTop }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedSubtitleIndex, viewMode, rowHeight, scope]);

  const goTo = useCallback((i: number) => select(i), [select]);
  const lang = media?.lang || project?.transcription?.language || "zh";
  const replace = useCallback(
    (from: string, to: string) => {
      apply(replaceAll(state.current.lines, from, to));
      rememberReplacement(from, to, lang).catch((e) => console.error("[批量替换] 同步热词失败:", e));
    },
    [apply, lang],
  );

  return (
    <div className={switching ? "editor switching" : "editor"} aria-busy={switching || undefined}>
      <div className="tools-row">
        <WorkspaceTools onShortMerge={() => setShortMergeOpen(true)} />
      </div>
      {viewMode !== "manuscript" && <SearchReplaceBar scope={scope} lines={lines} onGoTo={goTo} onReplace={replace} />}
      {shortMergeOpen && <ShortSentenceMergeDialog onClose={() => setShortMergeOpen(false)} />}
      <div
        ref={list}
        className={`rows ${viewMode === "quickEdit" ? "quick" : ""}`}
        // No edit goes into lines that are being replaced.
        {...{ inert: switching ? "" : undefined }}
        // A click in the list gives it the focus, so PageDown and PageUp scroll it.
        tabIndex={-1}
        onScroll={onScroll}
      >
        {viewMode === "manuscript" ? (
          <ChapterView />
        ) : lines.length === 0 ? (
          <div className="empty">暂无字幕数据</div>
        ) : (
          <>
            {quick ? null : <div style={{ height: first * rowHeight }} />}
            {lines.slice(first, last).map((s, k) => {
              const i = first + k;
              // One line that cannot be drawn shows its error in its place; the others stay editable.
              return (
                <PanelBoundary
                  key={i}
                  name="SubtitleRow"
                  className={quick ? "quick-row" : "subtitle-row"}
                  resetKey={s}
                  fallback={() => <span className="row-error-text">{String(s?.text ?? "")}</span>}
                >
                  <SubtitleRow
                    index={i}
                    segment={s}
                    total={lines.length}
                    bilingual={bilingual}
                    selected={selectedSubtitleIndex === i}
                    viewMode={viewMode}
                    modified={modifiedMarks[i]}
                    actions={actions}
                  />
                </PanelBoundary>
              );
            })}
            {quick ? null : <div style={{ height: (lines.length - last) * rowHeight }} />}
          </>
        )}
      </div>
      <div className="editor-footer">
        <div className="view-switch">
          {(
            [
              ["normal", "默认视图", undefined],
              ["quickEdit", "快速编辑视图", undefined],
              ["manuscript", "章节视图", "文稿视图"],
            ] as const
          ).map(([mode, label, tip]) => (
            <button key={mode} className={viewMode === mode ? "active" : ""} title={tip} onClick={() => setViewMode(mode)}>
              {label}
            </button>
          ))}
        </div>
        <span className="count">
          共 {lines.length} 条字幕{lines.length > 0 && ` • 字数 ${charCount}`}
        </span>
        <span className="footer-buttons">
          <button disabled={history.index === 0} title="撤销字幕变更 (快捷键: Cmd+Z / Ctrl+Z / ESC)" onClick={undo}>撤销</button>
          <button disabled={!anyModified} title="重置到原始状态" onClick={reset}>重置</button>
          <button title="刷新页面" onClick={() => window.location.reload()}>刷新</button>
        </span>
      </div>
    </div>
  );
}

/** Whether the row is drawn wholly inside the list's visible box. */
function inSight(list: HTMLElement, row: Element | null): boolean {
  if (!row) return false;
  const r = row.getBoundingClientRect(),
    box = list.getBoundingClientRect();
  return r.top >= box.top && r.bottom <= box.bottom;
}

const rowInSight = (list: HTMLElement, index: number) =>
  inSight(list, list.querySelector(`.subtitle-row[data-index="${index}"]`));

/** Quick edit draws every row, wrapped: where the list's top centres the row, and whether it is in sight now. */
function quickRowPlace(list: HTMLElement, index: number): { inSight: boolean; top: number | null } {
  const row = list.querySelector(`.quick-row[data-index="${index}"]`);
  if (!row) return { inSight: false, top: null };
  const r = row.getBoundingClientRect(),
    box = list.getBoundingClientRect();
  const top = list.scrollTop + r.top - box.top - list.clientTop - Math.max(0, list.clientHeight - r.height) / 2;
  return { inSight: inSight(list, row), top: Math.max(0, top) };
}

/** The current media file's lines as stored, read only: what the user still sees when the editor fails. */
export function SavedLines() {
  const { project } = useProject();
  const mi = currentMediaIndex(project);
  const lines: Segment[] = mi >= 0 && Array.isArray(project!.mediaFiles[mi].segments) ? project!.mediaFiles[mi].segments : [];
  return (
    <ol className="saved-lines">
      {lines.map((s, i) => (
        <li key={i}>
          <span className="muted">{badgeTime(Number(s?.start) || 0)}</span> {String(s?.text ?? "")}
        </li>
      ))}
    </ol>
  );
}
