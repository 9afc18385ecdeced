// The Render Node view's phases and its loading: the status, then the jobs when enabled.

import * as api from "../bindings";
import type { NodeJobSummary, NodeRuntimeStatus } from "../bindings";

export interface NodeFailure {
  code: string;
  message: string;
}

export type NodePhase =
  | { phase: "signed_out" }
  | { phase: "loading" }
  | { phase: "error"; failure: NodeFailure }
  | { phase: "disabled"; status: NodeRuntimeStatus }
  | { phase: "enabled"; status: NodeRuntimeStatus };

export interface NodeLoad {
  phase: NodePhase;
  jobs: NodeJobSummary[];
}

/** The failure codes with which the job commands reject (a bare code string). */
export const nodeFailureCodes = [
  "disabled",
  "unsupported_concurrency",
  "invalid_request",
  "device_mismatch",
  "approval_mismatch",
  "reservation_invalid",
  "journal_unavailable",
  "input_receive_interrupted",
  "input_receive_failed",
  "invocation_failed",
  "output_invalid",
  "output_send_failed",
  "cancelled",
  "cleanup_failed",
  "unsupported_operation",
  "claim_released",
] as const;

/** A job command's bare code keeps its code (its sentence is the view's text); anything else is read as {code, message}. */
export const readNodeFailure = (failure: unknown): NodeFailure =>
  typeof failure === "string" && (nodeFailureCodes as readonly string[]).includes(failure) ? { code: failure, message: "" } : api.renderNodeReading(failure);

/** The status, and the jobs when the node is enabled; a failure of either is the error phase. */
export async function loadNode(): Promise<NodeLoad> {
  try {
    const status = await api.nodeRuntimeStatus();
    if (!status.enabled) return { phase: { phase: "disabled", status }, jobs: [] };
    const jobs = await api.nodeRuntimeListJobs();
    return { phase: { phase: "enabled", status }, jobs };
  } catch (failure) {
    return { phase: { phase: "error", failure: readNodeFailure(failure) }, jobs: [] };
  }
}

/** Which actions a job row offers, given the claims this view holds. */
export function jobActions(job: NodeJobSummary, claims: Record<string, number>): "review" | "claim" | "run" | "none" {
  if (job.job_id in claims) return "run";
  if (job.state === "awaiting_approval") return "review";
  if (job.state === "approved") return "claim";
  return "none";
}
