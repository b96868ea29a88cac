import { useEffect, useMemo, useState } from "react";
import { errorText } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { ConfigStore, ProjectStore, forgetRename, removeOldProjectStore } from "../lib/stores";
import {
  deleteProjectFolder,
  getLastModifiedProject,
  getProjectDir,
  hasProjectFile,
  listProjects,
  noteRename,
  peekProjectRecord,
  projectFolder,
  ProjectGone,
  renameProjectFolder,
  saveProjectConfig,
} from "../lib/projects";
import { renameKept } from "../lib/keptState";
import { extractProjectName, sameProjectFolder, sanitizeProjectName, shownDateTime } from "../lib/names";
import { movedProject, type Project } from "../lib/project";
import {
  changeListing,
  lastListing,
  refreshedInPlace,
  rememberListing,
  type ListedRow,
  type ProjectEntry,
} from "../lib/projectList";
import { Input } from "./fields";
import { Modal } from "./Modal";

/**
 * Renames the folder, the record and the list entry; the renamed record. A
 * project another program deleted is not renamed: that would make it again.
 */
export async function renameProject(project: Project, newName: string): Promise<Project> {
  if (!(await hasProjectFile(project.name))) throw new ProjectGone(project.name);
  const from = await projectFolder(project.name);
  forgetRename(newName); // from now on the new name is a folder of its own
  await renameProjectFolder(project.name, newName);
  const to = await projectFolder(newName);
  noteRename(project.name, newName, from, to);
  renameKept(project.name, newName);
  changeListing({ rename: [project.name, newName] });
  // The files moved with the folder: the record follows them.
  const record = { ...movedProject(project, from, to), name: newName, updatedAt: new Date().toISOString() };
  await saveProjectConfig(newName, record);
  await ProjectStore.renameProject(project.name, newName, await getProjectDir(newName));
  const media = await ProjectStore.getCurrentMedia(project.name);
  if (media) await ProjectStore.setCurrentMedia(newName, media);
  // Stored before the window shows the new name, so a start right after it
  // opens the renamed project, and no stored copy brings the old one back.
  if (sameProjectFolder(await ConfigStore.getCurrentProject(), from)) await ConfigStore.saveCurrentProject(to, newName);
  await removeOldProjectStore(project.name, newName);
  return record;
}

/** What a delete asks before it removes the project. */
export const deleteQuestion = (name: string) =>
  `确定要删除项目 "${name}" 吗？\n此操作将永久删除项目的所有文件：转录文件、导出文件、媒体文件、项目配置。`;

/** After the open project went away: the most recent listed one, else the last modified one, else a new one. */
export async function openAnother(
  load: (name: string) => Promise<Project | null>,
  create: () => Promise<Project>,
  except?: string,
) {
  const recent = (await ProjectStore.getRecentProjects(500)).find((p) => p.name !== except);
  if (recent && (await load(recent.name))) return;
  const last = await getLastModifiedProject();
  if (last && last !== except && (await load(last))) return;
  await create();
}

/** Opens the row's project; a project gone since the row was listed leaves the listing and is not opened. */
export async function openRow(entry: ListedRow, load: (name: string) => Promise<Project | null>) {
  if (entry.gone || !(await hasProjectFile(entry.name))) {
    changeListing({ remove: entry.name });
    throw new ProjectGone(entry.name);
  }
  if (!(await load(entry.name))) throw new Error(`项目 "${entry.name}" 的配置无法读取`);
}

/**
 * Renames the row's project: the open one from the window's record, any other
 * from its own project.json only (a stored copy or the open project's record
 * would make it again, or make a copy of the open one under its name).
 */
export async function renameRow(entry: ListedRow, newName: string, open: Project | null): Promise<Project> {
  if (entry.gone) throw new ProjectGone(entry.name);
  const record = open && sameProjectFolder(open.name, entry.name) ? open : await peekProjectRecord(entry.name);
  if (!record) throw new ProjectGone(entry.name);
  return renameProject(record, newName);
}

/**
 * Deletes the row's project (of a gone one only its entry and stored copy are
 * left to remove), then, once `removed` has taken its row away, opens another
 * if it was the open one.
 */
export async function deleteRow(
  entry: ListedRow,
  open: Project | null,
  load: (name: string) => Promise<Project | null>,
  create: () => Promise<Project>,
  removed: () => void = () => {},
) {
  await deleteProjectFolder(entry.name);
  await ProjectStore.removeProject(entry.name);
  removed();
  if (open?.name === entry.name) await openAnother(load, create, entry.name);
}

// One row per folder, newest created first.
function rowsFor(entries: ProjectEntry[], have: Set<string>): ProjectEntry[] {
  const seen = new Set<string>();
  const folderOf = (name: string) => sanitizeProjectName(extractProjectName(name));
  return entries
    .filter((p) => have.has(folderOf(p.name)) && !seen.has(folderOf(p.name)) && seen.add(folderOf(p.name)))
    .sort((a, b) => (Date.parse(b.createdAt) || 0) - (Date.parse(a.createdAt) || 0));
}

/**
 * The rows the list shows before its first refresh of the session, read from
 * the project folders without writing anything (once, after start-up).
 */
export async function primeProjectList() {
  if (lastListing()) return;
  const entries: ProjectEntry[] = [];
  const have = new Set<string>();
  for (const folder of await listProjects()) {
    const record = await peekProjectRecord(folder).catch(() => null);
    if (!record) continue;
    have.add(folder);
    const createdAt = record.createdAt || "";
    entries.push({ name: record.name, path: "", createdAt, updatedAt: record.updatedAt || createdAt });
  }
  if (!lastListing()) rememberListing(rowsFor(entries, have));
}

/** Brings the list up to date with the folders on disk; the entries to show. */
export async function refreshList(): Promise<ProjectEntry[]> {
  await ProjectStore.fixEmptyProjectPaths();
  const folders = await listProjects();
  const now = new Date().toISOString();
  // Only folders holding a project: an entry left for a folder that is not one is not shown.
  const have = new Set<string>();
  for (const folder of folders) {
    try {
      // Read only: a project deleted while the list is read is not made again.
      const record = await peekProjectRecord(folder);
      if (!record) continue;
      have.add(folder);
      // Listed under the record's name, the one the user typed ("a b" lives in a_b).
      await ProjectStore.addProject({
        name: record.name,
        path: "",
        createdAt: record.createdAt || now,
        updatedAt: record.updatedAt || record.lastModified || now,
        ...(record.lastOpenedAt ? { lastOpenedAt: record.lastOpenedAt } : {}),
        ...(record.description ? { description: record.description } : {}),
      });
    } catch (e) {
      console.warn("⚠️ 同步项目失败:", folder, e);
    }
  }
  return rowsFor(await ProjectStore.getRecentProjects(500), have);
}

export function ProjectListDialog({ onClose }: { onClose: () => void }) {
  const { project, setProject, loadProjectWithTranscription, createNewProject } = useProject();
  // The last listing's rows at once (a click right after the dialog appears
  // lands on a row), refreshed in place when the folders have been read.
  const [entries, setEntries] = useState<ListedRow[] | null>(() => (lastListing()?.length ? lastListing() : null));
  const [search, setSearch] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  // The row whose delete waits for its confirmation.
  const [deleting, setDeleting] = useState<ListedRow | null>(null);

  useEffect(() => {
    refreshList().then(
      (fresh) => setEntries((shown) => (shown ? refreshedInPlace(shown, fresh) : fresh)),
      () => setEntries((shown) => shown ?? []),
    );
  }, []);
  useEffect(() => {
    if (entries) rememberListing(entries);
  }, [entries]);

  const shown = useMemo(
    () => (entries ?? []).filter((e) => e.name.toLowerCase().includes(search.toLowerCase())),
    [entries, search],
  );

  // The list goes at the click: a switch that takes a while on a busy machine
  // would keep its backdrop over the window, taking the next click meant for it.
  const open = async (entry: ListedRow) => {
    onClose();
    try {
      await openRow(entry, loadProjectWithTranscription);
    } catch (e) {
      alert("切换项目失败: " + errorText(e));
    }
  };

  const rename = async (entry: ListedRow) => {
    const name = draft.trim();
    if (!name || name === entry.name) return setRenaming(null);
    try {
      const renamed = await renameRow(entry, name, project);
      if (project && sameProjectFolder(project.name, entry.name)) setProject({ ...project, ...renamed });
      setEntries(await refreshList());
      setRenaming(null);
    } catch (e) {
      if (e instanceof ProjectGone) {
        // As a click on the row says it: the row stays, marked.
        changeListing({ remove: entry.name });
        setEntries((list) => (list ?? []).map((r) => (r.name === entry.name ? { ...r, gone: true } : r)));
        setRenaming(null);
      }
      alert("重命名失败: " + errorText(e));
    }
  };

  const remove = async (entry: ListedRow) => {
    try {
      await deleteRow(entry, project, loadProjectWithTranscription, () => createNewProject(), () =>
        setEntries((list) => (list ?? []).filter((e) => e.name !== entry.name)),
      );
    } catch (e) {
      console.error("删除项目失败:", e);
    }
  };

  return (
    <Modal onClick={onClose} onClose={onClose}>
      <div className="dialog project-list" onClick={(e) => e.stopPropagation()}>
        <h3>项目列表</h3>
        <p className="muted">支持搜索、切换、重命名和删除项目</p>
        <Input placeholder="搜索项目名称" value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="list">
          {entries === null ? (
            <div className="muted">正在加载项目列表...</div>
          ) : shown.length === 0 ? (
            <div className="muted">{search ? "没有匹配的项目" : "暂无项目"}</div>
          ) : (
            shown.map((e) => (
              <div key={e.name} className={e.gone ? "list-row gone" : "list-row"} onClick={() => renaming !== e.name && void open(e)}>
                {renaming === e.name ? (
                  <Input
                    autoFocus
                    value={draft}
                    onClick={(ev) => ev.stopPropagation()}
                    onChange={(ev) => setDraft(ev.target.value)}
                    onKeyDown={(ev) => {
                      if (ev.key === "Enter") void rename(e);
                      if (ev.key === "Escape") {
                        // Leaves the name field only; the list stays open.
                        ev.preventDefault();
                        setRenaming(null);
                      }
                    }}
                  />
                ) : (
                  <span className="name">
                    {e.name}
                    {project?.name === e.name && <span className="badge-current">当前</span>}
                    {e.gone && <span className="badge-gone">已删除</span>}
                  </span>
                )}
                <span className="muted">创建时间：{shownDateTime(e.createdAt)}</span>
                <button
                  title="重命名项目"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    setDraft(e.name);
                    setRenaming(e.name);
                  }}
                >
                  ✎
                </button>
                <button
                  title="删除项目"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    setDeleting(e);
                  }}
                >
                  {/* Drawn, not a font glyph: no bundled font has the wastebasket. */}
                  <svg className="icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
                    <path d="M6 1.5h4M2.5 3.5h11M4 3.5l.8 10.5h6.4L12 3.5M6.5 6v5.5M9.5 6v5.5" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round" />
                  </svg>
                </button>
              </div>
            ))
          )}
        </div>
        <div className="dialog-buttons">
          <button onClick={onClose}>关闭</button>
        </div>
        {deleting && (
          <Modal onClose={() => setDeleting(null)}>
            <div className="dialog confirm-delete-project">
              <h3>确认删除项目</h3>
              <p className="message">{deleteQuestion(deleting.name)}</p>
              <div className="dialog-buttons">
                <button onClick={() => setDeleting(null)}>取消</button>
                <button
                  className="danger"
                  onClick={() => {
                    setDeleting(null);
                    void remove(deleting);
                  }}
                >
                  确认删除
                </button>
              </div>
            </div>
          </Modal>
        )}
      </div>
    </Modal>
  );
}
