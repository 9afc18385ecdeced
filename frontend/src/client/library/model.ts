// The library view's pure parts: the records it receives, version detection, filtering and
// sorting of the projects list, music metadata, sizes and times, proposed package names and
// the packaging failure reading.

export interface KeyAnalysis {
  root?: string | null;
  mode?: string | null;
  certainty?: string | null;
  [other: string]: unknown;
}

export interface AnalysisSummary {
  playback_risk: string;
  portability_risk: string;
  issue_count: number;
  plugin_count: number;
  sample_count: number;
  fl_version: string | null;
  tempo_bpm: number | null;
  tempo_min_bpm: number | null;
  tempo_max_bpm: number | null;
  time_signature: string | null;
  musical_key: string | null;
  key_analysis: KeyAnalysis | null;
}

export interface LibraryProject {
  id: string;
  path: string;
  display_name: string;
  relative_path: string;
  source_kind: "loose-flp" | "zip";
  modified_at_ms: number;
  size: number;
  root_id?: string;
  fingerprint: string;
  cached_analysis_state: string;
  analysis_summary: AnalysisSummary | null;
  preview_audio_override?: string | null;
}

export interface LibraryRootStatus {
  id: string;
  path: string;
  available: boolean;
  message: string | null;
}

export interface LibraryView {
  roots: LibraryRootStatus[];
  projects: LibraryProject[];
}

export interface LatestExportAudio {
  path: string;
  display_name: string;
  modified_at_ms: number;
  duration_seconds: number | null;
  manual_override: boolean;
  selection_reason: string;
}

export interface ProjectPreview {
  project: LibraryProject;
  root_path?: string;
  latest_export_audio: LatestExportAudio | null;
}

export type ProjectVersion = "original" | "autosaved" | "overwritten";
export type VersionFilter = "original_only" | "all" | "autosaved_only" | "overwritten_only";
export type SortKey = "modified" | "name";
export type SortDirection = "descending" | "ascending";

const autosavedPattern = /\(autosaved at \d{1,2}h\d{2}m?\)/i;
const overwrittenPattern = /\(overwritten at \d{1,2}h\d{2}m?\)/i;

/** Which save of a project the file is, from the last segment of its relative path. */
export function projectVersion(relativePath: string): ProjectVersion {
  const last = relativePath.slice(Math.max(relativePath.lastIndexOf("/"), relativePath.lastIndexOf("\\")) + 1);
  // Both marks hold a parenthesis: most names have none and need no pattern.
  if (!last.includes("(")) return "original";
  if (autosavedPattern.test(last)) return "autosaved";
  if (overwrittenPattern.test(last)) return "overwritten";
  return "original";
}

// What the list's filter reads of a project, made once per received record: a library of
// many thousands is filtered again on each key typed into the search.
interface FilterFields {
  version: ProjectVersion;
  text: string | undefined;
}
const filterFields = new WeakMap<LibraryProject, FilterFields>();

function fieldsOf(project: LibraryProject): FilterFields {
  let fields = filterFields.get(project);
  if (!fields) {
    fields = { version: projectVersion(project.relative_path), text: undefined };
    filterFields.set(project, fields);
  }
  return fields;
}

function searchText(fields: FilterFields, project: LibraryProject): string {
  fields.text ??= `${project.display_name}\n${project.relative_path}`.toLowerCase();
  return fields.text;
}

const versionFilterKeeps: Record<VersionFilter, (v: ProjectVersion) => boolean> = {
  original_only: (v) => v === "original",
  autosaved_only: (v) => v === "autosaved",
  overwritten_only: (v) => v === "overwritten",
  all: () => true,
};

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

function byTieBreak(a: LibraryProject, b: LibraryProject): number {
  return collator.compare(a.relative_path, b.relative_path) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

/** The projects the list shows, filtered by search text and version and sorted; ties are broken
 * in ascending order whatever the direction. */
export function visibleProjects(
  projects: readonly LibraryProject[],
  search: string,
  filter: VersionFilter,
  key: SortKey,
  direction: SortDirection,
): LibraryProject[] {
  const needle = search.trim().toLowerCase();
  const keeps = versionFilterKeeps[filter];
  const shown = projects.filter((p) => {
    const fields = fieldsOf(p);
    return keeps(fields.version) && (needle === "" || searchText(fields, p).includes(needle));
  });
  const sign = direction === "descending" ? -1 : 1;
  const primary =
    key === "name"
      ? (a: LibraryProject, b: LibraryProject) => collator.compare(a.display_name, b.display_name)
      : (a: LibraryProject, b: LibraryProject) => a.modified_at_ms - b.modified_at_ms;
  return shown.sort((a, b) => sign * primary(a, b) || byTieBreak(a, b));
}

const finite = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);
// One format, made on first use: making one costs far more than using it, and the list asks for
// each analysed project's facts whenever it places its rows.
let number3Format: Intl.NumberFormat | null = null;
const number3 = (n: number) => (number3Format ??= new Intl.NumberFormat("en-US", { maximumFractionDigits: 3, useGrouping: false })).format(n);

export interface MusicMetadata {
  parts: string[];
  label: string;
  key: string | null;
  uncertainKey: boolean;
}

/** Tempo, range, signature and key of a loose FLP whose analysis is cached; null otherwise. */
export function musicMetadata(project: LibraryProject, uncertainAria: string): MusicMetadata | null {
  const summary = project.analysis_summary;
  if (project.source_kind !== "loose-flp" || project.cached_analysis_state !== "cached" || !summary) return null;
  const parts: string[] = [];
  const labels: string[] = [];
  if (finite(summary.tempo_bpm)) {
    parts.push(`${number3(summary.tempo_bpm)} BPM`);
    labels.push(`${number3(summary.tempo_bpm)} BPM`);
  }
  if (finite(summary.tempo_min_bpm) && finite(summary.tempo_max_bpm) && summary.tempo_max_bpm > summary.tempo_min_bpm) {
    parts.push(`${number3(summary.tempo_min_bpm)} BPM - ${number3(summary.tempo_max_bpm)} BPM`);
    labels.push(`${number3(summary.tempo_min_bpm)} to ${number3(summary.tempo_max_bpm)} BPM`);
  }
  const signature = summary.time_signature?.trim();
  if (signature) {
    parts.push(signature);
    labels.push(signature);
  }
  const key = summary.musical_key?.trim() || null;
  const uncertainKey = !!key && summary.key_analysis?.certainty === "uncertain";
  if (key) {
    parts.push(key);
    labels.push(uncertainKey ? `${key}, ${uncertainAria}` : key);
  }
  if (parts.length === 0) return null;
  return { parts, label: labels.join(" · "), key, uncertainKey };
}

type RelativeWords = (key: string, params?: Record<string, string | number>) => string;
const englishRelative: RelativeWords = (key, params) =>
  ({
    "library.justNow": "Just now",
    "library.minutesAgo": `${params?.n}m ago`,
    "library.hoursAgo": `${params?.n}h ago`,
    "library.daysAgo": `${params?.n}d ago`,
  })[key] ?? key;

/** "Just now", "<n>m ago", "<n>h ago", "<n>d ago" (in the words of `t`), or the medium date from 30 days on. */
export function relativeModified(modifiedMs: number, nowMs: number, mediumDate: (ms: number) => string, t: RelativeWords = englishRelative): string {
  // A row whose time the program could not read shows none.
  if (typeof modifiedMs !== "number" || !Number.isFinite(modifiedMs)) return "";
  const minutes = Math.round((nowMs - modifiedMs) / 60000);
  if (minutes < 1) return t("library.justNow");
  if (minutes < 60) return t("library.minutesAgo", { n: minutes });
  const hours = Math.round(minutes / 60);
  if (hours < 24) return t("library.hoursAgo", { n: hours });
  const days = Math.round(hours / 24);
  if (days < 30) return t("library.daysAgo", { n: days });
  return mediumDate(modifiedMs);
}

const units = ["KB", "MB", "GB"];

/** Sizes in the projects list: bytes below 1024, then KB to GB with one decimal from 10 up. */
export function librarySize(bytes: number): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value >= 10 ? 1 : 2)} ${units[unit]}`;
}

/** Sizes in the collection panel: "0 B" for nothing, whole bytes, one decimal below 10. */
export function packagingSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

/** The package name proposed for a source: its last segment without ".flp" or ".zip". */
export function proposedPackageName(sourcePath: string, purpose: "collect" | "handoff", output: "folder" | "zip"): string {
  const segments = sourcePath.split(/[\\/]/);
  const stem = (segments[segments.length - 1] ?? "").replace(/\.(flp|zip)$/i, "") || "project";
  return `${stem}${purpose === "handoff" ? "-handoff" : "-collected"}${output === "zip" ? ".zip" : ""}`;
}

/** A folder joined with a name, with the folder's own kind of separator. */
export function joinFolder(folder: string | null | undefined, name: string): string {
  if (!folder) return name;
  const trimmed = folder.replace(/[\\/]+$/, "");
  return `${trimmed}${folder.includes("\\") ? "\\" : "/"}${name}`;
}

export interface PackagingFailure {
  kind: string;
  code?: string;
  message: string;
  detail?: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function parseJsonObject(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    const start = text.indexOf("{");
    const end = text.lastIndexOf("}");
    if (start < 0 || end <= start) return undefined;
    try {
      return JSON.parse(text.slice(start, end + 1));
    } catch {
      return undefined;
    }
  }
}

/** A packaging failure, unwrapped at most four levels deep (an error's message, `error`,
 * `cause`, `message`, a JSON text or the JSON object inside a text) until it has a kind and a
 * message. */
export function packagingReading(failure: unknown): PackagingFailure {
  let value: unknown = failure;
  for (let level = 0; level <= 4; level += 1) {
    if (isObject(value) && typeof value.kind === "string" && typeof value.message === "string") {
      const read: PackagingFailure = { kind: value.kind, message: value.message };
      if (typeof value.code === "string") read.code = value.code;
      if (typeof value.detail === "string") read.detail = value.detail;
      return read;
    }
    if (level === 4) break;
    if (value instanceof Error) value = parseJsonObject(value.message) ?? (value as { cause?: unknown }).cause;
    else if (typeof value === "string") value = parseJsonObject(value);
    else if (isObject(value)) {
      const inner = value.error ?? value.cause ?? value.message;
      value = inner;
    } else break;
  }
  return { kind: "internal", message: "Project packaging encountered an unexpected desktop error." };
}

/** What Handoff starts from: the project's preview around its freshly prepared record, and the
 * FLP chosen inside a ZIP. */
export type HandoffProjectContext = ProjectPreview & { source_candidate_id: string | null };
