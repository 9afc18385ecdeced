// The Engine's comparison of a project against a recipient's published device capability.

import type { CompatibilityResult } from "./model";

/** A status as words ("missing plugins"); the class keeps the code for its colour. */
const Badge = ({ status }: { status: string }) => <span className={`badge status-${status}`}>{status.replace(/_/g, " ")}</span>;

export interface CompatibilityPanelProps {
  personName: string;
  result: CompatibilityResult;
  /** Samples the sender's own Doctor evidence found missing; none when there is no such evidence. */
  senderMissingSamples?: readonly string[];
}

export function CompatibilityPanel({ personName, result, senderMissingSamples = [] }: CompatibilityPanelProps) {
  const open = (result.plugins ?? []).filter((p) => p.status === "missing" || p.status === "unknown");
  return (
    <section className="card compatibility" aria-label="Recipient compatibility">
      <div className="card-head">
        <div>
          <p className="eyebrow">{`Engine result · ${personName}`}</p>
          <h3>Recipient compatibility</h3>
        </div>
        <Badge status={result.overall_status} />
      </div>
      <dl className="plan-grid">
        {(["exact", "compatible", "unknown", "missing"] as const).map((k) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{result.summary?.[k] ?? 0}</dd>
          </div>
        ))}
      </dl>
      <ul className="rows">
        <li>
          <span>
            <strong>DAW</strong>
            <span>{`${result.daw?.name ?? ""} ${result.daw?.available_version ?? "unknown"}`}</span>
            {result.daw?.reason && <small>{result.daw.reason}</small>}
          </span>
          <Badge status={result.daw?.status ?? "unknown"} />
        </li>
        <li>
          <span>
            <strong>Samples</strong>
            <span>Recipient evidence unavailable</span>
            <small>
              The current Engine comparison contract does not classify recipient sample availability. Project manifest counts remain local evidence only.
            </small>
          </span>
          <Badge status="unknown" />
        </li>
        {senderMissingSamples.length > 0 && (
          <li className="sender-samples">
            <span>
              <strong>
                {senderMissingSamples.length === 1 ? "1 sample missing on this computer" : `${senderMissingSamples.length} samples missing on this computer`}
              </strong>
              <span>{senderMissingSamples.join(" · ")}</span>
              <small>Project Doctor found these samples missing from your own copy; the recipient will not hear them either.</small>
            </span>
            <Badge status="missing" />
          </li>
        )}
        {open.map((plugin) => (
          <li key={plugin.event_index}>
            <span>
              <strong>{plugin.product_name || `Plugin event #${plugin.event_index}`}</strong>
              {plugin.reason && <small>{plugin.reason}</small>}
            </span>
            <Badge status={plugin.status} />
          </li>
        ))}
      </ul>
    </section>
  );
}
