// Execution node runtime: opt-in, heartbeat, jobs and the render node failure reading.

import { invoke } from "../../window";
import { isObject } from "./shared";

/** This device's Render Node registration as the service returns it. */
export interface ExecutionNodeRegistration {
  node_id: string;
  device_id: string;
  owner_user_id: string;
  state: string;
  opt_in_version: number;
  capability_commitment: string;
  engine_contract_version: string;
  last_seen_at: string;
  lease_expires_at: string | null;
}

export interface NodeRuntimeStatus {
  enabled: boolean;
  registration: ExecutionNodeRegistration | null;
  supported_operations: string[];
}

/** One render job addressed to this node. */
export interface NodeJobSummary {
  job_id: string;
  requester_user_id: string;
  project_id: string;
  operation: string;
  state: string;
  attempt: number;
  requested_at: string;
  approval_expires_at: string;
  lease_expires_at: string | null;
  terminal_at: string | null;
  safe_failure_code: string | null;
  /** The job's input artifact: the node's input, never a Handoff to receive. */
  input_artifact_id: string;
}

export interface NodeJobOutput {
  schema_version: number;
  job_id: string;
  request_id: string;
  source_revision_id: string;
  output_kind: string;
  artifact_id: string;
  artifact_bytes: number;
  artifact_sha256: string;
}

export type NodeClaimOutcome =
  | {
      state: "claimed";
      job_id: string;
      attempt: number;
      operation: string;
      requested_by_user_id: string;
      approved_by_user_id: string;
      lease_expires_at: string;
    }
  | { state: "reconciled"; node_job_output: NodeJobOutput; provenance_commitment: string };

export type NodeInputReceiveOutcome =
  { state: "received"; artifact_id: string; transport: string } | { state: "not_ready" } | { state: "relay_fallback"; artifact_id: string };

export type NodeReconcileOutcome = { state: "committed"; node_job_output: NodeJobOutput; provenance_commitment: string } | { state: "not_recoverable" };

export const nodeRuntimeStatus = () => invoke<NodeRuntimeStatus>("node_runtime_status");
export const nodeRuntimeListJobs = () => invoke<NodeJobSummary[]>("node_runtime_list_jobs");
export const nodeRuntimeOptIn = () => invoke<ExecutionNodeRegistration>("node_runtime_opt_in");
export const nodeRuntimeDisable = () => invoke<null>("node_runtime_disable");
export const nodeRuntimeHeartbeat = () => invoke<ExecutionNodeRegistration>("node_runtime_heartbeat");
export const nodeRuntimeApproveJob = (jobId: string) => invoke<NodeJobSummary>("node_runtime_approve_job", { jobId });
export const nodeRuntimeRejectJob = (jobId: string) => invoke<NodeJobSummary>("node_runtime_reject_job", { jobId });
export const nodeRuntimeClaimApprovedJob = (jobId: string) => invoke<NodeClaimOutcome>("node_runtime_claim_approved_job", { jobId });
export const nodeRuntimeReceiveApprovedInput = (jobId: string, attempt: number) =>
  invoke<NodeInputReceiveOutcome>("node_runtime_receive_approved_input", { jobId, attempt });
export const nodeRuntimeRunApprovedJob = (jobId: string, attempt: number) =>
  invoke<NodeJobOutput>("node_runtime_run_approved_job", { request: { job_id: jobId, attempt } });
export const nodeRuntimeCancelJob = (jobId: string, attempt: number) => invoke<null>("node_runtime_cancel_job", { jobId, attempt });
export const nodeRuntimeReconcileJob = (jobId: string, attempt: number) => invoke<NodeReconcileOutcome>("node_runtime_reconcile_job", { jobId, attempt });

export function renderNodeReading(failure: unknown): { code: string; message: string } {
  if (isObject(failure) && typeof failure.code === "string" && typeof failure.message === "string") return { code: failure.code, message: failure.message };
  return {
    code: "render_node_unavailable",
    message: "The Render Node operation stopped safely. Refresh authoritative state before retrying.",
  };
}
