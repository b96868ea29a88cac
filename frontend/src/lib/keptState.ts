// State a panel keeps for the session, per scope: a project and one of its
// media files ("name\nmedia"). Returning to a scope finds what it kept
// (the search, the undo history, the list's place, the playback time); a scope
// never seen starts empty. The scopes of the last few projects are kept, the
// project used longest ago dropped first.

import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { currentMediaIndex, type Project } from "./project";

/** How many projects keep their scopes; the one used longest ago goes first. */
export const KEPT_PROJECTS = 8;

/** The scope of a project and its media file. */
export const scopeOf = (project: string, media: string) => `${project}\n${media}`;
/**
 * The project's current media file as the kept state knows it: its entry's id,
 * as opening a card rewrites the project's audio_path (a video's path becomes
 * that of its extracted audio); the path itself when no entry has it, "" for none.
 */
export function mediaKey(p: Project | null): string {
  const i = currentMediaIndex(p);
  const id = i >= 0 ? p!.mediaFiles[i].id : "";
  return id ? `#${id}` : p?.audio_path ?? "";
}
/** The scope of a project's current media file. */
export const scopeOfProject = (p: Project | null) => scopeOf(p?.name ?? "", mediaKey(p));
const projectPart = (where: string) => where.slice(0, Math.max(0, where.indexOf("\n")));

// Per project (in order of use, oldest first), its scopes and their values.
const projects = new Map<string, Map<string, Map<string, unknown>>>();
/** The scope of what lives as long as the page (the editor's view mode), beside the changing one. */
export const PAGE = "\0page";
const lasting = new Map<string, unknown>();

function scopeValues(where: string, make: boolean): Map<string, unknown> | undefined {
  const name = projectPart(where);
  let scopes = projects.get(name);
  if (!scopes) {
    if (!make) return undefined;
    scopes = new Map();
  }
  // Used now: the project moves to the end of the order.
  projects.delete(name);
  projects.set(name, scopes);
  while (projects.size > KEPT_PROJECTS) projects.delete(projects.keys().next().value as string);
  let values = scopes.get(where);
  if (!values && make) scopes.set(where, (values = new Map()));
  return values;
}

/** The value kept under `name` in `where`, if any. */
export function kept<T>(where: string, name: string): T | undefined {
  if (where === PAGE) return lasting.get(name) as T | undefined;
  return projects.get(projectPart(where))?.get(where)?.get(name) as T | undefined;
}

/** Keeps `value` under `name` in `where`. */
export function keep(where: string, name: string, value: unknown) {
  if (where === PAGE) return void lasting.set(name, value);
  scopeValues(where, true)!.set(name, value);
}

/** Drops what a project kept: it was deleted, or a new project takes its name. */
export function forgetKept(project: string) {
  projects.delete(project);
}

/** What a project kept follows it to its new name. */
export function renameKept(from: string, to: string) {
  const scopes = projects.get(from);
  projects.delete(from);
  projects.delete(to);
  if (!scopes) return;
  const moved = new Map<string, Map<string, unknown>>();
  for (const [where, values] of scopes) moved.set(scopeOf(to, where.slice(from.length + 1)), values);
  projects.set(to, moved);
}

/**
 * useState whose value outlives a remount and a visit elsewhere. Another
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
