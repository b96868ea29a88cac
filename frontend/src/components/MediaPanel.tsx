// The media column: brings files into the project (picker or drop), lists
// them, opens one for editing, removes files with their subtitle files.

import { useCallback, useEffect, useRef, useState } from "react";
import { dialog, errorText, fs, invoke, listen, notify, onFileDrop } from "../bridge";
import { useProject } from "../context/ProjectContext";
import {
  MEDIA_EXTENSIONS,
  baseName,
  cleanName,
  clickSelection,
  failedImports,
  filesToDelete,
  mediaKind,
  newMediaId,
  openedProject,
  progressFromEvent,
  projectWithout,
  upsertMedia,
  type ImportProgress,
  type Selection,
} from "../lib/media";
import { currentMediaIndex, type MediaFile } from "../lib/project";
import { getMediaDir, getProjectDir, saveProjectConfig } from "../lib/projects";
import { ProjectStore, dropProjectStore } from "../lib/stores";
import { BatchButtons, BatchCardBars, useBatchQueues } from "./BatchControls";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const isField = (el: EventTarget | null) =>
  el instanceof HTMLElement && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);

type Rec = Record<string, unknown>;

export function MediaPanel() {
  const ctx = useProject();
  const { project, projectRef } = ctx;
  const live = useRef(ctx);
  live.current = ctx;
  const files = project?.mediaFiles ?? [];
  const [processing, setProcessing] = useState<Set<string>>(new Set());
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [selection, setSelection] = useState<Selection>({ ids: [], anchor: null });
  const importing = progress !== null;
  const batch = useBatchQueues();

  const mark = (ids: string[], on: boolean) =>
    setProcessing((s) => {
      const n = new Set(s);
      ids.forEach((id) => (on ? n.add(id) : n.delete(id)));
      return n;
    });

  // Opens a media file for editing; false when it cannot be opened yet.
  const openMedia = useCallback(async (file: MediaFile) => {
    const c = live.current;
    const p = c.projectRef.current;
    if (!p) return false;
    const next = openedProject(p, file);
    if (!next) return false;
    c.setSwitching(true);
    try {
      await ProjectStore.setCurrentMedia(p.name, file.id);
      // On disk first: the core serves the page only media the saved project lists.
      await saveProjectConfig(next.name, next);
      // It opens where it was left (see the project context's open).
      c.setProject(next);
      return true;
    } catch (e) {
      alert(`加载失败: ${errorText(e)}`);
      return false;
    } finally {
      c.setSwitching(false);
    }
  }, []);

  const importPaths = useCallback(
    async (paths: string[]) => {
      const c = live.current;
      const p = c.projectRef.current;
      if (!p) return alert("请先创建或打开一个项目");
      try {
        setProgress({ current: 0, total: paths.length, percentage: 0, stage: "准备导入" });
        const mediaDir = await getMediaDir(p.name);
        const fresh = paths.filter((x) => {
          const known = p.mediaFiles.some((m) => m.path === x);
          if (known) console.log("⚠️ 文件已存在，跳过导入:", x);
          return !known;
        });
        if (!fresh.length) return setProgress(null);

        const now = Date.now();
        const videos: string[] = [];
        const audios: string[] = [];
        const ids = new Map<string, string>();
        for (let i = 0; i < fresh.length; i++) {
          const file = fresh[i];
          const name = cleanName(file);
          if (fresh.length > 1)
            setProgress({ current: i + 1, total: fresh.length, percentage: Math.min(15, Math.round(((i + 1) / fresh.length) * 15)), stage: "整理导入文件", fileName: name });
          const kind = mediaKind(file);
          if (!kind) {
            alert(`文件 ${name} 导入失败: Unsupported file format`);
            continue;
          }
          const id = newMediaId(now, i);
          ids.set(file, id);
          const record: MediaFile = { id, path: file, name, type: kind, segments: [], origin_segments: [] };
          if (kind === "video") record.audio_path = "";
          live.current.addMediaFile(record);
          mark([id], true);
          (kind === "video" ? videos : audios).push(file);
          await sleep(10);
        }

        const idFor = (file: string) =>
          live.current.projectRef.current?.mediaFiles.find((m) => m.path === file)?.id ?? ids.get(file) ?? newMediaId(Date.now(), 0);
        const store = (records: MediaFile[]) => {
          const cur = live.current.projectRef.current;
          if (cur) live.current.updateMediaFiles(upsertMedia(cur.mediaFiles, records));
        };
        // A file the core cannot read as media loses its card again, and the alert says why.
        const refused = new Set<string>();
        const dropRefused = (batch: string[], reply: Rec | undefined, dataKey: string) => {
          if (typeof reply?.[dataKey] !== "object" || reply[dataKey] === null) return;
          const failed = failedImports(batch, reply[dataKey], reply.errors);
          if (!failed.length) return;
          for (const f of failed) refused.add(f.path);
          const cur = live.current.projectRef.current;
          if (cur) live.current.updateMediaFiles(cur.mediaFiles.filter((m) => !refused.has(m.path)));
          alert(failed.map((f) => `文件 ${cleanName(f.path)} 导入失败: ${f.reason}`).join("\n"));
        };
        const peaks = async (input: string, duration: unknown, index: number, total: number, name: string) => {
          try {
            const r = await invoke<Rec>("generate_waveform_peaks_json", {
              inputPath: input,
              outputDir: mediaDir,
              duration: typeof duration === "number" ? duration : null,
              currentFileIndex: index,
              totalFiles: total,
              fileName: name,
            });
            return typeof r?.json_path === "string" ? r.json_path : undefined;
          } catch (e) {
            console.warn("⚠️ 波形数据生成失败:", e);
            return undefined;
          }
        };

        if (videos.length) {
          try {
            const reply = await invoke<Rec>("process_multiple_videos", { projectName: p.name, filePaths: videos });
            const data = reply?.video_data as Record<string, Rec> | undefined;
            if (!data) console.log("process_multiple_videos 未返回 video_data:", reply);
            else {
              const entries = Object.entries(data);
              const records: MediaFile[] = [];
              for (let pos = 0; pos < entries.length; pos++) {
                const [file, meta] = entries[pos];
                const name = (meta.video_name as string) || baseName(file) || "video";
                let audioPath = "";
                try {
                  audioPath = await invoke<string>("extract_audio_from_video_command", {
                    videoPath: file,
                    outputDir: mediaDir,
                    videoName: name,
                    currentFileIndex: pos,
                    totalFiles: entries.length,
                  });
                } catch (e) {
                  console.warn("⚠️ 音频提取失败，Timeline 可能无法显示波形:", e);
                }
                const peaksPath = audioPath ? await peaks(audioPath, meta.duration, pos, entries.length, name) : undefined;
                const id = idFor(file);
                records.push({
                  id,
                  path: file,
                  name: (meta.video_name as string) || baseName(file) || "unknown",
                  type: "video",
                  audio_path: audioPath,
                  peaks_json_path: peaksPath,
                  duration: meta.duration,
                  width: meta.width,
                  height: meta.height,
                  frame_rate: meta.frame_rate,
                  cover_path: meta.cover_path,
                  video_name: meta.video_name,
                  last_updated: new Date().toISOString(),
                  segments: [],
                  origin_segments: [],
                });
                mark([id], false);
              }
              store(records);
            }
            dropRefused(videos, reply, "video_data");
          } finally {
            mark(videos.map((v) => ids.get(v) ?? ""), false);
          }
        }

        if (audios.length) {
          try {
            const reply = await invoke<Rec>("process_multiple_audio", { projectName: p.name, filePaths: audios });
            const data = (reply?.audio_data ?? {}) as Record<string, Rec>;
            const entries = Object.entries(data);
            const records: MediaFile[] = [];
            for (let pos = 0; pos < entries.length; pos++) {
              const [file, meta] = entries[pos];
              const name = (meta.audio_name as string) || baseName(file) || "unknown";
              const id = idFor(file);
              records.push({
                id,
                path: file,
                name,
                type: "audio",
                peaks_json_path: await peaks(file, meta.duration, pos, entries.length, name),
                duration: meta.duration,
                file_size: meta.file_size,
                bitrate: meta.bitrate,
                sample_rate: meta.sample_rate,
                channels: meta.channels,
                codec: meta.codec,
                created_time: meta.created_time,
                last_updated: new Date().toISOString(),
                segments: [],
                origin_segments: [],
              });
            }
            store(records);
            dropRefused(audios, reply, "audio_data");
          } catch (e) {
            alert(`音频元数据获取失败: ${errorText(e)}`);
          } finally {
            mark(audios.map((a) => ids.get(a) ?? ""), false);
          }
        }

        setTimeout(() => setProgress(null), 1000);
        // The last imported file opens once it is listed (and a video's audio is ready).
        const last = [...fresh].reverse().find((f) => ids.has(f) && !refused.has(f));
        if (last) {
          await sleep(100);
          const target = live.current.projectRef.current?.mediaFiles.find((m) => m.path === last);
          if (target && (target.type === "audio" || target.audio_path)) await openMedia(target);
        }
      } catch (e) {
        setProgress(null);
        alert(`文件导入失败: ${errorText(e)}`);
      }
    },
    [openMedia],
  );

  // The core's progress while it works on the files, and files dropped on the window.
  useEffect(() => {
    const removers: (() => void)[] = [];
    let gone = false;
    const keep = (r: () => void) => (gone ? r() : removers.push(r));
    listen<Rec>("import_media_progress", (e) => setProgress(progressFromEvent(e.payload ?? {}))).then(keep, () => {});
    onFileDrop((paths) => void importPaths(paths)).then(keep, () => {});
    return () => {
      gone = true;
      removers.forEach((r) => r());
    };
  }, [importPaths]);

  useEffect(() => {
    const reset = () => {
      setProcessing(new Set());
      setSelection({ ids: [], anchor: null });
      setProgress(null);
    };
    window.addEventListener("project-cleared", reset);
    return () => window.removeEventListener("project-cleared", reset);
  }, []);

  // Selected ids that left the list are dropped.
  const idsKey = files.map((f) => f.id).join("|");
  useEffect(() => {
    setSelection((s) => {
      const ids = s.ids.filter((id) => files.some((f) => f.id === id));
      return ids.length === s.ids.length ? s : { ids, anchor: ids.includes(s.anchor ?? "") ? s.anchor : null };
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [idsKey]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isField(e.target)) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
        const all = projectRef.current?.mediaFiles.map((m) => m.id) ?? [];
        if (!all.length) return;
        e.preventDefault();
        setSelection({ ids: all, anchor: all[0] });
      } else if (e.key === "Escape") setSelection({ ids: [], anchor: null });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [projectRef]);

  const pick = async () => {
    try {
      const chosen = await dialog.open({ multiple: true, filters: [{ name: "Media", extensions: MEDIA_EXTENSIONS }] });
      const list = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      if (list.length) await importPaths(list);
    } catch (e) {
      alert(`文件选择失败: ${errorText(e)}`);
    }
  };

  const onCard = (file: MediaFile, e: React.MouseEvent) => {
    const order = files.map((f) => f.id);
    const toggle = e.ctrlKey || e.altKey || e.metaKey;
    setSelection((s) => clickSelection(s, order, file.id, { toggle, range: e.shiftKey && !toggle }));
    if (!toggle && !e.shiftKey) void openMedia(file);
  };

  const remove = async (file: MediaFile) => {
    const ok = await dialog.confirm("删除文件后会同时删除字幕文件，确认删除吗？", {
      title: "确认删除文件",
      okLabel: "确认删除",
      cancelLabel: "取消",
    });
    if (!ok) return;
    const c = live.current;
    const p = c.projectRef.current;
    if (!p) return;
    try {
      const current = currentMediaIndex(p);
      const currentId = current >= 0 ? p.mediaFiles[current].id : null;
      const { project: next, successor, cleared } = projectWithout(p, file.id, currentId);
      await saveProjectConfig(next.name, next);
      dropProjectStore(next.name);
      c.setProject(next);
      if (successor) await ProjectStore.setCurrentMedia(next.name, successor.id);
      else if (!next.mediaFiles.length) await ProjectStore.clearCurrentMedia(next.name);
      if (cleared) {
        setTimeout(() => ["project-cleared", "clear-transcription", "clear-timeline", "clear-video-editor"].forEach((n) => notify(n)), 50);
      }
      const dir = await getProjectDir(next.name);
      for (const f of filesToDelete(dir, file)) {
        try {
          if (await fs.exists(f.path)) await fs.remove(f.path);
        } catch (e) {
          console.error(f.failure, e);
        }
      }
    } catch (e) {
      alert(`删除文件失败: ${errorText(e)}`);
    }
  };

  const clearAll = async () => {
    const ok = await dialog.confirm(`确定要清空所有已导入的文件吗？此操作不可撤销，将删除 ${files.length} 个文件。`, {
      title: "确认清空所有文件",
      okLabel: "确认清空",
      cancelLabel: "取消",
    });
    if (!ok) return;
    live.current.updateMediaFiles([]);
    setSelection({ ids: [], anchor: null });
  };

  const currentIndex = currentMediaIndex(project);
  return (
    <aside className="media-column media-panel">
      <div className="media-actions">
        <button className="open-plugins" onClick={() => notify("open-plugins")}>安装插件</button>
        <button className="open-model-manager" onClick={() => notify("open-model-manager", {})}>下载转录模型</button>
      </div>
      <button className="drop-zone" disabled={importing} onClick={() => void pick()}>
        <div>导入文件（支持拖拽，多选）</div>
        <div className="muted">mp4/mov/webm/mp3/wav/m4a/aac</div>
      </button>
      {progress && (
        <div className="import-progress">
          <div className="muted">
            {progress.stage} {progress.total > 0 && `${progress.current}/${progress.total}`} {progress.fileName ?? ""}
          </div>
          <div className="bar">
            <div style={{ width: `${Math.max(4, progress.percentage)}%` }} />
          </div>
        </div>
      )}
      <div className="media-list-head">
        <span>已导入文件 ({files.length})</span>
        {files.length > 0 && <button className="clear-media" onClick={() => void clearAll()}>清空</button>}
      </div>
      {files.map((m, i) => (
        <div
          key={m.id}
          data-id={m.id}
          className={`media-item${i === currentIndex ? " current" : ""}${selection.ids.includes(m.id) ? " selected" : ""}`}
          tabIndex={0}
          onClick={(e) => onCard(m, e)}
          onKeyDown={(e) => {
            // Enter opens a focused card as a plain click does (not the Enter of its ✕).
            if (e.key !== "Enter" || e.target !== e.currentTarget) return;
            e.preventDefault();
            setSelection((s) => clickSelection(s, files.map((f) => f.id), m.id, { toggle: false, range: false }));
            void openMedia(m);
          }}
        >
          <span className={`icon ${m.type}`}>{m.type === "video" ? "▶" : "♪"}</span>
          <div className="media-text">
            <div className="name">{m.name || m.path}</div>
            <div className="path muted">{m.path}</div>
            {typeof m.timeline_name === "string" && m.timeline_name && <span className="badge">{m.timeline_name}</span>}
            {processing.has(m.id) && (
              <div className="processing">
                <span className="muted">{progress?.stage ?? "处理中"} {Math.round(progress?.percentage ?? 0)}%</span>
                <div className="bar">
                  <div style={{ width: `${Math.max(4, progress?.percentage ?? 0)}%` }} />
                </div>
              </div>
            )}
            <BatchCardBars state={batch.state} id={m.id} />
          </div>
          <button
            className="remove-media"
            title="移除文件"
            onClick={(e) => {
              e.stopPropagation();
              void remove(m);
            }}
          >
            ✕
          </button>
        </div>
      ))}
      <BatchButtons state={batch.state} stop={batch.stop} selected={files.filter((f) => selection.ids.includes(f.id))} />
    </aside>
  );
}
