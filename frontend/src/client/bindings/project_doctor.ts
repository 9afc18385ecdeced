// Project Doctor analysis and the capability inventory, snapshots and comparisons, with their failure readings.

import { invoke } from "../../window";
import { isObject, parsedIfText, type KindFailure } from "./shared";

export const analyzeProject = (path: string, candidateId: string | null = null) =>
  invoke<unknown>("analyze_project", { path, candidateId });
export const getCachedProjectAnalysis = (path: string, candidateId: string | null = null) =>
  invoke<unknown>("get_cached_project_analysis", { path, candidateId }).catch(() => null);
export const getCapabilityInventoryStatus = () => invoke<InventoryStatus>("get_capability_inventory_status");
export const scanCapabilityInventory = () => invoke<InventoryStatus>("scan_capability_inventory");
export const captureCapability = (deviceId: string, ownerUserId: string, label: string) =>
  invoke<unknown>("capture_capability", { deviceId, ownerUserId, label: label.trim() });
export const compareRecipientCapability = (path: string, snapshotValue: unknown, candidateId: string | null) =>
  invoke<unknown>("compare_recipient_capability", { path, snapshot: snapshotValue, candidateId });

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

export function doctorReading(failure: unknown): KindFailure {
  const value = parsedIfText(failure);
  if (isObject(value) && typeof value.kind === "string" && typeof value.message === "string") return value as unknown as KindFailure;
  return {
    kind: "internal",
    message: "Project Doctor encountered an unexpected desktop error.",
    detail: "The desktop bridge returned an unrecognized failure response.",
  };
}
