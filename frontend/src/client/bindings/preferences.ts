// Preference snapshots, their subscribers and the preference commands.

import { invoke } from "../../window";
import { capabilityReading } from "./project_doctor";
import { isObject } from "./shared";

export type Availability = "unset" | "checking" | "available" | "missing" | "not_directory" | "permission_denied" | "unavailable";
export type ContentDirectoryKind = "collect" | "received_workspace" | "handoff_export";

export interface Preferences {
  version: number;
  appearance: "system" | "light" | "dark";
  language: "system" | "english" | "korean";
  interface_scale_percent: number;
  sidebar_width: number;
  start_with_windows: boolean;
  start_in_background: boolean;
  close_to_tray: boolean;
  onboarding_completed_version: number | null;
  onboarding_outcome: "completed" | "skipped" | "existing_installation" | null;
  directories: {
    default_collect_directory: string | null;
    default_received_workspace_directory: string | null;
    default_handoff_export_directory: string | null;
  };
  plugin_roots: string[];
}

export interface PreferencesSnapshot {
  preferences: Preferences;
  directory_statuses: { kind: ContentDirectoryKind; path: string | null; availability: Availability; message: string | null }[];
  plugin_root_statuses: { path: string; availability: Availability; message: string | null }[];
  load_warning?: { kind: string; message: string; detail?: string };
}

export const productDefaults = { sidebarWidth: 240 };

/** What the page uses when get_preferences fails. */
export function fallbackSnapshot(): PreferencesSnapshot {
  const unset = (kind: ContentDirectoryKind) => ({
    kind,
    path: null,
    availability: "unset" as const,
    message: "Brisel will ask for a location when the action runs.",
  });
  return {
    preferences: {
      version: 2,
      appearance: "system",
      language: "system",
      interface_scale_percent: 100,
      sidebar_width: productDefaults.sidebarWidth,
      start_with_windows: true,
      start_in_background: true,
      close_to_tray: true,
      onboarding_completed_version: null,
      onboarding_outcome: null,
      directories: {
        default_collect_directory: null,
        default_received_workspace_directory: null,
        default_handoff_export_directory: null,
      },
      plugin_roots: [],
    },
    directory_statuses: [unset("collect"), unset("received_workspace"), unset("handoff_export")],
    plugin_root_statuses: [],
  };
}

type SnapshotSubscriber = (snapshot: PreferencesSnapshot) => void;
const snapshotSubscribers = new Set<SnapshotSubscriber>();

/** Every snapshot a command returns reaches these before the caller sees it. */
export function subscribeSnapshots(subscriber: SnapshotSubscriber): () => void {
  snapshotSubscribers.add(subscriber);
  return () => snapshotSubscribers.delete(subscriber);
}

async function snapshot(cmd: string, args: Record<string, unknown> = {}): Promise<PreferencesSnapshot> {
  const reply = await invoke<PreferencesSnapshot>(cmd, args);
  for (const subscriber of [...snapshotSubscribers]) subscriber(reply);
  return reply;
}

export const getPreferences = () => snapshot("get_preferences");
export const refreshPluginRootStatuses = () => snapshot("refresh_plugin_root_statuses");
export const setAppearancePreference = (appearance: Preferences["appearance"]) => snapshot("set_appearance_preference", { appearance });
export const setLanguagePreference = (language: Preferences["language"]) => snapshot("set_language_preference", { language });
export const completeOnboarding = (outcome: "completed" | "skipped") => snapshot("complete_onboarding", { outcome });
export const setInterfaceScalePreference = (interfaceScalePercent: number) => snapshot("set_interface_scale_preference", { interfaceScalePercent });
export const setSidebarWidthPreference = (sidebarWidth: number) => snapshot("set_sidebar_width_preference", { sidebarWidth });
export const setStartWithWindowsPreference = (startWithWindows: boolean) => snapshot("set_start_with_windows_preference", { startWithWindows });
export const setBackgroundPreference = (kind: "start_in_background" | "close_to_tray", enabled: boolean) =>
  snapshot("set_background_preference", { kind, enabled });
export const setContentDirectory = (kind: ContentDirectoryKind, path: string | null) => snapshot("set_content_directory", { kind, path });
export const resetFileLocationPreferences = () => snapshot("reset_file_location_preferences");
export const setPluginRoots = (roots: string[]) => snapshot("set_plugin_roots", { roots });

/** The text the settings view shows for a failed action. */
export function settingsReading(failure: unknown): string {
  const read = capabilityReading(failure);
  if (read.kind !== "unexpected") return read.detail ? `${read.message} ${read.detail}` : read.message;
  if (failure instanceof Error) return failure.message;
  if (isObject(failure) && typeof failure.message === "string") return failure.message;
  return "The setting could not be changed.";
}
