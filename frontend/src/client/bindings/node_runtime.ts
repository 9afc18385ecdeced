// Execution node runtime: opt-in, heartbeat, jobs and the render node failure reading.

import { invoke } from "../../window";
import { isObject } from "./shared";

export const nodeRuntimeStatus = () => invoke<unknown>("node_runtime_status");
export const nodeRuntimeListJobs = () => invoke<unknown[]>("node_runtime_list_jobs");
export const nodeRuntimeOptIn = () => invoke<unknown>("node_runtime_opt_in");
export const nodeRuntimeDisable = () => invoke<null>("node_runtime_disable");
export const nodeRuntimeHeartbeat = () => invoke<unknown>("node_runtime_heartbeat");
export const nodeRuntimeApproveJob = (jobId: string) => invoke<unknown>("node_runtime_approve_job", { jobId });
export const nodeRuntimeRejectJob = (jobId: string) => invoke<unknown>("node_runtime_reject_job", { jobId });
export const nodeRuntimeClaimApprovedJob = (jobId: string) => invoke<unknown>("node_runtime_claim_approved_job", { jobId });
export const nodeRuntimeReceiveApprovedInput = (jobId: string, attempt: number) =>
  invoke<unknown>("node_runtime_receive_approved_input", { jobId, attempt });
export const nodeRuntimeRunApprovedJob = (jobId: string, attempt: number) =>
  invoke<unknown>("node_runtime_run_approved_job", { request: { job_id: jobId, attempt } });
export const nodeRuntimeCancelJob = (jobId: string, attempt: number) => invoke<null>("node_runtime_cancel_job", { jobId, attempt });

export function renderNodeReading(failure: unknown): { code: string; message: string } {
  if (isObject(failure) && typeof failure.code === "string" && typeof failure.message === "string")
    return { code: failure.code, message: failure.message };
  return {
    code: "render_node_unavailable",
    message: "The Render Node operation stopped safely. Refresh authoritative state before retrying.",
  };
}
