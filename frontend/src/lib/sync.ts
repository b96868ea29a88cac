// Brings media files that editor plug-ins and command-line runs wrote into
// the project folder into the open project.

import { fs, invoke, path } from "../bridge";
import { mergeMediaFiles, mergePluginProject, type Project } from "./project";
import { projectFolder, projectStore } from "./stores";
import { refreshFromDisk, saveProjectConfig } from "./projects";

type Rec = Record<string, unknown>;

export interface SyncHooks {
  /** The open project as it is now (it may have changed while a file was read). */
  current: () => Project | null;
  open: (p: Project) => void;
}

async function persist(p: Project) {
  await projectStore(p.name).set("project", p);
  await saveProjectConfig(p.name, p);
}

export async function checkProjectFiles(name: string, hooks: SyncHooks): Promise<void> {
  // A check reads what is there; a folder deleted meanwhile is not made again.
  const dir = await projectFolder(name);
  if (!(await fs.exists(dir))) return;
  const cliFile = await path.join(dir, "cli_result.json");
  let text: string | null = null;
  try {
    if (await fs.exists(cliFile)) text = await fs.readTextFile(cliFile);
  } catch {
    text = null;
  }
  if (text !== null) {
    let read: Rec | null = null;
    try {
      read = JSON.parse(text);
    } catch {
      read = null;
    }
    const incoming = read && Array.isArray(read.mediaFiles) ? (read.mediaFiles as Rec[]) : [];
    if (read && incoming.length) {
      // Merged over the project as it is now and opened at once, so no edit
      // made while the file was read, or while it is written, is lost.
      const now = hooks.current();
      if (now && now.name === name) {
        const merged = { ...now, mediaFiles: mergeMediaFiles(now.mediaFiles, incoming), updatedAt: new Date().toISOString() };
        hooks.open(merged);
        await persist(merged);
      }
      // The core removes only the entries taken here, under the file's lock:
      // entries a run adds meanwhile wait for the next check.
      try {
        await invoke("clear_cli_result_entries", { projectDir: dir, mediaFiles: incoming });
      } catch (e) {
        console.error("❗ 清空 cli_result.json 失败:", e);
      }
    }
  }

  // What other programs wrote into project.json joins the open record.
  let onDisk = await refreshFromDisk(name);
  if (!onDisk) {
    const projectFile = await path.join(dir, "project.json");
    if (!(await fs.exists(projectFile))) return;
    onDisk = JSON.parse(await fs.readTextFile(projectFile));
  }
  const open = hooks.current();
  if (!open || open.name !== name) return;
  const merged = mergePluginProject(open, onDisk);
  if (!merged) return;
  const next = { ...open, ...merged };
  hooks.open(next);
  await persist(next);
}
