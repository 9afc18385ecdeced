// The Account view: sign-in and recovery through the system browser, the account's linked
// providers, sessions and devices, and the guarded changes, each confirmed by a
// re-authentication in the browser before the service request is sent.

import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../bindings";
import type { Session } from "../bindings";
import {
  emptyDirectory,
  initials,
  loadAccount,
  loadDevices,
  loadDirectory,
  loadIdentities,
  loadSessions,
  reauthAction,
  requestDeletion,
  revokeAllSessions,
  revokeDevice,
  revokeSession,
  unlinkIdentity,
  type AccountDevice,
  type AccountSession,
  type Identity,
  type IdentityProvider,
  type ReauthAction,
} from "../people/model";
import { CustomSelect } from "../controls";
import { useShell } from "../shell/context";
import { formatDate, stripExtendedPrefix } from "../shell/texts";
import "../people/people.css";

interface Details {
  identities: Identity[];
  sessions: AccountSession[];
  devices: AccountDevice[];
}

function ProviderSelect({
  label,
  value,
  providers,
  disabled,
  onChange,
}: {
  label: string;
  value: string;
  providers: IdentityProvider[];
  disabled: boolean;
  onChange: (key: string) => void;
}) {
  return (
    <label className="field">
      <span>{label}</span>
      <CustomSelect
        label={label}
        value={value || null}
        placeholder={providers.length === 0 ? "No configured providers" : "Choose provider"}
        disabled={disabled || providers.length === 0}
        options={providers.map((p) => ({ value: p.provider_key, label: p.display_name }))}
        onChange={onChange}
      />
    </label>
  );
}

export function AccountView() {
  const shell = useShell();
  const { t, locale, session } = shell;
  const [providers, setProviders] = useState<IdentityProvider[]>([]);
  const [provider, setProvider] = useState("");
  const [verifyWith, setVerifyWith] = useState("");
  const [linkProvider, setLinkProvider] = useState("");
  const [details, setDetails] = useState<Details | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState("");
  const [deletionDue, setDeletionDue] = useState<string | null>(null);
  const alive = useRef(true);
  const busyRef = useRef(false);
  const loadRound = useRef(0);

  useEffect(() => {
    alive.current = true;
    api
      .productionIdentityProviders()
      .then((list) => {
        if (!alive.current) return;
        setProviders(list);
        setProvider(list[0]?.provider_key ?? "");
      })
      .catch(() => undefined);
    return () => {
      alive.current = false;
    };
  }, []);

  /** One action at a time; its label marks the view busy. */
  const run = useCallback(async (label: string, action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setRunning(label);
    setFailure(null);
    try {
      await action();
    } catch (error) {
      if (alive.current) setFailure(stripExtendedPrefix(api.accountReading(error)));
    } finally {
      busyRef.current = false;
      if (alive.current) setRunning(null);
    }
  }, []);

  const fetchDetails = useCallback(
    async (current: Session, withSummary: boolean) => {
      const round = ++loadRound.current;
      const [account, identities, sessions, devices] = await Promise.all([
        withSummary ? loadAccount(current) : Promise.resolve(undefined),
        loadIdentities(current),
        loadSessions(current),
        loadDevices(current),
      ]);
      if (!alive.current || round !== loadRound.current) return;
      if (account !== undefined) shell.setAccount(account);
      setDetails({ identities, sessions, devices });
    },
    [shell.setAccount], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // Details load with a session once the shell's own summary load has settled.
  useEffect(() => {
    if (!session) {
      loadRound.current += 1;
      setDetails(null);
      return;
    }
    if (shell.accountLoading) return;
    void run("Loading account", () => fetchDetails(session, shell.account === null));
  }, [session?.session_id, shell.accountLoading]); // eslint-disable-line react-hooks/exhaustive-deps

  const reload = async () => {
    if (session) await fetchDetails(session, true);
  };

  const adopt = async (value: unknown) => {
    const next = api.asSession(value);
    if (!next) return;
    const directory = await loadDirectory(next).catch(() => emptyDirectory());
    if (!alive.current) return;
    setDeletionDue(null);
    shell.setSession(next);
    shell.setPeople(directory);
  };
  const clearSession = () => {
    shell.setSession(null);
    shell.setPeople(emptyDirectory());
  };
  const reauthenticate = async (action: ReauthAction) => {
    await api.productionReauthenticate(verifyWith, action);
  };

  const signIn = () => run("Signing in in browser", async () => adopt(await api.startProductionSignIn(provider)));
  const recover = () => run("Recovering account in browser", async () => adopt(await api.productionRecoverAccount(provider)));

  const unlink = (identity: Identity) =>
    run("Verifying and unlinking provider", async () => {
      await reauthenticate(reauthAction("unlink", identity.id));
      await unlinkIdentity(session, identity.id);
      await reload();
    });
  const link = () =>
    run("Verifying and linking provider", async () => {
      await reauthenticate(reauthAction("link", linkProvider));
      await api.productionLinkIdentity(linkProvider);
      await reload();
    });
  const signOutAll = () =>
    run("Signing out all sessions", async () => {
      await reauthenticate(reauthAction("revoke_all"));
      await revokeAllSessions(session);
      await api.productionSignOut().catch(() => undefined);
      clearSession();
    });
  const signOutCurrent = () =>
    run("Signing out", async () => {
      // The client ends its own session before it asks the service; a refusal (the revocation
      // could not be confirmed) still leaves the page signed out, with the refusal shown.
      let outcome: unknown = null;
      await api.productionSignOut().catch((error) => (outcome = error ?? new Error()));
      clearSession();
      if (outcome) throw outcome;
    });
  const revoke = (item: AccountSession) =>
    run("Revoking session", async () => {
      await revokeSession(session, item.id);
      await reload();
    });
  const revokeThisOrOther = (device: AccountDevice) =>
    run("Verifying and revoking device", async () => {
      await reauthenticate(reauthAction("revoke_device", device.id));
      await revokeDevice(session, device.id);
      if (device.id === session?.device.id) {
        await api.productionSignOut().catch(() => undefined);
        clearSession();
      } else await reload();
    });
  const requestAccountDeletion = () =>
    run("Verifying deletion request", async () => {
      await reauthenticate(reauthAction("request_deletion"));
      const account = await requestDeletion(session);
      await api.productionSignOut().catch(() => undefined);
      setDeletionDue(account?.deletion_due_at ?? shell.account?.deletion_due_at ?? "");
      setConfirmation("");
      clearSession();
    });

  const busy = running !== null;
  const identities = details?.identities ?? [];
  const linkedKeys = new Set(identities.map((i) => i.provider_key));
  const linkedProviders = providers.filter((p) => linkedKeys.has(p.provider_key));
  const unlinkedProviders = providers.filter((p) => !linkedKeys.has(p.provider_key));
  // Re-authentication verifies with a provider the account has linked, and linking offers one it
  // has not: once the identities are known, each select starts at the first such provider.
  const linkedOrder = linkedProviders.map((p) => p.provider_key).join(" ");
  const unlinkedOrder = unlinkedProviders.map((p) => p.provider_key).join(" ");
  useEffect(() => {
    if (!linkedOrder.split(" ").includes(verifyWith)) setVerifyWith(linkedOrder.split(" ")[0] ?? "");
    if (!unlinkedOrder.split(" ").includes(linkProvider)) setLinkProvider(unlinkedOrder.split(" ")[0] ?? "");
  }, [linkedOrder, unlinkedOrder]); // eslint-disable-line react-hooks/exhaustive-deps
  const verified = verifyWith !== "" && linkedKeys.has(verifyWith);
  const displayName = shell.account?.display_name || session?.user.display_name || "";
  const when = (value: unknown) => formatDate(locale, value);

  return (
    <section className="view account" aria-label={t("account.title")}>
      <header>
        <p className="eyebrow">{t("account.eyebrow")}</p>
        <h1>{t("account.title")}</h1>
        <p className="hero">{t("account.hero")}</p>
      </header>

      {failure && (
        <p className="alert" role="alert">
          {failure}
        </p>
      )}
      {running && (
        <p className="muted" role="status">
          {running}
        </p>
      )}

      {deletionDue !== null && (
        <section className="card danger" aria-label="Account deletion is pending">
          <p className="eyebrow">Recovery only</p>
          <h2>Account deletion is pending</h2>
          <p>
            {deletionDue
              ? `Product access is suspended. Recovery remains available until ${when(deletionDue)} using a provider that was linked before deletion.`
              : "Product access is suspended. Recovery remains available for a limited time using a provider that was linked before deletion."}
          </p>
          <ProviderSelect label="Identity provider" value={provider} providers={providers} disabled={busy} onChange={setProvider} />
          <button type="button" className="primary" disabled={busy || !provider} onClick={() => void recover()}>
            Recover in system browser
          </button>
        </section>
      )}

      {!session && deletionDue === null && (
        <section className="card" aria-label="Production identity">
          <p className="eyebrow">Production identity</p>
          <h2>{t("account.signInSafe")}</h2>
          <p className="hint">
            Authentication opens in the system browser. Brisel never sends tokens, provider subjects, codes, verifiers, or keys to this page.
          </p>
          <ProviderSelect label="Identity provider" value={provider} providers={providers} disabled={busy} onChange={setProvider} />
          <div className="actions">
            <button type="button" className="primary" disabled={busy || !provider} onClick={() => void signIn()}>
              {t("account.continueBrowser")}
            </button>
            <button type="button" disabled={busy || !provider} onClick={() => void recover()}>
              Recover pending deletion
            </button>
          </div>
        </section>
      )}

      {session && (
        <>
          <section className="card profile" aria-label="Active account">
            <div className="card-head">
              <span className="avatar large">{initials(displayName)}</span>
              <div>
                <p className="eyebrow">Active account</p>
                <h2 data-testid="account-name">{displayName}</h2>
                <p>{`People code: ${shell.account?.people_code ?? "Unavailable"}`}</p>
              </div>
              <button type="button" disabled={busy} onClick={() => void run("Loading account", reload)}>
                {t("common.refresh")}
              </button>
            </div>
          </section>

          <section className="card" aria-label={t("account.linkedProviders")}>
            <p className="eyebrow">Sign-in methods</p>
            <h2>{t("account.linkedProviders")}</h2>
            <ul className="rows">
              {identities.map((identity) => (
                <li key={identity.id}>
                  <span>
                    <strong>{identity.provider_display_name ?? identity.provider_key}</strong>
                    <small>{`Linked ${when(identity.linked_at)} · last used ${when(identity.last_authenticated_at)}`}</small>
                  </span>
                  <button type="button" disabled={busy || !verified || identities.length <= 1} onClick={() => void unlink(identity)}>
                    Unlink
                  </button>
                </li>
              ))}
            </ul>
            <div className="field row">
              <ProviderSelect label="Verification provider" value={verifyWith} providers={linkedProviders} disabled={busy} onChange={setVerifyWith} />
              <ProviderSelect label="Provider to link" value={linkProvider} providers={unlinkedProviders} disabled={busy} onChange={setLinkProvider} />
              <button type="button" disabled={busy || !verified || !linkProvider || linkedKeys.has(linkProvider)} onClick={() => void link()}>
                Link in browser
              </button>
            </div>
          </section>

          <section className="card" aria-label={t("account.sessions")}>
            <div className="card-head">
              <div>
                <p className="eyebrow">Access</p>
                <h2>{t("account.sessions")}</h2>
              </div>
              <button type="button" disabled={busy || !verified} onClick={() => void signOutAll()}>
                Sign out all
              </button>
            </div>
            <ul className="rows">
              {(details?.sessions ?? []).map((item) => (
                <li key={item.id}>
                  <span>
                    <strong>{`${item.device_label}${item.current ? " · current" : ""}`}</strong>
                    <small>{item.last_seen_at ? `${item.status} · last seen ${when(item.last_seen_at)}` : `${item.status} · last seen unknown`}</small>
                  </span>
                  {item.current ? (
                    <button type="button" disabled={busy} onClick={() => void signOutCurrent()}>
                      Sign out
                    </button>
                  ) : (
                    <button type="button" disabled={busy} onClick={() => void revoke(item)}>
                      Revoke
                    </button>
                  )}
                </li>
              ))}
            </ul>
          </section>

          <section className="card" aria-label={t("account.devices")}>
            <p className="eyebrow">Registered hardware</p>
            <h2>{t("account.devices")}</h2>
            <ul className="rows">
              {(details?.devices ?? []).map((device) => (
                <li key={device.id}>
                  <span>
                    <strong>{`${device.label}${device.id === session.device.id ? " · current" : ""}`}</strong>
                    <small>
                      {typeof device.session_count === "number"
                        ? `${device.status} · ${device.session_count} ${device.session_count === 1 ? "session" : "sessions"}`
                        : device.status}
                    </small>
                  </span>
                  {device.status === "active" && (
                    <button type="button" disabled={busy || !verified} onClick={() => void revokeThisOrOther(device)}>
                      Revoke device
                    </button>
                  )}
                </li>
              ))}
            </ul>
          </section>

          <section className="card danger" aria-label="Danger zone">
            <p className="eyebrow">Danger zone</p>
            <h2>{t("account.delete")}</h2>
            <p className="hint">This immediately suspends product access and starts the server's 30-day recovery window. Type DELETE to continue.</p>
            <label className="field">
              <span>Confirmation</span>
              <input value={confirmation} disabled={busy} onChange={(e) => setConfirmation(e.target.value)} />
            </label>
            <button type="button" className="danger" disabled={busy || !verified || confirmation !== "DELETE"} onClick={() => void requestAccountDeletion()}>
              Request account deletion
            </button>
          </section>
        </>
      )}
    </section>
  );
}
