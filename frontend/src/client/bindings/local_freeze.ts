// Local freeze: resolution review, freeze with progress, its handoff package and failure codes.

import { invoke, listen, type UnlistenFn } from "../../window";
import { isObject, type CodeReading, type ProgressCallback } from "./shared";

export const reviewResolutionProject = (a: {
  operationId: string;
  source: string;
  recipientCapability: unknown;
  sourceCandidateId: string | null;
  expectedGraphFingerprint: string | null;
  overrides: ResolutionOverrideInput[];
}) => invoke<ResolutionReview>("review_resolution_project", a);

export type ResolutionAction = "keep_live" | "freeze_closure" | "full_render" | "render_original_environment" | "unavailable";

/** One override of the review request; its keys are the record's own (snake_case). */
export interface ResolutionOverrideInput {
  issue_id: string;
  action: ResolutionAction;
}

/** The failure of every local freeze command; `detail_code` is left out when absent. */
export interface LocalFreezeFailure {
  code: string;
  phase: string;
  detail_code?: string;
}

export interface SchemaEnvelope<T> {
  schema: string;
  schema_version: number;
  data: T;
}

export interface ProjectGraphData {
  source_fingerprint_commitment: string;
  graph_fingerprint: string;
  daw_requirement: { name: string; version: string | null };
  nodes: {
    node_id: string;
    kind: string;
    event_index: number | null;
    ordinal: number | null;
    parent_ordinal: number | null;
    plugin_format: string | null;
  }[];
  edges: { kind: string; source_node_id: string; target_node_id: string }[];
  evidence: { exact_roundtrip: boolean; topology_scope: string; unsupported_constructs: string[]; warnings: string[] };
}

export interface FreezePlanData {
  source_fingerprint_commitment: string;
  plan_fingerprint: string;
  graph_fingerprint: string;
  recipient_capability_fingerprint: string;
  issues: {
    issue_id: string;
    kind: string;
    subject_node_id: string;
    compatibility_status: string;
    recommended_action: string;
    allowed_actions: string[];
    reason_codes: string[];
  }[];
  decisions: { issue_id: string; action: string; source: string }[];
  units: {
    unit_id: string;
    issue_ids: string[];
    requested_boundaries: string[];
    proven_dependency_closure: string[];
    strategy: string;
    safety: string;
    reason_codes: string[];
    output_role: string;
    output_relative_path: string;
  }[];
  render_specs: { unit_id: string; operation: string; expected_output_kind: string; source_immutable: boolean }[];
  fallback: string;
  verification_requirements: string[];
}

export interface ResolutionActionCounts {
  issues_total: number;
  keep_live: number;
  freeze_closure: number;
  full_render: number;
  render_original_environment: number;
  unavailable: number;
}

export interface ResolutionReviewIssue {
  issue_id: string;
  kind: string;
  subject_node_id: string;
  compatibility_status: string;
  recommended_action: ResolutionAction;
  selected_action: ResolutionAction;
  decision_source: "recommended" | "user_override";
  allowed_actions: string[];
  reason_codes: string[];
}

export type ExecutionDisposition = "ready_live" | "unavailable" | "executable_full_render" | "executable_mixer_stems" | "executable_proven_freeze";

/** The Engine's review as the client accepted it; every member present, absent values as null. */
export type ResolutionReview = SchemaEnvelope<{
  project_graph: SchemaEnvelope<ProjectGraphData>;
  freeze_plan: SchemaEnvelope<FreezePlanData>;
  summary: {
    recommended_counts: ResolutionActionCounts;
    selected_counts: ResolutionActionCounts;
    issues: ResolutionReviewIssue[];
    review_requirements: { code: string; issue_ids: string[]; unit_ids: string[] }[];
  };
  execution: {
    disposition: ExecutionDisposition;
    requires_execution: boolean;
    executable: boolean;
    subset: string | null;
    reason_code: string | null;
  };
}>;

/** Listens to freeze progress of this operation only, while it runs. */
export async function executeLocalFreezeProject(operationId: string, onProgress?: ProgressCallback): Promise<unknown> {
  let unlisten: UnlistenFn | undefined;
  if (onProgress) {
    unlisten = await listen("brisel://local-freeze-progress", (event) => {
      const payload = event.payload;
      if (isObject(payload) && payload.operation_id === operationId) onProgress(payload);
    });
  }
  try {
    return await invoke<unknown>("execute_local_freeze_project", { operationId });
  } finally {
    unlisten?.();
  }
}
export const cancelLocalFreezeProject = (operationId: string) => invoke<boolean>("cancel_local_freeze_project", { operationId });
export const prepareLocalFreezeHandoffPackage = (operationId: string) => invoke<unknown>("prepare_local_freeze_handoff_package", { operationId });

/** Text keys of local freeze codes; the views that show them add their entries. */
export const localFreezeCodeKeys: Record<string, string> = {};

export function localFreezeCodeReading(failure: unknown): CodeReading {
  if (!isObject(failure)) return { key: "resolution.stoppedSafely" };
  const code = typeof failure.code === "string" ? failure.code : undefined;
  const key = (code && localFreezeCodeKeys[code]) || "resolution.stoppedSafely";
  const parts: string[] = [];
  for (const part of [failure.detail_code, failure.code, failure.phase]) {
    if (typeof part === "string" && part && !parts.includes(part)) parts.push(part);
  }
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}
