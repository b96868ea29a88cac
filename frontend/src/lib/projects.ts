// Where projects live and how their records are read and written.

import { fs, invoke, path } from "../bridge";
import {
  ProjectGone,
  ProjectStore,
  SUBFOLDERS,
  dropProjectStore,
  folderKey,
  followRenames,
  forgetRename,
  getProjectDir,
  getProjectsDir,
  ownProjectFolder,
  projectFolder,
  projectStore,
  removeProjectStore,
} from "./stores";

// The folder functions live with the stores, which need them too.
export {
  ensureDocumentsQuorleDir,
  followRenames,
  getDocumentsQuorleDir,
  getProjectDir,
  getProjectsDir,
  noteRename,
  projectFolder,
  ProjectGone,
} from "./stores";
import { RESERVED_FOLDERS, automaticProjectName, extractProjectName } from "./names";
import { emptyCliResult, isProjectRecord, normalizeProject, type Project, type Transcription } from "./project";
import { toSrt, transcriptionJson, type Segment } from "./subtitles";
import { noChanges, projectChanges, type ProjectChanges } from "./projectChanges";
import { forgetKept } from "./keptState";
import { changeListing } from "./projectList";

type Rec = Record<string, unknown>;

// Views of a project's file, stamped with a count of events so that the newer
// of two can be told.
let clock = 0;
interface Seen {
  file: Rec;
  at: number;
}
/** project.json of the folder `dir` as this window last read it or a save's answer brought it. */
interface Read extends Seen {
  dir: string;
}
/** A save's record from the moment it is handed over; written once its answer came. */
interface Handed extends Seen {
  written: boolean;
}
/** What the window knew of a project's file when a record was made. */
export interface Known {
  file?: Read;
  handed?: Handed;
}

/**
 * The window's saves of one project, one after another in the order they are
 * handed over (a delete of the folder among them). Each sends only what its
 * record changed since the file as the window knew it, so what other programs
 * wrote stays: the newer of the file as last read or answered and the record
 * of its own save still under way then, if that one wrote. An answer that
 * comes later (another program's lines) does not count as removed by the
 * record, and the earlier save's changes are not undone by it.
 */
class ProjectSaver {
  /** The file as last read, or as the answer to the last save that wrote it. */
  file?: Read;
  private handed?: Handed;
  private tail: Promise<unknown> = Promise.resolve();
  private open = 0;

  /** A save or delete was handed over and has not ended. */
  get busy() {
    return this.open > 0;
  }
  known(): Known {
    return { file: this.file, handed: this.handed };
  }
  read(dir: string, file: Rec) {
    this.file = { dir, file, at: ++clock };
  }
  /** Settles when everything handed over so far has ended. */
  settled(): Promise<unknown> {
    return this.tail;
  }

  private queue<T>(job: () => Promise<T>): Promise<T> {
    this.open++;
    const run = this.tail.then(job);
    this.tail = run.then(
      () => void this.open--,
      () => void this.open--,
    );
    return run;
  }

  save(name: string, onDisk: Rec, options: SaveOptions): Promise<void> {
    const known = options.known ?? this.known();
    const own: Handed = { file: onDisk, at: ++clock, written: false };
    this.handed = own;
    return this.queue(async () => {
      // Only a create makes a project folder: a save of a project deleted
      // meanwhile fails, here or at the core, which looks under the file's lock.
      const dir = await projectFolder(name);
      if (!(await fs.exists(dir))) throw new ProjectGone(extractProjectName(name));
      const file = known.file?.dir === dir ? known.file : undefined;
      const mine = known.handed;
      const base = mine?.written && (!file || mine.at > file.at) ? mine : file;
      const changes = projectChanges(base?.file ?? null, onDisk);
      const now = await invoke<Rec>("save_project_changes", { projectDir: dir, changes, record: onDisk });
      own.written = true;
      this.read(dir, now);
      console.log("✅ 项目配置已保存到磁盘: " + (await path.join(dir, "project.json")));
      const outside = projectChanges(onDisk, now);
      if (!noChanges(outside)) outsideListener(name, outside);
      await projectStore(name).set("project", now);
    });
  }

  /** Removes the folder after the saves handed over before; the file is then unknown. */
  remove(job: () => Promise<void>): Promise<void> {
    return this.queue(async () => {
      this.file = this.handed = undefined;
      await job();
    });
  }
}

const savers = new Map<string, ProjectSaver>();
/** The saver of the project's folder. */
function saverOf(name: string): ProjectSaver {
  const key = folderKey(name);
  let s = savers.get(key);
  if (!s) savers.set(key, (s = new ProjectSaver()));
  return s;
}

/** Settles when every save handed over so far has ended (the program is about to end). */
export async function savesSettled(): Promise<void> {
  for (let busy = [...savers.values()].filter((s) => s.busy); busy.length; busy = busy.filter((s) => s.busy))
    await Promise.all(busy.map((s) => s.settled()));
}

/**
 * Reads the project's file and, when another program changed it since this
 * window last read or wrote it, hands those changes to the listener. Not while
 * a save of the folder runs: its answer brings them. Gives the file as read,
 * or null when it was not read or a save overtook the read.
 */
export async function refreshFromDisk(name: string): Promise<Rec | null> {
  // Only reads: a check still under way when the project is deleted must not make its folder again.
  const dir = await projectFolder(name);
  const saver = saverOf(name);
  const before = saver.file;
  if (saver.busy || before?.dir !== dir) return null;
  const file = await path.join(dir, "project.json");
  if (!(await fs.exists(file))) return null;
  const now = JSON.parse(await fs.readTextFile(file));
  // A save that ran during the read brought a newer file than this read may have.
  if (saver.busy || saver.file !== before) return null;
  const outside = projectChanges(before.file, now);
  saver.read(dir, now);
  if (!noChanges(outside)) outsideListener(extractProjectName(name), outside);
  return now;
}

type OutsideChanges = (name: string, changes: ProjectChanges) => void;
let outsideListener: OutsideChanges = () => {};
/** Told of the changes other programs made to a project's file, found when the window saves it. */
export function onOutsideProjectChanges(listener: OutsideChanges) {
  outsideListener = listener;
}

async function subfolder(sub: (typeof SUBFOLDERS)[number], name?: string) {
  if (name) return path.join(await getProjectDir(name), sub);
  const dir = await path.join(await path.appDataDir(), sub);
  if (!(await fs.exists(dir))) await fs.mkdir(dir, true);
  return dir;
}

/**
 * Makes the folder output goes to (an export, a burn, a text) when it is
 * missing. A folder inside the projects folder is a project's: one of a
 * project deleted meanwhile is not made again (ProjectGone), as only a create
 * makes a project's folder.
 */
export async function makeOutputFolder(folder: string): Promise<void> {
  if (await fs.exists(folder)) return;
  const root = (await getProjectsDir()).replace(/\/+$/, "");
  const inside = folder.startsWith(root + "/") ? folder.slice(root.length + 1).split("/")[0] : "";
  if (inside && !(await fs.exists(await path.join(root, inside)))) throw new ProjectGone(inside);
  await fs.mkdir(folder, true);
}

export const getTranscriptionOutputDir = (name?: string) => subfolder("transcriptions", name);
export const getExportDir = (name?: string) => subfolder("exports", name);
export const getTempDir = (name?: string) => subfolder("temp", name);
export const getMediaDir = (name?: string) => subfolder("media", name);

export async function listProjects(): Promise<string[]> {
  try {
    const entries = await fs.readDir(await getProjectsDir());
    return entries
      .filter((e) => e.isDirectory && e.name && !e.name.startsWith(".") && !RESERVED_FOLDERS.includes(e.name))
      .map((e) => e.name);
  } catch {
    return [];
  }
}
export const getAllProjects = listProjects;

async function listOrNull(): Promise<string[] | null> {
  try {
    const entries = await fs.readDir(await getProjectsDir());
    return entries.filter((e) => e.isDirectory).map((e) => e.name);
  } catch {
    return null;
  }
}

export async function automaticName(now = new Date()) {
  return automaticProjectName(await listOrNull(), now);
}
export { listOrNull as listProjectFolders };

// The project.json of a folder as read: undefined when there is none, null
// when it is another program's (a web site's, one that is no JSON), which
// makes no project of its folder: it is not listed, opened or deleted.
async function readOwnRecord(dir: string): Promise<Record<string, unknown> | null | undefined> {
  const file = await path.join(dir, "project.json");
  if (!(await fs.exists(file))) return undefined;
  const read: unknown = await fs.readTextFile(file).then((text) => JSON.parse(text)).catch(() => undefined);
  return isProjectRecord(read) ? (read as Record<string, unknown>) : null;
}

/** Whether a project's folder still holds its project.json (a look only). */
export async function hasProjectFile(name: string): Promise<boolean> {
  return fs.exists(await path.join(await projectFolder(extractProjectName(name)), "project.json"));
}

/** The record of a project folder, read only (no stored copy, no saver): null when there is no project. */
export async function peekProjectRecord(name: string): Promise<Project | null> {
  const projectName = extractProjectName(name);
  const read = await readOwnRecord(await projectFolder(projectName)).catch(() => null);
  return read ? normalizeProject(read, projectName) : null;
}

export async function loadProjectConfig(name: string): Promise<Project | null> {
  const projectName = extractProjectName(name);
  // Read only: a folder that is not a project's gets no subfolders from a look at it.
  const dir = await projectFolder(projectName);
  const store = projectStore(projectName);
  const read = await readOwnRecord(dir);
  if (read !== undefined) {
    if (read === null) {
      console.warn("不是项目目录: " + dir);
      return null;
    }
    const record = normalizeProject(read, projectName);
    saverOf(projectName).read(dir, read);
    await store.set("project", record).catch((e) => console.warn("⚠️ 保存项目副本失败:", e));
    return record;
  }
  const stored = await store.get("project").catch(() => undefined);
  if (stored) return normalizeProject(stored, projectName);
  console.log("项目配置不存在: " + projectName);
  return null;
}

/** What this window knows of the project's file now, for a record whose save waits before it is handed over. */
export const knownNow = (name: string): Known => saverOf(name).known();

export interface SaveOptions {
  /** What the window knew when the record was made (a save that waited since). */
  known?: Known;
}

/**
 * Saves the record: the core applies what the window changed since it last
 * read or wrote the file to project.json as it is now, under the lock every
 * writer takes. Changes other programs made meanwhile go to the listener.
 * The saves of one project run in the order they are handed over.
 */
export function saveProjectConfig(name: string, record: Project, options: SaveOptions = {}): Promise<void> {
  const normalized = followRenames(normalizeProject(record, name));
  const { transcription: _t, ...onDisk } = { ...normalized, lastModified: new Date().toISOString() };
  return saverOf(normalized.name).save(normalized.name, onDisk, options);
}

/** Moves the project's folder; a project whose folder is gone stays gone (no folder is made for it). */
export async function renameProjectFolder(oldName: string, newName: string): Promise<void> {
  if (!oldName.trim() || !newName.trim()) throw new Error("Project names cannot be empty");
  if (oldName === newName) return;
  const from = await projectFolder(oldName);
  const to = await projectFolder(newName);
  if (from === to) return; // "a b" to "a  b": one folder, only the name changes
  if (await fs.exists(to)) throw new Error(`项目名称 "${newName}" 已存在，请选择其他名称`);
  if (!(await fs.exists(from))) throw new ProjectGone(oldName);
  await fs.rename(from, to);
  dropProjectStore(extractProjectName(oldName));
}

/**
 * Removes what the project made in its own folder (the core's rule, the same
 * as quorle-cli's): a folder that is not a project's is refused, and files the
 * user put in a project's folder stay, with the folder.
 */
export async function deleteProjectFolder(name: string): Promise<void> {
  const folder = await ownProjectFolder(name);
  // After the project's saves under way: none of them writes into the folder once it is gone.
  await saverOf(name).remove(async () => {
    if (!(await invoke<boolean>("delete_project_folder", { path: folder })))
      console.warn("项目目录中还有不属于项目的文件，已保留: " + folder);
  });
  await removeProjectStore(extractProjectName(name));
  forgetKept(name);
  changeListing({ remove: name });
}

export async function getLatestTranscriptionFile(name: string): Promise<string | null> {
  try {
    const dir = await path.join(await projectFolder(name), "transcriptions");
    if (!(await fs.exists(dir))) return null;
    const files = (await fs.readDir(dir))
      .filter((e) => e.isFile && e.name.endsWith(".json") && !e.name.startsWith("."))
      .map((e) => e.name)
      .sort();
    if (!files.length) return null;
    const own = `${extractProjectName(name)}.json`;
    return path.join(dir, files.includes(own) ? own : files[files.length - 1]);
  } catch {
    return null;
  }
}

export async function loadTranscriptionFile(file: string): Promise<Transcription | null> {
  try {
    const data = JSON.parse(await fs.readTextFile(file));
    const segs: Record<string, unknown>[] = Array.isArray(data.segments) ? data.segments : [];
    return {
      language: data.language || data.lang || "auto",
      lang: data.lang || data.language || "auto",
      segments: segs.map((s, i) => ({
        id: (s.id as string) ?? `segment_${i}`,
        start: Number(s.start),
        end: Number(s.end),
        text: String(s.text ?? ""),
        words: ((s.words as Record<string, unknown>[]) ?? []).map((w) => ({
          word: String(w.word ?? w.text ?? ""),
          start: Number(w.start),
          end: Number(w.end),
          confidence: Number(w.confidence ?? w.probability ?? 1),
        })),
      })),
    };
  } catch {
    return null;
  }
}

/** Loads a project and attaches its latest transcription. */
export async function loadWithTranscription(name: string): Promise<Project | null> {
  const record = await loadProjectConfig(name);
  if (!record) return null;
  const file = await getLatestTranscriptionFile(record.name);
  const transcription = file ? await loadTranscriptionFile(file) : null;
  return transcription ? { ...record, transcription } : record;
}

export async function getLastModifiedProject(): Promise<string | null> {
  let best: string | null = null;
  let bestTime = 0;
  for (const name of await listProjects()) {
    if (name === "default" || name === "temp") continue;
    const record = await loadProjectConfig(name).catch(() => null);
    if (!record) continue;
    const t = Date.parse(record.updatedAt || record.lastModified || "") || 0;
    if (t > bestTime) {
      best = name;
      bestTime = t;
    }
  }
  return best;
}

export async function writeCliResult(dir: string, value: unknown) {
  await fs.writeTextFile(await path.join(dir, "cli_result.json"), JSON.stringify(value, null, 2));
}

/** Makes the folder and the record of a new project; the caller opens it. */
export async function createProjectFiles(name: string | undefined): Promise<Project> {
  const projectName = name?.trim() || (await automaticName());
  forgetRename(projectName); // a new project of a name renamed away is its own
  // Never over a folder of the user's or of another project (the core's rule).
  const dir = await ownProjectFolder(projectName);
  await invoke("create_project_folder", { path: dir });
  const now = new Date().toISOString();
  const record: Project = {
    id: String(Date.now()),
    name: extractProjectName(projectName),
    mediaFiles: [],
    cutPoints: [],
    createdAt: now,
    updatedAt: now,
  };
  await ProjectStore.addProject({ name: record.name, path: dir, createdAt: now, updatedAt: now, lastOpenedAt: now });
  await ProjectStore.recordProjectOpen(record.name);
  return record;
}

export async function finishNewProject(record: Project) {
  await saveProjectConfig(record.name, record);
  try {
    const dir = await getProjectDir(record.name);
    await writeCliResult(dir, { ...emptyCliResult(record, record.createdAt), updatedAt: record.updatedAt });
  } catch (e) {
    console.warn("创建 cli_result.json 失败:", e);
  }
}

export async function writeTranscriptionFiles(
  segments: Segment[],
  srtPath: string,
  jsonPath?: string,
  language?: string,
): Promise<{ srtPath: string; jsonPath?: string }> {
  await fs.writeTextFile(srtPath, toSrt(segments));
  if (jsonPath) await fs.writeTextFile(jsonPath, JSON.stringify(transcriptionJson(segments, language), null, 2));
  return { srtPath, jsonPath };
}

/** Writes B.srt and B.json into the project's transcriptions folder. */
export async function writeProjectTranscription(projectName: string, base: string, segments: Segment[], language?: string) {
  const dir = await getTranscriptionOutputDir(projectName);
  return writeTranscriptionFiles(segments, await path.join(dir, `${base}.srt`), await path.join(dir, `${base}.json`), language);
}

export function withoutExtension(name: string): string {
  const i = name.lastIndexOf(".");
  return i > 0 ? name.slice(0, i) : name;
}
