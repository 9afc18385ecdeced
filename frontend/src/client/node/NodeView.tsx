// The Render Node view: opting this device in with explicit consent, its authoritative state,
// presence and withdrawal, and the render requests addressed to it with their per-job actions,
// one action at a time.

import { useEffect, useRef, useState } from "react";
import * as api from "../bindings";
import type { NodeJobSummary } from "../bindings";
import { useShell } from "../shell/context";
import { formatDate } from "../shell/texts";
import { jobActions, loadNode, readNodeFailure, type NodeFailure, type NodePhase } from "./model";
import { nodeJobsReadInterval, publishNodeJobs } from "./waiting";

/** The job states the remote render texts name (the requester's side shares them). */
const remoteJobStates = [
  "requested",
  "approved",
  "input_staging",
  "running",
  "output_verifying",
  "output_packaging",
  "committed",
  "rejected",
  "cancelled",
  "failed",
  "expired",
];

export function NodeView() {
  const { t, locale, session, people } = useShell();
  const owner = session ? `${session.user.id}|${session.device.id}` : "";
  const [phase, setPhase] = useState<NodePhase>(session ? { phase: "loading" } : { phase: "signed_out" });
  const [jobs, setJobs] = useState<NodeJobSummary[]>([]);
  const [claims, setClaims] = useState<Record<string, number>>({});
  const [confirming, setConfirming] = useState(false);
  const [consent, setConsent] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const loads = useRef(0);

  const reload = async () => {
    const mine = ++loads.current;
    setPhase({ phase: "loading" });
    const loaded = await loadNode();
    if (mine !== loads.current) return loaded;
    setPhase(loaded.phase);
    setJobs(loaded.jobs);
    if (loaded.phase.phase !== "error") publishNodeJobs(loaded.jobs);
    return loaded;
  };

  // While enabled and idle, the requests are read quietly every few seconds, so a request a
  // collaborator sent shows up without a Refresh; a quiet read that fails, or that a load or an
  // action overtook, changes nothing.
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const enabled = phase.phase === "enabled";
  useEffect(() => {
    if (!enabled) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState === "hidden" || busyRef.current) return;
      const mine = loads.current;
      void api.nodeRuntimeListJobs().then(
        (listed) => {
          if (mine !== loads.current || busyRef.current || !Array.isArray(listed)) return;
          setJobs(listed);
          publishNodeJobs(listed);
        },
        () => undefined,
      );
    }, nodeJobsReadInterval);
    return () => window.clearInterval(timer);
  }, [enabled, owner]);

  useEffect(() => {
    setConfirming(false);
    setConsent(false);
    setClaims({});
    setNotice(null);
    setJobs([]);
    if (!session) {
      ++loads.current;
      setPhase({ phase: "signed_out" });
      return;
    }
    void reload();
  }, [owner]); // eslint-disable-line react-hooks/exhaustive-deps

  // A job command's failure shows its own sentence and code.
  const describe = (failure: NodeFailure) => (failure.message === "" ? `${t(`node.failure.${failure.code}`)} (${failure.code})` : failure.message);

  // One action at a time; a failure's message becomes the notice.
  const act = async (work: () => Promise<string | null | void>) => {
    if (busy) return;
    setBusy(true);
    setNotice(null);
    try {
      const shown = await work();
      if (typeof shown === "string") setNotice(shown);
    } catch (failure) {
      setNotice(failure instanceof Error ? failure.message : describe(readNodeFailure(failure)));
    } finally {
      setBusy(false);
    }
  };
  const forget = (jobId: string) =>
    setClaims((held) => {
      const next = { ...held };
      delete next[jobId];
      return next;
    });

  const enable = () =>
    act(async () => {
      await api.nodeRuntimeOptIn();
      const loaded = await reload();
      if (loaded.phase.phase !== "enabled") throw new Error("Render Node enable was not confirmed by authoritative state.");
      setConfirming(false);
      setConsent(false);
      return t("node.enabledNotice");
    });
  const disable = () =>
    act(async () => {
      await api.nodeRuntimeDisable();
      const loaded = await reload();
      if (loaded.phase.phase === "enabled") throw new Error("Render Node disable was not confirmed by authoritative state.");
      setClaims({});
      return t("node.disabledNotice");
    });
  const heartbeat = () =>
    act(async () => {
      await api.nodeRuntimeHeartbeat();
      await reload();
    });
  const refresh = () => act(async () => void (await reload()));
  const review = (job: NodeJobSummary, approve: boolean) =>
    act(async () => {
      await (approve ? api.nodeRuntimeApproveJob(job.job_id) : api.nodeRuntimeRejectJob(job.job_id));
      await reload();
    });
  const claim = (job: NodeJobSummary) =>
    act(async () => {
      const outcome = await api.nodeRuntimeClaimApprovedJob(job.job_id);
      if (outcome.state === "reconciled") {
        await reload();
        return t("node.reconciled");
      }
      const attempt = outcome.attempt;
      setClaims((held) => ({ ...held, [job.job_id]: attempt }));
      const input = await api.nodeRuntimeReceiveApprovedInput(job.job_id, attempt);
      return input.state === "not_ready" ? t("node.waitingInput", { name: requesterName(job.requester_user_id) }) : t("node.inputReady");
    });
  // Whether the node still holds the attempt: asking for its input answers at once while it
  // does, and is refused once the attempt is gone.
  const stillClaimed = async (jobId: string, attempt: number) => {
    try {
      await api.nodeRuntimeReceiveApprovedInput(jobId, attempt);
      return true;
    } catch {
      return false;
    }
  };
  // The view reloads after every run. The claim is kept only where the node kept the attempt:
  // another action held the node, or the service could not be reached before anything was
  // rendered (the run can be tried again).
  const run = (job: NodeJobSummary) =>
    act(async () => {
      const attempt = claims[job.job_id];
      try {
        await api.nodeRuntimeRunApprovedJob(job.job_id, attempt);
      } catch (failure) {
        const code = readNodeFailure(failure).code;
        const kept = code === "unsupported_concurrency" || (code === "output_send_failed" && (await stillClaimed(job.job_id, attempt)));
        if (!kept) forget(job.job_id);
        await reload();
        throw failure;
      }
      forget(job.job_id);
      await reload();
      return t("node.returned");
    });
  const cancel = (job: NodeJobSummary) =>
    act(async () => {
      await api.nodeRuntimeCancelJob(job.job_id, claims[job.job_id]);
      forget(job.job_id);
      await reload();
    });

  // The requester by name when they are an accepted collaborator; the state as words.
  const requesterName = (id: string) => people.accepted.find((a) => a.person?.id === id)?.person?.display_name || id;
  const registrationWords = (state: string | undefined) => (state === "available" || state === "busy" ? t(`node.registration.${state}`) : t("common.unknown"));
  const jobStateWords = (state: string) =>
    state === "awaiting_approval" ? t("node.awaitingYou") : t(remoteJobStates.includes(state) ? `remoteState.${state}` : "remoteState.other");

  const stateNote =
    phase.phase === "enabled"
      ? t("node.stateEnabled")
      : phase.phase === "disabled"
        ? t("node.stateDisabled")
        : phase.phase === "loading"
          ? t("common.loading")
          : t("common.unavailable");

  const header = (
    <header className="view-head">
      <p className="eyebrow">{t("node.eyebrow")}</p>
      <h1>{t("node.title")}</h1>
      <p className="hero">{t("node.hero")}</p>
      <p className="note" data-testid="node-state-note">
        {stateNote}
      </p>
    </header>
  );

  let body;
  if (phase.phase === "signed_out") {
    body = (
      <section className="card" aria-label={t("node.signIn")}>
        <h3>{t("node.signIn")}</h3>
        <p>{t("node.signInHint")}</p>
      </section>
    );
  } else if (phase.phase === "loading") {
    body = (
      <section className="card" aria-label={t("node.status")}>
        <p className="eyebrow">{t("node.status")}</p>
        <p className="muted">{t("common.loading")}</p>
      </section>
    );
  } else if (phase.phase === "error") {
    body = (
      <section className="card" aria-label={t("node.status")}>
        <p className="eyebrow">{t("node.status")}</p>
        <div className="alert" role="alert">
          <strong>{t("node.loadFailed")}</strong> <span>{phase.failure.message}</span>
        </div>
        <button type="button" disabled={busy} onClick={() => void refresh()}>
          {t("common.retry")}
        </button>
      </section>
    );
  } else if (phase.phase === "disabled") {
    body = (
      <>
        <section className="card" aria-label={t("node.status")}>
          <p className="eyebrow">{t("node.status")}</p>
          <h3>{t("node.title")}</h3>
          <p>{t("node.approvalRequired")}</p>
          <p>
            <strong>{t("node.stateDisabled")}</strong>
          </p>
          {!confirming && (
            <button type="button" className="primary" disabled={busy} onClick={() => setConfirming(true)}>
              {t("node.enable")}
            </button>
          )}
        </section>
        {confirming && (
          <section className="card" role="dialog" aria-label={t("node.enableTitle")}>
            <p className="eyebrow">{t("node.defaultOff")}</p>
            <h3>{t("node.enableTitle")}</h3>
            <ul>
              <li>{t("node.disclosureOwner")}</li>
              <li>{t("node.disclosureOneJob")}</li>
              <li>{t("node.disclosureNetwork")}</li>
              <li>{t("node.disclosureNoShell")}</li>
            </ul>
            <label className="check">
              <input type="checkbox" checked={consent} disabled={busy} onChange={(e) => setConsent(e.target.checked)} />
              <span>{t("node.consent")}</span>
            </label>
            <button type="button" className="primary" disabled={!consent || busy} onClick={() => void enable()}>
              {busy ? t("common.working") : t("node.enable")}
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                setConfirming(false);
                setConsent(false);
              }}
            >
              {t("common.close")}
            </button>
          </section>
        )}
      </>
    );
  } else {
    const registration = phase.status.registration;
    body = (
      <>
        <section className="card" aria-label={t("node.status")}>
          <p className="eyebrow">{t("node.status")}</p>
          <h3 data-testid="node-registration-state">{registrationWords(registration?.state)}</h3>
          <button type="button" disabled={busy} onClick={() => void heartbeat()}>
            {t("node.heartbeat")}
          </button>
          <button type="button" disabled={busy} onClick={() => void disable()}>
            {t("node.disable")}
          </button>
          <p>
            {t("node.supported")}: <strong>{t("node.supportedOperation")}</strong>. {t("node.noGeneric")}
          </p>
        </section>
        <section className="card" aria-label={t("node.jobs")}>
          <p className="eyebrow">{t("node.approval")}</p>
          <h3>{t("node.jobs")}</h3>
          <button type="button" disabled={busy} onClick={() => void refresh()}>
            {t("common.refresh")}
          </button>
          {jobs.length === 0 ? (
            <p className="muted">{t("node.noJobs")}</p>
          ) : (
            <ul className="rows">
              {jobs.map((job) => {
                const actions = jobActions(job, claims);
                return (
                  <li key={job.job_id} data-testid={`node-job-${job.job_id}`}>
                    <span>
                      <strong>{t("node.safeProject", { id: job.project_id })}</strong>{" "}
                      <span>{`${t("node.requester", { id: requesterName(job.requester_user_id) })} · ${jobStateWords(job.state)} · ${formatDate(locale, job.requested_at)}`}</span>
                      {job.safe_failure_code && <small> {job.safe_failure_code}</small>}
                    </span>
                    {actions === "review" && (
                      <>
                        <button type="button" disabled={busy} onClick={() => void review(job, true)}>
                          {t("node.approve")}
                        </button>
                        <button type="button" disabled={busy} onClick={() => void review(job, false)}>
                          {t("node.reject")}
                        </button>
                      </>
                    )}
                    {actions === "claim" && (
                      <button type="button" disabled={busy} onClick={() => void claim(job)}>
                        {t("node.claimReceive")}
                      </button>
                    )}
                    {actions === "run" && (
                      <>
                        <button type="button" className="primary" disabled={busy} onClick={() => void run(job)}>
                          {t("node.runReturn")}
                        </button>
                        <button type="button" disabled={busy} onClick={() => void cancel(job)}>
                          {t("node.cancel")}
                        </button>
                      </>
                    )}
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      </>
    );
  }

  return (
    <section className="view execution-node" aria-label={t("node.title")}>
      {header}
      {notice && (
        <p className="notice" role="status" data-testid="node-notice">
          {notice}
        </p>
      )}
      {body}
    </section>
  );
}
