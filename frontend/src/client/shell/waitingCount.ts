// A count of what waits for this device, for the cue on a sidebar item: the view hands over what
// its own reads found while it is shown, and otherwise the count is read quietly every few
// seconds while signed in and the page is visible.

import { useEffect, useState } from "react";
import type { Session } from "../bindings";

export interface WaitingCount {
  /** Sets the count (from a view's own read). */
  set(next: number): void;
  /** The count, for the shell; read by it while `viewShown` is false. */
  useCount(session: Session | null, viewShown: boolean): number;
}

/** `read` counts what waits now; `signedOut` forgets what a signed-out user left behind. */
export function waitingCount(read: () => Promise<number>, interval: number, signedOut: () => void = () => undefined): WaitingCount {
  let waiting = 0;
  const subscribers = new Set<(n: number) => void>();
  const set = (next: number) => {
    if (next === waiting) return;
    waiting = next;
    for (const fn of [...subscribers]) fn(next);
  };
  const readQuietly = async () => {
    try {
      set(await read());
    } catch {
      // A quiet read that fails changes nothing.
    }
  };
  function useCount(session: Session | null, viewShown: boolean): number {
    const [count, setCount] = useState(waiting);
    useEffect(() => {
      subscribers.add(setCount);
      setCount(waiting);
      return () => void subscribers.delete(setCount);
    }, []);
    const owner = session ? `${session.user.id}|${session.device.id}` : "";
    useEffect(() => {
      if (!owner) {
        signedOut();
        set(0);
        return;
      }
      if (viewShown) return;
      void readQuietly();
      const timer = window.setInterval(() => {
        if (document.visibilityState !== "hidden") void readQuietly();
      }, interval);
      return () => window.clearInterval(timer);
    }, [owner, viewShown]);
    return count;
  }
  return { set, useCount };
}
