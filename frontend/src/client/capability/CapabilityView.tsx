// The Device Capability view: who is signed in on this device, the device's publication
// restored from the service, and capturing and publishing it again under an edited label.

import { useEffect, useRef, useState } from "react";
import * as api from "../bindings";
import { environmentLabel } from "../shell/diagnostics";
import { useShell } from "../shell/context";
import { formatCount, formatDate, stripExtendedPrefix } from "../shell/texts";
import { publishCapability, restorePublication, type Publication } from "./model";

const failureText = (failure: unknown) => stripExtendedPrefix(api.capabilityReading(failure).message);

// What the view knows, each for the user and device it was made for.
interface Owned<T> {
  owner: string;
  value: T;
}

export function CapabilityView() {
  const { t, locale, session, navigate } = useShell();
  const owner = session ? `${session.user.id}|${session.device.id}` : "";
  const [publication, setPublication] = useState<Owned<Publication | null> | null>(null);
  const [restoreAlert, setRestoreAlert] = useState<Owned<string> | null>(null);
  const [publishAlert, setPublishAlert] = useState<Owned<string> | null>(null);
  const [label, setLabel] = useState(session?.device.label ?? "");
  const [working, setWorking] = useState(false);
  // The service this session belongs to, as the environment chip names it.
  const [environment, setEnvironment] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    api
      .productionApplicationSummary()
      .then((s) => current && setEnvironment(environmentLabel(s.environment, s.server_origin)))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, []);
  const request = useRef(0);

  useEffect(() => {
    setLabel((session?.device.label ?? "").slice(0, 80));
    if (!session) return;
    const mine = ++request.current;
    restorePublication(session).then(
      (value) => mine === request.current && setPublication({ owner, value }),
      (failure) => mine === request.current && setRestoreAlert({ owner, value: failureText(failure) }),
    );
  }, [owner]); // eslint-disable-line react-hooks/exhaustive-deps

  const header = (
    <header className="view-head">
      <p className="eyebrow">{t("capability.eyebrow")}</p>
      <h1>{t("capability.title")}</h1>
      <p className="hero">{t("capability.hero")}</p>
      <p className="note">{t("capability.pathsLocal")}</p>
    </header>
  );

  if (!session)
    return (
      <section className="view capability" aria-label={t("capability.title")}>
        {header}
        <section className="card" aria-label={t("capability.identityRequired")}>
          <p className="eyebrow">{t("capability.identityRequired")}</p>
          <h3>{t("capability.startPeople")}</h3>
          <p>Create a local development session before registering and publishing this device.</p>
          <button type="button" className="primary" onClick={() => navigate({ destination: "people" })}>
            {t("capability.openPeople")}
          </button>
        </section>
      </section>
    );

  const known = publication?.owner === owner ? publication.value : undefined;
  const mineOnly = (alert: Owned<string> | null) => (alert?.owner === owner ? alert.value : null);
  const trimmed = label.trim();
  const publish = async () => {
    if (working || trimmed === "") return;
    setWorking(true);
    setPublishAlert(null);
    const forOwner = owner;
    const mine = ++request.current;
    try {
      const value = await publishCapability(session, trimmed);
      if (mine === request.current) {
        setPublication({ owner: forOwner, value });
        // The new publication is what the service holds now; a failed restore no longer applies.
        setRestoreAlert((alert) => (alert?.owner === forOwner ? null : alert));
      }
    } catch (failure) {
      setPublishAlert({ owner: forOwner, value: failureText(failure) });
    } finally {
      setWorking(false);
    }
  };

  return (
    <section className="view capability" aria-label={t("capability.title")}>
      {header}
      <section className="card identity-strip" aria-label="Signed in as">
        <div>
          <span className="label">Signed in as</span> <strong>{session.user.display_name}</strong>
        </div>
        <div>
          <span className="label">Device ID</span> <code data-testid="capability-device-id">{session.device.id}</code>
        </div>
        <div>
          <span className="label">Session</span>{" "}
          <span>{`Native protected session · ${environment && environment !== "Production" ? environment : "production"}`}</span>
        </div>
      </section>
      {known === undefined && !mineOnly(restoreAlert) && <p className="muted">{t("capability.restoring")}</p>}
      {mineOnly(restoreAlert) && (
        <div className="alert" role="alert">
          <strong>{t("capability.restoreFailed")}</strong> <span>{mineOnly(restoreAlert)}</span>
        </div>
      )}
      <section className="card publish" aria-label={t("capability.thisDevice")}>
        <p className="eyebrow">{t("capability.thisDevice")}</p>
        <h3>{t("capability.publish")}</h3>
        <p>The local Engine discovers FL Studio and VST2/VST3 plugin facts. Paths, licenses, credentials, and presence stay off the server.</p>
        <label className="field">
          <span>Device label</span>
          <input aria-label="Device label" maxLength={80} value={label} onChange={(e) => setLabel(e.target.value.slice(0, 80))} />
        </label>
        <button type="button" className="primary" disabled={working || trimmed === ""} onClick={() => void publish()}>
          {working ? "Scanning local capability" : known ? t("capability.refreshPublish") : t("capability.capturePublish")}
        </button>
        {mineOnly(publishAlert) && (
          <div className="alert" role="alert">
            <strong>{t("capability.publishStopped")}</strong> <span>{mineOnly(publishAlert)}</span>
          </div>
        )}
      </section>
      {known && (
        <section className="card facts" aria-label="Publication">
          <p data-testid="capability-daws">{formatCount(locale, known.daw_count, "DAW install")}</p>
          <p data-testid="capability-plugins">{formatCount(locale, known.plugin_count, "plugin record")}</p>
          <p data-testid="capability-published">{`Published ${formatDate(locale, known.published_at)}`}</p>
        </section>
      )}
    </section>
  );
}
