// "短句合并": short lines of the current media file merged into a neighbour.

import { useMemo, useState } from "react";
import { useProject } from "../context/ProjectContext";
import { currentMediaIndex } from "../lib/project";
import { writeProjectTranscription } from "../lib/projects";
import { isEnglish, isShort, mergeDown, mergeUp } from "../lib/shortSentences";
import { toast } from "./Toaster";
import { Input } from "./fields";
import { Modal } from "./Modal";

export function ShortSentenceMergeDialog({ onClose }: { onClose: () => void }) {
  const { project, projectRef, setProject } = useProject();
  const mi = currentMediaIndex(project);
  const media = mi >= 0 ? project!.mediaFiles[mi] : null;
  const lines = media?.segments ?? [];
  const lang = media?.lang || project?.transcription?.language || "zh";
  const short = useMemo(() => lines.flatMap((s, i) => (isShort(s.text, lang) ? [i] : [])), [lines, lang]);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [edited, setEdited] = useState<Map<number, string>>(new Map());

  const toggle = (i: number) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(i)) next.delete(i);
      else next.add(i);
      return next;
    });

  const apply = (merge: typeof mergeUp) => {
    const p = projectRef.current;
    const index = currentMediaIndex(p);
    if (!p || index < 0) return;
    const result = merge(p.mediaFiles[index].segments, [...selected], edited);
    const now = new Date().toISOString();
    const files = [...p.mediaFiles];
    files[index] = { ...files[index], segments: result, last_updated: now };
    setProject({ ...p, mediaFiles: files, updatedAt: now });
    writeProjectTranscription(p.name, p.name, result).catch((e) => console.error("保存转录文件失败:", e));
    toast.success("短句合并完成");
    setSelected(new Set());
    setEdited(new Map());
  };

  const text = (i: number) => lines[i]?.text ?? "-";
  return (
    <Modal onClick={onClose} onClose={onClose}>
      <div className="dialog short-merge" onClick={(e) => e.stopPropagation()}>
        <h3>短句合并</h3>
        {short.length === 0 ? (
          <p className="muted">没有找到短句（{isEnglish(lang) ? "少于4个单词" : "少于5个字"}）</p>
        ) : (
          <>
            <p>找到 {short.length} 个短句</p>
            <table>
              <thead>
                <tr>
                  <th>
                    <input
                      type="checkbox"
                      checked={selected.size === short.length}
                      onChange={(e) => setSelected(e.target.checked ? new Set(short) : new Set())}
                    />
                  </th>
                  <th>上一句</th>
                  <th>短句</th>
                  <th>下一句</th>
                </tr>
              </thead>
              <tbody>
                {short.map((i) => (
                  <tr key={i} onClick={() => toggle(i)}>
                    <td>
                      <input type="checkbox" checked={selected.has(i)} readOnly />
                    </td>
                    <td>{i > 0 ? text(i - 1) : "-"}</td>
                    <td onClick={(e) => e.stopPropagation()}>
                      <Input
                        value={edited.get(i) ?? text(i)}
                        onChange={(e) => {
                          const value = e.target.value;
                          setEdited((m) => new Map(m).set(i, value));
                        }}
                      />
                    </td>
                    <td>{i < lines.length - 1 ? text(i + 1) : "-"}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <p className="muted">已选择 {selected.size} 个短句</p>
          </>
        )}
        <div className="dialog-buttons">
          <button disabled={!selected.size} onClick={() => apply(mergeUp)}>短句合并到上一句</button>
          <button disabled={!selected.size} onClick={() => apply(mergeDown)}>短句合并到下一句</button>
          <button onClick={onClose}>关闭</button>
        </div>
      </div>
    </Modal>
  );
}
