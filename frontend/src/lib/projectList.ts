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
