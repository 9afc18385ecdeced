// The safe diagnostics document of the settings view: product metadata and counts, and the client's
// recent failures as the client gives them for it (codes and sentences: no path, name or secret).

import type { ApplicationSummary, DesktopRuntimeStatus, InventoryStatus, Preferences, RecentLog } from "../bindings";

export interface DiagnosticsInputs {
  moment: Date;
  summary: ApplicationSummary;
  runtime: DesktopRuntimeStatus;
  sessionPresent: boolean;
  rootCount: number;
  inventory: InventoryStatus;
  preferences: Preferences;
  log: RecentLog | null;
}

export function composeDiagnostics(i: DiagnosticsInputs): string {
  const document = {
    schema_version: 1,
    generated_at: i.moment.toISOString(),
    application: {
      version: i.summary.version,
      environment: i.summary.environment,
      update_channel: i.runtime.update_channel,
      server_origin: i.summary.server_origin,
    },
    runtime: {
      launch_kind: i.runtime.launch_kind,
      autostart_registered: i.runtime.autostart_registered,
      autostart_target: i.runtime.autostart_target,
    },
    session_present: i.sessionPresent,
    project_library_root_count: i.rootCount,
    capability: {
      state: i.inventory.state,
      last_scanned_at: i.inventory.last_scanned_at,
      fl_studio_installation_count: i.inventory.fl_studio_installation_count,
      vst2_plugin_count: i.inventory.vst2_plugin_count,
      vst3_plugin_count: i.inventory.vst3_plugin_count,
    },
    preferences: {
      appearance: i.preferences.appearance,
      language: i.preferences.language,
      interface_scale_percent: i.preferences.interface_scale_percent,
      start_with_windows: i.preferences.start_with_windows,
      start_in_background: i.preferences.start_in_background,
      close_to_tray: i.preferences.close_to_tray,
    },
    recent_log: i.log ? { lines: i.log.lines } : null,
  };
  return `${JSON.stringify(document, null, 2)}\n`;
}

export const diagnosticsFileName = (moment: Date) => `brisel-diagnostics-${moment.toISOString().replace(/[:.]/g, "-")}.json`;

/** The host of a loopback origin (this computer's own test service), else null. */
function loopbackHost(origin: string | undefined): string | null {
  if (!origin) return null;
  let host: string;
  try {
    host = new URL(origin).hostname;
  } catch {
    return null;
  }
  return host === "localhost" || host === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host) ? host : null;
}

/** What the client is connected to: a service on this computer reads as the test service it is. */
export function environmentLabel(environment: string | undefined, serverOrigin?: string): string {
  const local = loopbackHost(serverOrigin);
  if (local) return `Test service (${local})`;
  const e = (environment ?? "").toLowerCase();
  return e === "staging" ? "Staging" : e === "production" ? "Production" : "Development";
}

/** The update channel; a client connected to a service on this computer gets its updates from that test service. */
export function updateChannelLabel(channel: string | undefined, serverOrigin?: string): string {
  const local = loopbackHost(serverOrigin);
  if (local) return `Test service (${local})`;
  return channel === "production" ? "Production" : channel === "staging" ? "Staging" : "Local test (remote updates disabled)";
}
