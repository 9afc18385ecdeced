// Project Doctor analysis and the capability inventory, snapshots and comparisons, with their failure readings.

import { invoke } from "../../window";
import { isObject, parsedIfText, type KindFailure } from "./shared";

export const analyzeProject = (path: string, candidateId: string | null = null) => invoke<ProjectDoctorReport>("analyze_project", { path, candidateId });
export const getCachedProjectAnalysis = (path: string, candidateId: string | null = null) =>
  invoke<CachedDoctorReport | null>("get_cached_project_analysis", { path, candidateId }).catch(() => null);
export const getCapabilityInventoryStatus = () => invoke<InventoryStatus>("get_capability_inventory_status");
export const scanCapabilityInventory = () => invoke<InventoryStatus>("scan_capability_inventory");
export const captureCapability = (deviceId: string, ownerUserId: string, label: string) =>
  invoke<unknown>("capture_capability", { deviceId, ownerUserId, label: label.trim() });
export const compareRecipientCapability = (path: string, snapshotValue: unknown, candidateId: string | null) =>
  invoke<CompatibilityResult>("compare_recipient_capability", { path, snapshot: snapshotValue, candidateId });

// The report as the client writes it: every member present, absent values as null.
export interface ProjectDoctorReport {
  project: {
    filename: string;
    file_size: number;
    source_sha256: string;
    fl_version: string | null;
    tempo_bpm: number | null;
    tempo_min_bpm: number | null;
    tempo_max_bpm: number | null;
    time_signature: string | null;
    musical_key: string | null;
    key_analysis: {
      root: string;
      mode: string;
      confidence: number;
      certainty: string | null;
      source: string;
      algorithm: string;
    } | null;
    channel_count: number;
    ppq: number;
    event_count: number;
    exact_roundtrip: boolean;
  };
  plugins: {
    event_index: number;
    kind: string;
    internal_name: string | null;
    display_name: string | null;
    vendor: string | null;
    plugin_path: string | null;
    state_sha256: string | null;
    status: string;
    status_reason: string;
    format: string;
    parse_error: string | null;
  }[];
  samples: {
    event_index: number;
    path: string;
    filename: string;
    status: string;
    is_external: boolean;
    is_factory_reference: boolean;
  }[];
  mixer: {
    available: boolean;
    inserts: { index: number; name: string | null; slots: { slot_index: number; plugin_event_index: number }[] }[];
    routing: { source_insert: number; target_insert: number; kind: string }[];
  };
  environment: {
    os_name: string;
    os_version: string;
    architecture: string;
    plugin_inventories: {
      format: string;
      state: string;
      root_count: number;
      plugin_count: number;
      unresolved_identity_count: number;
    }[];
  };
  issues: { code: string; severity: string; category: string; title: string; detail: string; event_index: number | null }[];
  playback_risk: string;
  portability_risk: string;
}

export interface CachedDoctorReport {
  report: ProjectDoctorReport;
  analyzed_at_ms: number;
}

export interface CompatibilityResult {
  project_sha256: string;
  device_id: string;
  /** The project's DAW against the recipient's installations. */
  daw: { name: string; available_version?: string | null; status: string; reason?: string | null };
  plugins: {
    event_index: number;
    product_name: string | null;
    vendor: string | null;
    format: string;
    status: string;
    reason: string;
  }[];
  summary: { exact: number; compatible: number; unknown: number; missing: number };
  overall_status: string;
}

export interface InventoryStatus {
  state: string;
  last_scanned_at: string | null;
  fl_studio_installation_count: number;
  vst2_plugin_count: number;
  vst3_plugin_count: number;
}

export function capabilityReading(failure: unknown): KindFailure {
  const value = parsedIfText(failure);
  if (isObject(value) && typeof value.message === "string") {
    const kind = typeof value.kind === "string" ? value.kind : typeof value.code === "string" ? value.code : "unexpected";
    const read: KindFailure = { kind, message: value.message };
    if (typeof value.detail === "string") read.detail = value.detail;
    return read;
  }
  return { kind: "unexpected", message: "Brisel could not complete the capability request." };
}

const isKindFailure = (value: unknown): value is KindFailure => isObject(value) && typeof value.kind === "string" && typeof value.message === "string";

export function doctorReading(failure: unknown): KindFailure {
  const value = parsedIfText(failure);
  if (isKindFailure(value)) return value;
  return {
    kind: "internal",
    message: "Project Doctor encountered an unexpected desktop error.",
    detail: "The desktop bridge returned an unrecognized failure response.",
  };
}
