// Desktop runtime status, window and diagnostics commands, and the pending handoff with its code reading.

import { invoke } from "../../window";
import { isObject } from "./shared";

export interface DesktopRuntimeStatus {
  launch_kind: "manual" | "windows_startup";
  started_in_background: boolean;
  autostart_registered: boolean;
  autostart_target: string;
  registration_message: string | null;
  update_channel: string;
  tray_available: boolean;
}

// The end of the client's log, for a diagnostics export; the home folder is written "~".
export interface RecentLog {
  file: string;
  lines: string[];
}

export const getDesktopRuntimeStatus = () => invoke<DesktopRuntimeStatus>("get_desktop_runtime_status");
export const openLauncherForUpdate = () => invoke<null>("open_launcher_for_update");
export const resetWindowState = () => invoke<null>("reset_window_state");
export const getRecentLog = () => invoke<RecentLog>("get_recent_log");
export const exportSafeDiagnostics = (path: string, contents: string) => invoke<null>("export_safe_diagnostics", { path, contents });
export const takePendingHandoff = () => invoke<unknown>("take_pending_handoff");

const handoffCodePattern = /^BH1(-[2-9A-HJ-NP-Z]{4}){4}$/;

/** The handoff code of an event payload or of take_pending_handoff's reply, or null. */
export function readHandoffCode(value: unknown): string | null {
  if (!isObject(value) || typeof value.code !== "string") return null;
  const code = value.code.trim().toUpperCase();
  return handoffCodePattern.test(code) ? code : null;
}
