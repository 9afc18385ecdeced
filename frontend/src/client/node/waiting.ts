// The render requests that wait for this device's approval, for the cue on the Render Node item:
// read quietly while signed in and the page is visible, and taken from the Render Node view's own
// reads while it is shown.

import { useEffect, useState } from "react";
import * as api from "../bindings";
import type { NodeJobSummary, Session } from "../bindings";

/** The spacing of the quiet reads of the render requests, in the view and for the cue. */
export const nodeJobsReadInterval = 5000;

let waiting = 0;
const subscribers = new Set<(n: number) => void>();

/** Hands the jobs the Render Node view read to the cue. */
export function publishNodeJobs(jobs: readonly NodeJobSummary[] | null) {
  const next = (jobs ?? []).filter((j) => j.state === "awaiting_approval").length;
  if (next === waiting) return;
  waiting = next;
  for (const fn of [...subscribers]) fn(next);
}

async function readWaiting() {
  try {
    const status = await api.nodeRuntimeStatus();
    publishNodeJobs(status.enabled ? await api.nodeRuntimeListJobs() : []);
  } catch {
    // A quiet read that fails changes nothing.
  }
}

/**
 * The number of render requests waiting for approval. While `viewShown`, the Render Node view
 * reads them itself; otherwise they are read now and then every few seconds while signed in.
 */
export function useWaitingRenderRequests(session: Session | null, viewShown: boolean): number {
  const [count, setCount] = useState(waiting);
  useEffect(() => {
    subscribers.add(setCount);
    setCount(waiting);
    return () => void subscribers.delete(setCount);
  }, []);
  const owner = session ? `${session.user.id}|${session.device.id}` : "";
  useEffect(() => {
    if (!owner) {
      publishNodeJobs([]);
      return;
    }
    if (viewShown) return;
    void readWaiting();
    const timer = window.setInterval(() => {
      if (document.visibilityState !== "hidden") void readWaiting();
    }, nodeJobsReadInterval);
    return () => window.clearInterval(timer);
  }, [owner, viewShown]);
  return count;
}
