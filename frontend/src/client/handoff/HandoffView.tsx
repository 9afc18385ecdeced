// The Handoff view: the project card with its recipients and review, Quick Handoff links, a
// received code's preview and acceptance, the owner's invites with their temporary recipients
// and local comparison, and the area with incoming Handoffs, recovery and child revisions.

import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import { openDialog } from "../../window";
import * as api from "../bindings";
import type { ReceivedWorkspace } from "../bindings";
import { CustomSelect } from "../controls";
import { CandidateChooser, chooseCandidate, commandCandidate, selectProjectSource, selectionComplete } from "../library/ProjectSource";
import { packagingReading } from "../library/model";
import { CompatibilityPanel } from "../people/CompatibilityPanel";
import { initials, loadDirectory } from "../people/model";
import "../people/people.css";
import { useShell } from "../shell/context";
import { backgroundTasks } from "../shell/tasks";
import { formatDate, stripExtendedPrefix } from "../shell/texts";
import { ChildRevisionPanel } from "./ChildRevisionPanel";
import "./handoff.css";
import { IncomingPanel } from "./IncomingPanel";
import {
  claimCode,
  createInvite,
  deleteInvite,
  formatCountdown,
  inviteClaims,
  inviteTitle,
  inviteRecipientCapability,
  inviteState,
  inviteUsable,
  listInvites,
  previewCode,
  recipientChoices,
  revokeInvite,
  secondsLeft,
  shareLink,
  type ClaimLimit,
  type Invite,
  type InviteTtl,
  type RecipientChoice,
} from "./model";
import { comparisonFor, freshContext, recipientCapability, requireInputs, validateCurrent } from "./preparation";
import { ProjectCard } from "./ProjectCard";
import { useReplies } from "./replies";
import { handoffReducer, initialHandoffState } from "./state";

const ttlOptions: { value: InviteTtl; key: string }[] = [
  { value: "5m", key: "handoff.ttl5m" },
  { value: "10m", key: "handoff.ttl10m" },
  { value: "30m", key: "handoff.ttl30m" },
  { value: "1h", key: "handoff.ttl1h" },
];
const claimOptions: { value: ClaimLimit; key: string }[] = [
  { value: 1, key: "handoff.claims1" },
  { value: 3, key: "handoff.claims3" },
  { value: 5, key: "handoff.claims5" },
  { value: "unlimited", key: "handoff.claimsUnlimited" },
];

const fileName = (path: string) => {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
};

/** The spacing of the quiet reads of the owner's invites while one can still be claimed. */
export const invitesReadInterval = 5000;

export function HandoffView() {
  const shell = useShell();
  const { t, locale, session } = shell;
  const context = shell.handoffContext;
  const current = shell.entry.destination === "handoff";
  const [state, dispatch] = useReducer(handoffReducer, Date.now(), initialHandoffState);
  const { ttl, maxClaims, codeInput, invites, preview, receipt, created, owner, ownerProject, ownerComparison, running, failure, copyNotice, nowMs } = state;
  const { incomingWorking, selectedId, prepared, revision, managementOpen } = state;
  const busyRef = useRef(false);
  const preparedRounds = useRef(0);
  const loadedKey = useRef<string | null>(null);
  const replies = useReplies({ current, userId: session?.user.id ?? null, context });
  const consent = t("handoff.consent");
  // Stable callbacks for the panels, whose effects depend on them.
  const setIncomingWorking = useCallback((working: boolean) => dispatch({ type: "incomingWorking", working }), []);
  const showRevision = useCallback((workspace: ReceivedWorkspace) => dispatch({ type: "revision", revision: workspace }), []);
  // The incoming panel sits in the management disclosure: it opens when more Handoffs wait than
  // before, so an arrival is seen; the user may close it again.
  const waitingBefore = useRef(0);
  const showWaiting = useCallback((count: number) => {
    if (count > waitingBefore.current) dispatch({ type: "management", open: true });
    waitingBefore.current = count;
  }, []);
  const ttlChoices = useMemo(() => ttlOptions.map((o) => ({ value: o.value, label: t(o.key) })), [t]);
  const claimChoices = useMemo(() => claimOptions.map((o) => ({ value: o.value, label: t(o.key) })), [t]);

  useEffect(() => {
    const timer = window.setInterval(() => dispatch({ type: "tick", nowMs: Date.now() }), 1000);
    return () => window.clearInterval(timer);
  }, []);

  // The owner selection and comparison, and the project card's recipient, belong to one project
  // context: another project starts with no recipient chosen, as its review says.
  useEffect(() => {
    dispatch({ type: "projectChanged" });
  }, [context?.project.id, context?.source_candidate_id]);

  /** One action at a time under a label; a failure shows the error box with Retry. */
  const run = useCallback(
    (label: string, action: () => Promise<void>, locking = false) => {
      const attempt = async () => {
        if (busyRef.current) return;
        busyRef.current = true;
        dispatch({ type: "runStarted", running: { label, locking } });
        try {
          await action();
        } catch (error) {
          if (replies.alive())
            dispatch({ type: "runFailed", failure: { text: stripExtendedPrefix(api.capabilityReading(error).message), retry: () => void attempt() } });
        } finally {
          busyRef.current = false;
          if (replies.alive()) dispatch({ type: "runEnded" });
        }
      };
      return attempt();
    },
    [replies],
  );

  const refreshLists = async () => {
    const still = replies.begin("refresh");
    const [list, directory] = await Promise.all([listInvites(session), loadDirectory(session)]);
    if (!still()) return;
    dispatch({ type: "invitesListed", invites: list });
    shell.setPeople(directory);
  };

  // Loading while current and signed in, unless an action that changes invites runs.
  // (Actions run one at a time, so the loading waits for whichever runs.)
  const pendingCode = shell.pendingHandoffCode;
  // The management disclosure opens for a pending code, a preview or a new claim receipt, and
  // stays as the user leaves it after that (accepting clears the preview but shows the receipt).
  useEffect(() => {
    if (pendingCode || preview || receipt) dispatch({ type: "management", open: true });
  }, [pendingCode, preview, receipt]);
  const idle = running === null;
  useEffect(() => {
    if (!current) {
      loadedKey.current = null;
      return;
    }
    if (!session || !idle || busyRef.current) return;
    const key = `${session.session_id}|${pendingCode ?? ""}`;
    if (loadedKey.current === key) return;
    loadedKey.current = key;
    if (pendingCode) dispatch({ type: "codeFilled", code: pendingCode });
    void run(t("handoff.loadingInvites"), async () => {
      const still = pendingCode ? replies.begin("preview") : null;
      const [, shown] = await Promise.all([refreshLists(), pendingCode ? previewCode(session, pendingCode) : Promise.resolve(null)]);
      if (pendingCode && shown && still?.()) dispatch({ type: "previewShown", preview: { code: pendingCode, data: shown } });
    });
  }, [current, session?.session_id, pendingCode, idle]); // eslint-disable-line react-hooks/exhaustive-deps -- loaded once per session and code (loadedKey)

  // While the view is shown, signed in and idle, and an invite can still be claimed, the invites
  // are read quietly, so a claim shows on the owner's card without "Refresh recipients"; a quiet
  // read that fails, or that an action overtook, changes nothing.
  const claimable = invites.some((i) => inviteState(i, Date.now()) === "active");
  useEffect(() => {
    if (!current || !session || !idle || !claimable) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState === "hidden" || busyRef.current) return;
      const still = replies.begin("refresh");
      void listInvites(session).then(
        (list) => {
          if (still() && !busyRef.current) dispatch({ type: "invitesListed", invites: list });
        },
        () => undefined,
      );
    }, invitesReadInterval);
    return () => window.clearInterval(timer);
  }, [current, session?.session_id, idle, claimable]); // eslint-disable-line react-hooks/exhaustive-deps -- the read uses the latest session

  // A previewed code (from a link opened outside, or typed) is brought into view with the focus
  // on Accept once the view is idle: it sits below the project or link card.
  const previewCard = useRef<HTMLElement>(null);
  const acceptButton = useRef<HTMLButtonElement>(null);
  const revealed = useRef<unknown>(null);
  useEffect(() => {
    if (!current || !preview || busy || revealed.current === preview) return;
    revealed.current = preview;
    previewCard.current?.scrollIntoView?.({ block: "center" });
    acceptButton.current?.focus({ preventScroll: true });
  });

  const refresh = () =>
    run(t("handoff.refreshingInvites"), async () => {
      dispatch({ type: "prepared", prepared: null });
      await refreshLists();
    });

  const create = () =>
    run(
      t("handoff.creatingCode"),
      async () => {
        const reply = await createInvite(session, ttl, maxClaims);
        if (!replies.alive()) return;
        shell.rememberRawCode(reply.invite.id, reply.code);
        dispatch({ type: "inviteCreated", reply });
      },
      true,
    );

  const checkCode = () =>
    run(t("handoff.checkingHandoff"), async () => {
      const code = codeInput.trim();
      const still = replies.begin("preview");
      const data = await previewCode(session, code);
      if (still()) dispatch({ type: "previewShown", preview: { code, data } });
    });

  const accept = () =>
    run(
      t("handoff.acceptingHandoff"),
      async () => {
        if (!preview) return;
        const claim = await claimCode(session, preview.code);
        if (!replies.alive()) return;
        dispatch({ type: "accepted", receipt: claim });
        shell.consumePendingHandoffCode();
      },
      true,
    );

  const notNow = () => {
    dispatch({ type: "previewDismissed" });
    shell.consumePendingHandoffCode();
  };

  const revoke = (invite: Invite) =>
    run(
      t("handoff.revokingInvite"),
      async () => {
        await revokeInvite(session, invite.id);
        const list = await listInvites(session);
        if (replies.alive()) dispatch({ type: "invitesListed", invites: list });
      },
      true,
    );

  const remove = (invite: Invite) =>
    run(
      t("handoff.removingInvite"),
      async () => {
        await deleteInvite(session, invite.id);
        if (replies.alive()) dispatch({ type: "inviteRemoved", inviteId: invite.id });
      },
      true,
    );

  const copy = async (text: string, what: "code" | "link") => {
    try {
      await navigator.clipboard.writeText(text);
      dispatch({ type: "copied", notice: { text: t(what === "code" ? "handoff.codeCopied" : "handoff.linkCopied"), ok: true } });
    } catch {
      dispatch({ type: "copied", notice: { text: t("handoff.copyFailed"), ok: false } });
    }
  };

  // ---- the project card's recipients --------------------------------------------------------

  const choices = useMemo(() => recipientChoices(shell.people.accepted, invites, nowMs), [shell.people.accepted, invites, nowMs]);
  const selected = choices.find((c) => c.id === selectedId) ?? null;
  const comparison = comparisonFor(prepared, selectedId, context);
  const choiceRef = useRef<RecipientChoice | null>(null);
  choiceRef.current = selected;

  const prepare = (choice: RecipientChoice) =>
    run(t("handoff.preparingFor", { name: choice.person.display_name }), async () => {
      const still = replies.begin("prepare", true);
      requireInputs(session, context, choice, t("handoff.sessionRequired"));
      const start = context!;
      const fresh = await freshContext(start);
      const capability = await recipientCapability(session, fresh, choice, Date.now());
      if (!still()) return;
      shell.setHandoffContext(fresh);
      const inspection = await api.inspectProjectSource(fresh.project.path);
      const result = await api.compareRecipientCapability(fresh.project.path, capability.snapshot, fresh.source_candidate_id);
      if (!still()) return;
      dispatch({
        type: "prepared",
        prepared: {
          recipientId: choice.id,
          recipientDeviceId: capability.deviceId,
          recipientCapability: capability.snapshot,
          projectFingerprint: fresh.project.fingerprint,
          projectPath: fresh.project.path,
          sourceCandidateId: fresh.source_candidate_id,
          sourceSha256: inspection.source_sha256,
          comparison: result,
          round: ++preparedRounds.current,
        },
      });
    });

  const selectRecipient = (choice: RecipientChoice) => {
    if (busyRef.current) return;
    dispatch({ type: "recipientSelected", recipientId: choice.id });
    void prepare(choice);
  };

  const validate = () => validateCurrent(session, replies.scope().context, choiceRef.current, comparison, Date.now);

  const closeProject = () => {
    shell.setHandoffContext(null);
    dispatch({ type: "prepared", prepared: null });
    backgroundTasks.removeWhere((task) => task.destination === "handoff");
  };

  // ---- the owner's temporary recipient -------------------------------------------------------

  const ownerInvite = owner ? (invites.find((i) => i.id === owner.inviteId) ?? null) : null;
  const ownerClaim = ownerInvite?.claims?.find((c) => c.claim_id === owner?.claimId) ?? null;
  const ownerUsable = !!ownerInvite && (inviteState(ownerInvite, nowMs) === "active" || inviteState(ownerInvite, nowMs) === "exhausted");
  const ownerKey = owner ? `${owner.inviteId}:${owner.claimId}` : "";

  const chooseOwnerProject = () =>
    run(t("handoff.choosingProject"), async () => {
      const path = await openDialog({ multiple: false, filters: [{ name: t("handoff.projectFilter"), extensions: ["flp", "zip"] }] });
      if (typeof path !== "string") return;
      try {
        const selection = await selectProjectSource(path);
        if (replies.alive()) dispatch({ type: "ownerProject", selection });
      } catch (error) {
        throw new Error(packagingReading(error).message, { cause: error });
      }
    });

  const compareOwner = () =>
    run(t("handoff.comparingFor", { name: ownerClaim?.recipient.display_name ?? "" }), async () => {
      if (!ownerInvite || !ownerClaim || !ownerUsable || !ownerProject || !selectionComplete(ownerProject)) throw new Error(t("handoff.compareNeedsClaim"));
      const still = replies.begin("compare");
      const key = ownerKey;
      const capability = await inviteRecipientCapability(session, ownerInvite.id, ownerClaim.recipient.id);
      const result = await api.compareRecipientCapability(ownerProject.path, capability?.snapshot ?? null, commandCandidate(ownerProject));
      if (still()) dispatch({ type: "ownerCompared", comparison: { key, result } });
    });

  // ---- layout ---------------------------------------------------------------------------------

  const busy = running !== null || incomingWorking;
  const header = (withRefresh: boolean) => (
    <header className="card-head">
      <div>
        <p className="eyebrow">{t("handoff.eyebrow")}</p>
        <h1>{t("handoff.title")}</h1>
        <p className="hero">{t("handoff.hero")}</p>
      </div>
      {withRefresh && (
        <button type="button" disabled={busy} onClick={() => void refresh()}>
          {t("common.refresh")}
        </button>
      )}
    </header>
  );

  if (!session)
    return (
      <section className="view handoff" aria-label={t("handoff.title")}>
        {header(false)}
        <section className="card" aria-label={t("handoff.signInRequired")}>
          <p className="eyebrow">{t("handoff.signInRequired")}</p>
          <h2>{t("handoff.startFromPeople")}</h2>
          {pendingCode ? (
            <>
              <p className="hint">{t("handoff.pendingLinkHint")}</p>
              <code className="code">{pendingCode}</code>
            </>
          ) : (
            <p className="hint">{t("handoff.sessionHint")}</p>
          )}
          {context && <p className="hint">{t("handoff.keptLocally", { name: context.project.display_name })}</p>}
          <div className="actions">
            <button type="button" className="primary" onClick={() => shell.navigate({ destination: "people" })}>
              {t("handoff.openPeople")}
            </button>
          </div>
        </section>
      </section>
    );

  const createdInvite = created ? (invites.find((i) => i.id === created.invite.id) ?? created.invite) : null;
  const createdActive = !!createdInvite && inviteState(createdInvite, nowMs) === "active";
  const linkBlock = (
    <div className="link-block">
      <h3>{t("handoff.createLink")}</h3>
      <p className="hint">{t("handoff.linkHint")}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <button type="submit" className={selected ? undefined : "primary"} disabled={busy}>
          {t("handoff.createLink")}
        </button>
        <details>
          <summary>{t("handoff.advancedOptions")}</summary>
          <label className="field">
            <span>{t("handoff.expiresAfter")}</span>
            <CustomSelect
              label={t("handoff.expiryLabel")}
              value={ttl}
              disabled={busy}
              options={ttlChoices}
              onChange={(value) => dispatch({ type: "ttl", ttl: value })}
            />
          </label>
          <label className="field">
            <span>{t("handoff.successfulClaims")}</span>
            <CustomSelect
              label={t("handoff.claimLimitLabel")}
              value={maxClaims}
              disabled={busy}
              options={claimChoices}
              onChange={(value) => dispatch({ type: "maxClaims", maxClaims: value })}
            />
          </label>
        </details>
      </form>
      {created && createdInvite && (
        <div className="share-card" aria-label={t("handoff.linkCreated")}>
          <strong>{t("handoff.linkCreated")}</strong>
          <p className="label">{t("handoff.shareThisLink")}</p>
          <code className="code">{shareLink(created.code)}</code>
          <div className="actions">
            <button type="button" disabled={!createdActive} onClick={() => void copy(shareLink(created.code), "link")}>
              {t("handoff.copyLink")}
            </button>
            <button type="button" disabled={!createdActive} onClick={() => void copy(created.code, "code")}>
              {t("handoff.copyCode")}
            </button>
          </div>
          <p className="hint">
            {inviteUsable(createdInvite, nowMs) && (createdInvite.claims ?? []).length > 0
              ? t("handoff.recipientJoined")
              : createdActive
                ? t("handoff.waitingRecipient")
                : t("handoff.linkInactive")}
          </p>
          <button type="button" disabled={busy} onClick={() => void refresh()}>
            {t("handoff.refreshRecipients")}
          </button>
        </div>
      )}
    </div>
  );

  const ownerComparisonShown = ownerComparison && ownerComparison.key === ownerKey && ownerUsable ? ownerComparison.result : null;

  return (
    <section className="view handoff" aria-label={t("handoff.title")}>
      {header(true)}
      {failure && (
        <div className="alert" role="alert">
          <strong>{t("handoff.requestStopped")}</strong> <span>{failure.text}</span>{" "}
          <button type="button" onClick={failure.retry} disabled={busy}>
            {t("common.retry")}
          </button>
        </div>
      )}
      {copyNotice && (
        <p className={copyNotice.ok ? "ok" : "alert"} role="status">
          {copyNotice.text}
        </p>
      )}

      {context ? (
        <ProjectCard
          session={session}
          context={context}
          choices={choices}
          selected={selected}
          comparison={comparison}
          busy={busy}
          nowMs={nowMs}
          linkBlock={linkBlock}
          onSelect={selectRecipient}
          onClose={closeProject}
          prepareAgain={() => selected && void prepare(selected)}
          validate={validate}
        />
      ) : (
        <section className="card access-card" aria-label={t("handoff.createLink")}>
          {linkBlock}
        </section>
      )}

      <details className="management" open={managementOpen} onToggle={(e) => dispatch({ type: "management", open: e.currentTarget.open })}>
        <summary>{t("handoff.management")}</summary>
        <section className="card identity-strip" aria-label={t("handoff.signedInAs")}>
          <dl className="facts">
            <dt>{t("handoff.signedInAs")}</dt>
            <dd>{session.user.display_name}</dd>
            <dt>{t("handoff.authorization")}</dt>
            <dd>{t("handoff.temporaryScoped")}</dd>
            <dt>{t("handoff.transfer")}</dt>
            <dd>{t("handoff.nativeEncryption")}</dd>
          </dl>
        </section>

        <IncomingPanel
          session={session}
          viewBusy={running !== null}
          shown={current}
          nowMs={nowMs}
          onWorking={setIncomingWorking}
          onRevision={showRevision}
          onWaiting={showWaiting}
        />

        {revision && (
          <ChildRevisionPanel
            key={revision.handoff_id}
            session={session}
            workspace={revision}
            choices={choices}
            nowMs={nowMs}
            busy={busy}
            onClose={() => dispatch({ type: "revision", revision: null })}
          />
        )}

        <section className="card" aria-label={t("handoff.haveCode")}>
          <p className="eyebrow">{t("handoff.recipient")}</p>
          <h2>{t("handoff.haveCode")}</h2>
          <p className="hint">{t("handoff.checkSender")}</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (codeInput.trim()) void checkCode();
            }}
          >
            <label className="field">
              <span>{t("handoff.codeField")}</span>
              <input
                required
                aria-label={t("handoff.codeField")}
                placeholder="BH1-XXXX-XXXX-XXXX-XXXX"
                value={codeInput}
                onChange={(e) => {
                  dispatch({ type: "codeTyped", code: e.target.value.toUpperCase() });
                }}
              />
            </label>
            <button type="submit" disabled={busy || !codeInput.trim()}>
              {t("handoff.preview")}
            </button>
          </form>
        </section>

        {preview && (
          <section className="card preview-card" aria-label={t("handoff.from")} ref={previewCard}>
            <p className="eyebrow">{t("handoff.from")}</p>
            <h2>{preview.data.owner?.display_name}</h2>
            <p className="hint">{consent}</p>
            <dl className="facts">
              <dt>{t("handoff.expiresIn")}</dt>
              <dd>{formatCountdown(secondsLeft(preview.data.expires_at, nowMs), t("common.unknown"))}</dd>
              <dt>{t("handoff.scope")}</dt>
              <dd>{t("handoff.capabilityVisibility")}</dd>
            </dl>
            <div className="actions">
              <button type="button" onClick={notNow} disabled={busy}>
                {t("handoff.notNow")}
              </button>
              <button type="button" className="primary" onClick={() => void accept()} disabled={busy} ref={acceptButton}>
                {t("handoff.accept")}
              </button>
            </div>
          </section>
        )}

        {receipt && (
          <section className="card receipt" aria-label={t("handoff.claimActive")}>
            <p className="eyebrow">{t("handoff.claimActive")}</p>
            <h2>{receipt.owner?.display_name}</h2>
            <p className="hint">{consent}</p>
            <dl className="facts">
              <dt>{t("handoff.expiresIn")}</dt>
              <dd>{formatCountdown(secondsLeft(receipt.expires_at, nowMs), t("common.unknown"))}</dd>
              <dt>{t("handoff.claimed")}</dt>
              <dd>{formatDate(locale, receipt.claimed_at)}</dd>
            </dl>
            {secondsLeft(receipt.expires_at, nowMs) === 0 && <p className="warning">{t("handoff.claimEnded")}</p>}
          </section>
        )}

        <section className="card" aria-label={t("handoff.yourInvites")}>
          <div className="card-head">
            <div>
              <p className="eyebrow">{t("handoff.ownerView")}</p>
              <h2>{t("handoff.yourInvites")}</h2>
            </div>
            <span className="badge">{invites.length}</span>
          </div>
          {invites.length === 0 ? (
            <p className="muted">{t("handoff.noInvites")}</p>
          ) : (
            <ul className="invites">
              {invites.map((invite) => {
                const state = inviteState(invite, nowMs);
                const active = state === "active";
                const raw = shell.rawInviteCodes[invite.id];
                const claims = invite.claims ?? [];
                return (
                  <li key={invite.id} className={`invite ${state}`} aria-label={inviteTitle(invite)}>
                    <div className="card-head">
                      <div>
                        <span className={`badge state-${state}`}>{state}</span> <strong>{inviteTitle(invite)}</strong>
                        <small>
                          {t("handoff.inviteExpires", {
                            countdown: formatCountdown(secondsLeft(invite.expires_at, nowMs), t("common.unknown")),
                            claims: inviteClaims(invite),
                          })}
                        </small>
                      </div>
                      {active ? (
                        <button type="button" disabled={busy} onClick={() => void revoke(invite)}>
                          {t("handoff.revoke")}
                        </button>
                      ) : (
                        <button type="button" disabled={busy} onClick={() => void remove(invite)}>
                          {t("common.remove")}
                        </button>
                      )}
                    </div>
                    {raw ? (
                      <div className="share">
                        <small>{t("handoff.shareMemoryOnly")}</small>
                        <code className="code">{shareLink(raw)}</code>
                        <div className="actions">
                          <button type="button" disabled={!active} onClick={() => void copy(shareLink(raw), "link")}>
                            {active ? t("handoff.copyLink") : t("handoff.inactive")}
                          </button>
                          <button type="button" disabled={!active} onClick={() => void copy(raw, "code")}>
                            {t("handoff.copyCode")}
                          </button>
                        </div>
                      </div>
                    ) : (
                      <small className="muted">{t("handoff.rawCodeGone")}</small>
                    )}
                    {state === "exhausted" && <small className="hint">{t("handoff.inviteExhausted")}</small>}
                    <p className="label">{t("handoff.temporaryRecipients", { count: claims.length })}</p>
                    {claims.length === 0 ? (
                      <small className="muted">{t("handoff.noClaims")}</small>
                    ) : (
                      <ul className="rows">
                        {claims.map((claim) => (
                          <li key={claim.claim_id}>
                            <button
                              type="button"
                              className={`person${owner?.inviteId === invite.id && owner.claimId === claim.claim_id ? " selected" : ""}`}
                              onClick={() => {
                                dispatch({ type: "ownerChosen", owner: { inviteId: invite.id, claimId: claim.claim_id } });
                              }}
                            >
                              <span className="avatar">{initials(claim.recipient.display_name)}</span>
                              <span>
                                <strong>{claim.recipient.display_name}</strong>
                                <small>{t("handoff.claimedAt", { date: formatDate(locale, claim.claimed_at) })}</small>
                              </span>
                            </button>
                          </li>
                        ))}
                      </ul>
                    )}
                  </li>
                );
              })}
            </ul>
          )}
        </section>

        {ownerInvite && ownerClaim && (
          <section className="card person-detail" aria-label={t("handoff.temporaryRecipient")}>
            <div className="card-head">
              <span className="avatar">{initials(ownerClaim.recipient.display_name)}</span>
              <div>
                <p className="eyebrow">{t("handoff.temporaryRecipient")}</p>
                <h2>{ownerClaim.recipient.display_name}</h2>
                <p className="hint">{consent}</p>
              </div>
            </div>
            <div className="project-context">
              <p className="eyebrow">{t("handoff.projectContext")}</p>
              <strong>{ownerProject ? fileName(stripExtendedPrefix(ownerProject.path)) : t("handoff.chooseBeforeComparing")}</strong>
              <span className="path">{ownerProject ? stripExtendedPrefix(ownerProject.path) : t("handoff.noClaimWithoutProject")}</span>
            </div>
            {ownerProject && (
              <CandidateChooser
                selection={ownerProject}
                disabled={busy}
                onChoose={(id) => {
                  dispatch({ type: "ownerProject", selection: chooseCandidate(ownerProject, id) });
                }}
              />
            )}
            <div className="actions">
              <button type="button" disabled={busy} onClick={() => void chooseOwnerProject()}>
                {t("handoff.chooseProject")}
              </button>
              <button type="button" className="primary" disabled={busy || !ownerUsable || !selectionComplete(ownerProject)} onClick={() => void compareOwner()}>
                {t("handoff.compareLocally")}
              </button>
            </div>
            {!ownerUsable && <p className="warning">{t("handoff.authorizationClosed")}</p>}
            {ownerComparisonShown && <CompatibilityPanel personName={ownerClaim.recipient.display_name} result={ownerComparisonShown} />}
          </section>
        )}
      </details>
      {running && (
        <p className="muted" role="status">
          {running.label}
        </p>
      )}
    </section>
  );
}
