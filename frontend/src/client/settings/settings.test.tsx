// The Settings view against a stand-in bridge: nothing can be changed before its readings
// arrive, the order of the steps after a plug-in folder is added or removed, the export refused
// while a reading is missing, and the scale reset.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { fallbackSnapshot, type PreferencesSnapshot } from "../bindings";
import { bridge, buttonNamed, click, mount, Refusal, testShell, type Mounted } from "../library/testing";
import { lookup } from "../shell/texts";
import { SettingsView } from "./SettingsView";

const inventory = { state: "up_to_date", last_scanned_at: null, fl_studio_installation_count: 1, vst2_plugin_count: 0, vst3_plugin_count: 0 };
const runtime = {
  launch_kind: "manual",
  started_in_background: false,
  autostart_registered: false,
  autostart_target: "launcher",
  registration_message: null,
  update_channel: "production",
  tray_available: true,
};
const withRoots = (roots: string[], scale = 100): PreferencesSnapshot => {
  const s = fallbackSnapshot();
  return {
    ...s,
    preferences: { ...s.preferences, plugin_roots: roots, interface_scale_percent: scale },
    plugin_root_statuses: roots.map((path) => ({ path, availability: "available" as const, message: null })),
  };
};
const readings = (snapshot: PreferencesSnapshot) => ({
  refresh_plugin_root_statuses: snapshot,
  get_project_library: { roots: [], projects: [] },
  production_application_summary: { version: "0.1.7", environment: "production", server_origin: "https://service.example" },
  get_desktop_runtime_status: runtime,
  get_capability_inventory_status: inventory,
});
const commands = (b: ReturnType<typeof bridge>) => b.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event"));

let view: Mounted;
afterEach(() => view?.unmount());

describe("settings view", () => {
  it("runs its first load as an action: every control waits, and unknown values read as loading", async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const answers = readings(withRoots([]));
    bridge({
      ...answers,
      production_application_summary: held.then(() => answers.production_application_summary),
    });
    view = mount();
    await view.render(testShell(), <SettingsView />);
    const section = document.querySelector("section.settings")!;
    expect(section.getAttribute("aria-busy")).toBe("true");
    const enabled = [...section.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input")].filter((e) => !e.disabled);
    expect(enabled.map((e) => e.textContent || e.id)).toEqual([]);
    expect(section.textContent).toContain("Loading");
    expect(section.textContent).not.toContain("Unavailable");

    await act(async () => release());
    await view.render(testShell(), <SettingsView />);
    expect(section.getAttribute("aria-busy")).toBe("false");
    expect(buttonNamed("Export diagnostics")?.disabled).toBe(false);
    expect(section.textContent).toContain("https://service.example");
    // At 100 % there is nothing to reset.
    expect(buttonNamed("Reset interface scale")?.disabled).toBe(true);
  });

  it("adds a plug-in folder, then reads the statuses and scans; a removal reads the status without a scan", async () => {
    let roots: string[] = ["/plugins/a"];
    const b = bridge({
      ...readings(withRoots(roots)),
      refresh_plugin_root_statuses: () => withRoots(roots),
      "plugin:dialog|open": "/plugins/b",
      set_plugin_roots: (args: Record<string, unknown>) => withRoots((roots = args.roots as string[])),
      scan_capability_inventory: inventory,
    });
    const shell = testShell();
    view = mount();
    await view.render(shell, <SettingsView />);
    const before = commands(b).length;
    await click(buttonNamed(shell.t("settings.addFolder")));
    expect(commands(b).slice(before)).toEqual(["plugin:dialog|open", "set_plugin_roots", "refresh_plugin_root_statuses", "scan_capability_inventory"]);
    expect(roots).toEqual(["/plugins/a", "/plugins/b"]);
    expect(shell.toast).toHaveBeenCalledWith(shell.t("settings.pluginFoldersSaved"));

    const middle = commands(b).length;
    const remove = [...document.querySelectorAll<HTMLButtonElement>("li button")].find(
      (e) => e.closest("li")?.textContent?.includes("/plugins/a") && e.textContent === shell.t("common.remove"),
    );
    await click(remove ?? null);
    expect(commands(b).slice(middle)).toEqual(["set_plugin_roots", "refresh_plugin_root_statuses", "get_capability_inventory_status"]);
    expect(roots).toEqual(["/plugins/b"]);
  });

  it("refuses the diagnostics export while a reading is missing", async () => {
    const b = bridge({
      ...readings(withRoots([])),
      get_capability_inventory_status: new Refusal({ code: "inventory_unavailable", message: "The inventory is unavailable." }),
    });
    const shell = testShell();
    view = mount();
    await view.render(shell, <SettingsView />);
    await click(buttonNamed(shell.t("settings.exportDiagnostics")));
    expect(commands(b)).not.toContain("plugin:dialog|save");
    expect(commands(b)).not.toContain("export_safe_diagnostics");
    expect(document.querySelector("[role='alert']")?.textContent).toContain(shell.t("settings.settingFailed"));
  });

  it("shows the start-up card in Korean", async () => {
    bridge(readings(withRoots([])));
    view = mount();
    await view.render(testShell({ locale: "ko", t: (key, params) => lookup("ko", key, params) }), <SettingsView />);
    const card = document.querySelector('[aria-labelledby="settings-windows"]')?.textContent ?? "";
    expect(card).toContain(lookup("ko", "settings.startAtLogin"));
    expect(card).toContain("--startup --background");
    for (const english of [
      "Manual launches",
      "Start Brisel when",
      "Start in the background",
      "Keep Brisel running",
      "Autostart target",
      "Ignored for",
      "active",
    ])
      expect(card, english).not.toContain(english);
  });

  it("says why a start in the background opens the window on a desktop that shows no tray icons", async () => {
    const hint = () => document.querySelector("label[for='settings-start-in-background'] small")?.textContent;
    bridge(readings(withRoots([])));
    view = mount();
    await view.render(testShell(), <SettingsView />);
    expect(hint()).toBe("Ignored for normal manual launches.");
    view.unmount();

    bridge({ ...readings(withRoots([])), get_desktop_runtime_status: { ...runtime, tray_available: false } });
    view = mount();
    await view.render(testShell(), <SettingsView />);
    expect(hint()).toContain("This desktop shows no tray icons, so a start at login opens the window");
  });

  it("reads close-to-tray off where no tray is shown, and names a test service's update channel", async () => {
    bridge({
      ...readings(withRoots([])),
      get_desktop_runtime_status: { ...runtime, tray_available: false },
      production_application_summary: { version: "0.1.7", environment: "production", server_origin: "https://127.0.0.1:8443" },
    });
    view = mount();
    await view.render(testShell(), <SettingsView />);
    // A start at login opens the window and closing quits: both switches read off and cannot be
    // changed, and the saved choices (both on) are not touched.
    for (const id of ["start-in-background", "close-to-tray"]) {
      const tray = document.querySelector<HTMLInputElement>(`#settings-${id}`)!;
      expect([tray.checked, tray.disabled], id).toEqual([false, true]);
    }
    const facts = document.querySelector('[aria-labelledby="settings-application"] .facts')?.textContent ?? "";
    expect(facts).not.toContain("Production");
    expect(facts).toContain("Test service (127.0.0.1)");
  });
});
