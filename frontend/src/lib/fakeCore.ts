// Tests only: the page's bridge over an in-memory core, one handler per command.
import { vi } from "vitest";
import { applyProjectChanges, sameValue } from "./projectChanges";

export type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

/** Puts the bridge in place; a command without a handler fails. Undone by vi.unstubAllGlobals. */
export function stubCore(handlers: Handlers) {
  vi.stubGlobal("window", {
    __QUORLE__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        const h = handlers[cmd];
        if (!h) throw new Error("unexpected " + cmd);
        return h(args);
      },
      listen: () => () => {},
    },
  });
}

export interface FilesCore {
  /** Called on each read of a file, with how many times it was read. */
  onRead?: (path: string, count: number) => void;
  /** Runs before a save's changes are applied: may wait, or throw as a failing answer does. */
  beforeSave?: (projectDir: string) => unknown;
}

/**
 * A core over a map of files (by path) with the projects folder at /p: the
 * file and store plug-ins, and the core's writers of project.json and
 * cli_result.json, which apply the changes sent to the file as it is then.
 */
export function stubFilesCore(files: Map<string, string>, hooks: FilesCore = {}) {
  const stores = new Map<string, Record<string, unknown>>([["app.json", { app_config: { projectDirectory: "/p" } }]]);
  const dirs = new Set<string>(["/p"]);
  const reads = new Map<string, number>();
  const under = (dir: string, p: string) => p === dir || p.startsWith(`${dir}/`);
  const handlers: Handlers = {
    "plugin:path|join": (a) => (a.paths as string[]).join("/").replace(/\/+/g, "/"),
    "plugin:fs|exists": (a) => dirs.has(a.path as string) || [...files.keys()].some((k) => under(a.path as string, k)),
    "plugin:fs|mkdir": (a) => void dirs.add(a.path as string),
    // The names right under a folder, of the folders made and the files' paths.
    "plugin:fs|read_dir": (a) => {
      const dir = a.path as string;
      const names = new Map<string, boolean>();
      for (const p of [...dirs, ...files.keys()]) {
        if (!p.startsWith(`${dir}/`)) continue;
        const [name, ...rest] = p.slice(dir.length + 1).split("/");
        names.set(name, names.get(name) || rest.length > 0 || dirs.has(`${dir}/${name}`));
      }
      return [...names].map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory }));
    },
    "plugin:fs|rename": (a) => {
      const [from, to] = [a.oldPath as string, a.newPath as string];
      if (!handlers["plugin:fs|exists"]({ path: from })) throw new Error("missing " + from);
      const moved = (p: string) => to + p.slice(from.length);
      for (const [k, v] of [...files]) if (under(from, k)) files.delete(k), files.set(moved(k), v);
      for (const d of [...dirs]) if (under(from, d)) dirs.delete(d), dirs.add(moved(d));
    },
    "plugin:fs|read_text_file": (a) => {
      const p = a.path as string;
      const n = (reads.get(p) ?? 0) + 1;
      reads.set(p, n);
      const text = files.get(p);
      hooks.onRead?.(p, n);
      if (text === undefined) throw new Error("missing " + p);
      return text;
    },
    "plugin:fs|write_text_file": (a) => void files.set(a.path as string, a.data as string),
    save_project_changes: async (a) => {
      await hooks.beforeSave?.(a.projectDir as string);
      // As the core: a save never makes a project folder.
      if (!handlers["plugin:fs|exists"]({ path: a.projectDir })) throw new Error("项目目录不存在");
      const file = `${a.projectDir}/project.json`;
      const now = files.has(file) ? JSON.parse(files.get(file)!) : a.record;
      const next = applyProjectChanges(now, a.changes as never);
      files.set(file, JSON.stringify(next));
      return next;
    },
    clear_cli_result_entries: (a) => {
      const file = `${a.projectDir}/cli_result.json`;
      const doc = JSON.parse(files.get(file)!);
      for (const taken of a.mediaFiles as unknown[]) {
        const at = doc.mediaFiles.findIndex((m: unknown) => sameValue(m, taken));
        if (at >= 0) doc.mediaFiles.splice(at, 1);
      }
      files.set(file, JSON.stringify(doc));
      return { left: doc.mediaFiles.length };
    },
    delete_project_folder: (a) => {
      for (const k of [...files.keys()]) if (under(a.path as string, k)) files.delete(k);
      for (const d of [...dirs]) if (under(a.path as string, d)) dirs.delete(d);
      return true;
    },
    "plugin:store|get": (a) => stores.get(a.path as string)?.[a.key as string] ?? null,
    // With `expected`, only while the key still holds it (null: absent), as the store plug-in.
    "plugin:store|set": (a) => {
      const s = stores.get(a.path as string) ?? {};
      if ("expected" in a && !sameValue(s[a.key as string] ?? null, a.expected)) return false;
      s[a.key as string] = a.value;
      stores.set(a.path as string, s);
      return true;
    },
    remove_project_store: (a) => void stores.delete(`${a.name as string}/project.json`),
    "plugin:store|delete": (a) => delete stores.get(a.path as string)?.[a.key as string],
  };
  stubCore(handlers);
}
