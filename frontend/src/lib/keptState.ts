// State a panel keeps when it is drawn anew from scratch (the retry after it
// failed mounts it again), within one scope: the open project and media file.
// Another scope starts empty, as a reload of the page does.

import { useCallback, useEffect, useState, type Dispatch, type SetStateAction } from "react";

let scope = "";
const values = new Map<string, unknown>();

/** The value kept under `name` in `where`, if any. */
export function kept<T>(where: string, name: string): T | undefined {
  return where === scope ? (values.get(name) as T | undefined) : undefined;
}

/** Keeps `value` under `name` in `where`; a new scope drops what the old one kept. */
export function keep(where: string, name: string, value: unknown) {
  if (where !== scope) {
    scope = where;
    values.clear();
  }
  values.set(name, value);
}

/** useState whose value outlives a remount within the same scope. */
export function useKeptState<T>(where: string, name: string, initial: () => T): [T, Dispatch<SetStateAction<T>>] {
  const [value, setValue] = useState<T>(() => {
    const k = kept<T>(where, name);
    return k !== undefined ? k : initial();
  });
  useEffect(() => keep(where, name, value), [where, name, value]);
  // A value set is kept at once: the render it asks for may be the one that fails.
  const set = useCallback<Dispatch<SetStateAction<T>>>(
    (next) => {
      if (typeof next !== "function") keep(where, name, next);
      setValue(next);
    },
    [where, name],
  );
  return [value, set];
}
