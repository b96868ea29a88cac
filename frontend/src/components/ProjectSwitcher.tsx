// The header's project name with rename, new, delete and the project list.

import { useEffect, useState } from "react";
import { dialog, errorText } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { ProjectStore } from "../lib/stores";
import { suggestedProjectName } from "../lib/names";
import { deleteProjectFolder, listProjectFolders } from "../lib/projects";
import { Input } from "./fields";
import { ProjectListDialog, deleteQuestion, openAnother, primeProjectList, renameProject } from "./ProjectListDialog";
import { Modal } from "./Modal";

export function ProjectSwitcher() {
  const { project, setProject, createNewProject, loadProjectWithTranscription, saveFailure } = useProject();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [newOpen, setNewOpen] = useState(false);
  const [newName, setNewName] = useState("");
  const [listOpen, setListOpen] = useState(false);

  useEffect(() => setDraft(project?.name ?? ""), [project?.name]);
  // The list's first opening shows rows at once too.
  const opened = !!project;
  useEffect(() => {
    if (opened) primeProjectList().catch((e) => console.warn("读取项目列表失败:", e));
  }, [opened]);

  const confirmRename = async () => {
    const name = draft.trim();
    if (!project || !name) return;
    if (name === project.name) return setEditing(false);
    try {
      setProject(await renameProject(project, name));
      setEditing(false);
    } catch (e) {
      alert("重命名失败: " + errorText(e));
      setDraft(project.name);
    }
  };

  // The dialog opens at the click; the suggested name follows the folder list
  // (which a busy core may give late) unless a name was typed meanwhile.
  const openNew = async () => {
    setNewName("");
    setNewOpen(true);
    const suggested = suggestedProjectName(await listProjectFolders(), new Date());
    setNewName((typed) => typed || suggested);
  };

  const create = async () => {
    const name = newName.trim();
    if (!name) return alert("请输入项目名称");
    try {
      await createNewProject(name);
      setNewOpen(false);
    } catch (e) {
      alert("创建项目失败: " + errorText(e));
    }
  };

  const remove = async () => {
    if (!project) return;
    const ok = await dialog
      .confirm(deleteQuestion(project.name), { title: "确认删除项目", okLabel: "确认删除", cancelLabel: "取消" })
      .catch(() => false);
    if (!ok) return;
    try {
      await deleteProjectFolder(project.name);
      await ProjectStore.removeProject(project.name);
      await openAnother(loadProjectWithTranscription, () => createNewProject(), project.name);
    } catch (e) {
      alert("删除项目失败: " + errorText(e));
    }
  };

  return (
    <div className="project-switcher">
      {editing ? (
        <span className="rename">
          <Input
            autoFocus
            className="project-name-field"
            value={draft}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void confirmRename();
              if (e.key === "Escape") {
                setDraft(project?.name ?? "");
                setEditing(false);
              }
            }}
          />
          <button className="rename-ok" onClick={() => void confirmRename()}>✓</button>
          <button onClick={() => setEditing(false)}>✕</button>
        </span>
      ) : (
        <span className="project-name">
          <span className="project-title">{project?.name ?? ""}</span>
          {saveFailure && (
            <span className="unsaved-mark" title={saveFailure}>
              ● 未保存
            </span>
          )}
          <button className="rename-project" title="编辑项目名" onClick={() => setEditing(true)}>✎</button>
        </span>
      )}
      <button className="new-project" onClick={() => void openNew()}>新建</button>
      <button className="delete-project" disabled={!project} onClick={() => void remove()}>删除</button>
      <button className="list-projects" onClick={() => setListOpen(true)}>列表</button>
      {newOpen && (
        <Modal onClose={() => setNewOpen(false)}>
          <div className="dialog">
            <h3>新建项目</h3>
            <label>
              项目名称
              <Input
                autoFocus
                value={newName}
                onChange={(e) => setNewName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void create();
                  if (e.key === "Escape") setNewOpen(false);
                }}
              />
            </label>
            <div className="dialog-buttons">
              <button onClick={() => setNewOpen(false)}>取消</button>
              <button disabled={!newName.trim()} onClick={() => void create()}>创建项目</button>
            </div>
          </div>
        </Modal>
      )}
      {listOpen && <ProjectListDialog onClose={() => setListOpen(false)} />}
    </div>
  );
}
