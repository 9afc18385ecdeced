// The review panel of the project card: the review of the project for the prepared recipient,
// the send pipeline (re-check, optional local render, package, encrypt and send), resuming or
// discarding a retained transfer, and the progress box.

import { useEffect, useRef, useState } from "react";
import * as api from "../bindings";
import type { InterruptedTransferSummary, TransferAuthorization, TransferProgress, UploadProgress } from "../bindings";
import type { HandoffProjectContext } from "../library/model";
import { CompatibilityPanel } from "../people/CompatibilityPanel";
import { useShell } from "../shell/context";
import { backgroundTasks } from "../shell/tasks";
import {
  authorizationFor,
  authorizationRefused,
  changed,
  dispositionDetail,
  dispositionOf,
  failureDetail,
  failureOwnDetail,
  formatElapsed,
  freezeStepText,
  graphFingerprint,
  HandoffFailure,
  interrupted,
  isSendable,
  localFreezeDetail,
  localFreezeText,
  PageTextFailure,
  planFingerprint,
  recoveryText,
  remoteFailureText,
  reviewTitleKey,
  sameValue,
  sendButtonKey,
  sendProgress,
  sentTransportKey,
  sendStages,
  type FreezeProgress,
  type PreparedReview,
  type RecipientChoice,
  type ResolutionReview,
  type SendStage,
} from "./model";
import type { PreparedComparison } from "./preparation";
import { RemoteRenderPanel } from "./RemoteRenderPanel";
import {
  actionLabelKey,
  decisionKey,
  detailCounts,
  issueSubject,
  issuesByAction,
  originalEnvironmentCount,
  reasonsText,
  reviewSummary,
  withOverride,
  type TextLine,
} from "./review";

interface PackageResult {
  destination: string;
  source_unchanged: boolean;
  source_sha256_before: string;
}

export interface ReviewPanelProps {
  context: HandoffProjectContext;
  choice: RecipientChoice;
  comparison: PreparedComparison;
  /** The Handoff view is busy, or the recipient is not available. */
  disabled: boolean;
  /** Validates the current state against the prepared comparison. */
  validate: () => Promise<void>;
  prepareAgain: () => void;
}

/**
 * The transfer the panel may resume: an outgoing first send of this project, not a remote render
 * input, whose retained package goes with the authorization now chosen (the same recipient and
 * device, and for a Quick Handoff the same invite and claim) and was made from the version of the
 * source now reviewed. A restart sends the package it kept with the authorization it was prepared
 * with, so a package of another project of the same name, of an older save, of a child revision
 * or for another claim is never offered.
 */
export const findResumable = (list: readonly InterruptedTransferSummary[], projectName: string, sourceSha256: string, authorization: TransferAuthorization) =>
  list.find(
    (t) =>
      t.direction === "outgoing" &&
      t.project_display_name === projectName &&
      !t.remote_render_operation_id &&
      !t.project_id &&
      !!sourceSha256 &&
      t.source_fingerprint_sha256 === sourceSha256 &&
      t.recipient_user_id === authorization.recipient_user_id &&
      t.recipient_device_id === authorization.recipient_device_id &&
      t.authorization_kind === authorization.kind &&
      (authorization.kind === "friend" || (t.invite_id === authorization.invite_id && t.claim_id === authorization.claim_id)),
  ) ?? null;

const stepKeys = ["handoff.progressReview", "handoff.progressRender", "handoff.progressPackage", "handoff.progressSend"];
const stagedActions = ["review", "override", "Send", "Resume transfer"];
/** The remote render actions, whose failures get the remote failure text. */
const remoteActions = ["Remote render", "Refresh", "Receive output", "Verify & complete", "Cancel", "Remove"];

export function ReviewPanel({ context, choice, comparison, disabled, validate, prepareAgain }: ReviewPanelProps) {
  const { t } = useShell();
  const [prepared, setPrepared] = useState<PreparedReview | null>(null);
  const [resumable, setResumable] = useState<InterruptedTransferSummary | null>(null);
  // The retained transfer whose authorization the service refused here: it cannot be resumed.
  const [refused, setRefused] = useState<string | null>(null);
  const [sent, setSent] = useState<UploadProgress | true | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [statusDetail, setStatusDetail] = useState<string | null>(null);
  const [action, setAction] = useState<string | null>(null);
  const [stage, setStage] = useState<SendStage | null>(null);
  const [transfer, setTransfer] = useState<TransferProgress | null>(null);
  const [freeze, setFreeze] = useState<FreezeProgress | null>(null);
  const [startedAt, setStartedAt] = useState(0);
  const [now, setNow] = useState(Date.now());
  const [cancelRequested, setCancelRequested] = useState(false);
  const [actionsEnded, setActionsEnded] = useState(0);
  const alive = useRef(true);
  const busy = useRef(false);
  const started = useRef(false);
  const preparedRef = useRef<PreparedReview | null>(null);
  preparedRef.current = prepared;

  const path = context.project.path;
  const candidate = context.source_candidate_id;
  const projectName = context.project.display_name;

  // The sender's own missing samples, when a Doctor report of this source is cached.
  const [missingSamples, setMissingSamples] = useState<string[]>([]);
  useEffect(() => {
    let current = true;
    setMissingSamples([]);
    void api.getCachedProjectAnalysis(path, candidate).then((cached) => {
      const samples = cached?.report?.samples;
      if (!current || !Array.isArray(samples)) return;
      setMissingSamples(samples.filter((s) => s?.status === "missing").map((s) => s.filename || s.path || "Unknown sample reference"));
    });
    return () => {
      current = false;
    };
  }, [path, candidate]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    if (action === null) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [action]);

  const readResumable = async (refusedHere = false) => {
    const list = await api.listInterruptedTransfers().catch(() => null);
    if (!alive.current || !Array.isArray(list)) return;
    const found = findResumable(list, projectName, comparison.sourceSha256, authorizationFor(choice, comparison.recipientDeviceId));
    setResumable(found);
    if (refusedHere && found) setRefused(found.operation_id);
  };

  const failureText = (name: string, failure: unknown) => {
    if (failure instanceof HandoffFailure) {
      if (failure.code === "handoff_changed") return t("handoff.changed");
      if (failure.code === "handoff_transfer_interrupted") return recoveryText(t, failure.failure);
    }
    if (failure instanceof PageTextFailure) return t(failure.key);
    if (name === "review") return t("handoff.prepareFailed");
    if (remoteActions.includes(name)) return remoteFailureText(t, failure);
    return localFreezeText(t, failure);
  };

  /** One action at a time; a start while one runs (or while disabled, for the user's actions) is ignored. */
  const runAction = async (name: string, work: () => Promise<string | void>, userAction = true) => {
    if (busy.current || (userAction && disabled)) return;
    busy.current = true;
    setStatus(null);
    setStatusDetail(null);
    setAction(name);
    setStartedAt(Date.now());
    setNow(Date.now());
    try {
      const text = await work();
      if (alive.current && typeof text === "string") setStatus(text);
    } catch (failure) {
      if (!alive.current) return;
      setStatus(failureText(name, failure));
      // A failed preparation names its cause (the Engine's or the review's message and code) under the sentence.
      if (name === "review" && !(failure instanceof PageTextFailure)) setStatusDetail(failureDetail(failure));
      // A send's refusal names what it refused (an entry of the package) or why storage failed.
      else if (name === "Send" || name === "Resume transfer") setStatusDetail(failureOwnDetail(failure));
      // A local render failure's codes go under the sentence that names its cause.
      else if (!(failure instanceof HandoffFailure) && !(failure instanceof PageTextFailure) && !remoteActions.includes(name))
        setStatusDetail(localFreezeDetail(failure));
      if (failure instanceof HandoffFailure && failure.code === "handoff_transfer_interrupted") await readResumable(authorizationRefused(failure));
      else if (name === "Send") setPrepared(null);
    } finally {
      busy.current = false;
      if (alive.current) {
        setAction(null);
        setStage(null);
        setTransfer(null);
        setFreeze(null);
        setCancelRequested(false);
        setActionsEnded((n) => n + 1);
      }
    }
  };

  const sourceSha = async () => (await api.inspectProjectSource(path)).source_sha256;

  const reviewRound = async (operationId: string, previous: PreparedReview | null, overrides: PreparedReview["overrides"], expected: string | null) => {
    const first = await sourceSha();
    if (expected !== null && first !== expected) throw changed();
    const review = (await api.reviewResolutionProject({
      operationId,
      source: path,
      recipientCapability: comparison.recipientCapability,
      sourceCandidateId: candidate,
      expectedGraphFingerprint: graphFingerprint(previous?.review),
      overrides,
    })) as ResolutionReview;
    const second = await sourceSha();
    if (second !== first || (previous && previous.sourceSha256 !== second)) throw changed();
    return { operationId, sourceSha256: second, review, overrides } satisfies PreparedReview;
  };

  const validateHere = async () => {
    await validate();
    if (!alive.current) throw changed();
  };

  // Shown: find a retained transfer of this project, then review with a new operation id.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void runAction(
      "review",
      async () => {
        await readResumable();
        const review = await reviewRound(crypto.randomUUID(), null, [], comparison.sourceSha256);
        if (alive.current) setPrepared(review);
      },
      false,
    );
  }, []); // eslint-disable-line react-hooks/exhaustive-deps -- the first review round runs once, when the panel opens

  const task = <T,>(work: (report: (detail?: string) => void) => Promise<T>) =>
    backgroundTasks.run({ title: `Handoff · ${projectName}`, destination: "handoff" }, work);

  const send = () =>
    runAction("Send", () =>
      task(async (report) => {
        const review = preparedRef.current;
        if (!review || !isSendable(review.review)) throw changed();
        const enter = (next: SendStage) => {
          if (alive.current) setStage(next);
          report(next);
        };
        enter("checking");
        try {
          await api.ensureOutgoingTransferAvailable();
        } catch (failure) {
          throw interrupted(failure);
        }
        await validateHere();
        const again = await reviewRound(review.operationId, review, review.overrides, null);
        if (planFingerprint(again.review) !== planFingerprint(review.review) || !sameValue(again.review.data?.execution, review.review.data?.execution))
          throw changed();
        const rendered = dispositionOf(review.review) !== "ready_live";
        if (rendered) {
          enter("rendering");
          await api.executeLocalFreezeProject(review.operationId, (p) => alive.current && setFreeze(p as FreezeProgress));
        }
        enter("packaging");
        const pkg = (
          rendered ? await api.prepareLocalFreezeHandoffPackage(review.operationId) : await api.prepareHandoffPackage(path, candidate)
        ) as PackageResult;
        let sending = false;
        let finished = false;
        try {
          if (!pkg.source_unchanged || pkg.source_sha256_before !== review.sourceSha256) throw changed();
          await validateHere();
          if ((await sourceSha()) !== review.sourceSha256) throw changed();
          enter("sending");
          sending = true;
          let progress: UploadProgress;
          try {
            progress = await api.sendEncryptedRevision(
              {
                collector_zip_path: pkg.destination,
                source_fingerprint_sha256: pkg.source_sha256_before,
                project_id: null,
                project_display_name: projectName,
                parent_revision_id: null,
                authorization: authorizationFor(choice, comparison.recipientDeviceId),
              },
              (p) => alive.current && setTransfer(p as TransferProgress),
            );
          } catch (failure) {
            throw interrupted(failure);
          }
          finished = true;
          if (alive.current) setSent(progress);
        } finally {
          // A package whose send was interrupted stays for the interrupted transfer.
          if (!sending || finished) void api.discardHandoffPackage(pkg.destination);
        }
      }),
    );

  const resume = () =>
    runAction("Resume transfer", () =>
      task(async (report) => {
        const retained = resumable;
        if (!retained) return;
        setStage("sending");
        report("sending");
        let reply: api.RestartReply;
        try {
          reply = await api.restartInterruptedTransfer(retained.operation_id, (p) => alive.current && setTransfer(p as TransferProgress));
        } catch (failure) {
          throw interrupted(failure);
        }
        if (reply?.direction !== "outgoing") throw interrupted(reply);
        if (!alive.current) return;
        setSent(reply.progress ?? true);
        setResumable(null);
      }),
    );

  const discard = () =>
    runAction("Discard retained transfer", async () => {
      const retained = resumable;
      if (!retained) return;
      let reply: api.CancelReply;
      try {
        reply = await api.cancelInterruptedTransfer(retained.operation_id);
      } catch (failure) {
        throw interrupted(failure);
      }
      if (!alive.current) return;
      if (reply?.state === "already_committed") setSent(reply.progress ?? true);
      setResumable(null);
    });

  /** The user's choice for one issue: checked against the current review, then a review round with every override. */
  const chooseOverride = (issueId: string, action: string) =>
    runAction("override", async () => {
      const previous = preparedRef.current;
      if (!previous) throw changed();
      const overrides = withOverride(previous, issueId, action);
      await validateHere();
      const next = await reviewRound(previous.operationId, previous, overrides, null);
      if (alive.current) setPrepared(next);
    });

  const cancelRender = async () => {
    const review = preparedRef.current;
    if (stage !== "rendering" || cancelRequested || !review) return;
    setCancelRequested(true);
    try {
      const cancelled = await api.cancelLocalFreezeProject(review.operationId);
      if (alive.current) setStatus(t(cancelled ? "resolution.localFreezeCancelRequested" : "resolution.localFreezeCancelUnavailable"));
    } catch {
      if (alive.current) setStatus(t("resolution.stoppedSafely"));
    }
  };

  const idle = action === null;
  const isSent = sent !== null;
  const review = prepared?.review ?? null;
  const resumeRefused = !!resumable && resumable.operation_id === refused;
  const mainEnabled = !disabled && idle && !isSent && (resumable ? resumable.can_restart && !resumeRefused : isSendable(review));
  const figures = sendProgress(t, stage, transfer, freeze, choice.person.display_name);
  const transportKey = sent !== null && sent !== true ? sentTransportKey(sent.state) : null;
  const freezeStep = stage === "rendering" ? freezeStepText(t, freeze) : null;
  const stageIndex = stage ? sendStages.indexOf(stage) : 0;
  const line = (l: TextLine) => t(l.key, l.params);
  const summary = review ? reviewSummary(review, comparison.comparison, isSent) : null;
  const label = action
    ? stagedActions.includes(action)
      ? t(stage ? `handoff.${stage}` : "handoff.preparing")
      : t("resolution.durableWorking", { operation: action.split(":")[0] })
    : "";

  return (
    <section className="card review-panel" aria-label={t("handoff.review")} aria-disabled={disabled || undefined}>
      <p className="eyebrow">{t("handoff.review")}</p>
      <h3>{t(resumeRefused && idle ? "handoff.needsAttention" : reviewTitleKey(review, !idle, isSent))}</h3>
      {review && summary && (
        <div className="review-summary">
          <strong>{line(summary.status)}</strong>
          {summary.reason && <p className="hint">{line(summary.reason)}</p>}
          <p>{line(summary.plan)}</p>
          <ul className="review-counts">
            {summary.counts.map((c) => (
              <li key={c.key}>{line(c)}</li>
            ))}
          </ul>
        </div>
      )}
      {review && (
        <details className="review-details">
          <summary>{t("handoff.reviewDetails")}</summary>
          <ul className="review-counts">
            {detailCounts(review).map((c) => (
              <li key={c.key}>{line(c)}</li>
            ))}
          </ul>
          {originalEnvironmentCount(review) > 0 ? (
            <p className="hint">
              {t("handoff.originalCount", { count: originalEnvironmentCount(review) })} {dispositionDetail(review)}
            </p>
          ) : (
            <p className="hint">{dispositionDetail(review)}</p>
          )}
          <CompatibilityPanel personName={choice.person.display_name} result={comparison.comparison} senderMissingSamples={missingSamples} />
          {issuesByAction(review).map((group) => (
            <details key={group.action} className="action-group">
              <summary>{`${t(actionLabelKey(group.action))} · ${group.issues.length}`}</summary>
              <ul className="issues">
                {group.issues.map((issue) => (
                  <li key={issue.issue_id}>
                    <strong>{issueSubject(t, issue, review, comparison.comparison)}</strong>
                    {issue.compatibility_status && <span className={`badge status-${issue.compatibility_status}`}>{issue.compatibility_status}</span>}
                    <small>{reasonsText(t, issue)}</small>
                    <small className="decision">{t(decisionKey(issue))}</small>
                  </li>
                ))}
              </ul>
            </details>
          ))}
          <details className="advanced-resolution">
            <summary>{t("handoff.advancedResolution")}</summary>
            <ul className="issues">
              {(review.data?.summary?.issues ?? []).map((issue) => (
                <li key={issue.issue_id} role="group" aria-label={issueSubject(t, issue, review, comparison.comparison)}>
                  <strong>{issueSubject(t, issue, review, comparison.comparison)}</strong>
                  <small>{reasonsText(t, issue)}</small>
                  <span className="actions">
                    {(issue.allowed_actions ?? []).map((allowed) => (
                      <button
                        key={allowed}
                        type="button"
                        aria-pressed={allowed === issue.selected_action}
                        disabled={allowed === issue.selected_action || !idle || disabled || isSent}
                        onClick={() => void chooseOverride(issue.issue_id, allowed)}
                      >
                        {t(actionLabelKey(allowed))}
                      </button>
                    ))}
                  </span>
                </li>
              ))}
            </ul>
          </details>
        </details>
      )}
      {transportKey && <p className="hint sent-transport">{t(transportKey)}</p>}
      {!review && idle && !isSent && <p className="hint">{t("handoff.blocked")}</p>}
      {resumable && !isSent && (
        <div className="resumable">
          <strong>{t(resumeRefused ? "handoff.retainedRefused" : "handoff.resumeAvailable")}</strong>
          <p className="hint">{t(resumeRefused ? "handoff.resumeRefused" : resumable.can_restart ? "handoff.resumeHint" : "handoff.resumeBlocked")}</p>
          <p className="hint">{t("handoff.resumeRecipient", { name: choice.person.display_name })}</p>
        </div>
      )}
      {action && (
        <div className="progress-box" role="group" aria-label={label}>
          <div className="progress-head">
            <strong>{label}</strong>
            <span className="elapsed">{formatElapsed(now - startedAt)}</span>
          </div>
          <div
            className="bar"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(figures.percent)}
            aria-valuetext={figures.meta}
          >
            <span style={{ width: `${figures.percent}%` }} />
          </div>
          <small className="meta">{figures.meta}</small>
          {freezeStep && <small className="freeze-step">{freezeStep}</small>}
          <ol className="steps">
            {stepKeys.map((key, i) => (
              <li
                key={key}
                className={i < stageIndex ? "complete" : i === stageIndex ? "current" : undefined}
                aria-current={i === stageIndex ? "step" : undefined}
              >
                {t(key)}
              </li>
            ))}
          </ol>
        </div>
      )}
      <RemoteRenderPanel
        projectName={projectName}
        path={path}
        candidate={candidate}
        review={prepared}
        choice={choice}
        recipientDeviceId={comparison.recipientDeviceId}
        busy={disabled || !idle}
        actionsEnded={actionsEnded}
        run={runAction}
        showStatus={(text) => alive.current && setStatus(text)}
        followStatus={(shown, next) => alive.current && setStatus((s) => (s === shown ? next : s))}
        validate={validateHere}
      />
      {status && (
        <p className="status-line" role="status">
          {status}
          {statusDetail && <small className="detail">{statusDetail}</small>}
        </p>
      )}
      <div className="actions">
        {stage === "rendering" && (
          <button type="button" disabled={cancelRequested} onClick={() => void cancelRender()}>
            {t("handoff.cancelRender")}
          </button>
        )}
        {idle && !isSent && (
          <button type="button" disabled={disabled} onClick={() => (resumable ? void discard() : prepareAgain())}>
            {t(resumable ? "handoff.discardTransfer" : "handoff.prepareAgain")}
          </button>
        )}
        <button type="button" className="primary" disabled={!mainEnabled} onClick={() => void (resumable ? resume() : send())}>
          {t(sendButtonKey(dispositionOf(review), !!resumable, isSent))}
        </button>
      </div>
    </section>
  );
}
