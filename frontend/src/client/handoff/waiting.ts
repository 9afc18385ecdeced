// The encrypted Handoffs that wait for this device, for the count on the Quick Handoff item: the
// incoming panel hands over what it lists (less what it received in this page), and while the
// Handoff view is not shown the list is read quietly every few seconds.

import * as api from "../bindings";
import type { IncomingHandoff } from "../bindings";
import { waitingCount } from "../shell/waitingCount";

/** The spacing of the quiet reads of the incoming list, in the panel and for the count. */
export const incomingReadInterval = 5000;

const received = new Set<string>();
const notReceived = (list: readonly IncomingHandoff[] | null) => (list ?? []).filter((h) => !received.has(h.handoff_id)).length;

/**
 * The listed Handoffs less the inputs of this device's render jobs: a render request's input
 * goes to the node that renders it and is never received as a project. When the jobs cannot be
 * read the list stays as it is.
 */
export async function withoutRenderInputs(list: IncomingHandoff[]): Promise<IncomingHandoff[]> {
  if (list.length === 0) return list;
  try {
    if (!(await api.nodeRuntimeStatus()).enabled) return list;
    const jobs = await api.nodeRuntimeListJobs();
    const inputs = new Set((Array.isArray(jobs) ? jobs : []).map((j) => j.input_artifact_id).filter(Boolean));
    return list.filter((h) => !h.artifact?.id || !inputs.has(h.artifact.id));
  } catch {
    return list;
  }
}

const handoffs = waitingCount(
  async () => {
    const list = await api.listIncomingHandoffs();
    return notReceived(await withoutRenderInputs(Array.isArray(list) ? list : []));
  },
  incomingReadInterval,
  () => received.clear(),
);

/** Hands the listed handoffs to the count; those received in this page do not wait. */
export function publishIncoming(list: readonly IncomingHandoff[] | null) {
  handoffs.set(notReceived(list));
}

/** Marks a handoff received in this page; the next list no longer counts it. */
export function markReceived(handoffId: string) {
  received.add(handoffId);
}

/** The number of incoming Handoffs that wait; read by the shell while `viewShown` is false. */
export const useWaitingHandoffs = handoffs.useCount;
