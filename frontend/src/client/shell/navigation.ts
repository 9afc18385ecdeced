// Destinations and the in-memory back/forward history.

export type Destination = "library" | "doctor" | "people" | "handoff" | "capability" | "execution-node" | "account" | "settings";

export const destinationTitleKey: Record<Destination, string> = {
  library: "shell.library",
  doctor: "shell.doctor",
  people: "shell.people",
  handoff: "shell.handoff",
  capability: "shell.capability",
  "execution-node": "shell.executionNode",
  account: "shell.account",
  settings: "shell.settings",
};

export interface NavigationEntry {
  destination: Destination;
  detail?: "preview";
  projectId?: string;
}

export function normalizeEntry(entry: NavigationEntry): NavigationEntry {
  if (entry.destination === "library")
    return entry.detail === "preview" && entry.projectId
      ? { destination: "library", detail: "preview", projectId: entry.projectId }
      : { destination: "library" };
  if ((entry.destination === "doctor" || entry.destination === "handoff") && entry.projectId)
    return { destination: entry.destination, projectId: entry.projectId };
  return { destination: entry.destination };
}

export function sameEntry(a: NavigationEntry, b: NavigationEntry): boolean {
  return a.destination === b.destination && a.projectId === b.projectId && a.detail === b.detail;
}

export interface NavigationHistory {
  entries: NavigationEntry[];
  index: number;
}

export const initialHistory = (): NavigationHistory => ({ entries: [{ destination: "library" }], index: 0 });

export function push(history: NavigationHistory, raw: NavigationEntry): NavigationHistory {
  const entry = normalizeEntry(raw);
  if (sameEntry(history.entries[history.index], entry)) return history;
  const entries = [...history.entries.slice(0, history.index + 1), entry];
  return { entries, index: entries.length - 1 };
}

export function replace(history: NavigationHistory, raw: NavigationEntry): NavigationHistory {
  const entry = normalizeEntry(raw);
  if (sameEntry(history.entries[history.index], entry)) return history;
  const entries = [...history.entries];
  entries[history.index] = entry;
  return { entries, index: history.index };
}

export const canGoBack = (h: NavigationHistory) => h.index > 0;
export const canGoForward = (h: NavigationHistory) => h.index < h.entries.length - 1;
export const back = (h: NavigationHistory): NavigationHistory => (canGoBack(h) ? { ...h, index: h.index - 1 } : h);
export const forward = (h: NavigationHistory): NavigationHistory => (canGoForward(h) ? { ...h, index: h.index + 1 } : h);
export const current = (h: NavigationHistory) => h.entries[h.index];
