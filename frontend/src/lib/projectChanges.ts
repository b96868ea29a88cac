// The window's changes of a project record since it last read or wrote
// project.json, and how a set of changes lays over a record. The core applies
// the window's changes to the file as it is on disk (`save_project_changes`),
// so what other programs wrote meanwhile stays; the window lays the changes
// other programs made over its open record the same way.

type Rec = Record<string, unknown>;
const isObject = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

export interface KeyChanges {
  set?: Rec;
  unset?: string[];
}
export interface MediaChange extends KeyChanges {
  id: string;
  path: string;
}
export interface ProjectChanges extends KeyChanges {
  media?: MediaChange[];
  added?: Rec[];
  removed?: string[];
  order?: string[];
}

/** Deep equality of JSON values; the order of an object's keys does not count. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => sameValue(v, b[i]));
  }
  if (!isObject(a) || !isObject(b)) return false;
  const ka = Object.keys(a).filter((k) => a[k] !== undefined);
  const kb = Object.keys(b).filter((k) => b[k] !== undefined);
  return ka.length === kb.length && ka.every((k) => k in b && sameValue(a[k], b[k]));
}

function keyChanges(from: Rec, to: Rec, skip: readonly string[]): KeyChanges {
  const out: KeyChanges = {};
  for (const [k, v] of Object.entries(to)) {
    if (skip.includes(k) || v === undefined || sameValue(from[k], v)) continue;
    (out.set ??= {})[k] = v;
  }
  for (const k of Object.keys(from))
    if (!skip.includes(k) && from[k] !== undefined && to[k] === undefined) (out.unset ??= []).push(k);
  return out;
}

const hasKeys = (c: KeyChanges) => !!(c.set || c.unset);
const mediaOf = (r: Rec): Rec[] => (Array.isArray(r.mediaFiles) ? r.mediaFiles.filter(isObject) : []);
const idOf = (m: Rec) => (typeof m.id === "string" ? m.id : "");

// Kept out of project.json: the attached transcription lives in its own file.
const NOT_STORED = ["mediaFiles", "transcription"] as const;

/** What turns `from` (null: nothing known of the file) into `to`. */
export function projectChanges(from: Rec | null, to: Rec): ProjectChanges {
  const base = from ?? {};
  const out: ProjectChanges = keyChanges(base, to, NOT_STORED);
  const before = mediaOf(base);
  const after = mediaOf(to);
  const known = new Map(before.map((m) => [idOf(m), m]));
  for (const m of after) {
    const old = known.get(idOf(m));
    if (!old) (out.added ??= []).push(m);
    else {
      const c = keyChanges(old, m, []);
      if (hasKeys(c)) (out.media ??= []).push({ id: idOf(m), path: typeof m.path === "string" ? m.path : "", ...c });
    }
  }
  const kept = new Set(after.map(idOf));
  for (const m of before) if (!kept.has(idOf(m))) (out.removed ??= []).push(idOf(m));
  // The order, only when keeping the file's and appending the new ones does not give it.
  const order = after.map(idOf);
  const appended = [...before.map(idOf).filter((id) => kept.has(id)), ...order.filter((id) => !known.has(id))];
  if (!sameValue(order, appended)) out.order = order;
  return out;
}

export function noChanges(c: ProjectChanges): boolean {
  return !hasKeys(c) && !c.media && !c.added && !c.removed && !c.order;
}

function withKeys<T extends Rec>(target: T, c: KeyChanges): T {
  const out: Rec = { ...target, ...(c.set ?? {}) };
  for (const k of c.unset ?? []) delete out[k];
  return out as T;
}

/** `changes` laid over `record`, as the core lays them over the file. */
export function applyProjectChanges<T extends Rec>(record: T, changes: ProjectChanges): T {
  const out = withKeys(record, changes);
  if (!changes.media && !changes.added && !changes.removed && !changes.order) return out;
  let files = mediaOf(record).map((m) => ({ ...m }));
  for (const c of changes.media ?? []) {
    let at = files.findIndex((m) => c.id !== "" && idOf(m) === c.id);
    if (at < 0) at = files.findIndex((m) => c.path !== "" && m.path === c.path);
    if (at >= 0) files[at] = withKeys(files[at], c);
  }
  const removed = new Set(changes.removed ?? []);
  files = files.filter((m) => !removed.has(idOf(m)));
  for (const e of changes.added ?? []) {
    const at = files.findIndex((m) => idOf(e) !== "" && idOf(m) === idOf(e));
    if (at >= 0) files[at] = e;
    else files.push(e);
  }
  if (changes.order) {
    const rank = (m: Rec) => {
      const i = changes.order!.indexOf(idOf(m));
      return i < 0 ? changes.order!.length : i;
    };
    files = files.map((m, i) => ({ m, i })).sort((a, b) => rank(a.m) - rank(b.m) || a.i - b.i).map((x) => x.m);
  }
  return { ...out, mediaFiles: files } as T;
}
