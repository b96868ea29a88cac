import { memo, useEffect, useRef } from "react";
import { Input } from "./fields";
import { badgeTime, type Segment } from "../lib/subtitles";
import { failOnTestLine } from "../lib/testFault";

export type ViewMode = "normal" | "quickEdit" | "manuscript";

export interface RowActions {
  select: (index: number) => void;
  change: (index: number, text: string) => void;
  commit: (index: number, before: string) => void;
  remove: (index: number) => void;
  mergePrevious: (index: number) => void;
  mergeNext: (index: number) => void;
  insert: (index: number) => void;
  split: (index: number, caret: number) => void;
  undo: (index: number, before: string) => void;
  navigate: (index: number, delta: number) => void;
}

// Rows of the normal view have one height, so the list can draw only those in sight.
export const ROW_HEIGHT = 44;
export const BILINGUAL_ROW_HEIGHT = 78;

interface Props {
  index: number;
  segment: Segment;
  total: number;
  bilingual: boolean;
  selected: boolean;
  viewMode: ViewMode;
  modified: boolean;
  actions: RowActions;
}

// A text field of one of the editor's lines.
const inRowField = (el: Element | null) =>
  !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA") && !!el.closest(".subtitle-row, .quick-row");

function splitBilingual(text: string): [string, string] {
  const i = text.indexOf("\n");
  return i < 0 ? [text, ""] : [text.slice(0, i), text.slice(i + 1)];
}

function RowImpl({ index, segment, total, bilingual, selected, viewMode, modified, actions }: Props) {
  const row = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const before = useRef(segment.text);
  const quick = viewMode === "quickEdit";
  failOnTestLine(segment.text, "SubtitleRow");

  useEffect(() => {
    if (!selected) return;
    // Typing in one line's field and moving to another carries the caret along;
    // the focus is looked at now, as the selection lands. A selection made from
    // elsewhere (the search field, the playback keys) leaves the focus alone.
    if (field.current && document.activeElement !== field.current && inRowField(document.activeElement))
      field.current.focus();
  }, [selected, quick]);

  const [upper, lower] = bilingual ? splitBilingual(segment.text ?? "") : [segment.text ?? "", ""];

  const fieldProps = (part: "upper" | "lower" | "whole") => ({
    onFocus: () => {
      before.current = segment.text;
      if (!selected) actions.select(index);
    },
    onBlur: () => actions.commit(index, before.current),
    onUndo: () => actions.undo(index, before.current),
    onKeyDown: (e: React.KeyboardEvent<HTMLInputElement>) => {
      if (e.key === "Enter" && !e.nativeEvent.isComposing) {
        e.preventDefault();
        if (bilingual) {
          alert("双语模型暂不支持回车拆行");
          return;
        }
        actions.split(index, e.currentTarget.selectionStart ?? 0);
      } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
        e.preventDefault();
        actions.navigate(index, e.key === "ArrowUp" ? -1 : 1);
      }
    },
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => {
      const v = e.target.value;
      if (part === "whole") actions.change(index, v);
      else if (part === "upper") actions.change(index, lower ? `${v}\n${lower}` : v);
      else actions.change(index, v ? `${upper}\n${v}` : upper);
    },
  });

  const width = (s: string) => ({ width: Math.max(40, Array.from(s).length * 14 + 20) });

  if (quick) {
    return (
      <div ref={row} className={`quick-row${selected ? " selected" : ""}`} data-index={index}>
        {bilingual ? (
          <>
            <Input ref={field} value={upper} placeholder="上" style={width(upper)} {...fieldProps("upper")} />
            <Input value={lower} placeholder="下" style={width(lower)} {...fieldProps("lower")} />
          </>
        ) : (
          <Input ref={field} value={upper} placeholder="输入字幕..." style={width(upper)} {...fieldProps("whole")} />
        )}
      </div>
    );
  }

  return (
    <div
      ref={row}
      className={`subtitle-row${selected ? " selected" : ""}`}
      style={{ height: bilingual ? BILINGUAL_ROW_HEIGHT : ROW_HEIGHT }}
      data-index={index}
      onClick={() => !selected && actions.select(index)}
    >
      <div className={`badge${modified ? " modified" : ""}`}>
        {badgeTime(segment.start)} - {badgeTime(segment.end)}
        <span className="duration">{(segment.end - segment.start).toFixed(2)}s</span>
      </div>
      <div className="texts">
        {bilingual ? (
          <>
            <Input ref={field} value={upper} placeholder="上行字幕..." {...fieldProps("upper")} />
            <Input value={lower} placeholder="下行字幕..." {...fieldProps("lower")} />
          </>
        ) : (
          <Input ref={field} value={upper} placeholder="输入字幕文本..." {...fieldProps("whole")} />
        )}
      </div>
      <div className="row-buttons">
        <button title="删除这条字幕 (⌘/Ctrl + -)" onClick={() => actions.remove(index)}>✕</button>
        <button title="将此字幕与上一行合并 (⌘/Ctrl + ,)" disabled={index === 0} onClick={() => actions.mergePrevious(index)}>↑</button>
        <button title="将此字幕与下一行合并 (⌘/Ctrl + .)" disabled={index === total - 1} onClick={() => actions.mergeNext(index)}>↓</button>
        <button title="在此后插入新行 (⌘/Ctrl + +)" onClick={() => actions.insert(index)}>＋</button>
      </div>
    </div>
  );
}

const sameLine = (a: Segment, b: Segment) => a === b || (a.start === b.start && a.end === b.end && a.text === b.text);

// A keystroke in one row must not redraw the others.
export const SubtitleRow = memo(
  RowImpl,
  (a, b) =>
    a.index === b.index &&
    sameLine(a.segment, b.segment) &&
    a.total === b.total &&
    a.bilingual === b.bilingual &&
    a.selected === b.selected &&
    a.viewMode === b.viewMode &&
    a.modified === b.modified,
);
