// Brings a finished batch file's lines into the open project: its media entry,
// and the edited document when it is the file open in the workspace.

import type { MediaFile, Project, Transcription } from "./project";
import {
  finishedFile,
  importedProject,
  mediaAudioPath,
  transcriptionChanges,
  translationChanges,
  translationMode,
} from "./batch";

type Rec = Record<string, unknown>;

export interface ImportDeps {
  project: () => Project | null;
  getTask: (queue: "transcription" | "translation") => Promise<unknown>;
  loadResult: (jsonPath: string) => Promise<Transcription | null>;
  readText: (path: string) => Promise<string>;
  getCurrentMedia: (project: string) => Promise<string | null>;
  setCurrentMedia: (project: string, id: string) => Promise<unknown>;
  updateCurrentMediaFile: (project: string, files: MediaFile[], changes: Partial<MediaFile>) => Promise<MediaFile[]>;
  saveProject: (name: string, record: Project) => Promise<void>;
  setProject: (record: Project) => void;
  synced: (queue: "transcription" | "translation") => string[];
  markSynced: (queue: "transcription" | "translation", id: string) => void;
  now?: () => Date;
}

const WORDS = {
  transcription: {
    noJson: "Batch transcription completed without json_path:",
    empty: "Loaded batch transcription is empty:",
    failed: "Failed to sync batch transcription result:",
  },
  translation: {
    noJson: "Batch translation completed without json_path:",
    empty: "Loaded batch translation is empty:",
    failed: "Failed to sync batch translation result:",
  },
};

/**
 * One importer per panel. Imports run one at a time: each points the stored
 * current media at its own file while it updates the list, so two at once
 * would write one file's lines into the other.
 */
export function batchImporter(deps: ImportDeps) {
  let queue: Promise<unknown> = Promise.resolve();
  return (kind: "transcription" | "translation", payload: Rec): Promise<boolean> => {
    const next = queue.then(() => importOne(deps, kind, payload));
    queue = next;
    return next;
  };
}

async function importOne(deps: ImportDeps, queue: "transcription" | "translation", payload: Rec): Promise<boolean> {
  const words = WORDS[queue];
  const start = deps.project();
  if (!start || typeof payload.current_file_index !== "number" || payload.current_file_index < 0) return false;
  try {
    const task = await deps.getTask(queue);
    const file = finishedFile(task, payload, deps.synced(queue));
    if (!file) return false;
    const id = file.id as string;
    if (typeof file.json_path !== "string" || !file.json_path) {
      console.warn(words.noJson, file);
      return false;
    }
    const result = await deps.loadResult(file.json_path);
    if (!result || !result.segments.length) {
      console.warn(words.empty, file.json_path);
      return false;
    }
    let srt = "";
    if (typeof file.srt_path === "string" && file.srt_path) srt = await deps.readText(file.srt_path).catch(() => "");

    const name = start.name;
    const remembered = await deps.getCurrentMedia(name);
    try {
      await deps.setCurrentMedia(name, id);
      const project = deps.project() ?? start;
      const media = project.mediaFiles.find((m) => m.id === id);
      const changes =
        queue === "transcription"
          ? transcriptionChanges(result as Transcription & Rec, srt)
          : translationChanges(media, result, srt, translationMode(task));
      const mediaFiles = await deps.updateCurrentMediaFile(name, project.mediaFiles, changes);
      const now = deps.now?.() ?? new Date();
      if (queue === "transcription") {
        const next = importedProject(project, mediaFiles, mediaAudioPath(media, String(file.path ?? "")), result, now);
        await deps.saveProject(name, next);
        deps.setProject(next);
      } else {
        // The project's own saving while editing writes it.
        deps.setProject({ ...project, mediaFiles, updatedAt: now.toISOString() });
      }
      deps.markSynced(queue, id);
      return true;
    } finally {
      if (remembered) await deps.setCurrentMedia(name, remembered);
    }
  } catch (e) {
    console.error(words.failed, e);
    return false;
  }
}
