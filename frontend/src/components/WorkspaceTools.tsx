// The tools menu above the subtitle editor: transcription first, then the
// text and AI tools, of which one runs at a time.

import { useState } from "react";
import { AiCorrectionDialog } from "./AiCorrectionDialog";
import { ChapterDialog, ManuscriptDialog } from "./ManuscriptDialogs";
import { TranscriptionTools } from "./TranscriptionTools";
import { BilingualDialog, ConvertDialog, TranslateDialog } from "./TranslationDialogs";
import { ResultView, useToolState } from "./toolCommon";

type Tool = "correction" | "manuscript" | "bilingual" | "translate" | "chapters" | "convert";
const SECOND_GROUP: [Tool, string][] = [
  ["correction", "AI 识错与纠错"],
  ["manuscript", "文稿匹配"],
  ["bilingual", "双语字幕"],
  ["translate", "翻译"],
  ["chapters", "生成章节"],
  ["convert", "简繁转换"],
];

export function WorkspaceTools({ onShortMerge }: { onShortMerge: () => void }) {
  const tool = useToolState();
  const [open, setOpen] = useState<Tool | null>(null);
  const show = (t: Tool) => {
    tool.setResult(null);
    tool.setProgress(0);
    setOpen(t);
  };
  const close = () => setOpen(null);
  return (
    <>
      <TranscriptionTools />
      <span className="tool-group ai-tools">
        <button className="tool-short-merge short-merge-open" disabled={tool.processing} onClick={onShortMerge}>
          短句合并
        </button>
        {SECOND_GROUP.map(([t, label]) => (
          <button key={t} className={`tool-${t}`} disabled={tool.processing} onClick={() => show(t)}>
            {label}
          </button>
        ))}
      </span>
      {!open && <ResultView tool={tool} />}
      {open === "correction" && <AiCorrectionDialog tool={tool} onClose={close} />}
      {open === "manuscript" && <ManuscriptDialog tool={tool} onClose={close} />}
      {open === "bilingual" && <BilingualDialog tool={tool} onClose={close} />}
      {open === "translate" && <TranslateDialog tool={tool} onClose={close} />}
      {open === "chapters" && <ChapterDialog tool={tool} onClose={close} />}
      {open === "convert" && <ConvertDialog tool={tool} onClose={close} />}
    </>
  );
}
