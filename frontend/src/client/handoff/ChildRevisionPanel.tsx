// The child revision panel: a received workspace's single FLP sent on as an explicit child
// Revision to a chosen recipient, after a compatibility preflight and a prepared package.

import { useRef, useState } from "react";
import * as api from "../bindings";
import type { ReceivedWorkspace, Session } from "../bindings";
import { CustomSelect } from "../controls";
import { CollectionPanel, type CollectionResult } from "../library/CollectionPanel";
import { CompatibilityPanel } from "../people/CompatibilityPanel";
import type { CompatibilityResult } from "../people/model";
import { useShell } from "../shell/context";
import { backgroundTasks } from "../shell/tasks";
import { formatDate } from "../shell/texts";
import { authorizationFor, failureDetail, friendCapability, inviteRecipientCapability, recipientAvailability, type RecipientChoice } from "./model";

export interface ChildRevisionPanelProps {
  session: Session | null;
  workspace: ReceivedWorkspace;
  choices: RecipientChoice[];
  nowMs: number;
  busy: boolean;
  onClose: () => void;
}

export function ChildRevisionPanel({ session, workspace, choices, nowMs, busy, onClose }: ChildRevisionPanelProps) {
  const { locale } = useShell();
  const [recipientId, setRecipientId] = useState<string | null>(null);
  const [prepared, setPrepared] = useState<{ recipientId: string; deviceId: string; result: CompatibilityResult } | null>(null);
  const [pkg, setPkg] = useState<CollectionResult | null>(null);
  const [working, setWorking] = useState<string | null>(null);
  const [line, setLine] = useState<{ text: string; detail?: string | null; error: boolean } | null>(null);
  const round = useRef(0);
  const paths = workspace.project_paths ?? [];
  const path = paths[0];
  const recipient = choices.find((c) => c.id === recipientId) ?? null;
  const disabled = busy || working !== null;

  const choose = (id: string | null) => {
    round.current += 1;
    setRecipientId(id);
    setPrepared(null);
    setPkg(null);
    setLine(null);
  };

  const preflight = async () => {
    if (!recipient || disabled) return;
    const mine = ++round.current;
    setWorking("Run compatibility preflight");
    setLine(null);
    try {
      const availability = recipientAvailability(recipient, nowMs);
      if (!availability.available) throw new Error(availability.message);
      const capability =
        recipient.kind === "friend"
          ? await friendCapability(session, recipient.person.id)
          : await inviteRecipientCapability(session, recipient.invite.id, recipient.person.id);
      if (!capability) throw new Error("no capability");
      const result = await api.compareRecipientCapability(path, capability.snapshot, null);
      if (mine === round.current) setPrepared({ recipientId: recipient.id, deviceId: capability.deviceId, result });
    } catch {
      if (mine === round.current) setLine({ text: "The received revision could not be compared safely for this recipient.", error: true });
    } finally {
      setWorking(null);
    }
  };

  const send = async () => {
    if (!recipient || !prepared || !pkg?.source_unchanged || disabled) return;
    setWorking("Create child Revision & Send encrypted");
    setLine(null);
    try {
      const progress = await backgroundTasks.run({ title: `Handoff · ${workspace.project_display_name}`, destination: "handoff" }, () =>
        api.sendEncryptedRevision({
          collector_zip_path: pkg.destination,
          source_fingerprint_sha256: pkg.source_sha256_before,
          project_id: workspace.project_id,
          project_display_name: workspace.project_display_name,
          parent_revision_id: workspace.revision_id,
          authorization: authorizationFor(recipient, prepared.deviceId),
        }),
      );
      const parts = Number(progress?.completed_parts ?? 0);
      setLine({ text: `Revision committed in ${parts} encrypted ${parts === 1 ? "part" : "parts"}.`, error: false });
    } catch (failure) {
      setLine({
        text: "The child Revision was not committed. The received workspace and local ZIP are unchanged.",
        detail: failureDetail(failure),
        error: true,
      });
    } finally {
      setWorking(null);
    }
  };

  return (
    <section className="card child-revision" aria-label="Received workspace · explicit revision">
      <div className="card-head">
        <div>
          <p className="eyebrow">Received workspace · explicit revision</p>
          <h2>{workspace.project_display_name}</h2>
        </div>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
      <p className="hint">
        Edit the verified FLP externally, then create an explicit child Revision. Brisel does not turn saves or autosaves into cloud revisions.
      </p>
      {paths.length !== 1 ? (
        <p className="warning">Exactly one verified FLP is required for this first revision flow.</p>
      ) : (
        <>
          <label className="field">
            <span>Send child Revision to</span>
            <CustomSelect
              label="Send child Revision to"
              value={recipientId}
              placeholder="Choose a current Collaborator or Quick Handoff recipient"
              disabled={disabled}
              options={choices.map((c) => ({
                value: c.id,
                label:
                  c.kind === "friend"
                    ? `${c.person.display_name} · Collaborator`
                    : `${c.person.display_name} · temporary · ${formatDate(locale, c.claim.claimed_at)}`,
              }))}
              onChange={choose}
            />
          </label>
          <div className="actions">
            <button type="button" disabled={disabled || !recipient} onClick={() => void preflight()}>
              Run compatibility preflight
            </button>
          </div>
          {prepared && recipient && prepared.recipientId === recipient.id && (
            <>
              <CompatibilityPanel personName={recipient.person.display_name} result={prepared.result} />
              <CollectionPanel path={path} purpose="handoff" disabled={disabled} onResult={setPkg} />
              {pkg && (
                <div className="actions">
                  <button type="button" className="primary" disabled={disabled || !pkg.source_unchanged} onClick={() => void send()}>
                    Create child Revision &amp; Send encrypted
                  </button>
                </div>
              )}
            </>
          )}
        </>
      )}
      {line && (
        <p className={line.error ? "alert" : "ok"} role={line.error ? "alert" : "status"}>
          {line.text}
          {line.detail && <small className="detail">{line.detail}</small>}
        </p>
      )}
    </section>
  );
}
