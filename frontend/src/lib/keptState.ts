// State a panel keeps when it is drawn anew from scratch (the retry after it
// failed mounts it again), within one scope: the open project and media file.
// Another scope starts empty, as a reload of the page does.

import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";

let scope = "";
const values = new Map<string, unknown>();
/** The scope of what lives as long as the page (the editor's view mode), beside the changing one. */
export const PAGE = "\0page";
const lasting = new Map<string, unknown>();

/** The value kept under `name` in `where`, if any. */
export function kept<T>(where: string, name: string): T | undefined {
  if (where === PAGE) return lasting.get(name) as T | undefined;
  return where === scope ? (values.get(name) as T | undefined) : undefined;
}

/** Keeps `value` under `name` in `where`; a new scope drops what the old one kept. */
export function keep(where: string, name: string, value: unknown) {
  if (where === PAGE) return void lasting.set(name, value);
  if (where !== scope) {
    scope = where;
    values.clear();
  }
  values.set(name, value);
}

/**
 * useState whose value outlives a remount within the same scope. Another
 * scope (project or media file) shows its own kept value, or a fresh one.
 */
export function useKeptState<T>(where: string, name: string, initial: () => T): [T, Dispatch<SetStateAction<T>>] {
  const start = () => {
    const k = kept<T>(where, name);
    return { where, value: k !== undefined ? k : initial() };
  };
  const [held, setHeld] = useState(start);
  // The newest value, ahead of the render it asks for: updates build on it
  // and keep it at once, as that render may be the one that fails.
  const latest = useRef(held);
  if (latest.current.where !== where) latest.current = start();
  const shown = held.where === where ? held : latest.current;
  if (shown !== held) setHeld(shown);
  useEffect(() => keep(shown.where, name, shown.value), [shown, name]);
  const set = useCallback<Dispatch<SetStateAction<T>>>(
    (next) => {
      const { where: at, value } = latest.current;
      const now = { where: at, value: typeof next === "function" ? (next as (v: T) => T)(value) : next };
      latest.current = now;
      keep(at, name, now.value);
      setHeld(now);
    },
    [name],
  );
  return [shown.value, set];
}
