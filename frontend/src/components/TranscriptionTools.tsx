// The tools menu's first group: local and online transcription.

import { useState } from "react";
import { dialog } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { currentMediaIndex } from "../lib/project";
import { LocalTranscriptionDialog } from "./LocalTranscriptionDialog";
import { OnlineTranscriptionDialog } from "./OnlineTranscriptionDialog";

export function TranscriptionTools() {
  const { project, projectRef, setProject } = useProject();
  const [open, setOpen] = useState<"local" | "online" | null>(null);
  const enabled = !!project?.audio_path;

  // A new local run replaces the lines: with lines or cut points the user confirms first.
  const openLocal = async () => {
    const p = projectRef.current;
    if (!p) return;
    const mi = currentMediaIndex(p);
    const count = mi >= 0 ? p.mediaFiles[mi].segments.length : 0;
    const cuts = p.cutPoints.length;
    if (count || cuts) {
      const message = [
        "将清空现有转录的字幕，确认操作吗？",
        `现有字幕段落：${count} 行`,
        ...(cuts ? [`删除标记：${cuts} 个`] : []),
      ].join("\n");
      if (!(await dialog.confirm(message, { okLabel: "确定操作", cancelLabel: "取消" }))) return;
      const { transcription: _drop, ...rest } = projectRef.current ?? p;
      setProject({ ...rest, cutPoints: [], updatedAt: new Date().toISOString() });
    }
    setOpen("local");
  };

  return (
    <>
      <span className="tool-group transcription-tools">
        <button className="open-local-transcription" disabled={!enabled} onClick={() => void openLocal()}>
          本地转录
        </button>
        <button className="open-online-transcription" disabled={!enabled} onClick={() => setOpen("online")}>
          远程转录
        </button>
      </span>
      {open === "local" && <LocalTranscriptionDialog onClose={() => setOpen(null)} />}
      {open === "online" && <OnlineTranscriptionDialog onClose={() => setOpen(null)} />}
    </>
  );
}
