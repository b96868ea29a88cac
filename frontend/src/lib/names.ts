// Project names and the folder names made from them.

/** Characters no file system takes in a name, and runs of white space, become "_". */
export function sanitizeProjectName(name: string): string {
  return name.replace(/[<>:"/\\|?*\u0000-\u001f]/g, "_").replace(/\s+/g, "_");
}

/** Folders beside the projects that are never a project: the model store's and the plug-ins' data. */
export const RESERVED_FOLDERS: readonly string[] = ["models", "plugin_data"];

/** A name that makes no folder of its own: empty, only dots, or a reserved folder after sanitising. */
export function isUsableFolderName(name: string): boolean {
  const s = sanitizeProjectName(name.trim());
  return s.length > 0 && !/^\.+$/.test(s) && !RESERVED_FOLDERS.includes(s);
}

/** Whether two project names live in one folder ("a b" and "a_b" do). */
export function sameProjectFolder(a: string, b: string): boolean {
  return sanitizeProjectName(extractProjectName(a)) === sanitizeProjectName(extractProjectName(b));
}

export function extractProjectName(path: string): string {
  const trimmed = (path ?? "").trim().replace(/[\\/]+$/, "");
  if (!trimmed) return "";
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1];
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** A stored time as the window shows it, in the Chinese form "2026/1/5 09:03:07"; empty when it is no time. */
export function shownDateTime(iso: string): string {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export function datePrefix(now: Date): string {
  return `${now.getFullYear()}_${pad2(now.getMonth() + 1)}_${pad2(now.getDate())}_`;
}

/** The name of a new project nobody named: today's date and one more than any dated folder's number. */
export function automaticProjectName(folders: string[] | null, now: Date): string {
  let max = 0;
  for (const f of folders ?? []) {
    const m = /^\d{4}_\d{2}_\d{2}_(\d+)$/.exec(f);
    if (m) max = Math.max(max, Number(m[1]));
  }
  return `${datePrefix(now)}${max + 1}`;
}

/** The new-project dialog's suggestion: one more than today's largest number. */
export function suggestedProjectName(folders: string[] | null, now: Date): string {
  const prefix = datePrefix(now);
  if (folders === null) return `${prefix}${pad2(now.getHours())}${pad2(now.getMinutes())}`;
  let max = 0;
  for (const f of folders) {
    if (!f.startsWith(prefix)) continue;
    const n = Number(f.slice(prefix.length));
    max = Math.max(max, Number.isFinite(n) && f.length > prefix.length ? n : 0);
  }
  return `${prefix}${max + 1}`;
}
