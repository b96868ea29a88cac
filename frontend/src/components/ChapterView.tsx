// The subtitle editor's chapter view: the media file's chapters as editable
// text in three views, saved per project, copied or exported as a .txt file.

import { useEffect, useState } from "react";
import { clipboard, dialog, fs, invoke, path } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { chapterText, chapterViewKey, type Chapter, type ChapterViewKind } from "../lib/chapters";
import { currentMediaIndex } from "../lib/project";
import { getProjectDir, makeOutputFolder, withoutExtension } from "../lib/projects";
import { AppStore, ConfigStore } from "../lib/stores";
import { Input, Textarea } from "./fields";
import { toast } from "./Toaster";
import { Modal } from "./Modal";

const VIEWS: [ChapterViewKind, string][] = [
  ["titles", "章节标题视图"],
  ["full", "章节完整视图"],
  ["text", "文字稿视图"],
];

export function ChapterView() {
  const { project } = useProject();
  const mi = currentMediaIndex(project);
  const media = mi >= 0 ? project!.mediaFiles[mi] : null;
  const chapters = (Array.isArray(media?.chapters) ? media!.chapters : []) as Chapter[];
  const [view, setView] = useState<ChapterViewKind>("titles");
  const [text, setText] = useState("");
  const [saved, setSaved] = useState("");
  const [saving, setSaving] = useState(false);
  const [exporting, setExporting] = useState(false);
  const key = chapterViewKey(project?.name, media?.name, view);
  const derived = chapterText(chapters, view);

  useEffect(() => {
    let gone = false;
    AppStore.get<string>(key)
      .then((v) => (typeof v === "string" ? v : derived))
      .catch((e) => {
        console.error("加载已保存文稿失败:", e);
        return derived;
      })
      .then((t) => {
        if (gone) return;
        setText(t);
        setSaved(t);
      });
    return () => {
      gone = true;
    };
  }, [key, derived]);

  const copy = async (value: string) => {
    try {
      await clipboard.writeText(value);
      toast.success("复制成功");
    } catch {
      toast.error("复制失败");
    }
  };

  if (!chapters.length) return <div className="empty chapter-empty">暂无章节内容，请先点击“生成章节”按钮</div>;

  return (
    <div className="chapter-view">
      <div className="row">
        {VIEWS.map(([v, label]) => (
          <button key={v} className={`chapter-view-${v} ${view === v ? "active" : ""}`} onClick={() => setView(v)}>
            {label}
          </button>
        ))}
        <button
          className="chapter-save"
          disabled={saving || text === saved}
          onClick={async () => {
            setSaving(true);
            if (await AppStore.set(key, text)) {
              setSaved(text);
              toast.success("文稿已保存");
            } else toast.error("保存失败");
            setSaving(false);
          }}
        >
          {saving ? "保存中..." : "保存"}
        </button>
        <button className="chapter-copy" disabled={!text.trim()} onClick={() => void copy(text.trim())}>复制内容</button>
        <button className="chapter-export" disabled={!text.trim()} onClick={() => setExporting(true)}>导出内容</button>
      </div>
      {text ? (
        <Textarea
          className="chapter-text"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            const el = e.currentTarget;
            if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c" && el.selectionStart !== el.selectionEnd) {
              e.preventDefault();
              void copy(el.value.slice(el.selectionStart, el.selectionEnd));
            }
          }}
        />
      ) : (
        <div className="empty">暂无章节内容</div>
      )}
      {exporting && (
        <ExportTextDialog
          text={text}
          defaultName={withoutExtension(media?.name || project?.name || "manuscript")}
          projectName={project?.name}
          onClose={() => setExporting(false)}
        />
      )}
    </div>
  );
}

function ExportTextDialog({ text, defaultName, projectName, onClose }: { text: string; defaultName: string; projectName?: string; onClose: () => void }) {
  const [name, setName] = useState(defaultName);
  const [folder, setFolder] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    (async () => {
      const stored = (await ConfigStore.loadConfig()).defaultExportDirectory;
      setFolder(stored || (projectName ? await getProjectDir(projectName) : ""));
    })().catch((e) => {
      console.error("读取导出目录失败:", e);
      toast.error(`读取导出目录失败: ${e instanceof Error ? e.message : String(e)}`);
    });
  }, [projectName]);

  const file = `${name.trim()}.txt`;
  const run = async () => {
    setBusy(true);
    try {
      const body = text.trim();
      if (!body) throw new Error("没有可导出的文稿内容");
      await makeOutputFolder(folder);
      const target = await path.join(folder, file);
      await fs.writeTextFile(target, body);
      invoke("show_in_folder", { path: target }).catch((e) => console.warn("打开文件夹失败:", e));
      onClose();
    } catch (e) {
      toast.error(`导出文稿失败: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal onClose={onClose}>
      <div className="dialog manuscript-export">
        <h3>导出文稿</h3>
        <label>
          文件名
          <Input className="export-name" placeholder="输入文件名" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          导出目录
          <span className="row">
            <Input className="export-folder" placeholder="选择导出目录" value={folder} onChange={(e) => setFolder(e.target.value)} />
            <button
              onClick={async () => {
                const picked = await dialog.open({ directory: true, defaultPath: folder || undefined });
                if (typeof picked === "string") setFolder(picked);
              }}
            >
              选择
            </button>
          </span>
        </label>
        <p className="muted">{file}</p>
        <div className="dialog-buttons">
          <button onClick={onClose}>取消</button>
          <button className="primary export-text" disabled={busy || !name.trim() || !folder.trim() || !text.trim()} onClick={() => void run()}>
            {busy ? "导出中..." : "导出"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
