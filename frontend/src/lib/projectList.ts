// The project list of app.json ("project_list"): pure operations on its value.

export interface ProjectEntry {
  name: string;
  path: string;
  createdAt: string;
  updatedAt: string;
  lastOpenedAt?: string;
  description?: string;
}
export interface ProjectList {
  projects: ProjectEntry[];
  lastOpenedProject?: string;
}

const time = (s?: string) => (s ? Date.parse(s) || 0 : 0);
const newestFirst = (a: ProjectEntry, b: ProjectEntry) => time(b.updatedAt) - time(a.updatedAt);

export function addEntry(list: ProjectList, entry: Partial<ProjectEntry> & { name: string; path: string }, now: string) {
  const projects = [...list.projects];
  const i = projects.findIndex((p) => p.name === entry.name);
  if (i >= 0) projects[i] = { ...projects[i], ...entry, updatedAt: now };
  else projects.push({ createdAt: now, updatedAt: now, ...entry } as ProjectEntry);
  return { ...list, projects: projects.sort(newestFirst) };
}

export function removeEntry(list: ProjectList, name: string): ProjectList {
  return {
    projects: list.projects.filter((p) => p.name !== name),
    ...(list.lastOpenedProject && list.lastOpenedProject !== name ? { lastOpenedProject: list.lastOpenedProject } : {}),
  };
}

export function renameEntry(list: ProjectList, from: string, to: string, path: string, now: string): ProjectList | null {
  if (!list.projects.some((p) => p.name === from)) return null;
  return {
    projects: list.projects.map((p) => (p.name === from ? { ...p, name: to, path, updatedAt: now } : p)),
    ...(list.lastOpenedProject !== undefined
      ? { lastOpenedProject: list.lastOpenedProject === from ? to : list.lastOpenedProject }
      : {}),
  };
}

export function recordOpen(list: ProjectList, name: string, now: string): ProjectList {
  return {
    projects: list.projects.map((p) => (p.name === name ? { ...p, lastOpenedAt: now } : p)),
    lastOpenedProject: name,
  };
}

export function recentEntries(list: ProjectList, limit = 10): ProjectEntry[] {
  return [...list.projects]
    .sort((a, b) => time(b.lastOpenedAt) - time(a.lastOpenedAt) || newestFirst(a, b))
    .slice(0, limit);
}

// ---- the rows of the list dialog ----

/** A row of the list dialog; `gone` when its project went away after it was listed. */
export type ListedRow = ProjectEntry & { gone?: boolean };

const newestCreatedFirst = (a: ProjectEntry, b: ProjectEntry) => time(b.createdAt) - time(a.createdAt);

/**
 * The rows on screen brought up to date without moving any under the
 * pointer: a row still listed keeps its place with the fresh values, one
 * whose project has gone stays where it is, marked, and new ones follow.
 */
export function refreshedInPlace(shown: ListedRow[], fresh: ProjectEntry[]): ListedRow[] {
  const byName = new Map(fresh.map((e) => [e.name, e]));
  const rows: ListedRow[] = shown.map((row) => byName.get(row.name) ?? { ...row, gone: true });
  const placed = new Set(shown.map((row) => row.name));
  return [...rows, ...fresh.filter((e) => !placed.has(e.name))];
}

// The last listing, which the next list shows at once while it refreshes.
let listing: ProjectEntry[] | null = null;

/** The rows of the last listing (newest created first), or null before the first one. */
export const lastListing = (): ProjectEntry[] | null => listing;

/** Keeps the rows a listing or the dialog's own change gave, in the list's order, without gone ones. */
export function rememberListing(rows: ListedRow[]) {
  listing = rows.filter((r) => !r.gone).map(({ gone: _g, ...entry }) => entry).sort(newestCreatedFirst);
}

/** A project made, renamed or deleted elsewhere in the window changes the kept listing alike. */
export function changeListing(change: { add?: ProjectEntry; remove?: string; rename?: [string, string] }) {
  if (!listing) return;
  let rows = listing.filter((r) => r.name !== change.remove && r.name !== change.add?.name);
  if (change.rename) rows = rows.map((r) => (r.name === change.rename![0] ? { ...r, name: change.rename![1] } : r));
  rememberListing(change.add ? [change.add, ...rows] : rows);
}
