// The start-up capability sync's status line over the page: it runs at start, on every session
// change, when the browser is online again and on its Retry button.

import { useEffect, useMemo, useRef, useState } from "react";
import type { Session } from "../bindings";
import { useShell } from "../shell/context";
import "./capability.css";
import { CapabilitySync, defaultSyncSteps, type SyncFailure, type SyncPhase, type SyncSteps } from "./model";

const minimumShown = 900;

export function CapabilitySyncLine({ session, steps = defaultSyncSteps }: { session: Session | null; steps?: SyncSteps }) {
  const { t } = useShell();
  const [phase, setPhase] = useState<Exclude<SyncPhase, "done"> | null>(null);
  const [failure, setFailure] = useState<SyncFailure>("retry");
  const shownAt = useRef<number | null>(null);
  const closing = useRef<number | undefined>(undefined);
  const sessionRef = useRef(session);
  sessionRef.current = session;

  const sync = useMemo(
    () =>
      new CapabilitySync(steps, (next, failed) => {
        window.clearTimeout(closing.current);
        if (failed) setFailure(failed);
        if (next === "done") {
          const wait = Math.max(0, minimumShown - (Date.now() - (shownAt.current ?? Date.now())));
          closing.current = window.setTimeout(() => {
            shownAt.current = null;
            setPhase(null);
          }, wait);
          return;
        }
        if (shownAt.current === null) shownAt.current = Date.now();
        setPhase(next);
      }),
    [steps],
  );

  useEffect(() => {
    void sync.run(session);
  }, [sync, session?.session_id, session?.user.id, session?.device.id]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const online = () => void sync.run(sessionRef.current);
    window.addEventListener("online", online);
    return () => {
      window.removeEventListener("online", online);
      window.clearTimeout(closing.current);
    };
  }, [sync]);

  if (phase === null) return null;
  return (
    <div className={`capability-sync ${phase}`} role="status" data-testid="capability-sync">
      {phase === "failed" ? (
        <>
          <span>{t(failure === "engine_missing" ? "capability.engineMissing" : "capability.autoFailed")}</span>
          <button type="button" onClick={() => void sync.run(sessionRef.current)}>
            {t("common.retry")}
          </button>
        </>
      ) : (
        <>
          <span className="pulse" aria-hidden="true" />
          <span>{t(phase === "publishing" ? "capability.autoPublishing" : "capability.autoScanning")}</span>
        </>
      )}
    </div>
  );
}
