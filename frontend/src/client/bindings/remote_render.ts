// Remote renders on execution nodes: requests, status, output, cancellation and failure codes.

import { invoke } from "../../window";
import { isObject, keptCode, parsedIfText, type CodeReading } from "./shared";

export type RemoteRenderConsumerIntent = "remote_freeze" | "remote_full_export";
export type RemoteRenderLocalState = "prepared" | "requested" | "interrupted" | "completed" | "cancelled" | "terminal";
export type RenderJobState =
  | "requested"
  | "awaiting_approval"
  | "approved"
  | "input_staging"
  | "running"
  | "output_verifying"
  | "output_packaging"
  | "committed"
  | "rejected"
  | "cancelled"
  | "failed"
  | "expired";

/** One remote render operation of this device, as most remote render commands reply. */
export interface RemoteRenderSummary {
  operation_id: string;
  consumer_intent: RemoteRenderConsumerIntent;
  job_id: string | null;
  state: RemoteRenderLocalState;
  job_state: RenderJobState | null;
  safe_failure_code: string | null;
  /** Why the background check of this render last failed, while it keeps trying. */
  sweep_failure?: { code: string; phase: string; detail_code?: string };
}

export interface VisibleExecutionNode {
  node_id: string;
  device_id: string;
  owner_user_id: string;
  state: "available" | "busy";
  opt_in_version: number;
  capability_commitment: string;
  engine_contract_version: string;
  last_seen_at: string;
  lease_expires_at: string | null;
}

/** The argument of a render request; the keys are the record's own. */
export interface RequestRemoteRenderFromReview {
  operation_id: string;
  review_operation_id: string | null;
  consumer_intent: RemoteRenderConsumerIntent;
  execution_node_id: string;
  source_path: string | null;
  collector_zip_path: string;
  project_id: string | null;
  project_display_name: string;
  parent_revision_id: string | null;
}

export interface RemoteRenderRequestResult {
  /** The input's upload progress; null when the operation was journaled already. */
  transfer: { artifact_id: string; handoff_id: string; state: string; completed_parts: number; total_parts: number; ciphertext_bytes: number } | null;
  remote_render: RemoteRenderSummary;
}

/** An operation that has ended: removing it from the list is what `discardRemoteRender` does. */
export const remoteRenderEnded = (summary: RemoteRenderSummary) =>
  summary.state === "completed" || summary.state === "cancelled" || summary.state === "terminal";

export const listVisibleExecutionNodes = () => invoke<VisibleExecutionNode[]>("list_visible_execution_nodes");
export const requestRemoteRenderFromReview = (request: RequestRemoteRenderFromReview) =>
  invoke<RemoteRenderRequestResult>("request_remote_render_from_review", { request });
export const listRemoteRenders = () => invoke<RemoteRenderSummary[]>("list_remote_renders");
export const getRemoteRender = (operationId: string) => invoke<RemoteRenderSummary>("get_remote_render", { operationId });
export const receiveRemoteRenderOutput = (operationId: string) => invoke<unknown>("receive_remote_render_output", { operationId });
export const cancelRemoteRender = (operationId: string) => invoke<RemoteRenderSummary>("cancel_remote_render", { operationId });
export const discardRemoteRender = (operationId: string) => invoke<null>("discard_remote_render", { operationId });
export const completeRemoteRender = (operationId: string, destination: string) => invoke<unknown>("complete_remote_render", { operationId, destination });
export const prepareRemoteFreezeHandoffPackage = (operationId: string) => invoke<unknown>("prepare_remote_freeze_handoff_package", { operationId });

/** Text keys of remote render codes; the views that show them add their entries. */
export const remoteRenderCodeKeys: Record<string, string> = {};

/** Text keys of a code in one phase ("code/phase"), read before the code's own key. */
export const remoteRenderPhaseKeys: Record<string, string> = {};

export function remoteRenderCodeReading(failure: unknown): CodeReading {
  const value = parsedIfText(failure);
  if (!isObject(value)) return { key: "remoteFailure.unknown" };
  const code = keptCode(value.code);
  const detail = keptCode(value.detail_code);
  const phase = typeof value.phase === "string" ? value.phase : undefined;
  const key =
    (detail && remoteRenderCodeKeys[detail]) ||
    (code && phase && remoteRenderPhaseKeys[`${code}/${phase}`]) ||
    (code && remoteRenderCodeKeys[code]) ||
    "remoteFailure.unknown";
  const parts = [phase, detail ?? code].filter((p): p is string => !!p);
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}
