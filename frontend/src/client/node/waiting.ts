// The render requests that wait for this device's approval, for the cue on the Render Node item:
// read quietly while signed in and the page is visible, and taken from the Render Node view's own
// reads while it is shown.

import * as api from "../bindings";
import type { NodeJobSummary } from "../bindings";
import { waitingCount } from "../shell/waitingCount";

/** The spacing of the quiet reads of the render requests, in the view and for the cue. */
export const nodeJobsReadInterval = 5000;

const awaiting = (jobs: readonly NodeJobSummary[] | null) => (jobs ?? []).filter((j) => j.state === "awaiting_approval").length;

const requests = waitingCount(async () => {
  const status = await api.nodeRuntimeStatus();
  return awaiting(status.enabled ? await api.nodeRuntimeListJobs() : []);
}, nodeJobsReadInterval);

/** Hands the jobs the Render Node view read to the cue. */
export function publishNodeJobs(jobs: readonly NodeJobSummary[] | null) {
  requests.set(awaiting(jobs));
}

/**
 * The number of render requests waiting for approval. While `viewShown`, the Render Node view
 * reads them itself; otherwise they are read now and then every few seconds while signed in.
 */
export const useWaitingRenderRequests = requests.useCount;
