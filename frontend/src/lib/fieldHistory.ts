// Undo and redo of a single text field's values.

export const INPUT_UNDO_LIMIT = 50;

export interface ValueHistory {
  undo: string[];
  redo: string[];
}

export const emptyValueHistory = (): ValueHistory => ({ undo: [], redo: [] });

/** An ordinary change from `previous`: remembered when it differs, and the redo branch is gone. */
export function recordChange(h: ValueHistory, previous: string, next: string): ValueHistory {
  if (previous === next) return h;
  const undo = [...h.undo, previous];
  if (undo.length > INPUT_UNDO_LIMIT) undo.shift();
  return { undo, redo: [] };
}

export function undoValue(h: ValueHistory, current: string): [ValueHistory, string] | null {
  if (!h.undo.length) return null;
  const undo = h.undo.slice(0, -1);
  return [{ undo, redo: [...h.redo, current] }, h.undo[h.undo.length - 1]];
}

export function redoValue(h: ValueHistory, current: string): [ValueHistory, string] | null {
  if (!h.redo.length) return null;
  const redo = h.redo.slice(0, -1);
  return [{ undo: [...h.undo, current], redo }, h.redo[h.redo.length - 1]];
}

/** The number field's commit: blank is the minimum, junk keeps the last value, the rest is clamped. */
export function commitNumber(text: string, last: number, min?: number, max?: number): number {
  if (!text.trim()) return min ?? 0;
  const n = Number(text);
  if (!Number.isFinite(n)) return last;
  return Math.min(max ?? Infinity, Math.max(min ?? -Infinity, n));
}
