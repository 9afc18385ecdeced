// The People view: signing in, sending a People request by code, answering incoming requests,
// the accepted collaborators and a comparison of a chosen project with a collaborator's
// published device capability.

import { useCallback, useEffect, useRef, useState } from "react";
import { openDialog } from "../../window";
import * as api from "../bindings";
import { ContextMenu, CustomSelect, type MenuRequest } from "../controls";
import { packagingReading } from "../library/model";
import { CandidateChooser, chooseCandidate, commandCandidate, selectProjectSource, selectionComplete, type ProjectSelection } from "../library/ProjectSource";
import { useShell } from "../shell/context";
import { formatCount, formatDate, stripExtendedPrefix } from "../shell/texts";
import { CompatibilityPanel } from "./CompatibilityPanel";
import "./people.css";
import {
  answerPeopleRequest,
  emptyDirectory,
  latestCapability,
  loadDirectory,
  personInitial,
  personName,
  sendPeopleRequest,
  type AcceptedCollaborator,
  type CompatibilityResult,
  type IdentityProvider,
} from "./model";

/** The text shown for a failed People action. */
export function peopleFailureText(failure: unknown): string {
  return api.capabilityReading(failure).message;
}

/** Besides the reads after sign-in and after each action, the directory is read quietly when
 * the view opens and when the window regains focus, so that a collaborator's new request shows
 * without a manual Refresh; at most one quiet read every few seconds (one asked for sooner is
 * made when the interval ends). */
export const quietReadInterval = 5000;
let lastQuietRead = Number.NEGATIVE_INFINITY;

const fileName = (path: string) => {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
};

export function PeopleView() {
  const shell = useShell();
  const { t, locale, session } = shell;
  const [providers, setProviders] = useState<IdentityProvider[]>([]);
  const [provider, setProvider] = useState("");
  const [code, setCode] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [failure, setFailure] = useState<{ text: string; retry: () => void } | null>(null);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const [project, setProject] = useState<ProjectSelection | null>(null);
  const [comparison, setComparison] = useState<{ personId: string; result: CompatibilityResult } | null>(null);
  const alive = useRef(true);
  const busyRef = useRef(false);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (session) return;
    let active = true;
    api
      .productionIdentityProviders()
      .then((list) => {
        if (!active) return;
        setProviders(list);
        setProvider((current) => current || list[0]?.provider_key || "");
      })
      .catch(() => undefined);
    return () => {
      active = false;
    };
  }, [session]);

  /** One action at a time under its label; a failure offers to run the same action again. */
  const run = useCallback((label: string, action: () => Promise<void>) => {
    const attempt = async () => {
      if (busyRef.current) return;
      busyRef.current = true;
      setRunning(label);
      setFailure(null);
      try {
        await action();
      } catch (error) {
        if (alive.current) setFailure({ text: stripExtendedPrefix(peopleFailureText(error)), retry: () => void attempt() });
      } finally {
        busyRef.current = false;
        if (alive.current) setRunning(null);
      }
    };
    return attempt();
  }, []);

  // Each read of the directory takes a number; a quiet read's answer is dropped when another
  // read started after it, or when the session changed meanwhile.
  const directoryReads = useRef(0);
  const reload = async () => {
    directoryReads.current += 1;
    const directory = await loadDirectory(session);
    if (alive.current) shell.setPeople(directory);
  };

  const quietRead = useRef<(() => void) | null>(null);
  const quiet = useRef({ session, setPeople: shell.setPeople });
  quiet.current = { session, setPeople: shell.setPeople };
  useEffect(() => {
    // A read asked for within the interval is not dropped but made when the interval ends, so
    // that opening the view always shows the directory as it is by then.
    let later: number | undefined;
    const read = () => {
      const current = quiet.current.session;
      if (!current || busyRef.current) return;
      const now = Date.now();
      if (now - lastQuietRead < quietReadInterval) {
        if (later === undefined)
          later = window.setTimeout(
            () => {
              later = undefined;
              read();
            },
            lastQuietRead + quietReadInterval - now,
          );
        return;
      }
      lastQuietRead = now;
      const number = ++directoryReads.current;
      loadDirectory(current).then(
        (directory) => {
          const still = quiet.current;
          if (alive.current && number === directoryReads.current && still.session?.session_id === current.session_id) still.setPeople(directory);
        },
        () => undefined, // a quiet read that fails changes nothing; Refresh shows the failure
      );
    };
    read();
    quietRead.current = read;
    window.addEventListener("focus", read);
    return () => {
      quietRead.current = null;
      window.removeEventListener("focus", read);
      window.clearTimeout(later);
    };
  }, [session?.session_id]);
  // While the view is shown, the directory is read again on the same spacing, so an answer the
  // other person gave shows without the window being focused.
  const shown = shell.entry.destination === "people";
  useEffect(() => {
    if (!shown || !session) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState !== "hidden") quietRead.current?.();
    }, quietReadInterval);
    return () => window.clearInterval(timer);
  }, [shown, session?.session_id]); // eslint-disable-line react-hooks/exhaustive-deps

  const signIn = () =>
    run("Opening system browser", async () => {
      const next = api.asSession(await api.startProductionSignIn(provider));
      if (!next) return;
      const directory = await loadDirectory(next);
      if (!alive.current) return;
      shell.setSession(next);
      shell.setPeople(directory);
      if (shell.pendingHandoffCode) shell.navigate({ destination: "handoff" });
    });

  const signOut = () =>
    run("Signing out", async () => {
      let outcome: unknown = null;
      await api.productionSignOut().catch((error) => (outcome = error ?? new Error()));
      shell.setSession(null);
      shell.setPeople(emptyDirectory());
      if (outcome) throw outcome;
    });

  const send = () =>
    run("Sending People request", async () => {
      await sendPeopleRequest(session, code);
      if (alive.current) setCode("");
      await reload();
    });

  const answer = (relationshipId: string, choice: "accept" | "reject") =>
    run(choice === "accept" ? "Accepting request" : "Rejecting request", async () => {
      await answerPeopleRequest(session, relationshipId, choice);
      await reload();
    });

  const chooseProject = () =>
    run("Choosing project", async () => {
      const path = await openDialog({ multiple: false, filters: [{ name: "FL Studio project", extensions: ["flp", "zip"] }] });
      if (typeof path !== "string") return;
      try {
        const selection = await selectProjectSource(path);
        if (alive.current) {
          setProject(selection);
          setComparison(null);
        }
      } catch (error) {
        throw new Error(packagingReading(error).message, { cause: error });
      }
    });

  const selected = shell.people.accepted.find((a) => a.person?.id === shell.selectedPersonId) ?? null;
  const canCompare = (person: AcceptedCollaborator | null) =>
    !!person &&
    person.status !== "pending" &&
    person.availability !== "account_unavailable" &&
    (person.capability_count ?? 0) > 0 &&
    selectionComplete(project);

  const compare = (person: AcceptedCollaborator) =>
    run(`Comparing for ${personName(person.person)}`, async () => {
      if (!shell.people.accepted.some((a) => a.person?.id === person.person.id))
        throw new Error("Capability is available only after the People request is accepted.");
      if (person.availability === "account_unavailable") throw new Error("This collaborator account is unavailable.");
      if (!project) return;
      const capability = await latestCapability(session, person.person.id);
      const result = await api.compareRecipientCapability(
        project.path,
        (capability as { snapshot?: unknown } | null)?.snapshot ?? null,
        commandCandidate(project),
      );
      if (alive.current) setComparison({ personId: person.person.id, result });
    });

  const busy = running !== null;
  const dated = (value: unknown) => (value ? formatDate(locale, value) : "recently");
  const presence = t("shell.presenceUnavailable").toLowerCase();

  return (
    <section className="view people" aria-label={t("people.title")}>
      <header className="card-head">
        <div>
          <p className="eyebrow">{t("people.eyebrow")}</p>
          <h1>{t("people.title")}</h1>
          <p className="hero">{t("people.hero")}</p>
        </div>
        {session && (
          <button type="button" disabled={busy} onClick={() => void run(t("common.refresh"), reload)}>
            {t("common.refresh")}
          </button>
        )}
      </header>

      {failure && (
        <div className="alert" role="alert">
          <strong>{t("people.requestStopped")}</strong> <span>{failure.text}</span>{" "}
          <button type="button" onClick={failure.retry} disabled={busy}>
            {t("common.retry")}
          </button>
        </div>
      )}

      {!session ? (
        <section className="card" aria-label={t("people.productionIdentity")}>
          <p className="eyebrow">{t("people.productionIdentity")}</p>
          <h2>{t("people.signInProvider")}</h2>
          <p className="hint">{t("people.signInHint")}</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (provider) void signIn();
            }}
          >
            <label className="field">
              <span>{t("people.providerKey")}</span>
              <CustomSelect
                label={t("people.identityProvider")}
                value={provider || null}
                placeholder={t(providers.length === 0 ? "people.noProviders" : "people.chooseProvider")}
                disabled={busy || providers.length === 0}
                options={providers.map((p) => ({ value: p.provider_key, label: p.display_name }))}
                onChange={setProvider}
              />
            </label>
            <button type="submit" className="primary" disabled={busy || !provider}>
              {running ?? t("people.continueBrowser")}
            </button>
          </form>
        </section>
      ) : (
        <>
          <section className="card identity-strip" aria-label={t("people.signedInAs")}>
            <dl className="facts">
              <dt>{t("people.signedInAs")}</dt>
              <dd>{session.user.display_name}</dd>
              <dt>{t("people.yourCode")}</dt>
              <dd>{shell.account?.people_code ?? (shell.accountLoading ? t("people.codeLoading") : t("common.unavailable"))}</dd>
              <dt>{t("people.presence")}</dt>
              <dd>{t("people.presenceNone")}</dd>
            </dl>
            <button type="button" disabled={busy} onClick={() => void signOut()}>
              {t("shell.signOut")}
            </button>
          </section>

          <section className="card" aria-label={t("people.sendRequest")}>
            <p className="eyebrow">{t("people.invite")}</p>
            <h2>{t("people.sendRequest")}</h2>
            <p className="hint">{t("people.consentHint")}</p>
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void send();
              }}
            >
              <label className="field">
                <span>{t("people.codeField")}</span>
                <input required value={code} onChange={(e) => setCode(e.target.value)} disabled={busy} />
              </label>
              <button type="submit" className="primary" disabled={busy}>
                {t("people.send")}
              </button>
            </form>
          </section>

          <section className="card" aria-label={t("people.incoming")}>
            <div className="card-head">
              <div>
                <p className="eyebrow">incoming</p>
                <h2>{t("people.incoming")}</h2>
              </div>
              <span className="badge">{shell.people.incoming.length}</span>
            </div>
            {shell.people.incoming.length === 0 ? (
              <p className="muted">{t("people.noIncoming")}</p>
            ) : (
              <ul className="rows">
                {shell.people.incoming.map((r) => (
                  <li key={r.relationship_id}>
                    <span className="avatar">{personInitial(r.person)}</span>
                    <span>
                      <strong>{personName(r.person)}</strong>
                      <small>{`${t("people.requested", { date: dated(r.created_at) })} · ${presence}`}</small>
                    </span>
                    <button type="button" disabled={busy} onClick={() => void answer(r.relationship_id, "reject")}>
                      {t("people.reject")}
                    </button>
                    <button type="button" className="primary" disabled={busy} onClick={() => void answer(r.relationship_id, "accept")}>
                      {t("people.accept")}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>

          <section className="card" aria-label={t("people.outgoing")}>
            <div className="card-head">
              <div>
                <p className="eyebrow">outgoing</p>
                <h2>{t("people.outgoing")}</h2>
              </div>
              <span className="badge">{shell.people.outgoing.length}</span>
            </div>
            {shell.people.outgoing.length === 0 ? (
              <p className="muted">{t("people.noOutgoing")}</p>
            ) : (
              <ul className="rows">
                {shell.people.outgoing.map((r) => (
                  <li key={r.relationship_id}>
                    <span className="avatar">{personInitial(r.person)}</span>
                    <span>
                      <strong>{personName(r.person)}</strong>
                      <small>{r.created_at ? t("people.waitingSince", { date: formatDate(locale, r.created_at) }) : t("people.waiting")}</small>
                    </span>
                    <span className="badge">{t("people.pending")}</span>
                  </li>
                ))}
              </ul>
            )}
          </section>

          <section className="card" aria-label={t("people.accepted")}>
            <div className="card-head">
              <div>
                <p className="eyebrow">accepted</p>
                <h2>{t("people.accepted")}</h2>
              </div>
              <span className="badge">{shell.people.accepted.length}</span>
            </div>
            {shell.people.accepted.length === 0 ? (
              <p className="muted">{t("people.noAccepted")}</p>
            ) : (
              <ul className="rows">
                {shell.people.accepted.map((a) => {
                  const unavailable = a.availability === "account_unavailable";
                  const name = personName(a.person);
                  return (
                    <li key={a.relationship_id}>
                      <button
                        type="button"
                        className={`person${a.person.id === shell.selectedPersonId ? " selected" : ""}${unavailable ? " unavailable" : ""}`}
                        aria-pressed={a.person.id === shell.selectedPersonId}
                        onClick={() => shell.selectPerson(a.person.id)}
                        onContextMenu={(e) => {
                          e.preventDefault();
                          setMenu({
                            x: e.clientX,
                            y: e.clientY,
                            label: a.person.display_name ? `${name} actions` : "Collaborator actions",
                            items: [
                              { label: "View profile", run: () => shell.selectPerson(a.person.id) },
                              project
                                ? { label: "Compare capability", run: () => void compare(a), disabled: busy || !canCompare(a) }
                                : { label: "Choose project to compare", run: () => void chooseProject(), disabled: busy },
                            ],
                          });
                        }}
                      >
                        <span className="avatar">{personInitial(a.person)}</span>
                        <span>
                          <strong>{name}</strong>
                          <small>{unavailable ? "Account unavailable" : `${presence} · connected ${dated(a.connected_at)}`}</small>
                          <small>
                            {`${formatCount(locale, a.device_count ?? 0, "device")} · ${formatCount(locale, a.capability_count ?? 0, "capability", "capabilities")}`}
                          </small>
                        </span>
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </section>

          {selected && (
            <section className="card person-detail" aria-label={personName(selected.person)}>
              <div className="card-head">
                <span className="avatar">{personInitial(selected.person)}</span>
                <div>
                  <p className="eyebrow">Accepted collaborator</p>
                  <h2>{personName(selected.person)}</h2>
                  <p className="hint">
                    {selected.availability === "account_unavailable"
                      ? "This collaborator account is unavailable. Capability access is closed."
                      : "Presence is not available. Capability publication does not imply online status."}
                  </p>
                </div>
              </div>
              <dl className="facts">
                <dt>{formatCount(locale, selected.device_count ?? 0, "registered device")}</dt>
                <dd />
                <dt>{formatCount(locale, selected.capability_count ?? 0, "published capability", "published capabilities")}</dt>
                <dd />
              </dl>
              <div className="project-context">
                <p className="eyebrow">Explicit project context</p>
                <strong>{project ? fileName(stripExtendedPrefix(project.path)) : "Choose a project before comparing"}</strong>
                <span className="path">{project ? stripExtendedPrefix(project.path) : "No compatibility claim is made without a selected project."}</span>
              </div>
              {project && (
                <CandidateChooser
                  selection={project}
                  disabled={busy}
                  onChoose={(id) => {
                    // Retry runs the same choice again.
                    const choose = () => {
                      try {
                        setProject(chooseCandidate(project, id));
                        setComparison(null);
                        setFailure(null);
                      } catch (error) {
                        setFailure({ text: peopleFailureText(error), retry: choose });
                      }
                    };
                    choose();
                  }}
                />
              )}
              <div className="actions">
                <button type="button" disabled={busy} onClick={() => void chooseProject()}>
                  Choose project
                </button>
                <button type="button" className="primary" disabled={busy || !canCompare(selected)} onClick={() => void compare(selected)}>
                  Compare locally
                </button>
              </div>
              {selected.availability === "account_unavailable" ? (
                <p className="hint">Compatibility comparison is unavailable until this collaborator account becomes active again.</p>
              ) : (selected.capability_count ?? 0) === 0 ? (
                <p className="hint">
                  This collaborator has not published a device capability yet. Your own publication cannot make their private device facts available.
                </p>
              ) : null}
              {comparison && comparison.personId === selected.person.id && (
                <CompatibilityPanel personName={personName(selected.person)} result={comparison.result} />
              )}
            </section>
          )}
        </>
      )}
      {running && (
        <p className="muted" role="status">
          {running}
        </p>
      )}
      {menu && <ContextMenu request={menu} onClose={() => setMenu(null)} />}
    </section>
  );
}
