// The open project, shared with every screen: loaded or created at start-up,
// saved one second after its last change.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { fs, invoke, listen, notify } from "../bridge";
import { ConfigStore, ProjectStore } from "../lib/stores";
import { currentMediaIndex, normalizeProject, type MediaFile, type Project } from "../lib/project";
import { extractProjectName } from "../lib/names";
import { holdMediaUntil } from "../lib/media";
import { forgetKept, keep, kept, mediaKey, scopeOfProject } from "../lib/keptState";
import { changeListing } from "../lib/projectList";
import { lineAtPlayhead } from "../lib/timeline";
import { applyProjectChanges } from "../lib/projectChanges";
import {
  createProjectFiles,
  finishNewProject,
  followRenames,
  getLastModifiedProject,
  getProjectDir,
  loadWithTranscription,
  onOutsideProjectChanges,
  saveProjectConfig,
  savesSettled,
} from "../lib/projects";
import { answerPendingEdits } from "../lib/quitting";
import { toast } from "../components/Toaster";

/** How long a failed save waits before it is tried again (tests shorten it). */
export const saveRetry = { ms: 3000 };

export interface ProjectContextValue {
  project: Project | null;
  /** The open project right now, also between renders (for async work). */
  projectRef: React.MutableRefObject<Project | null>;
  setProject: (p: Project | null) => void;
  isAnalyzing: boolean;
  setIsAnalyzing: (v: boolean) => void;
  currentTime: number;
  /** A seek: the player goes there. */
  setCurrentTime: (t: number) => void;
  /** The latest seek asked of the player (a new object for each). */
  seek: { time: number };
  /** The player's own time: shared, and never a seek of the player. */
  reportTime: (t: number) => void;
  duration: number;
  setDuration: (d: number) => void;
  isPlaying: boolean;
  setIsPlaying: (v: boolean | ((p: boolean) => boolean)) => void;
  selectedSubtitleIndex: number | null;
  setSelectedSubtitleIndex: (i: number | null) => void;
  addMediaFile: (file: MediaFile) => void;
  removeMediaFile: (id: string) => void;
  updateMediaFiles: (files: MediaFile[]) => void;
  updateCutPoints: (points: unknown[]) => void;
  createNewProject: (name?: string) => Promise<Project>;
  loadProjectWithTranscription: (name: string) => Promise<Project | null>;
  deleteSubtitleSegment: (index: number) => void;
  /** Why the open project's last save failed; null once a save went through. */
  saveFailure: string | null;
  /** A project or media switch under way: the editor and the player show it as loading. */
  switching: boolean;
  setSwitching: (v: boolean) => void;
}

// The open provider's save of an edit still waiting for the one-second save.
// Reached without the context, so that the error boundaries around every row
// do not follow each change of the playback time.
let savePending: () => Promise<void> = async () => {};
/** Writes an edit still waiting for the one-second save now (a panel failed). */
export const savePendingProject = () => savePending();

const ProjectContext = createContext<ProjectContextValue | null>(null);

export function useProject(): ProjectContextValue {
  const ctx = useContext(ProjectContext);
  if (!ctx) throw new Error("useProject must be used within a ProjectProvider");
  return ctx;
}

export function ProjectProvider({ children }: { children: ReactNode }) {
  const [project, setProjectState] = useState<Project | null>(null);
  const projectRef = useRef<Project | null>(null);
  const [isAnalyzing, setIsAnalyzing] = useState(false);
  const [currentTime, setTimeState] = useState(0);
  const timeRef = useRef(0);
  // Seeks apart from the player's own times: a render of a time the player
  // reported before a seek on its element would otherwise put it back there.
  const [seek, setSeek] = useState({ time: 0 });
  const reportTime = useCallback((t: number) => {
    timeRef.current = t;
    setTimeState(t);
  }, []);
  const setCurrentTime = useCallback(
    (t: number) => {
      reportTime(t);
      setSeek({ time: t });
    },
    [reportTime],
  );
  const [switching, setSwitching] = useState(false);
  const [duration, setDuration] = useState(0);
  const [isPlaying, setIsPlaying] = useState(false);
  const [selectedSubtitleIndex, setSelectedSubtitleIndex] = useState<number | null>(null);
  // The record opened as read (a load, another program's changes): it needs no
  // save of its own. Held by identity, so that an edit drawn in the same
  // render is still saved.
  const skipSave = useRef<Project | null>(null);

  // Another project or media file opens where the user left it in this
  // session, or at 0, paused, with the line at that time selected: the
  // player, the waveform and the list all start from the same place. A
  // rename stays where it is.
  const open = useCallback((p: Project | null) => {
    const followed = p ? followRenames(p) : null;
    const record = followed ? normalizeProject(followed, followed.name) : null;
    const from = projectRef.current;
    const samePlace =
      !!from && !!record && mediaKey(from) === mediaKey(record) && (from.name === record.name || (!!from.id && from.id === record.id));
    if (!samePlace) {
      if (from?.audio_path) keep(scopeOfProject(from), "time", timeRef.current);
      const t = (record?.audio_path && kept<number>(scopeOfProject(record), "time")) || 0;
      const mi = currentMediaIndex(record);
      const line = mi >= 0 ? lineAtPlayhead(record!.mediaFiles[mi].segments ?? [], t) : -1;
      setCurrentTime(t);
      setDuration(0);
      setIsPlaying(false);
      setSelectedSubtitleIndex(line >= 0 ? line : null);
    }
    projectRef.current = record;
    setProjectState(record);
    return record;
  }, [setCurrentTime]);

  // Every edit opens a new record; the settings change only when another project opens.
  const storedName = useRef<string | null>(null);
  const setProject = useCallback(
    (p: Project | null) => {
      const record = open(p);
      if (!record || storedName.current === record.name) return;
      storedName.current = record.name;
      holdMediaUntil(
        getProjectDir(record.name)
          .then((dir) => ConfigStore.saveCurrentProject(dir, record.name))
          .catch((e) => console.error("保存当前项目失败:", e)),
      );
    },
    [open],
  );

  const unsaved = useRef<Project | null>(null);
  // A save that fails (a lock another program keeps, a full disk, the folder
  // deleted) leaves the edit in the editor, marked unsaved with the reason,
  // said once, and tried again until it goes through: the open record carries
  // every edit since the last write, so the next save that goes through
  // writes them all.
  const [saveFailure, setSaveFailure] = useState<string | null>(null);
  const failure = useRef<string | null>(null);
  const retry = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // One save of the open project at a time: a newer edit (or a retry) while
  // one runs waits as the next record, and a newer one takes its place. Each
  // save can wait out a lock's whole bound, so a way out of the program
  // waits for at most the save under way and the next one.
  const chain = useRef<Promise<void> | null>(null);
  const saving = useRef<Project | null>(null);
  const next = useRef<Project | null>(null);
  const saveOpen = useCallback((p: Project) => {
    clearTimeout(retry.current);
    if (chain.current && saving.current === p && !next.current) return chain.current;
    next.current = p;
    chain.current ??= (async () => {
      try {
        for (let n = next.current; n; n = next.current) {
          next.current = null;
          saving.current = n;
          await saveMarked(n);
        }
      } finally {
        saving.current = null;
        chain.current = null;
      }
    })();
    return chain.current;
  }, []);
  const saveMarked = async (p: Project) => {
    try {
      await saveProjectConfig(p.name, p);
      if (p.name === projectRef.current?.name && failure.current !== null && !next.current) {
        failure.current = null;
        setSaveFailure(null);
      }
    } catch (e) {
      console.error("保存项目失败:", e);
      if (p.name !== projectRef.current?.name) return;
      const reason = e instanceof Error ? e.message : String(e);
      if (failure.current === null) toast.error("项目未保存: " + reason);
      failure.current = reason;
      setSaveFailure(reason);
      if (next.current) return; // the newer record's save comes next, and is retried if it fails
      unsaved.current ??= projectRef.current;
      retry.current = setTimeout(() => {
        const q = unsaved.current;
        if (!q || q !== projectRef.current) return; // a newer edit's own save tries it
        unsaved.current = null;
        void saveOpen(q);
      }, saveRetry.ms);
    }
  };
  useEffect(() => () => clearTimeout(retry.current), []);

  // One second after the last change the record goes to disk. A project
  // whose folder was deleted meanwhile is not made again by it: the save
  // fails, saying so, and the edit stays in the editor, unsaved.
  useEffect(() => {
    if (!project) return;
    const skip = skipSave.current === project;
    skipSave.current = null;
    if (skip) return;
    unsaved.current = project;
    const timer = setTimeout(() => {
      // A record opened since (another program's lines joined it) is saved by its own timer.
      if (projectRef.current !== project) return;
      if (unsaved.current === project) unsaved.current = null;
      void saveOpen(project);
    }, 1000);
    return () => clearTimeout(timer);
  }, [project]);

  useEffect(() => {
    savePending = async () => {
      const p = unsaved.current;
      unsaved.current = null;
      // Only the open project's edit: a record of a project the user left is
      // stale (its edit was saved when the other project opened).
      if (p && p.name === projectRef.current?.name) void saveOpen(p);
      await chain.current;
      await savesSettled();
    };
  }, []);

  // The core asks before the program ends (quit, restart, the window
  // closed): the pending edit goes to disk, and every save under way ends,
  // before the answer. When the open project's last save failed, its edit is
  // only in the editor: the user chooses whether to end the program anyway.
  useEffect(() => {
    let gone = false;
    let remove: (() => void) | undefined;
    listen<{ request: number }>("save-pending-edits", (e) =>
      answerPendingEdits(
        e.payload.request,
        async () => {
          await savePending();
          return failure.current;
        },
        (question) => window.confirm(question),
        (a) => invoke("pending_edits_saved", { ...a }),
      ).catch((err) => console.error("保存项目失败:", err)),
    ).then((r) => (gone ? r() : (remove = r)), (e) => console.error("Failed to listen for saves:", e));
    return () => {
      gone = true;
      remove?.();
    };
  }, []);

  // What other programs wrote into the open project's file (a batch's lines,
  // a plug-in's media file) joins the open record; an edit waiting for its
  // save stays and is saved over it.
  useEffect(() => {
    onOutsideProjectChanges((name, changes) => {
      const p = projectRef.current;
      if (!p || p.name !== name) return;
      const opened = open(applyProjectChanges(p, changes));
      if (!unsaved.current) skipSave.current = opened;
    });
    return () => onOutsideProjectChanges(() => {});
  }, [open]);

  const createNewProject = useCallback(
    async (name?: string) => {
      setSwitching(true);
      setIsPlaying(false);
      let record: Project;
      try {
        await savePending(); // the edit of the project being left
        record = await createProjectFiles(name);
      } finally {
        setSwitching(false);
      }
      // A new project of a name used before has nothing of that one.
      forgetKept(record.name);
      changeListing({ add: { name: record.name, path: "", createdAt: record.createdAt, updatedAt: record.updatedAt } });
      setIsAnalyzing(false);
      setProject(record);
      skipSave.current = projectRef.current;
      setTimeout(() => notify("project-cleared"), 50);
      await finishNewProject(record);
      setTimeout(() => notify("project-changed"), 100);
      return record;
    },
    [setProject],
  );

  const loadProjectWithTranscription = useCallback(
    async (name: string) => {
      // Until the new lines are in, the window shows the switch, not half of each project.
      setSwitching(true);
      setIsPlaying(false);
      try {
        await savePending(); // the edit of the project being left
        const record = await loadWithTranscription(name);
        if (record) {
          setProject(record);
          skipSave.current = projectRef.current;
        }
        return record;
      } finally {
        setSwitching(false);
      }
    },
    [setProject],
  );

  const touch = (p: Project, changes: Partial<Project>): Project => ({ ...p, ...changes, updatedAt: new Date().toISOString() });

  const addMediaFile = useCallback(
    (file: MediaFile) => {
      const p = projectRef.current;
      if (!p) return console.warn("没有打开的项目");
      open(touch(p, { mediaFiles: [...p.mediaFiles, file] }));
    },
    [open],
  );

  const updateMediaFiles = useCallback(
    (files: MediaFile[]) => {
      const p = projectRef.current;
      if (!p) return;
      const record = open(touch(p, { mediaFiles: files }))!;
      void saveOpen(record);
    },
    [open, saveOpen],
  );

  const removeMediaFile = useCallback(
    (id: string) => {
      const p = projectRef.current;
      if (p) updateMediaFiles(p.mediaFiles.filter((m) => m.id !== id));
    },
    [updateMediaFiles],
  );

  const updateCutPoints = useCallback(
    (points: unknown[]) => {
      const p = projectRef.current;
      if (p) open(touch(p, { cutPoints: points }));
    },
    [open],
  );

  const deleteSubtitleSegment = useCallback(
    (index: number) => {
      const p = projectRef.current;
      const mi = currentMediaIndex(p);
      if (!p || mi < 0) return;
      const media = p.mediaFiles[mi];
      if (index < 0 || index >= media.segments.length) return;
      const files = [...p.mediaFiles];
      files[mi] = { ...media, segments: media.segments.filter((_, i) => i !== index), last_updated: new Date().toISOString() };
      open(touch(p, { mediaFiles: files }));
      setSelectedSubtitleIndex(null);
    },
    [open],
  );

  // Start-up: the current project, else the last modified one, else the most
  // recently opened one, else a new project.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    (async () => {
      try {
        const current = await ConfigStore.getCurrentProject();
        // A folder that is gone (renamed or deleted meanwhile) is not made again.
        if (current && (await fs.exists(current))) {
          const name = extractProjectName(current);
          if (!name) throw new Error("无法从路径提取项目名称");
          if (await loadProjectWithTranscription(name)) return;
          console.log("项目配置加载失败: " + name);
        }
        const last = await getLastModifiedProject();
        if (last && (await loadProjectWithTranscription(last))) return;
        const recent = (await ProjectStore.getRecentProjects(1))[0];
        if (recent && (await loadProjectWithTranscription(recent.name))) return;
        await createNewProject();
      } catch (e) {
        console.error("打开项目失败:", e);
        try {
          await createNewProject();
        } catch (e2) {
          console.error("备用项目创建也失败:", e2);
        }
      }
    })();
  }, [createNewProject, loadProjectWithTranscription]);

  const value = useMemo<ProjectContextValue>(
    () => ({
      project,
      projectRef,
      setProject,
      isAnalyzing,
      setIsAnalyzing,
      currentTime,
      setCurrentTime,
      seek,
      reportTime,
      duration,
      setDuration,
      isPlaying,
      setIsPlaying,
      selectedSubtitleIndex,
      setSelectedSubtitleIndex,
      addMediaFile,
      removeMediaFile,
      updateMediaFiles,
      updateCutPoints,
      createNewProject,
      loadProjectWithTranscription,
      deleteSubtitleSegment,
      switching,
      setSwitching,
      saveFailure,
    }),
    [saveFailure, switching, project, setProject, isAnalyzing, currentTime, duration, isPlaying, selectedSubtitleIndex, addMediaFile,
      removeMediaFile, updateMediaFiles, updateCutPoints, createNewProject, loadProjectWithTranscription,
      deleteSubtitleSegment, setCurrentTime, seek, reportTime],
  );

  return <ProjectContext.Provider value={value}>{children}</ProjectContext.Provider>;
}
