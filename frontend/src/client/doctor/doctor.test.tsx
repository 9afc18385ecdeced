// Project Doctor on the page: the findings computed from a report, the mixer's inserts and route
// geometry, the drop rules, the run in the shell (counter, cache, library record, candidates,
// failure readings) and the view against a stand-in bridge.
import { afterEach, describe, expect, it, vi } from "vitest";
import { TaskStore } from "../shell/tasks";
import { bridge, buttonNamed, choose, click, mount, Refusal, settle, testShell, type Mounted } from "../library/testing";
import { onDragDrop, type DragDropEvent } from "../../window";
import { DoctorView } from "./DoctorView";
import { analysisSummary, dropOutcome, healthyCategories, issueCategories, provenance, routePath, routingBandHeight, shownInserts, type Report } from "./model";
import { DoctorRuns } from "./run";

type Issue = Report["issues"][number];
const issue = (over: Partial<Issue>): Issue => ({
  code: "PLUGIN_MISSING",
  severity: "warning",
  category: "plugin",
  title: "Plugin missing",
  detail: "Not installed",
  event_index: null,
  ...over,
});
type Plugin = Report["plugins"][number];
const plugin = (over: Partial<Plugin>): Plugin => ({
  event_index: 1,
  kind: "generator",
  internal_name: null,
  display_name: null,
  vendor: null,
  plugin_path: null,
  state_sha256: null,
  status: "exact",
  status_reason: "Installed",
  format: "vst3",
  parse_error: null,
  ...over,
});
type Sample = Report["samples"][number];
const sample = (over: Partial<Sample>): Sample => ({
  event_index: 10,
  path: "kick.wav",
  filename: "kick.wav",
  status: "available",
  is_external: false,
  is_factory_reference: false,
  ...over,
});

function report(over: Partial<Report> = {}): Report {
  return {
    project: {
      filename: "Song.flp",
      file_size: 2048,
      source_sha256: "ab".repeat(32),
      fl_version: "21.2.3",
      tempo_bpm: 128,
      tempo_min_bpm: null,
      tempo_max_bpm: null,
      time_signature: "4/4",
      musical_key: null,
      key_analysis: { root: "A", mode: "minor", confidence: 0.8, certainty: null, source: "engine", algorithm: "k" },
      channel_count: 3,
      ppq: 96,
      event_count: 12345,
      exact_roundtrip: true,
    },
    plugins: [],
    samples: [],
    mixer: null,
    environment: { os_name: "Linux", os_version: "6", architecture: "x86_64", plugin_inventories: [] },
    issues: [],
    playback_risk: "low",
    portability_risk: "medium",
    ...over,
  };
}

describe("findings of a report", () => {
  it("label, group and order issues by category, severity, instances and label", () => {
    const r = report({
      plugins: [plugin({ event_index: 4, display_name: "  ", internal_name: " Serum " }), plugin({ event_index: 5, display_name: "Pro-Q" })],
      samples: [sample({ event_index: 9, filename: "snare.wav" })],
      issues: [
        issue({ event_index: 4 }),
        issue({ event_index: 4 }),
        issue({ event_index: null }),
        issue({ event_index: 77 }), // no plugin at this event: unknown metadata, same group as the one without index
        issue({ event_index: 5, severity: "error", code: "PLUGIN_BROKEN", title: "Broken" }),
        issue({ category: "sample", code: "SAMPLE_MISSING", title: "Missing", event_index: 9 }),
        issue({ category: "sample", code: "SAMPLE_MISSING", title: "Missing", event_index: 3 }),
        issue({ category: "environment", code: "ENV", title: "Env", severity: "info" }),
        issue({ category: "mixer", code: "MIX", title: "Mix", severity: "warning", event_index: 2 }),
      ],
    });
    const categories = issueCategories(r);
    expect(categories.map((c) => [c.title, c.count])).toEqual([
      ["Plugins", 5],
      ["Samples / Audio", 2],
      ["Other", 2],
    ]);
    expect(categories[0].groups.map((g) => [g.label, g.severity, g.instances.length])).toEqual([
      ["Pro-Q", "error", 1],
      ["Serum", "warning", 2],
      ["Unknown plugin metadata", "warning", 2],
    ]);
    expect(categories[1].groups.map((g) => g.label)).toEqual(["snare.wav", "Unknown sample reference"]);
    expect(categories[2].groups.map((g) => g.label)).toEqual(["Project", "Environment"]);
    expect(provenance(categories[0].groups[2].instances)).toBe("FLP events #77 · 1 instance has no FLP event index");
    expect(provenance(categories[0].groups[1].instances)).toBe("FLP events #4, #4");
    expect(provenance([issue({}), issue({})])).toBe("2 instances have no FLP event index");
    expect(issueCategories(report())).toEqual([]);
  });

  it("group healthy plugins without regard to case and mark external samples", () => {
    const r = report({
      plugins: [
        plugin({ event_index: 1, display_name: "Serum", status: "exact" }),
        plugin({ event_index: 2, display_name: "SERUM", status: "compatible" }),
        plugin({ event_index: 3, display_name: "Gone", status: "missing" }),
        plugin({ event_index: 4, display_name: "Alpha", status: "exact" }),
      ],
      samples: [sample({ event_index: 5, is_external: true }), sample({ event_index: 6 }), sample({ event_index: 7, status: "missing" })],
    });
    const [plugins, samples] = healthyCategories(r);
    expect(plugins.groups).toEqual([
      { label: "Serum", count: 2, statuses: ["exact", "compatible"], eventIndexes: [1, 2] },
      { label: "Alpha", count: 1, statuses: ["exact"], eventIndexes: [4] },
    ]);
    expect(samples).toMatchObject({ title: "Samples / Audio", count: 2, groups: [{ label: "kick.wav", statuses: ["external", "available"] }] });
    expect(healthyCategories(report())).toEqual([]);
  });

  it("build the library summary with the key analysis when the project has no key", () => {
    const summary = analysisSummary(report({ issues: [issue({})], plugins: [plugin({})] }));
    expect(summary).toMatchObject({ issue_count: 1, plugin_count: 1, sample_count: 0, musical_key: "A minor", tempo_min_bpm: null });
    const keyed = report();
    keyed.project.musical_key = "C major";
    keyed.project.key_analysis = null;
    expect(analysisSummary(keyed)).toMatchObject({ musical_key: "C major", key_analysis: null });
  });
});

describe("mixer structure", () => {
  it("show the master, named, slotted and routed inserts in report order", () => {
    const inserts = [0, 1, 2, 3, 4, 5].map((index) => ({
      index,
      name: null as string | null,
      slots: [] as { slot_index: number; plugin_event_index: number }[],
    }));
    inserts[1].name = "Drums";
    inserts[2].name = "   ";
    inserts[3].slots = [{ slot_index: 0, plugin_event_index: 8 }];
    const shown = shownInserts({ inserts, routing: [{ source_insert: 5, target_insert: 0, kind: "send" }] });
    expect(shown.map((i) => i.index)).toEqual([0, 1, 3, 5]);
  });

  it("size the routing band and round each route's corners within its span and depth", () => {
    expect([0, 1, 2, 3, 6, 20].map(routingBandHeight)).toEqual([84, 84, 94, 108, 150, 150]);
    const cases: [number, number, number, number, number][] = [
      // source x, target x, route index, depth, radius
      [100, 300, 0, 28, 10],
      [100, 108, 1, 46, 4],
      [300, 100, 6, 28, 10],
      [50, 50, 2, 64, 0],
      [0, 500, 5, 118, 10],
    ];
    for (const [x1, x2, i, depth, radius] of cases) expect(routePath(x1, x2, i), `${x1}→${x2} #${i}`).toMatchObject({ depth, radius });
    expect(routePath(300, 100, 0).d).toBe("M 300 0 L 300 18 Q 300 28 290 28 L 110 28 Q 100 28 100 18 L 100 0");
  });
});

describe("drops", () => {
  it("read the window's drag-and-drop notifications", async () => {
    const b = bridge({});
    const seen: DragDropEvent[] = [];
    const unlisten = await onDragDrop((e) => seen.push(e));
    expect(b.named("plugin:event|listen")[0].args).toEqual({ event: "window://drag-drop" });
    b.emit("window://drag-drop", { type: "over" });
    b.emit("window://drag-drop", { type: "drop", paths: ["/m/a.flp", 7, "/m/b.zip"] });
    b.emit("window://drag-drop", { type: "drop" });
    b.emit("window://drag-drop", { type: "leave" });
    b.emit("window://drag-drop", null);
    expect(seen).toEqual([
      { type: "over" },
      { type: "drop", paths: ["/m/a.flp", "/m/b.zip"] },
      { type: "drop", paths: [] },
      { type: "leave" },
      { type: "leave" },
    ]);
    unlisten();
  });

  it("accept exactly one FLP or ZIP in any case", () => {
    const table: [string[], string | null][] = [
      [["/m/Song.FLP"], null],
      [["/m/Pack.Zip"], null],
      [["/m/a.flp", "/m/b.flp"], "2 items were dropped."],
      [[], "0 items were dropped."],
      [["/m/kick.wav"], "Choose one .flp file or a .zip project source."],
      [["/m/flp"], "Choose one .flp file or a .zip project source."],
    ];
    for (const [paths, detail] of table) {
      const outcome = dropOutcome(paths);
      if (detail === null) expect(outcome, paths.join()).toEqual({ path: paths[0] });
      else expect("failure" in outcome && outcome.failure.detail, paths.join()).toBe(detail);
    }
  });
});

// ---- the run and the view against the stand-in bridge ---------------------------------------

const loose = (path: string) => ({
  source_kind: "flp",
  source_sha256: "s",
  source_size: 1,
  candidates: [{ candidate_id: "c0", entry_path: path, file_size: 1 }],
  requires_selection: false,
});
const zipOf = (n: number) => ({
  source_kind: "zip",
  source_sha256: "z",
  source_size: 9,
  candidates: Array.from({ length: n }, (_, i) => ({ candidate_id: `c${i}`, entry_path: `Beat ${i}.flp`, file_size: 3 })),
  requires_selection: n > 1,
});

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  delete window.webkit;
});

describe("the Doctor run", () => {
  it("inspects a dropped file, misses the cache and analyses it as a background task", async () => {
    const b = bridge({
      inspect_project_source: (a: Record<string, unknown>) => loose(String(a.path)),
      get_cached_project_analysis: null,
      analyze_project: report(),
    });
    const tasks = new TaskStore();
    const runs = new DoctorRuns(tasks);
    await runs.drop(["/m/Song.FLP"]);
    expect(b.calls.map((c) => c.cmd)).toEqual(["inspect_project_source", "get_cached_project_analysis", "analyze_project"]);
    expect(b.named("analyze_project")[0].args).toEqual({ path: "/m/Song.FLP", candidateId: null });
    expect(runs.current()).toMatchObject({ phase: "success", path: "/m/Song.FLP", candidateId: null });
    expect((runs.current() as { cachedAt?: number }).cachedAt).toBeUndefined();
    expect(tasks.list()).toMatchObject([{ title: "Project Doctor · Song.FLP", destination: "doctor", state: "completed", scope: '["/m/Song.FLP",null]' }]);
    expect(runs.inProgress()).toBe(false);
  });

  it("takes a cached report unless forced, and records a library project's summary only after a fresh analysis", async () => {
    const b = bridge({
      prepare_library_project_analysis: { id: "p1", path: "/lib/Song.flp", fingerprint: "sha256:f" },
      get_cached_project_analysis: { report: report(), analyzed_at_ms: 1_700_000_000_000 },
      analyze_project: report({ issues: [issue({})] }),
      record_project_analysis: null,
    });
    const runs = new DoctorRuns(new TaskStore());
    await runs.start({ path: "/lib/Song.flp", project: { id: "p1" }, candidateId: null });
    expect(runs.current()).toMatchObject({ phase: "success", cachedAt: 1_700_000_000_000 });
    expect(b.named("analyze_project")).toHaveLength(0);
    expect(b.named("record_project_analysis")).toHaveLength(0);

    await runs.start({ path: "/lib/Song.flp", project: { id: "p1" }, candidateId: null, force: true });
    await settle();
    expect(b.named("get_cached_project_analysis")).toHaveLength(1);
    expect(b.named("record_project_analysis")[0].args).toMatchObject({ projectId: "p1", fingerprint: "sha256:f", summary: { issue_count: 1 } });

    // "Reanalyze" from the view carries no library project: nothing is recorded.
    await runs.start({ path: "/lib/Song.flp", candidateId: null, force: true });
    expect(b.named("record_project_analysis")).toHaveLength(1);
  });

  it("ignores a start while running, and a stale run does not change the state", async () => {
    let release: (v: unknown) => void = () => undefined;
    const b = bridge({ get_cached_project_analysis: null, analyze_project: () => new Promise((r) => (release = r)) });
    const runs = new DoctorRuns(new TaskStore());
    const first = runs.start({ path: "/m/a.flp", candidateId: null });
    await settle();
    await runs.start({ path: "/m/b.flp", candidateId: null });
    expect(b.named("analyze_project")).toHaveLength(1);
    const counter = runs.runCounter();
    runs.close();
    expect(runs.runCounter()).toBe(counter + 1);
    release(report());
    await first;
    expect(runs.current()).toEqual({ phase: "idle" });
  });

  it("stops at the candidate panel for a ZIP of three and skips it for a ZIP of one", async () => {
    const b = bridge({
      inspect_project_source: (a: Record<string, unknown>) => (String(a.path).includes("three") ? zipOf(3) : zipOf(1)),
      get_cached_project_analysis: null,
      analyze_project: report(),
    });
    const runs = new DoctorRuns(new TaskStore());
    await runs.drop(["/m/three.zip"]);
    expect(runs.current()).toMatchObject({ phase: "candidate", selection: { candidateId: null } });
    expect(b.named("analyze_project")).toHaveLength(0);
    await runs.drop(["/m/one.zip"]);
    expect(b.named("analyze_project")[0].args).toEqual({ path: "/m/one.zip", candidateId: "c0" });
  });

  it("reads failures of each step into the failure state", async () => {
    const cases: [Record<string, unknown>, { kind: string; message: string; detail?: string }][] = [
      [
        { inspect_project_source: new Refusal({ kind: "engine_failure", message: "Engine said no", detail: "exit 3" }) },
        { kind: "engine_failure", message: "Engine said no", detail: "exit 3" },
      ],
      [{ inspect_project_source: new Refusal({ kind: "invalid_input", message: "Bad path" }) }, { kind: "internal", message: "Bad path" }],
      [
        { inspect_project_source: { source_kind: "flp", candidates: [] } },
        { kind: "engine_failure", message: "This project source contains no FL Studio project." },
      ],
      [
        {
          inspect_project_source: loose("x"),
          get_cached_project_analysis: null,
          analyze_project: new Refusal({ kind: "not_flp", message: "Not a project", detail: "header" }),
        },
        { kind: "not_flp", message: "Not a project", detail: "header" },
      ],
      [
        { inspect_project_source: loose("x"), get_cached_project_analysis: null, analyze_project: new Refusal("boom") },
        {
          kind: "internal",
          message: "Project Doctor encountered an unexpected desktop error.",
          detail: "The desktop bridge returned an unrecognized failure response.",
        },
      ],
    ];
    for (const [answers, failure] of cases) {
      bridge(answers);
      const tasks = new TaskStore();
      const runs = new DoctorRuns(tasks);
      await runs.drop(["/m/x.flp"]);
      expect(runs.current(), JSON.stringify(answers)).toEqual({ phase: "failure", path: "/m/x.flp", candidateId: null, failure });
      expect(tasks.list()[0].state).toBe("failed");
    }
  });

  it("refuses a drop of two files without starting anything and ignores drops during a run", async () => {
    const b = bridge({ inspect_project_source: () => new Promise(() => undefined) });
    const runs = new DoctorRuns(new TaskStore());
    await runs.drop(["/m/a.flp", "/m/b.flp"]);
    expect(runs.current()).toMatchObject({ phase: "failure", failure: { message: "Drop one FL Studio project at a time.", detail: "2 items were dropped." } });
    expect(b.calls).toHaveLength(0);
    void runs.drop(["/m/a.flp"]);
    await settle();
    await runs.drop(["/m/a.flp", "/m/b.flp"]);
    expect(runs.current()).toEqual({ phase: "inspecting", path: "/m/a.flp" });
  });

  it("shows a dialog failure and starts nothing when the dialog is cancelled", async () => {
    let dialog: unknown = null;
    const b = bridge({ "plugin:dialog|open": () => dialog });
    const runs = new DoctorRuns(new TaskStore());
    await runs.choose();
    expect(runs.current()).toEqual({ phase: "idle" });
    expect(b.named("plugin:dialog|open")[0].args).toMatchObject({ options: { filters: [{ name: "FL Studio project", extensions: ["flp", "zip"] }] } });
    dialog = new Refusal("no portal");
    await runs.choose();
    expect(runs.current()).toMatchObject({
      phase: "failure",
      failure: { kind: "internal", message: "The native file picker could not be opened.", detail: "no portal" },
    });
  });
});

describe("the Doctor view", () => {
  const show = async (runs: DoctorRuns) => {
    mounted = mount();
    await mounted.render(testShell({ entry: { destination: "doctor" }, doctorRuns: runs }), <DoctorView />);
  };

  it("shows the report: round trip, counts, grouped issues, lazily built healthy findings and the mixer", async () => {
    bridge({});
    const runs = new DoctorRuns(new TaskStore());
    runs.set({
      phase: "success",
      path: "/m/Song.flp",
      candidateId: null,
      report: report({
        plugins: [plugin({ event_index: 4, display_name: "Serum" }), plugin({ event_index: 6, display_name: "Gone", status: "missing" })],
        issues: [issue({ event_index: 6 }), issue({ event_index: 6 })],
        mixer: {
          available: true,
          inserts: [
            { index: 0, name: null, slots: [] },
            {
              index: 1,
              name: "Lead",
              slots: [
                { slot_index: 0, plugin_event_index: 4 },
                { slot_index: 1, plugin_event_index: 99 },
              ],
            },
            { index: 2, name: null, slots: [] },
          ],
          routing: [{ source_insert: 1, target_insert: 0, kind: "send" }],
        },
      }),
    });
    await show(runs);
    const text = document.body.textContent ?? "";
    expect(text).toContain("Exact round-trip");
    expect(document.querySelector('[data-testid="doctor-issue-count"]')?.textContent).toBe("2 issues found");
    expect(text).toContain("Results describe the source and local environment at analysis time.");
    const group = [...document.querySelectorAll("details")].find((d) => d.querySelector("summary")?.textContent?.startsWith("Gone"))!;
    group.open = true;
    group.dispatchEvent(new Event("toggle"));
    await settle();
    expect(group.textContent).toContain("2 instances affected");
    expect(group.textContent).toContain("FLP events #6, #6");
    expect(buttonNamed("✓ Serum")).not.toBeNull(); // the slot shows its plugin
    // Healthy findings are built only once their disclosure opens.
    const healthy = [...document.querySelectorAll("details")].find((d) => d.querySelector("summary")?.textContent === "Healthy / Normal")!;
    expect(healthy.querySelector(".disclosure-body")).toBeNull();
    healthy.open = true;
    healthy.dispatchEvent(new Event("toggle"));
    await settle();
    expect(healthy.querySelector(".disclosure-body")?.textContent).toContain("Serum");
    // Mixer: the Master and the named insert, not the empty unrouted insert 2.
    expect([...document.querySelectorAll("[data-insert-index]")].map((c) => c.getAttribute("aria-label"))).toEqual(["Master", "Insert 1 · Lead"]);
    expect(text).toContain("? Unresolved event #99");
    expect(text).toContain("1 incoming · 0 outgoing");
    expect(text).toContain("0 incoming · 1 outgoing → Master");
    await click(buttonNamed("Show routes for Insert 1 · Lead"));
    expect(buttonNamed("Hide routes for Insert 1 · Lead")).not.toBeNull();
    await click(buttonNamed("Routing"));
    expect(document.body.textContent).toContain("Focused on Insert 1 · Lead");
  });

  it("shows the empty mixer text under both tabs when the report has no mixer", async () => {
    bridge({});
    const runs = new DoctorRuns(new TaskStore());
    runs.set({ phase: "success", path: "/m/Song.flp", candidateId: null, report: report({ mixer: null }), cachedAt: Date.UTC(2026, 0, 2, 3, 4) });
    await show(runs);
    const empty = "This FLP does not expose a mixer region that Brisel can map safely.";
    expect(document.body.textContent).toContain(empty);
    await click(buttonNamed("Routing"));
    expect(document.body.textContent).toContain(empty);
    expect(document.body.textContent).toMatch(/Source verified unchanged · Analysis from Jan 2, 2026/);
  });

  it("keeps 'Analyze selected FLP' disabled until an FLP is chosen, then analyses it", async () => {
    const b = bridge({ inspect_project_source: zipOf(3), get_cached_project_analysis: null, analyze_project: report() });
    const runs = new DoctorRuns(new TaskStore());
    await runs.drop(["/m/three.zip"]);
    await show(runs);
    const analyze = buttonNamed("Analyze selected FLP")!;
    expect(analyze.disabled).toBe(true);
    await choose("Project inside ZIP", "Beat 2.flp");
    expect(buttonNamed("Analyze selected FLP")!.disabled).toBe(false);
    await click(buttonNamed("Analyze selected FLP"));
    expect(b.named("analyze_project")[0].args).toEqual({ path: "/m/three.zip", candidateId: "c2" });
    expect(document.querySelector('[data-testid="doctor-report"]')).not.toBeNull();
  });

  it("names a failure's cause under its sentence, without the engine's exit prefix", async () => {
    bridge({});
    const runs = new DoctorRuns(new TaskStore());
    const cases: [string, string | null][] = [
      ["Engine exit 1: The FL Studio project could not be parsed.", "The FL Studio project could not be parsed."],
      ["Engine exit 3 with no diagnostic output.", "Engine exit 3 with no diagnostic output."],
      ["first line\nsecond line", "first line"],
      ["", null],
    ];
    await show(runs);
    for (const [detail, cause] of cases) {
      runs.set({
        phase: "failure",
        path: "/m/Damaged.flp",
        candidateId: null,
        failure: { kind: "engine_failure", message: "Project Doctor could not analyze this FLP.", detail },
      });
      await settle();
      expect(document.querySelector(".error-panel .cause")?.textContent ?? null, detail).toBe(cause);
    }
  });

  it("shows a failure with its kind, detail and retry, and falls back when a report cannot be shown", async () => {
    const b = bridge({ inspect_project_source: zipOf(1), get_cached_project_analysis: null, analyze_project: report() });
    const runs = new DoctorRuns(new TaskStore());
    runs.set({ phase: "failure", path: "/m/x.zip", candidateId: null, failure: { kind: "engine_failure", message: "Engine stopped", detail: "trace" } });
    await show(runs);
    expect(document.body.textContent).toContain("Analysis stopped · the Engine failed");
    expect(document.querySelector("pre")?.textContent).toBe("trace");
    expect(document.querySelector(".error-panel .cause")?.textContent).toBe("trace");
    await click(buttonNamed("Try again"));
    expect(b.named("analyze_project").map((c) => c.args)).toEqual([{ path: "/m/x.zip", candidateId: "c0" }]);
    expect(runs.current().phase).toBe("success");

    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const broken = report();
    (broken as { project: unknown }).project = null;
    runs.set({ phase: "success", path: "/m/x.zip", candidateId: null, report: broken });
    await settle();
    expect(document.body.textContent).toContain("Report presentation failed");
    quiet.mockRestore();
    await click(buttonNamed("Choose project again"));
    expect(runs.current()).toEqual({ phase: "idle" });
  });
});
