// The encrypted Handoffs that wait for this device, for the count on the Quick Handoff item: the
// incoming panel hands over what it lists (less what it received in this page), and while the
// Handoff view is not shown the list is read quietly every few seconds.

import { useEffect, useState } from "react";
import * as api from "../bindings";
import type { IncomingHandoff, Session } from "../bindings";

/** The spacing of the quiet reads of the incoming list, in the panel and for the count. */
export const incomingReadInterval = 5000;

let waiting = 0;
const received = new Set<string>();
const subscribers = new Set<(n: number) => void>();

function set(next: number) {
  if (next === waiting) return;
  waiting = next;
  for (const fn of [...subscribers]) fn(next);
}

/** Hands the listed handoffs to the count; those received in this page do not wait. */
export function publishIncoming(list: readonly IncomingHandoff[] | null) {
  set((list ?? []).filter((h) => !received.has(h.handoff_id)).length);
}

/** Marks a handoff received in this page; the next list no longer counts it. */
export function markReceived(handoffId: string) {
  received.add(handoffId);
}

async function readWaiting() {
  try {
    publishIncoming(await api.listIncomingHandoffs());
  } catch {
    // A quiet read that fails changes nothing.
  }
}

/** The number of incoming Handoffs that wait; read by the shell while `viewShown` is false. */
export function useWaitingHandoffs(session: Session | null, viewShown: boolean): number {
  const [count, setCount] = useState(waiting);
  useEffect(() => {
    subscribers.add(setCount);
    setCount(waiting);
    return () => void subscribers.delete(setCount);
  }, []);
  const owner = session ? `${session.user.id}|${session.device.id}` : "";
  useEffect(() => {
    if (!owner) {
      received.clear();
      set(0);
      return;
    }
    if (viewShown) return;
    void readWaiting();
    const timer = window.setInterval(() => {
      if (document.visibilityState !== "hidden") void readWaiting();
    }, incomingReadInterval);
    return () => window.clearInterval(timer);
  }, [owner, viewShown]);
  return count;
}
