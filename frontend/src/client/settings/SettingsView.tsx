// The settings view: preferences of this device, library roots, plug-in folders, default
// folders, application facts and the safe diagnostics export.

import { useCallback, useEffect, useRef, useState } from "react";
import { openDialog, saveDialog } from "../../window";
import * as api from "../bindings";
import { CustomSelect } from "../controls";
import type { ApplicationSummary, ContentDirectoryKind, DesktopRuntimeStatus, InventoryStatus, LibraryIndex, PreferencesSnapshot } from "../bindings";
import { useShell } from "../shell/context";
import { composeDiagnostics, diagnosticsFileName, environmentLabel, updateChannelLabel } from "../shell/diagnostics";
import { scaleSteps } from "../shell/scale";
import { formatDate, stripExtendedPrefix } from "../shell/texts";

const directoryRows: { kind: ContentDirectoryKind; label: string; description: string }[] = [
  { kind: "collect", label: "Collected projects", description: "Starting folder for future Collect Project destinations." },
  { kind: "received_workspace", label: "Received workspace", description: "Starting folder for future incoming Handoff downloads." },
  { kind: "handoff_export", label: "Handoff exports", description: "Starting folder for future local Handoff packages." },
];

const onePath = (value: string | string[] | null): string | null => (typeof value === "string" ? value : null);

const loadingLabel = "Loading settings";

export function SettingsView() {
  const shell = useShell();
  const { t, toast } = shell;
  const [snapshot, setSnapshot] = useState<PreferencesSnapshot | null>(null);
  const [library, setLibrary] = useState<LibraryIndex | null>(null);
  const [summary, setSummary] = useState<ApplicationSummary | null>(null);
  const [runtime, setRuntime] = useState<DesktopRuntimeStatus | null>(null);
  const [inventory, setInventory] = useState<InventoryStatus | null>(null);
  // The first load is the view's first action: every control waits for its five readings.
  const [busy, setBusy] = useState<string | null>(loadingLabel);
  const [alert, setAlert] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    let failure: string | null = null;
    const keep = <T,>(p: Promise<T>, set: (v: T) => void) =>
      p.then(
        (v) => {
          if (alive.current) set(v);
        },
        (error) => {
          failure ??= api.settingsReading(error);
        },
      );
    void Promise.all([
      keep(api.refreshPluginRootStatuses(), setSnapshot),
      keep(api.getProjectLibrary(), setLibrary),
      keep(api.productionApplicationSummary(), setSummary),
      keep(api.getDesktopRuntimeStatus(), setRuntime),
      keep(api.getCapabilityInventoryStatus(), setInventory),
    ]).then(() => {
      if (!alive.current) return;
      if (failure) setAlert(failure);
      setLoaded(true);
      setBusy(null);
    });
    return () => {
      alive.current = false;
    };
  }, []);

  const act = useCallback(
    async (label: string, action: () => Promise<void>) => {
      if (busy) return;
      setBusy(label);
      setAlert(null);
      try {
        await action();
      } catch (failure) {
        if (alive.current) setAlert(api.settingsReading(failure));
      } finally {
        if (alive.current) setBusy(null);
      }
    },
    [busy],
  );
  const needSnapshot = () => {
    if (!snapshot) throw new Error(t("settings.settingFailed"));
    return snapshot;
  };

  const prefs = snapshot?.preferences;
  // A desktop that shows no tray icons: a start at login opens the window and closing quits.
  const noTray = runtime !== null && !runtime.tray_available;
  const disabled = busy !== null;
  const loading = t("common.loading");

  const exportDiagnostics = () =>
    act("Exporting diagnostics", async () => {
      if (!snapshot || !library || !summary || !runtime || !inventory) throw new Error(t("settings.settingFailed"));
      const moment = new Date();
      const path = await saveDialog({
        title: t("settings.exportDiagnostics"),
        defaultPath: diagnosticsFileName(moment),
        filters: [{ name: "JSON", extensions: ["json"] }],
      });
      if (typeof path !== "string") return;
      const contents = composeDiagnostics({
        moment,
        summary,
        runtime,
        sessionPresent: shell.session !== null,
        rootCount: library.roots.length,
        inventory,
        preferences: snapshot.preferences,
        // The export goes on without the log when it cannot be read.
        log: await api.getRecentLog().catch(() => null),
      });
      await api.exportSafeDiagnostics(path, contents);
      toast(t("settings.exportedDiagnostics"));
    });

  const inventoryState = (state: string | undefined) =>
    state === "up_to_date" ? t("settings.upToDate") : state === "changes_detected" ? t("settings.changesDetected") : t("settings.scanRequired");

  return (
    <section className="view settings" aria-busy={disabled} aria-label={t("settings.title")}>
      <header className="view-header">
        <p className="eyebrow">{t("settings.eyebrow")}</p>
        <h1>{t("settings.title")}</h1>
        <p className="hero">{t("settings.hero")}</p>
      </header>
      {!snapshot && !alert && <p className="muted">Loading settings</p>}
      {alert && (
        <p className="alert" role="alert">
          {stripExtendedPrefix(alert)}
        </p>
      )}

      <article className="card" aria-labelledby="settings-appearance">
        <div className="card-head">
          <div>
            <p className="eyebrow">{t("settings.theme")}</p>
            <h2 id="settings-appearance">{t("settings.appearance")}</h2>
          </div>
          <button
            type="button"
            disabled={disabled}
            onClick={() => act("Resetting appearance", async () => setSnapshot(await api.setAppearancePreference("system")))}
          >
            {t("settings.resetSystem")}
          </button>
        </div>
        <div role="radiogroup" aria-label={t("settings.colorMode")} className="choices">
          {(["system", "light", "dark"] as const).map((value) => (
            <label key={value} className="choice">
              <input
                type="radio"
                name="appearance"
                value={value}
                checked={prefs?.appearance === value}
                disabled={disabled}
                onChange={() => act("Updating appearance", async () => setSnapshot(await api.setAppearancePreference(value)))}
              />
              <span>{t(`settings.${value}`)}</span>
              <small>{value === "system" ? t("settings.followWindows") : t("settings.warmPalette", { appearance: t(`settings.${value}`) })}</small>
            </label>
          ))}
        </div>
        <div className="field">
          <label htmlFor="settings-language">{t("settings.language")}</label>
          <CustomSelect
            id="settings-language"
            value={prefs?.language ?? "system"}
            disabled={disabled}
            options={(["system", "english", "korean"] as const).map((value) => ({ value, label: t(`settings.${value}`) }))}
            onChange={(language) =>
              act("Updating language", async () => {
                await shell.changeLanguage(language);
                setSnapshot(await api.getPreferences());
              })
            }
          />
          <small>{t("settings.languageHint")}</small>
        </div>
        <div className="field">
          <label htmlFor="settings-scale">{t("settings.interfaceScale")}</label>
          <CustomSelect
            id="settings-scale"
            value={prefs?.interface_scale_percent ?? 100}
            disabled={disabled}
            options={scaleSteps.map((step) => ({ value: step, label: `${step}%` }))}
            onChange={(step) => act("Updating interface scale", async () => setSnapshot(await api.setInterfaceScalePreference(step)))}
          />
          <small>{t("settings.interfaceScaleHint")}</small>
        </div>
        <div className="field row">
          <div>
            <strong>{t("settings.sidebarWidth")}</strong>
            <small>{prefs ? t("settings.sidebarHint", { width: prefs.sidebar_width }) : loading}</small>
          </div>
          <button type="button" disabled={disabled} onClick={() => act("Resetting sidebar", async () => setSnapshot(await api.setSidebarWidthPreference(240)))}>
            {t("settings.resetWidth")}
          </button>
          <button
            type="button"
            disabled={disabled || (prefs?.interface_scale_percent ?? 100) === 100}
            onClick={() => act("Resetting interface scale", async () => setSnapshot(await api.setInterfaceScalePreference(100)))}
          >
            {t("settings.resetScale")}
          </button>
        </div>
      </article>

      <article className="card" aria-labelledby="settings-windows">
        <p className="eyebrow">{t("settings.windowsIntegration")}</p>
        <h2 id="settings-windows">{t("settings.startupBackground")}</h2>
        <p className="muted">
          {t("settings.startupNote").split("{code}")[0]}
          <code>--startup --background</code>
          {t("settings.startupNote").split("{code}")[1]}
        </p>
        {[
          {
            id: "start-with-windows",
            label: t("settings.startAtLogin"),
            hint: t("settings.startAtLoginHint"),
            on: prefs?.start_with_windows ?? true,
            run: (v: boolean) =>
              act("Updating start at login", async () => {
                setSnapshot(await api.setStartWithWindowsPreference(v));
                setRuntime(await api.getDesktopRuntimeStatus());
              }),
          },
          // Without a tray a start at login opens the window and closing quits, so both switches
          // read off and cannot change; the saved choices stay for a desktop with one.
          {
            id: "start-in-background",
            label: t("settings.startInBackground"),
            hint: t(noTray ? "settings.noTrayStart" : "settings.startInBackgroundHint"),
            off: noTray,
            on: (prefs?.start_in_background ?? true) && !noTray,
            run: (v: boolean) => act("Updating background startup", async () => setSnapshot(await api.setBackgroundPreference("start_in_background", v))),
          },
          {
            id: "close-to-tray",
            label: t("settings.closeToTray"),
            hint: t(noTray ? "settings.noTrayClose" : "settings.closeToTrayHint"),
            off: noTray,
            on: (prefs?.close_to_tray ?? true) && !noTray,
            run: (v: boolean) => act("Updating close behavior", async () => setSnapshot(await api.setBackgroundPreference("close_to_tray", v))),
          },
        ].map((s) => (
          <label key={s.id} className="switch" htmlFor={`settings-${s.id}`}>
            <input
              id={`settings-${s.id}`}
              type="checkbox"
              role="switch"
              checked={s.on}
              disabled={disabled || ("off" in s && s.off)}
              onChange={(e) => s.run(e.target.checked)}
            />
            <span>
              <strong>{s.label}</strong>
              <small>{s.hint}</small>
            </span>
          </label>
        ))}
        <p className="muted">
          {t("settings.autostartNote", {
            target: runtime?.autostart_target === "launcher" ? "Brisel Launcher --startup" : t("common.loading"),
            state: t(runtime?.autostart_registered ? "settings.registrationActive" : "settings.registrationInactive"),
          })}
        </p>
        {runtime?.registration_message && <p className="warning">{runtime.registration_message}</p>}
      </article>

      <article className="card" aria-labelledby="settings-library">
        <div className="card-head">
          <div>
            <p className="eyebrow">{t("settings.authoritativeRoots")}</p>
            <h2 id="settings-library">{t("settings.projectLibrary")}</h2>
            <small>{t("settings.rootsHint")}</small>
          </div>
          <button
            type="button"
            disabled={disabled}
            onClick={() =>
              act("Adding Project Library root", async () => {
                const path = onePath(await openDialog({ title: "Add Project Library root", directory: true, multiple: false }));
                if (path) setLibrary(await api.registerProjectRoot(path));
              })
            }
          >
            {t("settings.addRoot")}
          </button>
        </div>
        {library && library.roots.length === 0 && <p className="muted">{t("settings.noRoots")}</p>}
        <ul className="rows">
          {library?.roots.map((root) => (
            <li key={root.id}>
              <span className="path">{stripExtendedPrefix(root.path)}</span>
              <span className={root.available ? "ok" : "warning"}>{root.available ? t("common.available") : (root.message ?? t("common.unavailable"))}</span>
              <button type="button" disabled={disabled} onClick={() => act("Removing root", async () => setLibrary(await api.removeProjectRoot(root.id)))}>
                {t("common.remove")}
              </button>
            </li>
          ))}
        </ul>
      </article>

      <article className="card" aria-labelledby="settings-capability">
        <div className="card-head">
          <div>
            <p className="eyebrow">{t("settings.capabilityInventory")}</p>
            <h2 id="settings-capability">{t("settings.flAndPlugins")}</h2>
            <small>{t("settings.pluginScanHint")}</small>
          </div>
          <button
            type="button"
            disabled={disabled}
            onClick={() =>
              act("Scanning capability inventory", async () => {
                setInventory(await api.scanCapabilityInventory());
                toast(t("settings.scanned"));
              })
            }
          >
            {t("settings.scanNow")}
          </button>
        </div>
        <dl className="facts">
          <dt>{t("settings.status")}</dt>
          <dd>{inventory ? inventoryState(inventory.state) : loading}</dd>
          <dt>{t("settings.lastScanned")}</dt>
          <dd>{inventory ? (inventory.last_scanned_at ? formatDate(shell.locale, inventory.last_scanned_at) : t("common.never")) : loading}</dd>
          <dt>{t("settings.flInstalls")}</dt>
          <dd>{inventory?.fl_studio_installation_count ?? loading}</dd>
          <dt>VST3</dt>
          <dd>{inventory?.vst3_plugin_count ?? loading}</dd>
          <dt>VST2</dt>
          <dd>{inventory?.vst2_plugin_count ?? loading}</dd>
        </dl>
        <div className="card-head">
          <div>
            <h3>{t("settings.pluginFolders")}</h3>
            <small>{t("settings.pluginFoldersPrivacy")}</small>
          </div>
          <button
            type="button"
            disabled={disabled}
            onClick={() =>
              act("Adding plugin folder", async () => {
                const current = needSnapshot();
                const path = onePath(await openDialog({ title: t("settings.addPluginFolder"), directory: true, multiple: false }));
                if (!path) return;
                setSnapshot(await api.setPluginRoots([...current.preferences.plugin_roots, path]));
                setSnapshot(await api.refreshPluginRootStatuses());
                setInventory(await api.scanCapabilityInventory());
                toast(t("settings.pluginFoldersSaved"));
              })
            }
          >
            {t("settings.addFolder")}
          </button>
        </div>
        {snapshot && snapshot.plugin_root_statuses.length === 0 && <p className="muted">{t("settings.noPluginFolders")}</p>}
        <ul className="rows">
          {snapshot?.plugin_root_statuses.map((status) => (
            <li key={status.path}>
              <span className="path">{stripExtendedPrefix(status.path)}</span>
              <span className={status.availability === "available" ? "ok" : "warning"}>
                {status.availability === "available"
                  ? t("common.available")
                  : status.availability === "checking"
                    ? t("common.loading")
                    : (status.message ?? t("common.unavailable"))}
              </span>
              <button
                type="button"
                disabled={disabled}
                onClick={() =>
                  act("Removing plugin folder", async () => {
                    const current = needSnapshot();
                    setSnapshot(await api.setPluginRoots(current.preferences.plugin_roots.filter((p) => p !== status.path)));
                    setSnapshot(await api.refreshPluginRootStatuses());
                    setInventory(await api.getCapabilityInventoryStatus());
                  })
                }
              >
                {t("common.remove")}
              </button>
            </li>
          ))}
        </ul>
      </article>

      <article className="card" aria-labelledby="settings-files">
        <div className="card-head">
          <div>
            <p className="eyebrow">{t("settings.futureDestinations")}</p>
            <h2 id="settings-files">{t("settings.fileLocations")}</h2>
            <small>Changes affect only new dialogs; Brisel never moves existing projects or received files.</small>
          </div>
          <button
            type="button"
            disabled={disabled}
            onClick={() => act("Resetting file locations", async () => setSnapshot(await api.resetFileLocationPreferences()))}
          >
            Reset all file locations
          </button>
        </div>
        <ul className="rows">
          {directoryRows.map((row) => {
            const status = snapshot?.directory_statuses.find((s) => s.kind === row.kind);
            return (
              <li key={row.kind}>
                <span>
                  <strong>{row.label}</strong>
                  <small>{row.description}</small>
                </span>
                <span className="path">{status?.path ? stripExtendedPrefix(status.path) : t("settings.askEachTime")}</span>
                {status && status.availability !== "available" && status.availability !== "unset" && status.message && (
                  <span className="warning">{stripExtendedPrefix(status.message)}</span>
                )}
                <button
                  type="button"
                  disabled={disabled}
                  onClick={() =>
                    act("Choosing directory", async () => {
                      const path = onePath(await openDialog({ title: `Choose ${row.label}`, directory: true, multiple: false }));
                      if (!path) return;
                      setSnapshot(await api.setContentDirectory(row.kind, path));
                      toast(t("settings.directorySaved"));
                    })
                  }
                >
                  {t("common.change")}
                </button>
                {status?.path && (
                  <button
                    type="button"
                    disabled={disabled}
                    onClick={() => act("Resetting directory", async () => setSnapshot(await api.setContentDirectory(row.kind, null)))}
                  >
                    {t("common.reset")}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      </article>

      <article className="card" aria-labelledby="settings-application">
        <p className="eyebrow">{t("settings.safeDiagnostics")}</p>
        <h2 id="settings-application">{t("settings.application")}</h2>
        <small>{t("settings.diagnosticsHint")}</small>
        <dl className="facts">
          <dt>{t("settings.version")}</dt>
          <dd>{summary?.version ?? loading}</dd>
          <dt>{t("settings.environment")}</dt>
          <dd>{environmentLabel(summary?.environment, summary?.server_origin)}</dd>
          <dt>{t("settings.updateChannel")}</dt>
          <dd>{updateChannelLabel(runtime?.update_channel, summary?.server_origin)}</dd>
          <dt>{t("settings.serverOrigin")}</dt>
          <dd>{summary?.server_origin ?? (loaded ? t("common.unavailable") : t("common.loading"))}</dd>
        </dl>
        <div className="actions">
          <button
            type="button"
            disabled={disabled}
            onClick={() =>
              act("Opening launcher", async () => {
                await api.openLauncherForUpdate();
                toast(t("settings.launcherChecking"));
              })
            }
          >
            {t("settings.checkUpdates")}
          </button>
          <button
            type="button"
            disabled={disabled}
            onClick={() =>
              act("Resetting window", async () => {
                await api.resetWindowState();
                toast(t("settings.windowReset"));
              })
            }
          >
            {t("settings.resetWindow")}
          </button>
          <button type="button" disabled={disabled} onClick={exportDiagnostics}>
            {t("settings.exportDiagnostics")}
          </button>
        </div>
      </article>
    </section>
  );
}
