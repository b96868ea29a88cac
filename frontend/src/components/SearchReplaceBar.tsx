import { useEffect, useMemo, useRef } from "react";
import { Input } from "./fields";
import { useKeptState } from "../lib/keptState";
import type { Segment } from "../lib/subtitles";

export function SearchReplaceBar({
  scope,
  lines,
  onGoTo,
  onReplace,
}: {
  /** Where the texts are kept across a redraw of the editor (see useKeptState). */
  scope: string;
  lines: Segment[];
  onGoTo: (index: number) => void;
  onReplace: (from: string, to: string) => void;
}) {
  const [search, setSearch] = useKeptState(scope, "search", () => "");
  const [at, setAt] = useKeptState(scope, "searchAt", () => 0);
  const [from, setFrom] = useKeptState(scope, "replaceFrom", () => "");
  const [to, setTo] = useKeptState(scope, "replaceTo", () => "");

  const matches = useMemo(() => {
    const q = search.toLowerCase();
    if (!q.trim()) return [];
    return lines.flatMap((l, i) => (String(l.text ?? "").toLowerCase().includes(q) ? [i] : []));
  }, [lines, search]);

  // A new search text moves to its first match; a kept one, drawn again or
  // found again in the document it was typed in, stays where it was.
  const searched = useRef({ scope, search });
  useEffect(() => {
    const before = searched.current;
    searched.current = { scope, search };
    if (before.scope !== scope || before.search === search) return;
    setAt(0);
    if (matches.length) onGoTo(matches[0]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [search, scope]);

  const move = (delta: number) => {
    if (!matches.length) return;
    const next = (at + delta + matches.length) % matches.length;
    setAt(next);
    onGoTo(matches[next]);
  };

  return (
    <div className="search-bar">
      <Input className="search" placeholder="搜索字幕..." value={search} onChange={(e) => setSearch(e.target.value)} />
      {/* The slot keeps its width whatever it shows, so the fields after it stay put. */}
      <span className="matches">
        {search.trim() &&
          (matches.length ? (
            <>
              {/* As wide for «1/200» as for «200/200»: the buttons stay under the pointer. */}
              <span className="match-count">
                {at + 1}/{matches.length}
              </span>
              <button onClick={() => move(-1)}>上一个</button>
              <button onClick={() => move(1)}>下一个</button>
            </>
          ) : (
            "无匹配结果"
          ))}
      </span>
      <span className="replace">
        将<Input className="replace-from" value={from} onChange={(e) => setFrom(e.target.value)} />
        替换成<Input className="replace-to" value={to} onChange={(e) => setTo(e.target.value)} />
        <button
          className="replace-all"
          disabled={!from || !to}
          title="替换后会自动记忆到热词表中"
          onClick={() => {
            onReplace(from, to);
            setFrom("");
            setTo("");
          }}
        >
          批量替换
        </button>
        {/* In the replace group: a narrow editor wraps the group whole, never 清空 alone. */}
        <button
          className="clear"
          onClick={() => {
            setSearch("");
            setFrom("");
            setTo("");
          }}
        >
          清空
        </button>
      </span>
    </div>
  );
}
