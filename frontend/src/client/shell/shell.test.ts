// Texts, navigation history, background tasks, scale shortcuts and the diagnostics document.
import { describe, expect, it } from "vitest";
import { fallbackSnapshot } from "../bindings";
import { composeDiagnostics, diagnosticsFileName, environmentLabel } from "./diagnostics";
import * as nav from "./navigation";
import { scaleForKey, clampSidebar } from "./scale";
import { TaskStore } from "./tasks";
import { english, formatCount, korean, lookup, resolveLocale, stripExtendedPrefix } from "./texts";

describe("texts", () => {
  it("look keys up with English fallback and own-property parameters", () => {
    expect(lookup("ko", "settings.title")).toBe("설정");
    expect(lookup("ko", "shell.library")).toBe("Project Library");
    expect(lookup("ko", "settings.warmPalette", { appearance: "다크" })).toBe("따뜻한 다크 팔레트를 사용합니다");
    expect(lookup("en", "settings.warmPalette", {})).toBe("Use the warm {appearance} palette");
    expect(lookup("en", "settings.warmPalette", Object.create({ appearance: "inherited" }))).toBe("Use the warm {appearance} palette");
    expect(lookup("en", "no.such.key")).toBe("no.such.key");
  });

  it("hold the areas of the frame and the settings in both tables", () => {
    const area = (a: string) => Object.keys(english).filter((k) => k.startsWith(`${a}.`)).length;
    expect([area("common"), area("shell"), area("onboarding"), area("settings")]).toEqual([15, 37, 23, 76]);
    expect([area("doctor"), area("capability")]).toEqual([26, 18]);
    const untranslated = Object.keys(english).filter((k) => korean[k] === english[k]);
    expect(untranslated.sort()).toEqual(
      [
        "shell.library",
        "shell.doctor",
        "shell.people",
        "shell.handoff",
        "shell.capability",
        "settings.english",
        "settings.korean",
        "settings.projectLibrary",
        "onboarding.libraryEyebrow",
        "onboarding.capabilityEyebrow",
        "onboarding.accountEyebrow",
        "onboarding.readyEyebrow",
        "library.title",
        "preview.eyebrow",
        "preview.close",
        "doctor.title",
        "people.title",
        "account.title",
        "handoff.title",
        "doctor.mixer",
        "doctor.routing",
        "capability.title",
      ].sort(),
    );
    expect(Object.keys(korean).sort()).toEqual(Object.keys(english).sort());
  });

  it("resolve the locale and format counts", () => {
    expect(resolveLocale("system", ["en-US", "KO-kr"])).toBe("ko");
    expect(resolveLocale("system", ["en-US"])).toBe("en");
    expect(resolveLocale("english", ["ko"])).toBe("en");
    expect(formatCount("en", 1, "issue")).toBe("1 issue");
    expect(formatCount("en", 1200, "issue")).toBe("1,200 issues");
    expect(formatCount("ko", 2, "개")).toBe("2 개");
    expect(stripExtendedPrefix("\\\\?\\C:\\Music and \\\\?\\UNC\\srv\\share")).toBe("C:\\Music and \\\\srv\\share");
  });
});

describe("navigation", () => {
  it("pushes, drops forward entries and ignores the current entry", () => {
    let h = nav.initialHistory();
    h = nav.push(h, { destination: "library" });
    expect(h.entries).toHaveLength(1);
    h = nav.push(h, { destination: "doctor", projectId: "p" });
    h = nav.push(h, { destination: "settings", projectId: "ignored" });
    expect(nav.current(h)).toEqual({ destination: "settings" });
    h = nav.back(nav.back(h));
    h = nav.push(h, { destination: "people" });
    expect(h.entries.map((e) => e.destination)).toEqual(["library", "people"]);
    expect(nav.canGoForward(h)).toBe(false);
    expect(nav.normalizeEntry({ destination: "library", detail: "preview" })).toEqual({ destination: "library" });
  });
});

describe("background tasks", () => {
  it("keeps the 19 most recent finished tasks and every running one", async () => {
    const store = new TaskStore();
    const running = store.add({ title: "long", destination: "handoff" });
    for (let i = 0; i < 25; i++) await store.run({ title: `t${i}`, destination: "doctor" }, async () => undefined);
    store.add({ title: "new", destination: "library" });
    const titles = store.list().map((t) => t.title);
    expect(titles[0]).toBe("long");
    expect(titles).toHaveLength(1 + 19 + 1);
    expect(titles.at(-2)).toBe("t24");
    store.dismiss(running.id);
    expect(store.list()[0].title).toBe("long");
    await expect(store.run({ title: "bad", destination: "doctor" }, async () => Promise.reject(new Error("x")))).rejects.toThrow("x");
    expect(store.list().at(-1)?.state).toBe("failed");
  });
});

describe("interface scale and sidebar", () => {
  it("moves by steps and clamps", () => {
    expect(scaleForKey(150, "+", "Equal")).toBe(150);
    expect(scaleForKey(115, "-", "Minus")).toBe(90);
    expect(scaleForKey(80, "-", "Minus")).toBe(80);
    expect(scaleForKey(125, "0", "Digit0")).toBe(100);
    expect(scaleForKey(100, "=", "Equal")).toBe(110);
    expect(scaleForKey(100, "a", "KeyA")).toBeNull();
    expect([clampSidebar(400), clampSidebar(100), clampSidebar(240.4)]).toEqual([360, 180, 240]);
  });
});

describe("environment", () => {
  it("says a service on this computer is the test service, else the environment's name", () => {
    const table: [string | undefined, string | undefined, string][] = [
      ["production", "https://127.0.0.1:43120", "Test service (127.0.0.1)"],
      ["production", "https://localhost:8443/", "Test service (localhost)"],
      ["production", "https://[::1]:8443", "Test service ([::1])"],
      ["production", "https://service.example", "Production"],
      ["STAGING", "https://127.0.0.1.example", "Staging"],
      ["local", "not an origin", "Development"],
      [undefined, undefined, "Development"],
    ];
    for (const [environment, origin, label] of table) expect(environmentLabel(environment, origin), String(origin)).toBe(label);
  });
});

describe("diagnostics", () => {
  it("holds product metadata only, with a matching file name", () => {
    const moment = new Date(Date.UTC(2025, 0, 2, 3, 4, 5, 678));
    const text = composeDiagnostics({
      moment,
      summary: { version: "0.1.7", environment: "production", server_origin: "https://production.brisel.invalid" },
      runtime: {
        launch_kind: "manual",
        started_in_background: false,
        autostart_registered: true,
        autostart_target: "launcher",
        registration_message: null,
        update_channel: "production",
        tray_available: true,
      },
      sessionPresent: false,
      rootCount: 2,
      inventory: { state: "up_to_date", last_scanned_at: null, fl_studio_installation_count: 1, vst2_plugin_count: 3, vst3_plugin_count: 4 },
      preferences: { ...fallbackSnapshot().preferences, plugin_roots: ["/secret/path"] },
      log: { file: "~/.local/state/brisel/client.log", lines: ["2025-01-02T03:04:05.000Z INFO library: refresh failed"] },
    });
    expect(diagnosticsFileName(moment)).toBe("brisel-diagnostics-2025-01-02T03-04-05-678Z.json");
    expect(text.endsWith("}\n")).toBe(true);
    const doc = JSON.parse(text);
    expect(Object.keys(doc)).toEqual([
      "schema_version",
      "generated_at",
      "application",
      "runtime",
      "session_present",
      "project_library_root_count",
      "capability",
      "preferences",
      "recent_log",
    ]);
    expect(doc.recent_log).toEqual({ lines: ["2025-01-02T03:04:05.000Z INFO library: refresh failed"] });
    expect(text, "the log's own path").not.toContain(".local/state");
    expect(doc.generated_at).toBe("2025-01-02T03:04:05.678Z");
    expect(text).not.toContain("/secret/path");
    expect(text).toContain('\n  "schema_version": 1,');
  });
});
