// The library view's rules (versions, list order, names, sizes, failure unwrapping) and the view
// itself against a stand-in bridge: change events, the preview's life, Handoff preparation, the
// collection panel's commands and the audio player.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AudioPlayer, formatClock, rampGain } from "./AudioPlayer";
import { CollectionPanel } from "./CollectionPanel";
import { lookup } from "../shell/texts";
import { LibraryView } from "./LibraryView";
import {
  joinFolder,
  librarySize,
  musicMetadata,
  packagingReading,
  packagingSize,
  projectVersion,
  proposedPackageName,
  relativeModified,
  visibleProjects,
  type LibraryProject,
  type LibraryView as LibraryIndexReply,
} from "./model";
import { requestStartupLibrary } from "./startup";
import { getProjectLibrary } from "../bindings";
import { ShellContext } from "../shell/context";
import { bridge, buttonNamed, byLabel, change, choose, click, combobox, mount, Refusal, settle, testShell, type Mounted } from "./testing";

const project = (over: Partial<LibraryProject>): LibraryProject => ({
  id: "project-1",
  path: "/music/Song.flp",
  display_name: "Song",
  relative_path: "Song.flp",
  source_kind: "loose-flp",
  modified_at_ms: 1_000,
  size: 10,
  fingerprint: "sha256:a",
  cached_analysis_state: "not_analyzed",
  analysis_summary: null,
  ...over,
});

describe("project list rules", () => {
  it("tell versions from the last path segment only", () => {
    const table: [string, string][] = [
      ["Song (autosaved at 3h05m).flp", "autosaved"],
      ["Song (AUTOSAVED AT 12h30).flp", "autosaved"],
      ["Song (Overwritten at 12h30).flp", "overwritten"],
      ["Song (autosaved at 123h05m).flp", "original"],
      ["Song (autosaved at 3h5m).flp", "original"],
      ["Old (autosaved at 3h05m)/Song.flp", "original"],
      ["Beats\\Song (overwritten at 1h00).zip", "overwritten"],
    ];
    for (const [path, version] of table) expect(projectVersion(path), path).toBe(version);
  });

  it("filter by version and search text, sort with ascending tie-breaks in both directions", () => {
    const projects = [
      project({ id: "b", display_name: "Track 10", relative_path: "x/Track 10.flp", modified_at_ms: 5 }),
      project({ id: "a", display_name: "track 2", relative_path: "x/track 2.flp", modified_at_ms: 5 }),
      project({ id: "d", display_name: "Same", relative_path: "b/Same.flp", path: "/1", modified_at_ms: 9 }),
      project({ id: "c", display_name: "Same", relative_path: "a/Same.flp", path: "/2", modified_at_ms: 9 }),
      project({ id: "e", display_name: "Same", relative_path: "a/Same.flp", path: "/2", modified_at_ms: 9 }),
      project({ id: "auto", display_name: "Song", relative_path: "Song (autosaved at 3h05m).flp" }),
    ];
    const ids = (...args: Parameters<typeof visibleProjects> extends [unknown, ...infer R] ? R : never) => visibleProjects(projects, ...args).map((p) => p.id);
    expect(ids("", "original_only", "name", "ascending")).toEqual(["c", "e", "d", "a", "b"]);
    expect(ids("", "original_only", "name", "descending")).toEqual(["b", "a", "c", "e", "d"]);
    expect(ids("", "original_only", "modified", "descending")).toEqual(["c", "e", "d", "a", "b"]);
    expect(ids("", "autosaved_only", "name", "ascending")).toEqual(["auto"]);
    expect(ids("  B/SAME ", "all", "name", "ascending")).toEqual(["d"]);
    expect(ids("", "all", "modified", "ascending")).toEqual(["a", "b", "c", "e", "d", "auto"]);
  });

  it("propose package names and join them to default folders", () => {
    expect(proposedPackageName("C:\\Music\\Beat.FLP", "collect", "zip")).toBe("Beat-collected.zip");
    expect(proposedPackageName("/music/Beat.FLP", "collect", "folder")).toBe("Beat-collected");
    expect(proposedPackageName("/music/Beat.FLP", "handoff", "zip")).toBe("Beat-handoff.zip");
    expect(proposedPackageName("/music/.zip", "collect", "zip")).toBe("project-collected.zip");
    expect(proposedPackageName("/music/Beat.flp.zip", "collect", "folder")).toBe("Beat.flp-collected");
    expect(joinFolder(null, "n")).toBe("n");
    expect(joinFolder("C:\\Exports\\", "n")).toBe("C:\\Exports\\n");
    expect(joinFolder("/home/u/exports//", "n")).toBe("/home/u/exports/n");
    expect(joinFolder("/", "n")).toBe("/n");
  });

  it("format sizes, times and music metadata", () => {
    const sizes: [number, string, string][] = [
      [0, "0 B", "0 B"],
      [1023, "1023 B", "1023 B"],
      [1024, "1.00 KB", "1.0 KB"],
      [10 * 1024, "10.0 KB", "10 KB"],
      [1536 * 1024 * 1024, "1.50 GB", "1.5 GB"],
      [5 * 1024 ** 4, "5120.0 GB", "5120 GB"],
    ];
    for (const [bytes, list, panel] of sizes) expect([librarySize(bytes), packagingSize(bytes)], String(bytes)).toEqual([list, panel]);
    expect(packagingSize(Number.NaN)).toBe("0 B");

    const minute = 60_000;
    const date = () => "medium";
    expect([0.4, 59.4, 89, 60 * 23.4, 60 * 24 * 29.4, 60 * 24 * 30].map((m) => relativeModified(0, m * minute, date))).toEqual([
      "Just now",
      "59m ago",
      "1h ago",
      "23h ago",
      "29d ago",
      "medium",
    ]);
    const ko = (key: string, params?: Record<string, string | number>) => lookup("ko", key, params);
    expect([0.4, 59.4, 89, 60 * 24 * 2].map((m) => relativeModified(0, m * minute, date, ko))).toEqual(["방금", "59분 전", "1시간 전", "2일 전"]);
    for (const key of ["library.version.all", "library.sort.modified", "library.direction.ascending", "library.notAnalyzed", "library.doctorCached"])
      expect(lookup("ko", key), key).not.toBe(lookup("en", key));

    const summary = {
      playback_risk: "low",
      portability_risk: "low",
      issue_count: 0,
      plugin_count: 0,
      sample_count: 0,
      fl_version: null,
      tempo_bpm: 128.12345,
      tempo_min_bpm: 120,
      tempo_max_bpm: 140,
      time_signature: " 4/4 ",
      musical_key: "A minor",
      key_analysis: { root: "A", mode: "minor", certainty: "uncertain" },
    };
    const cached = project({ cached_analysis_state: "cached", analysis_summary: summary });
    expect(musicMetadata(cached, "uncertain")).toEqual({
      parts: ["128.123 BPM", "120 BPM - 140 BPM", "4/4", "A minor"],
      label: "128.123 BPM · 120 to 140 BPM · 4/4 · A minor, uncertain",
      key: "A minor",
      uncertainKey: true,
    });
    expect(musicMetadata({ ...cached, source_kind: "zip" }, "u")).toBeNull();
    expect(musicMetadata({ ...cached, analysis_summary: { ...summary, tempo_max_bpm: 120, tempo_min_bpm: 120 } }, "u")?.parts).not.toContain(
      "120 BPM - 120 BPM",
    );
  });

  it("unwrap packaging failures at most four levels deep", () => {
    const inner = { kind: "engine_failure", code: "E1", message: "Engine failed.", detail: "d" };
    const table: [unknown, string][] = [
      [inner, "Engine failed."],
      [JSON.stringify(inner), "Engine failed."],
      [`Command failed: ${JSON.stringify(inner)} (exit 2)`, "Engine failed."],
      [new Error(JSON.stringify(inner)), "Engine failed."],
      [{ error: { cause: inner } }, "Engine failed."],
      [{ message: JSON.stringify(inner) }, "Engine failed."],
      [{ error: { error: { error: { error: inner } } } }, "Engine failed."],
      [{ error: { error: { error: { error: { error: inner } } } } }, "Project packaging encountered an unexpected desktop error."],
      ["not json", "Project packaging encountered an unexpected desktop error."],
      [{ kind: 3, message: "x" }, "Project packaging encountered an unexpected desktop error."],
    ];
    for (const [failure, message] of table) expect(packagingReading(failure).message, JSON.stringify(String(failure))).toBe(message);
    expect(packagingReading(inner)).toEqual(inner);
  });

  it("show playback times and ramp the gain along smoothstep", () => {
    expect([0, 59.9, 61, 3600, 3725, -5, Number.NaN].map(formatClock)).toEqual(["0:00", "0:59", "1:01", "1:00:00", "1:02:05", "0:00", "0:00"]);
    expect([rampGain(0, 1, 0), rampGain(0, 1, 0.5), rampGain(0, 1, 1), rampGain(1, 0, 2)]).toEqual([0, 0.5, 1, 0]);
  });
});

const index = (projects: LibraryProject[]) => ({
  roots: [
    { id: "root-1", path: "/music", available: true, message: null },
    { id: "root-2", path: "/gone", available: false, message: "This folder is missing." },
  ],
  projects,
});
const zipProject = project({ id: "zip-1", path: "/music/Pack.zip", display_name: "Pack", relative_path: "Pack.zip", source_kind: "zip" });
const zipInspection = {
  source_kind: "zip",
  source_sha256: "f".repeat(64),
  source_size: 2048,
  requires_selection: true,
  candidates: [
    { candidate_id: "c1", entry_path: "Pack/One.flp", file_size: 10 },
    { candidate_id: "c2", entry_path: "Pack/Two.flp", file_size: 20 },
  ],
};

let view: Mounted;
afterEach(() => view?.unmount());

describe("library view", () => {
  it("shows the row menu in Korean", async () => {
    const song = project({});
    bridge({ get_project_library: index([song]) });
    view = mount();
    await view.render(testShell({ locale: "ko", t: (key, params) => lookup("ko", key, params) }), <LibraryView />);
    const row = document.querySelector(`[data-project-id="${song.id}"]`)!;
    await act(async () => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    const items = [...document.querySelectorAll("[role='menu'] [role='menuitem']")].map((i) => i.textContent);
    const keys = ["openFlp", "preview", "doctor", "handoff", "showInFolder", "copyPath"];
    expect(items).toEqual(keys.map((k) => lookup("ko", `library.menu.${k}`)));
    for (const k of keys) expect(lookup("ko", `library.menu.${k}`), k).not.toBe(lookup("en", `library.menu.${k}`));
  });

  it("follows change events, closes a preview whose project is gone and reports it", async () => {
    const song = project({});
    const b = bridge({
      get_project_library: index([song]),
      get_project_preview: { project: song, root_path: "/music", latest_export_audio: null },
      inspect_project_source: { ...zipInspection, source_kind: "loose-flp", requires_selection: false, candidates: [zipInspection.candidates[0]] },
    });
    const shell = testShell({ entry: { destination: "library", detail: "preview", projectId: song.id } });
    view = mount();
    await view.render(shell, <LibraryView />);
    expect(document.querySelector('[data-testid="project-count"]')?.textContent).toBe("1 / 1");
    expect(document.body.textContent).toContain("1 folder is unavailable. Brisel keeps the registration");
    expect(byLabel("Brisel Preview")?.textContent).toContain("Loose FLP");

    b.emit("project-library://changed", index([song, project({ id: "project-2", display_name: "Other", relative_path: "Other.flp" })]));
    expect(document.querySelector('[data-testid="project-count"]')?.textContent).toBe("2 / 2");
    expect(shell.replaceEntry).not.toHaveBeenCalled();

    b.emit("project-library://changed", index([]));
    expect(shell.replaceEntry).toHaveBeenCalledWith({ destination: "library" });
    expect(document.body.textContent).toContain("No FLP or ZIP project sources were found");
  });

  it("shows a name that is not UTF-8 with U+FFFD and hands the program back its own path text", async () => {
    // The program's paths carry a byte that is not UTF-8 (here 0xE9) as U+10FFE9.
    const root = "/music/Caf\u{10FFE9} Beats";
    const song = project({ path: `${root}/Demo \u{10FFE9}t\u{10FFE9}.flp`, display_name: "Demo \uFFFDt\uFFFD", relative_path: "Demo \uFFFDt\uFFFD.flp" });
    const b = bridge({
      get_project_library: { roots: [{ id: "root-1", path: root, available: true, message: null }], projects: [song] },
      get_project_preview: { project: song, root_path: root, latest_export_audio: null },
      inspect_project_source: { ...zipInspection, source_kind: "loose-flp", requires_selection: false, candidates: [zipInspection.candidates[0]] },
    });
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text: string) => void copied.push(text) } });
    try {
      view = mount();
      await view.render(testShell({ entry: { destination: "library", detail: "preview", projectId: song.id } }), <LibraryView />);
      expect(document.querySelector(".root-chips .path")?.textContent).toBe("/music/Caf\uFFFD Beats");
      const row = document.querySelector(`[data-project-id="${song.id}"]`)!;
      await act(async () => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
      await click(buttonNamed("Copy project path"));
      expect(copied).toEqual(["/music/Caf\uFFFD Beats/Demo \uFFFDt\uFFFD.flp"]);
      expect(document.body.textContent).not.toMatch(/[\u{10FF80}-\u{10FFFF}]/u);
      expect(b.named("inspect_project_source").map((c) => c.args)).toEqual([{ path: song.path }]);
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("takes the index asked for at the page's start, shown in its first render, once", async () => {
    const b = bridge({ get_project_library: index([project({})]) });
    requestStartupLibrary(() => getProjectLibrary() as Promise<LibraryIndexReply>);
    await settle();
    view = mount();
    // The controls are disabled while an index is being read: an index that is in is shown ready
    // from the first render, never greyed out for a moment after it.
    const disabledStates: boolean[] = [];
    const watch = new MutationObserver(() => disabledStates.push(buttonNamed("Refresh")?.disabled ?? true));
    watch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
    act(() =>
      view.root.render(
        <ShellContext.Provider value={testShell()}>
          <LibraryView />
        </ShellContext.Provider>,
      ),
    );
    expect(document.querySelectorAll("[data-project-id]")).toHaveLength(1);
    expect(buttonNamed("Refresh")?.disabled).toBe(false);
    await settle();
    watch.disconnect();
    expect(disabledStates).not.toContain(true);
    expect(buttonNamed("Refresh")?.disabled).toBe(false);
    expect(b.named("get_project_library")).toHaveLength(1);
    // A view created later asks for itself.
    act(() =>
      view.root.render(
        <ShellContext.Provider value={testShell()}>
          <p />
        </ShellContext.Provider>,
      ),
    );
    await view.render(testShell(), <LibraryView />);
    expect(b.named("get_project_library")).toHaveLength(2);
    expect(document.querySelectorAll("[data-project-id]")).toHaveLength(1);
  });

  it("takes the index asked for at the page's start still on its way at the first render, and shows it once in", async () => {
    const b = bridge({ get_project_library: index([project({})]) });
    requestStartupLibrary(() => getProjectLibrary() as Promise<LibraryIndexReply>);
    view = mount();
    act(() =>
      view.root.render(
        <ShellContext.Provider value={testShell()}>
          <LibraryView />
        </ShellContext.Provider>,
      ),
    );
    expect(document.querySelectorAll("[data-project-id]")).toHaveLength(0);
    expect(buttonNamed("Refresh")?.disabled).toBe(true);
    await settle();
    expect(document.querySelectorAll("[data-project-id]")).toHaveLength(1);
    expect(buttonNamed("Refresh")?.disabled).toBe(false);
    expect(b.named("get_project_library")).toHaveLength(1);
  });

  it("explains settings that were set aside at start-up, naming the kept file", async () => {
    bridge({
      get_project_library: { roots: [], projects: [] },
      get_project_library_notice: {
        kind: "settings_recovered",
        message: "Project Library settings were damaged and have been set aside. The library starts empty; add your project folders again.",
        detail: "Kept as project-library.damaged-1a2b.json.",
      },
    });
    view = mount();
    await view.render(testShell(), <LibraryView />);
    const shown = document.querySelector('[data-testid="library-notice"]')?.textContent ?? "";
    expect(shown).toContain("have been set aside");
    expect(shown).toContain("project-library.damaged-1a2b.json");
    // No folder is registered: the list says what to do rather than that nothing was found.
    expect(document.body.textContent).toContain("Add a project folder to see its projects.");
    expect(document.body.textContent).not.toContain("were found in the available registered folders");
  });

  it("shows a folder that could not be watched with its note, not as watched", async () => {
    bridge({
      get_project_library: {
        roots: [
          { id: "root-1", path: "/music", available: true, message: null },
          { id: "root-3", path: "/big", available: true, message: "This folder could not be watched. Refresh the library to see changes." },
        ],
        projects: [project({})],
      },
    });
    view = mount();
    await view.render(testShell(), <LibraryView />);
    const chips = [...document.querySelectorAll(".root-chips li")].map((li) => li.querySelector(".ok, .warning")?.textContent);
    expect(chips).toEqual(["Watching for FLP and ZIP changes", "This folder could not be watched. Refresh the library to see changes."]);
    expect(document.querySelectorAll(".root-chips .warning")).toHaveLength(1);
  });

  it("says an unavailable folder without a note is unavailable, and draws a row that lacks its time and size", async () => {
    bridge({
      get_project_library: {
        roots: [{ id: "root-2", path: "/gone", available: false, message: null }],
        projects: [project({ modified_at_ms: null as unknown as number, size: undefined as unknown as number })],
      },
    });
    view = mount();
    await view.render(testShell(), <LibraryView />);
    expect(document.querySelector(".root-chips li .warning")?.textContent).toBe("Unavailable");
    const row = document.querySelector(".library")?.textContent ?? "";
    expect(row).toContain("Song");
    expect(row).not.toMatch(/undefined|NaN|null/);
  });

  it("says so while a shown list is indexed again", async () => {
    let release: (value: unknown) => void = () => undefined;
    let round = 0;
    bridge({
      get_project_library: { roots: [{ id: "root-1", path: "/music", available: true, message: null }], projects: [project({})] },
      refresh_project_library: () => (++round === 1 ? new Promise((resolve) => (release = resolve)) : null),
    });
    view = mount();
    await view.render(testShell(), <LibraryView />);
    expect(document.querySelector("[role='status']")).toBeNull();
    await click(buttonNamed("Refresh"));
    expect(document.querySelector(".card-head [role='status']")?.textContent).toContain("Indexing");
    await act(async () => release({ roots: [{ id: "root-1", path: "/music", available: true, message: null }], projects: [project({})] }));
    await settle();
    expect(document.querySelector(".card-head [role='status']")).toBeNull();
  });

  it("filters and orders the list from the toolbar's selects", async () => {
    bridge({
      get_project_library: index([
        project({ id: "beta", display_name: "Beta", relative_path: "Beta.flp", modified_at_ms: 1 }),
        project({ id: "alpha", display_name: "Alpha", relative_path: "Alpha.flp", modified_at_ms: 2 }),
        project({ id: "auto", display_name: "Beta", relative_path: "Beta (autosaved at 3h05m).flp", modified_at_ms: 3 }),
      ]),
    });
    view = mount();
    await view.render(testShell(), <LibraryView />);
    const rows = () => [...document.querySelectorAll("[data-project-id]")].map((r) => r.getAttribute("data-project-id"));
    expect(rows()).toEqual(["alpha", "beta"]);
    const steps: [string, string, string[]][] = [
      ["Sort by", "Name", ["beta", "alpha"]],
      ["Direction", "Ascending", ["alpha", "beta"]],
      ["Versions", "Autosaved only", ["auto"]],
      ["Versions", "All versions", ["alpha", "auto", "beta"]],
    ];
    for (const [select, option, expected] of steps) {
      await choose(select, option);
      expect([combobox(select)?.querySelector(".select-value")?.textContent, rows()]).toEqual([option, expected]);
    }
  });

  it("draws only the rows near the window of a long list, sorted, searched and with menus over the whole of it", async () => {
    const count = 5000;
    bridge({
      get_project_library: index(
        Array.from({ length: count }, (_, i) =>
          project({ id: `p${i}`, path: `/music/P${i}.flp`, display_name: `P${i}`, relative_path: `P${i}.flp`, modified_at_ms: i }),
        ),
      ),
    });
    // The list's top against the window: scrolled down by `scrolled` pixels, 48 a row.
    let scrolled = 0;
    const rect = Element.prototype.getBoundingClientRect;
    const spy = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return this.classList.contains("project-list") ? ({ top: -scrolled, bottom: 0, height: 0 } as DOMRect) : rect.call(this);
    });
    try {
      const shell = testShell();
      view = mount();
      await view.render(shell, <LibraryView />);
      const drawn = () => [...document.querySelectorAll("[data-project-id]")];
      const at = (position: number) =>
        drawn()
          .find((r) => r.getAttribute("aria-posinset") === String(position))
          ?.getAttribute("data-project-id");
      expect(drawn().length).toBeLessThan(100);
      expect([at(1), drawn()[0].getAttribute("aria-setsize")]).toEqual([`p${count - 1}`, String(count)]);

      scrolled = 48 * 3000;
      await act(async () => void document.body.dispatchEvent(new Event("scroll")));
      expect([drawn().length < 100, at(1), at(3001)]).toEqual([true, undefined, `p${count - 3001}`]);
      await choose("Direction", "Ascending");
      expect(at(3001)).toEqual("p3000");
      const row = document.querySelector('[data-project-id="p3000"]')!;
      await act(async () => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
      await click(buttonNamed("Open Preview"));
      expect(shell.navigate).toHaveBeenCalledWith({ destination: "library", detail: "preview", projectId: "p3000" });

      // A search that leaves few rows draws them all, from the top, whatever the scroll.
      await change(document.querySelector("input[type='search']"), "P4999");
      expect(drawn().map((r) => r.getAttribute("data-project-id"))).toEqual(["p4999"]);
    } finally {
      spy.mockRestore();
    }
  });

  it("opens the preview for a ZIP's Doctor and keeps Doctor and Handoff off until an FLP is chosen", async () => {
    bridge({
      get_project_library: index([zipProject]),
      get_project_preview: { project: zipProject, latest_export_audio: null },
      inspect_project_source: zipInspection,
    });
    const shell = testShell();
    view = mount();
    await view.render(shell, <LibraryView />);
    const row = document.querySelector('[data-project-id="zip-1"]')!;
    await act(async () => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    await click(buttonNamed("Project Doctor"));
    expect(shell.navigate).toHaveBeenCalledWith({ destination: "library", detail: "preview", projectId: "zip-1" });
    expect(shell.startDoctor).not.toHaveBeenCalled();

    await view.render(testShell({ ...shell, entry: { destination: "library", detail: "preview", projectId: "zip-1" } }), <LibraryView />);
    const drawer = byLabel("Brisel Preview")!;
    const footer = () => [...drawer.querySelectorAll("footer button")].map((b) => (b as HTMLButtonElement).disabled);
    expect(footer()).toEqual([false, true, true]);
    await choose("Project inside ZIP", "Pack/Two.flp · 20 B");
    expect(footer()).toEqual([false, false, false]);

    // Escape in the open select closes the select only; Escape again closes the drawer.
    const navigate = (shell.navigate as unknown as { mock: { calls: unknown[][] } }).mock.calls;
    const before = navigate.length;
    await click(combobox("Project inside ZIP"));
    expect(document.querySelector('[role="listbox"]')).not.toBeNull();
    await act(async () => void combobox("Project inside ZIP")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(document.querySelector('[role="listbox"]')).toBeNull();
    expect(navigate.length).toBe(before);
    await act(async () => void drawer.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(navigate.slice(before)).toEqual([[{ destination: "library" }]]);
  });

  it("prepares Handoff in at most two rounds and hands over only a stable project", async () => {
    const song = project({});
    let prepared = 0;
    const b = bridge({
      get_project_library: index([song]),
      prepare_library_project_analysis: () => ({ ...song, fingerprint: `sha256:${++prepared}` }),
      get_project_preview: () => ({ project: { ...song, fingerprint: prepared >= 2 ? "sha256:2" : "sha256:old" }, latest_export_audio: null }),
    });
    const shell = testShell();
    view = mount();
    await view.render(shell, <LibraryView />);
    const openMenu = async () => {
      const row = document.querySelector('[data-project-id="project-1"]')!;
      await act(async () => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    };
    await openMenu();
    await click(buttonNamed("Handoff"));
    expect(b.named("prepare_library_project_analysis")).toHaveLength(2);
    expect(shell.startHandoff).toHaveBeenCalledWith(
      expect.objectContaining({ project: expect.objectContaining({ fingerprint: "sha256:2" }), source_candidate_id: null }),
    );

    prepared = -10; // every round sees a different file again
    await openMenu();
    await click(buttonNamed("Handoff"));
    expect(b.named("prepare_library_project_analysis")).toHaveLength(4);
    expect(shell.startHandoff).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(
      "This project changed while Brisel prepared Handoff. Wait for the save or rename to finish, then try Handoff again.",
    );
  });

  it("registers several chosen folders in order and stops at the first failure", async () => {
    const registered: string[] = [];
    const b = bridge({
      get_project_library: index([]),
      "plugin:dialog|open": ["/a", "/b", "/c"],
      register_project_root: ({ path }: Record<string, unknown>) => {
        registered.push(path as string);
        return path === "/b"
          ? new Refusal({ kind: "overlapping_root", message: "Choose a folder outside the roots already registered.", detail: null })
          : index([]);
      },
    });
    view = mount();
    await view.render(testShell(), <LibraryView />);
    await click(buttonNamed("Add folder"));
    expect(b.named("plugin:dialog|open")[0].args.options).toEqual({
      title: "Add FL Studio project source folders",
      directory: true,
      multiple: true,
      recursive: true,
    });
    expect(registered).toEqual(["/a", "/b"]);
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("Choose a folder outside the roots already registered.");
  });
});

describe("collection panel", () => {
  it("plans and collects the chosen FLP with the reviewed fingerprint at a proposed ZIP path", async () => {
    const plan = {
      source: { kind: "zip", sha256: "ABC".padEnd(64, "0"), size: 2048, candidate_id: "c2", candidate_entry_path: "Pack/Two.flp" },
      mode: "preserve-full",
      summary: {
        item_count: 2,
        asset_count: 3,
        estimated_bytes: 4096,
        resolved_dependencies: 1,
        external_dependencies: 1,
        missing_dependencies: 1,
        unknown_dependencies: 1,
        conflicts: [],
        fully_portable: false,
        reference_rewrite_performed: false,
      },
      items: [{ reference_rewrite_required: true }],
      dependencies: [],
    };
    const snapshot = (await import("../bindings")).fallbackSnapshot();
    snapshot.preferences.directories.default_handoff_export_directory = "C:\\Exports";
    const b = bridge({
      inspect_project_source: zipInspection,
      plan_project_collection: plan,
      get_preferences: snapshot,
      "plugin:dialog|save": "C:\\Exports\\Pack-handoff.zip",
      collect_project: {
        destination: "C:\\Exports\\Pack-handoff.zip",
        output_kind: "zip",
        file_count: 3,
        artifact_bytes: 5000,
        source_sha256_before: "x",
        source_sha256_after: "x",
        source_unchanged: true,
        plan,
      },
    });
    const onCandidate = vi.fn();
    const onResult = vi.fn();
    view = mount();
    await view.render(testShell(), <CollectionPanel path="/music/Pack.zip" purpose="handoff" onCandidate={onCandidate} onResult={onResult} />);
    expect(onCandidate).toHaveBeenLastCalledWith(null, false);
    expect(buttonNamed("Review collection")?.disabled).toBe(true);
    await choose("Project inside ZIP", "Pack/Two.flp · 20 B");
    expect(onCandidate).toHaveBeenLastCalledWith("c2", true);
    await click(document.querySelectorAll('input[type="radio"]')[1]);
    await click(buttonNamed("Review collection"));
    expect(b.named("plan_project_collection")[0].args).toEqual({ path: "/music/Pack.zip", mode: "preserve-full", candidateId: "c2" });
    expect(document.body.textContent).toContain("This plan has missing, unknown, plugin-managed, or external portability limits.");
    expect(document.body.textContent).toContain("Some external assets need reference relinking.");

    await click(buttonNamed("Choose destination & prepare"));
    expect(b.named("plugin:dialog|save")[0].args.options).toEqual({
      title: "Save local Handoff package",
      defaultPath: "C:\\Exports\\Pack-handoff.zip",
      filters: [{ name: "ZIP package", extensions: ["zip"] }],
    });
    expect(b.named("collect_project")[0].args).toEqual({
      path: "/music/Pack.zip",
      destination: "C:\\Exports\\Pack-handoff.zip",
      mode: "preserve-full",
      outputKind: "zip",
      candidateId: "c2",
      expectedSourceSha256: plan.source.sha256,
    });
    expect(onResult).toHaveBeenCalledTimes(1);
    expect(document.body.textContent).toContain("4.9 KB · 3 assets · 2 unresolved");
    expect(document.body.textContent).toContain("Ready for explicit end-to-end encrypted Send; no bytes have been transferred yet.");
  });

  it("reports a source without FLPs and sends nothing when the dialog is cancelled", async () => {
    const b = bridge({ inspect_project_source: { ...zipInspection, candidates: [] } });
    view = mount();
    await view.render(testShell(), <CollectionPanel path="/music/Empty.zip" purpose="collect" />);
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("This project source contains no FL Studio project. NO_FLP_CANDIDATE");
    expect(b.named("plan_project_collection")).toHaveLength(0);
  });
});

describe("audio player", () => {
  it("starts again from the beginning after the end and reports unsupported formats", async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
      Object.defineProperty(this, "paused", { value: false, configurable: true });
      this.dispatchEvent(new Event("playing"));
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
      Object.defineProperty(this, "paused", { value: true, configurable: true });
    });
    view = mount();
    await view.render(testShell(), <AudioPlayer src="/__brisel/asset/a.wav" title="Song.wav" knownDuration={2} />);
    const audio = document.querySelector("audio")!;
    expect(audio.getAttribute("src")).toBe("/__brisel/asset/a.wav");
    Object.defineProperty(audio, "ended", { value: true, configurable: true });
    audio.currentTime = 2;
    await click(buttonNamed("Play Song.wav"));
    expect(play).toHaveBeenCalledTimes(1);
    expect(audio.currentTime).toBe(0);
    expect(byLabel("Pause Song.wav")).not.toBeNull();

    Object.defineProperty(audio, "error", { value: { code: 4 }, configurable: true });
    await act(async () => void audio.dispatchEvent(new Event("error")));
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("This preview format is not supported by the audio engine.");
    await settle();
    view.unmount();
    expect(document.querySelector("audio")).toBeNull();
    vi.restoreAllMocks();
  });
});
