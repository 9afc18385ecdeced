// The Handoff view: the project card with its recipients and review, Quick Handoff links, a
// received code's preview and acceptance, the owner's invites with their temporary recipients
// and local comparison, and the area with incoming Handoffs, recovery and child revisions.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { openDialog } from "../../window";
import * as api from "../bindings";
import type { ReceivedWorkspace } from "../bindings";
import { CustomSelect } from "../controls";
import { CandidateChooser, chooseCandidate, commandCandidate, selectProjectSource, selectionComplete, type ProjectSelection } from "../library/ProjectSource";
import { packagingReading } from "../library/model";
import { CompatibilityPanel } from "../people/CompatibilityPanel";
import { initials, loadDirectory, type CompatibilityResult } from "../people/model";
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
  withInviteFirst,
  type ClaimLimit,
  type ClaimReceipt,
  type CreatedInvite,
  type HandoffPreview,
  type Invite,
  type InviteTtl,
  type RecipientChoice,
} from "./model";
import { comparisonFor, freshContext, recipientCapability, requireInputs, validateCurrent, type PreparedComparison } from "./preparation";
import { ProjectCard } from "./ProjectCard";

const ttlOptions: { value: InviteTtl; label: string }[] = [
  { value: "5m", label: "5 minutes" },
  { value: "10m", label: "10 minutes" },
  { value: "30m", label: "30 minutes" },
  { value: "1h", label: "1 hour" },
];
const claimOptions: { value: ClaimLimit; label: string }[] = [
  { value: 1, label: "1 successful claim" },
  { value: 3, label: "3 successful claims" },
  { value: 5, label: "5 successful claims" },
  { value: "unlimited", label: "Unlimited claims" },
];
const consent = "This is a temporary capability authorization for this invite only. It does not change your People relationships.";

const fileName = (path: string) => {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
};

export function HandoffView() {
  const shell = useShell();
  const { t, locale, session } = shell;
  const context = shell.handoffContext;
  const current = shell.entry.destination === "handoff";
  const [ttl, setTtl] = useState<InviteTtl>("10m");
  const [maxClaims, setMaxClaims] = useState<ClaimLimit>(1);
  const [codeInput, setCodeInput] = useState("");
  const [invites, setInvites] = useState<Invite[]>([]);
  const [preview, setPreview] = useState<{ code: string; data: HandoffPreview } | null>(null);
  const [receipt, setReceipt] = useState<ClaimReceipt | null>(null);
  const [created, setCreated] = useState<CreatedInvite | null>(null);
  const [owner, setOwner] = useState<{ inviteId: string; claimId: string } | null>(null);
  const [ownerProject, setOwnerProject] = useState<ProjectSelection | null>(null);
  const [ownerComparison, setOwnerComparison] = useState<{ key: string; result: CompatibilityResult } | null>(null);
  const [running, setRunning] = useState<{ label: string; locking: boolean } | null>(null);
  const [failure, setFailure] = useState<{ text: string; retry: () => void } | null>(null);
  const [copyNotice, setCopyNotice] = useState<{ text: string; ok: boolean } | null>(null);
  const [nowMs, setNowMs] = useState(Date.now());
  const [incomingWorking, setIncomingWorking] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [prepared, setPrepared] = useState<PreparedComparison | null>(null);
  const [revision, setRevision] = useState<ReceivedWorkspace | null>(null);
  const alive = useRef(true);
  const busyRef = useRef(false);
  const rounds = useRef({ refresh: 0, preview: 0, compare: 0, prepare: 0, prepared: 0 });
  const loadedKey = useRef<string | null>(null);
  const live = useRef({ current, userId: session?.user.id ?? null, context });
  live.current = { current, userId: session?.user.id ?? null, context };

  useEffect(() => {
    alive.current = true;
    const timer = window.setInterval(() => setNowMs(Date.now()), 1000);
    return () => {
      alive.current = false;
      window.clearInterval(timer);
    };
  }, []);

  // A background pass that keeps failing is listed as a failed background task.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let ended = false;
    void api
      .onBackgroundPassFailed((f) => {
        const task = backgroundTasks.add({ title: t("handoff.backgroundPassFailed"), destination: "handoff", detail: f.pass });
        backgroundTasks.update(task.id, { state: "failed" });
      })
      .then((unlisten) => (ended ? unlisten() : (stop = unlisten)));
    return () => {
      ended = true;
      stop?.();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps -- one subscription for the view's life

  // The owner selection and comparison, and the project card's recipient, belong to one project
  // context: another project starts with no recipient chosen, as its review says.
  useEffect(() => {
    setSelectedId(null);
    setOwner(null);
    setOwnerProject(null);
    setOwnerComparison(null);
  }, [context?.project.id, context?.source_candidate_id]);

  /** One action at a time under a label; a failure shows the error box with Retry. */
  const run = useCallback((label: string, action: () => Promise<void>, locking = false) => {
    const attempt = async () => {
      if (busyRef.current) return;
      busyRef.current = true;
      setRunning({ label, locking });
      setFailure(null);
      try {
        await action();
      } catch (error) {
        if (alive.current) setFailure({ text: stripExtendedPrefix(api.capabilityReading(error).message), retry: () => void attempt() });
      } finally {
        busyRef.current = false;
        if (alive.current) setRunning(null);
      }
    };
    return attempt();
  }, []);

  /** A reply of a refresh, preview or comparison counts only while the view is current, for the same user, and no newer one started. */
  const stillCurrent = (kind: "refresh" | "preview" | "compare", mine: number, userId: string | null) =>
    alive.current && live.current.current && live.current.userId === userId && rounds.current[kind] === mine;

  const refreshLists = async () => {
    const mine = ++rounds.current.refresh;
    const userId = session?.user.id ?? null;
    const [list, directory] = await Promise.all([listInvites(session), loadDirectory(session)]);
    if (!stillCurrent("refresh", mine, userId)) return;
    setInvites(list);
    shell.setPeople(directory);
  };

  // Loading while current and signed in, unless an action that changes invites runs.
  // (Actions run one at a time, so the loading waits for whichever runs.)
  const pendingCode = shell.pendingHandoffCode;
  // The management disclosure opens for a pending code, a preview or a new claim receipt, and
  // stays as the user leaves it after that (accepting clears the preview but shows the receipt).
  const [managementOpen, setManagementOpen] = useState(false);
  useEffect(() => {
    if (pendingCode || preview || receipt) setManagementOpen(true);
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
    if (pendingCode) setCodeInput(pendingCode);
    void run("Loading invites", async () => {
      const previewRound = pendingCode ? ++rounds.current.preview : 0;
      const userId = session.user.id;
      const [, shown] = await Promise.all([refreshLists(), pendingCode ? previewCode(session, pendingCode) : Promise.resolve(null)]);
      if (pendingCode && shown && stillCurrent("preview", previewRound, userId)) setPreview({ code: pendingCode, data: shown });
    });
  }, [current, session?.session_id, pendingCode, idle]); // eslint-disable-line react-hooks/exhaustive-deps -- loaded once per session and code (loadedKey)

  const refresh = () =>
    run("Refreshing invites", async () => {
      setPrepared(null);
      await refreshLists();
    });

  const create = () =>
    run(
      "Creating code",
      async () => {
        const reply = await createInvite(session, ttl, maxClaims);
        if (!alive.current) return;
        shell.rememberRawCode(reply.invite.id, reply.code);
        setInvites((list) => withInviteFirst(list, reply.invite));
        setCreated(reply);
      },
      true,
    );

  const checkCode = () =>
    run("Checking Handoff", async () => {
      const code = codeInput.trim();
      const mine = ++rounds.current.preview;
      const userId = session?.user.id ?? null;
      const data = await previewCode(session, code);
      if (stillCurrent("preview", mine, userId)) setPreview({ code, data });
    });

  const accept = () =>
    run(
      "Accepting Handoff",
      async () => {
        if (!preview) return;
        const claim = await claimCode(session, preview.code);
        if (!alive.current) return;
        setReceipt(claim);
        setPreview(null);
        setCodeInput("");
        shell.consumePendingHandoffCode();
      },
      true,
    );

  const notNow = () => {
    setPreview(null);
    setCodeInput("");
    shell.consumePendingHandoffCode();
  };

  const revoke = (invite: Invite) =>
    run(
      "Revoking invite",
      async () => {
        await revokeInvite(session, invite.id);
        const list = await listInvites(session);
        if (alive.current) setInvites(list);
      },
      true,
    );

  const remove = (invite: Invite) =>
    run(
      "Removing invite",
      async () => {
        await deleteInvite(session, invite.id);
        if (!alive.current) return;
        setInvites((list) => list.filter((i) => i.id !== invite.id));
        setCreated((c) => (c?.invite.id === invite.id ? null : c));
        setOwner((o) => (o?.inviteId === invite.id ? null : o));
      },
      true,
    );

  const copy = async (text: string, what: "code" | "link") => {
    try {
      await navigator.clipboard.writeText(text);
      setCopyNotice({ text: what === "code" ? "Code copied to clipboard." : "Handoff link copied to clipboard.", ok: true });
    } catch {
      setCopyNotice({ text: "Clipboard copy failed. Select and copy the code manually.", ok: false });
    }
  };

  // ---- the project card's recipients --------------------------------------------------------

  const choices = useMemo(() => recipientChoices(shell.people.accepted, invites, nowMs), [shell.people.accepted, invites, nowMs]);
  const selected = choices.find((c) => c.id === selectedId) ?? null;
  const comparison = comparisonFor(prepared, selectedId, context);
  const choiceRef = useRef<RecipientChoice | null>(null);
  choiceRef.current = selected;

  const prepare = (choice: RecipientChoice) =>
    run(`Preparing Handoff for ${choice.person.display_name}`, async () => {
      const mine = ++rounds.current.prepare;
      const userId = session?.user.id ?? null;
      requireInputs(session, context, choice, "A Brisel session is required before preparing Handoff.");
      const start = context!;
      const movedOn = () => {
        const now = live.current;
        return (
          !alive.current ||
          mine !== rounds.current.prepare ||
          !now.current ||
          now.userId !== userId ||
          now.context?.project.id !== start.project.id ||
          now.context?.source_candidate_id !== start.source_candidate_id
        );
      };
      const fresh = await freshContext(start);
      const capability = await recipientCapability(session, fresh, choice, Date.now());
      if (movedOn()) return;
      shell.setHandoffContext(fresh);
      const inspection = (await api.inspectProjectSource(fresh.project.path)) as { source_sha256: string };
      const result = (await api.compareRecipientCapability(
        fresh.project.path,
        capability.snapshot,
        fresh.source_candidate_id,
      )) as unknown as CompatibilityResult;
      if (movedOn()) return;
      setPrepared({
        recipientId: choice.id,
        recipientDeviceId: capability.deviceId,
        recipientCapability: capability.snapshot,
        projectFingerprint: fresh.project.fingerprint,
        projectPath: fresh.project.path,
        sourceCandidateId: fresh.source_candidate_id,
        sourceSha256: inspection.source_sha256,
        comparison: result,
        round: ++rounds.current.prepared,
      });
    });

  const selectRecipient = (choice: RecipientChoice) => {
    if (busyRef.current) return;
    setSelectedId(choice.id);
    setPrepared(null);
    void prepare(choice);
  };

  const validate = () => validateCurrent(session, live.current.context, choiceRef.current, comparison, Date.now);

  const closeProject = () => {
    shell.setHandoffContext(null);
    setPrepared(null);
    backgroundTasks.removeWhere((task) => task.destination === "handoff");
  };

  // ---- the owner's temporary recipient -------------------------------------------------------

  const ownerInvite = owner ? (invites.find((i) => i.id === owner.inviteId) ?? null) : null;
  const ownerClaim = ownerInvite?.claims?.find((c) => c.claim_id === owner?.claimId) ?? null;
  const ownerUsable = !!ownerInvite && (inviteState(ownerInvite, nowMs) === "active" || inviteState(ownerInvite, nowMs) === "exhausted");
  const ownerKey = owner ? `${owner.inviteId}:${owner.claimId}` : "";

  const chooseOwnerProject = () =>
    run("Choosing project", async () => {
      const path = await openDialog({ multiple: false, filters: [{ name: "FL Studio project", extensions: ["flp", "zip"] }] });
      if (typeof path !== "string") return;
      try {
        const selection = await selectProjectSource(path);
        if (alive.current) {
          setOwnerProject(selection);
          setOwnerComparison(null);
        }
      } catch (error) {
        throw new Error(packagingReading(error).message, { cause: error });
      }
    });

  const compareOwner = () =>
    run(`Comparing for ${ownerClaim?.recipient.display_name ?? ""}`, async () => {
      if (!ownerInvite || !ownerClaim || !ownerUsable || !ownerProject || !selectionComplete(ownerProject))
        throw new Error("Quick Handoff capability requires an unexpired, unrevoked claim and an explicitly selected project.");
      const mine = ++rounds.current.compare;
      const userId = session?.user.id ?? null;
      const key = ownerKey;
      const capability = await inviteRecipientCapability(session, ownerInvite.id, ownerClaim.recipient.id);
      const result = (await api.compareRecipientCapability(
        ownerProject.path,
        capability?.snapshot ?? null,
        commandCandidate(ownerProject),
      )) as unknown as CompatibilityResult;
      if (stillCurrent("compare", mine, userId)) setOwnerComparison({ key, result });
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
        <section className="card" aria-label="Sign in required">
          <p className="eyebrow">Sign in required</p>
          <h2>Start from People</h2>
          {pendingCode ? (
            <>
              <p className="hint">This Handoff link is held only in app memory. Sign in to preview it, then choose whether to accept.</p>
              <code className="code">{pendingCode}</code>
            </>
          ) : (
            <p className="hint">Quick Handoff needs your current Brisel session. Sign in before continuing.</p>
          )}
          {context && (
            <p className="hint">{`${context.project.display_name} remains selected locally, but no recipient capability can be requested without a session.`}</p>
          )}
          <div className="actions">
            <button type="button" className="primary" onClick={() => shell.navigate({ destination: "people" })}>
              Open People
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
          <summary>Advanced options</summary>
          <label className="field">
            <span>Expires after</span>
            <CustomSelect label="Quick Handoff expiry" value={ttl} disabled={busy} options={ttlOptions} onChange={setTtl} />
          </label>
          <label className="field">
            <span>Successful claims</span>
            <CustomSelect label="Successful claim limit" value={maxClaims} disabled={busy} options={claimOptions} onChange={setMaxClaims} />
          </label>
        </details>
      </form>
      {created && createdInvite && (
        <div className="share-card" aria-label={t("handoff.linkCreated")}>
          <strong>{t("handoff.linkCreated")}</strong>
          <p className="label">Share this link</p>
          <code className="code">{shareLink(created.code)}</code>
          <div className="actions">
            <button type="button" disabled={!createdActive} onClick={() => void copy(shareLink(created.code), "link")}>
              Copy link
            </button>
            <button type="button" disabled={!createdActive} onClick={() => void copy(created.code, "code")}>
              Copy code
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

      <details className="management" open={managementOpen} onToggle={(e) => setManagementOpen(e.currentTarget.open)}>
        <summary>{t("handoff.management")}</summary>
        <section className="card identity-strip" aria-label="Signed in as">
          <dl className="facts">
            <dt>Signed in as</dt>
            <dd>{session.user.display_name}</dd>
            <dt>Authorization</dt>
            <dd>Temporary &amp; scoped</dd>
            <dt>Transfer</dt>
            <dd>Native end-to-end encryption</dd>
          </dl>
        </section>

        <IncomingPanel session={session} viewBusy={running !== null} nowMs={nowMs} onWorking={setIncomingWorking} onRevision={setRevision} />

        {revision && (
          <ChildRevisionPanel
            key={revision.handoff_id}
            session={session}
            workspace={revision}
            choices={choices}
            nowMs={nowMs}
            busy={busy}
            onClose={() => setRevision(null)}
          />
        )}

        <section className="card" aria-label="Have a code?">
          <p className="eyebrow">Recipient</p>
          <h2>Have a code?</h2>
          <p className="hint">Check who sent it before accepting temporary access.</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (codeInput.trim()) void checkCode();
            }}
          >
            <label className="field">
              <span>Quick Handoff code</span>
              <input
                required
                aria-label="Quick Handoff code"
                placeholder="BH1-XXXX-XXXX-XXXX-XXXX"
                value={codeInput}
                onChange={(e) => {
                  setCodeInput(e.target.value.toUpperCase());
                  setPreview(null);
                }}
              />
            </label>
            <button type="submit" disabled={busy || !codeInput.trim()}>
              Preview
            </button>
          </form>
        </section>

        {preview && (
          <section className="card preview-card" aria-label="Handoff from">
            <p className="eyebrow">Handoff from</p>
            <h2>{preview.data.owner?.display_name}</h2>
            <p className="hint">{consent}</p>
            <dl className="facts">
              <dt>Expires in</dt>
              <dd>{formatCountdown(secondsLeft(preview.data.expires_at, nowMs), t("common.unknown"))}</dd>
              <dt>Scope</dt>
              <dd>Capability visibility</dd>
            </dl>
            <div className="actions">
              <button type="button" onClick={notNow} disabled={busy}>
                Not now
              </button>
              <button type="button" className="primary" onClick={() => void accept()} disabled={busy}>
                Accept Handoff
              </button>
            </div>
          </section>
        )}

        {receipt && (
          <section className="card receipt" aria-label="Temporary claim active">
            <p className="eyebrow">Temporary claim active</p>
            <h2>{receipt.owner?.display_name}</h2>
            <p className="hint">{consent}</p>
            <dl className="facts">
              <dt>Expires in</dt>
              <dd>{formatCountdown(secondsLeft(receipt.expires_at, nowMs), t("common.unknown"))}</dd>
              <dt>Claimed</dt>
              <dd>{formatDate(locale, receipt.claimed_at)}</dd>
            </dl>
            {secondsLeft(receipt.expires_at, nowMs) === 0 && <p className="warning">This temporary authorization is no longer active.</p>}
          </section>
        )}

        <section className="card" aria-label="Your Quick Handoff invites">
          <div className="card-head">
            <div>
              <p className="eyebrow">Owner view</p>
              <h2>Your Quick Handoff invites</h2>
            </div>
            <span className="badge">{invites.length}</span>
          </div>
          {invites.length === 0 ? (
            <p className="muted">No invites yet. Create a code to begin temporary capability authorization.</p>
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
                        <small>{`Expires in ${formatCountdown(secondsLeft(invite.expires_at, nowMs), t("common.unknown"))} · ${inviteClaims(invite)}`}</small>
                      </div>
                      {active ? (
                        <button type="button" disabled={busy} onClick={() => void revoke(invite)}>
                          Revoke
                        </button>
                      ) : (
                        <button type="button" disabled={busy} onClick={() => void remove(invite)}>
                          Remove
                        </button>
                      )}
                    </div>
                    {raw ? (
                      <div className="share">
                        <small>Share link · raw code stays memory only</small>
                        <code className="code">{shareLink(raw)}</code>
                        <div className="actions">
                          <button type="button" disabled={!active} onClick={() => void copy(shareLink(raw), "link")}>
                            {active ? "Copy link" : "Inactive"}
                          </button>
                          <button type="button" disabled={!active} onClick={() => void copy(raw, "code")}>
                            Copy code
                          </button>
                        </div>
                      </div>
                    ) : (
                      <small className="muted">Raw code is not returned by Refresh and cannot be recovered from the server.</small>
                    )}
                    {state === "exhausted" && (
                      <small className="hint">No new recipients can claim this code. Existing claims remain authorized until expiry or revoke.</small>
                    )}
                    <p className="label">{`Temporary recipients (${claims.length})`}</p>
                    {claims.length === 0 ? (
                      <small className="muted">No successful claims yet. Use Refresh after someone enters the code.</small>
                    ) : (
                      <ul className="rows">
                        {claims.map((claim) => (
                          <li key={claim.claim_id}>
                            <button
                              type="button"
                              className={`person${owner?.inviteId === invite.id && owner.claimId === claim.claim_id ? " selected" : ""}`}
                              onClick={() => {
                                setOwner({ inviteId: invite.id, claimId: claim.claim_id });
                                setOwnerProject(null);
                                setOwnerComparison(null);
                              }}
                            >
                              <span className="avatar">{initials(claim.recipient.display_name)}</span>
                              <span>
                                <strong>{claim.recipient.display_name}</strong>
                                <small>{`Claimed ${formatDate(locale, claim.claimed_at)}`}</small>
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
          <section className="card person-detail" aria-label="Temporary recipient">
            <div className="card-head">
              <span className="avatar">{initials(ownerClaim.recipient.display_name)}</span>
              <div>
                <p className="eyebrow">Temporary recipient</p>
                <h2>{ownerClaim.recipient.display_name}</h2>
                <p className="hint">{consent}</p>
              </div>
            </div>
            <div className="project-context">
              <p className="eyebrow">Explicit project context</p>
              <strong>{ownerProject ? fileName(stripExtendedPrefix(ownerProject.path)) : "Choose a project before comparing"}</strong>
              <span className="path">
                {ownerProject ? stripExtendedPrefix(ownerProject.path) : "No compatibility claim is made without a selected project."}
              </span>
            </div>
            {ownerProject && (
              <CandidateChooser
                selection={ownerProject}
                disabled={busy}
                onChoose={(id) => {
                  setOwnerProject(chooseCandidate(ownerProject, id));
                  setOwnerComparison(null);
                }}
              />
            )}
            <div className="actions">
              <button type="button" disabled={busy} onClick={() => void chooseOwnerProject()}>
                Choose project
              </button>
              <button type="button" className="primary" disabled={busy || !ownerUsable || !selectionComplete(ownerProject)} onClick={() => void compareOwner()}>
                Compare locally
              </button>
            </div>
            {!ownerUsable && <p className="warning">This temporary authorization is expired or revoked. Capability access is closed.</p>}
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
