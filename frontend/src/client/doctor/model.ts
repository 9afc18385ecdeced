// Project Doctor on the page: the run's states, the drop rules, the findings computed from a
// report (issue and healthy groups), the mixer inserts shown and the routing band's geometry,
// and the analysis summary a library project keeps.

import type { ProjectDoctorReport } from "../bindings";
import type { ProjectSelection } from "../library/ProjectSource";

export interface DoctorFailure {
  kind: string;
  message: string;
  detail?: string;
}

export type DoctorRunState =
  | { phase: "idle" }
  | { phase: "inspecting"; path: string }
  | { phase: "candidate"; selection: ProjectSelection }
  | { phase: "loading"; path: string; candidateId: string | null }
  | { phase: "success"; path: string; candidateId: string | null; report: Report; cachedAt?: number }
  | { phase: "failure"; path?: string; candidateId: string | null; failure: DoctorFailure };

// The report as the page reads it: the mixer may be null and the arrays may be missing.
export type Report = Omit<ProjectDoctorReport, "mixer"> & { mixer: ProjectDoctorReport["mixer"] | null };
type Plugin = ProjectDoctorReport["plugins"][number];
type Sample = ProjectDoctorReport["samples"][number];
type Issue = ProjectDoctorReport["issues"][number];
type Insert = ProjectDoctorReport["mixer"]["inserts"][number];
type Route = ProjectDoctorReport["mixer"]["routing"][number];

export const isBusy = (state: DoctorRunState) => state.phase === "inspecting" || state.phase === "loading";

/** The last segment of a path, with either kind of separator. */
export function fileName(path: string): string {
  const segments = path.split(/[\\/]/);
  return segments[segments.length - 1] || path;
}

/** What a drop of these paths does: start a run on the one project, or show why not. */
export function dropOutcome(paths: readonly string[]): { path: string } | { failure: DoctorFailure } {
  if (paths.length !== 1)
    return { failure: { kind: "invalid_input", message: "Drop one FL Studio project at a time.", detail: `${paths.length} items were dropped.` } };
  if (!/\.(flp|zip)$/i.test(paths[0]))
    return {
      failure: {
        kind: "invalid_input",
        message: "Project Doctor accepts FL Studio project files only.",
        detail: "Choose one .flp file or a .zip project source.",
      },
    };
  return { path: paths[0] };
}

const firstText = (...values: (string | null | undefined)[]) => values.map((v) => (v ?? "").trim()).find((v) => v !== "");

export const unknownPlugin = "Unknown plugin metadata";
export const unknownSample = "Unknown sample reference";

export function pluginLabel(plugin: Plugin | undefined): string {
  return (plugin && firstText(plugin.display_name, plugin.internal_name)) || unknownPlugin;
}
export function sampleLabel(sample: Sample | undefined): string {
  return (sample && firstText(sample.filename)) || unknownSample;
}

export type IssueCategory = "plugins" | "samples" | "other";
export const categoryTitle: Record<IssueCategory, string> = { plugins: "Plugins", samples: "Samples / Audio", other: "Other" };

export function issueCategory(issue: Issue): IssueCategory {
  if (issue.category === "plugin") return "plugins";
  if (issue.category === "sample") return "samples";
  return "other";
}

export function evidenceLabel(issue: Issue, report: Report): string {
  const at = issue.event_index;
  if (issue.category === "plugin")
    return at === null || at === undefined ? unknownPlugin : pluginLabel((report.plugins ?? []).find((p) => p.event_index === at));
  if (issue.category === "sample")
    return at === null || at === undefined ? unknownSample : sampleLabel((report.samples ?? []).find((s) => s.event_index === at));
  if (issue.category === "environment") return "Environment";
  return "Project";
}

export interface IssueGroup {
  key: string;
  category: IssueCategory;
  label: string;
  severity: string;
  code: string;
  title: string;
  detail: string;
  instances: Issue[];
}

export const severityRank = (severity: string) => (severity === "error" ? 3 : severity === "warning" ? 2 : 1);
const byLabel = (a: string, b: string) => a.localeCompare(b, "en");

/** Issues grouped by category, label, severity, code, title and detail; categories in their
 * fixed order, each with its groups sorted and the sum of its instances. */
export function issueCategories(report: Report): { category: IssueCategory; title: string; count: number; groups: IssueGroup[] }[] {
  const groups = new Map<string, IssueGroup>();
  for (const issue of report.issues ?? []) {
    const category = issueCategory(issue);
    const label = evidenceLabel(issue, report);
    const key = JSON.stringify([category, label, issue.severity, issue.code, issue.title, issue.detail]);
    let group = groups.get(key);
    if (!group) {
      group = { key, category, label, severity: issue.severity, code: issue.code, title: issue.title, detail: issue.detail, instances: [] };
      groups.set(key, group);
    }
    group.instances.push(issue);
  }
  const sorted = [...groups.values()].sort(
    (a, b) => severityRank(b.severity) - severityRank(a.severity) || b.instances.length - a.instances.length || byLabel(a.label, b.label),
  );
  return (["plugins", "samples", "other"] as const)
    .map((category) => {
      const inCategory = sorted.filter((g) => g.category === category);
      return { category, title: categoryTitle[category], count: inCategory.reduce((n, g) => n + g.instances.length, 0), groups: inCategory };
    })
    .filter((c) => c.groups.length > 0);
}

/** "FLP events #3, #7 · 1 instance has no FLP event index" for a group's instances. */
export function provenance(instances: readonly Issue[]): string {
  const indexed = instances.filter((i) => i.event_index !== null && i.event_index !== undefined);
  const parts: string[] = [];
  if (indexed.length > 0) parts.push(`FLP events ${indexed.map((i) => `#${i.event_index}`).join(", ")}`);
  const missing = instances.length - indexed.length;
  if (missing > 0) parts.push(`${missing} ${missing === 1 ? "instance has" : "instances have"} no FLP event index`);
  return parts.join(" · ");
}

export interface HealthyGroup {
  label: string;
  count: number;
  statuses: string[];
  eventIndexes: number[];
}

function groupHealthy<T>(items: T[], label: (item: T) => string, status: (item: T) => string, at: (item: T) => number, foldCase: boolean) {
  const groups = new Map<string, HealthyGroup>();
  for (const item of items) {
    const text = label(item);
    const key = foldCase ? text.toLowerCase() : text;
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { label: text, count: 0, statuses: [], eventIndexes: [] }));
    group.count += 1;
    const s = status(item);
    if (!group.statuses.includes(s)) group.statuses.push(s);
    group.eventIndexes.push(at(item));
  }
  return [...groups.values()].sort((a, b) => b.count - a.count || byLabel(a.label, b.label));
}

/** Plugins found exact or compatible and samples available, grouped by label. */
export function healthyCategories(report: Report): { title: string; count: number; groups: HealthyGroup[] }[] {
  const plugins = groupHealthy(
    (report.plugins ?? []).filter((p) => p.status === "exact" || p.status === "compatible"),
    pluginLabel,
    (p) => p.status,
    (p) => p.event_index,
    true,
  );
  const samples = groupHealthy(
    (report.samples ?? []).filter((s) => s.status === "available"),
    sampleLabel,
    (s) => (s.is_external ? "external" : s.status),
    (s) => s.event_index,
    false,
  );
  return [
    { title: "Plugins", groups: plugins },
    { title: "Samples / Audio", groups: samples },
  ]
    .filter((c) => c.groups.length > 0)
    .map((c) => ({ ...c, count: c.groups.reduce((n, g) => n + g.count, 0) }));
}

/** The mixer when the page can map it: present and available. */
export const usableMixer = (report: Report) => (report.mixer && report.mixer.available ? report.mixer : null);

/** The Master, every named insert, every insert with slots and every routed insert, in report order. */
export function shownInserts(mixer: { inserts: Insert[]; routing: Route[] }): Insert[] {
  const routed = new Set<number>();
  for (const r of mixer.routing ?? []) {
    routed.add(r.source_insert);
    routed.add(r.target_insert);
  }
  return (mixer.inserts ?? []).filter((i) => i.index === 0 || (i.name ?? "").trim() !== "" || (i.slots ?? []).length > 0 || routed.has(i.index));
}

export function insertLabel(inserts: readonly Insert[], index: number): string {
  const insert = inserts.find((i) => i.index === index);
  if (!insert) return "Unknown Insert";
  const base = index === 0 ? "Master" : `Insert ${index}`;
  const name = (insert.name ?? "").trim();
  return name ? `${base} · ${name}` : base;
}

export const routeTarget = (index: number) => (index === 0 ? "Master" : `Insert ${index}`);

/** Height of the routing band under the strip for this many routes. */
export const routingBandHeight = (routes: number) => Math.min(176, Math.max(84, 66 + 14 * Math.min(routes, 6)));

/** The path of route i from the source card's centre down to its depth, across and up to the
 * target's centre, with rounded corners. */
export function routePath(sourceX: number, targetX: number, i: number): { d: string; depth: number; radius: number } {
  const depth = 28 + 18 * (i % 6);
  const span = Math.abs(targetX - sourceX);
  const radius = Math.max(0, Math.min(10, span / 2, (depth - 1) / 2));
  const dir = targetX >= sourceX ? 1 : -1;
  const d = [
    `M ${sourceX} 0`,
    `L ${sourceX} ${depth - radius}`,
    `Q ${sourceX} ${depth} ${sourceX + dir * radius} ${depth}`,
    `L ${targetX - dir * radius} ${depth}`,
    `Q ${targetX} ${depth} ${targetX} ${depth - radius}`,
    `L ${targetX} 0`,
  ].join(" ");
  return { d, depth, radius };
}

export type RouteEmphasis = "ambient" | "normal" | "dim";
export function routeEmphasis(route: Route, focused: number | null): RouteEmphasis {
  if (focused === null) return "ambient";
  return route.source_insert === focused || route.target_insert === focused ? "normal" : "dim";
}

/** The summary a library project records after a fresh analysis. */
export function analysisSummary(report: Report) {
  const project = report.project;
  const key = project.key_analysis ?? null;
  return {
    playback_risk: report.playback_risk,
    portability_risk: report.portability_risk,
    issue_count: (report.issues ?? []).length,
    plugin_count: (report.plugins ?? []).length,
    sample_count: (report.samples ?? []).length,
    fl_version: project.fl_version ?? null,
    tempo_bpm: project.tempo_bpm ?? null,
    tempo_min_bpm: project.tempo_min_bpm ?? null,
    tempo_max_bpm: project.tempo_max_bpm ?? null,
    time_signature: project.time_signature ?? null,
    musical_key: project.musical_key ?? (key ? `${key.root} ${key.mode}` : null),
    key_analysis: key,
  };
}

/** The scope of the Doctor view for reading its finished tasks: [path, candidate id or null]. */
export function doctorScope(state: DoctorRunState): string | undefined {
  if (state.phase === "loading" || state.phase === "success") return JSON.stringify([state.path, state.candidateId ?? null]);
  if (state.phase === "failure" && state.path !== undefined) return JSON.stringify([state.path, state.candidateId ?? null]);
  return undefined;
}

/** The cause a failure's detail names, shown under its sentence: the first line, without the engine's exit prefix. */
export function failureCause(detail: string | null | undefined): string | null {
  const first = (detail ?? "").split("\n", 1)[0].trim();
  const cause = first.replace(/^Engine exit [^:]{1,32}: /, "").trim();
  return cause || null;
}
