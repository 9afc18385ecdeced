// The project card of the Handoff view: the project with its details, the recipient chooser
// (which holds the link block) and, once a comparison is prepared for the selected recipient,
// the review panel.

import type { ReactNode } from "react";
import { convertFileSrc } from "../../window";
import type { Session } from "../bindings";
import { AudioPlayer } from "../library/AudioPlayer";
import type { HandoffProjectContext } from "../library/model";
import { initials } from "../people/model";
import { useShell } from "../shell/context";
import { formatDate } from "../shell/texts";
import { formatCountdown, inviteClaims, secondsLeft, stableText, recipientAvailability, type RecipientChoice } from "./model";
import type { PreparedComparison } from "./preparation";
import { ReviewPanel } from "./ReviewPanel";

export interface ProjectCardProps {
  session: Session | null;
  context: HandoffProjectContext;
  choices: RecipientChoice[];
  selected: RecipientChoice | null;
  comparison: PreparedComparison | null;
  busy: boolean;
  nowMs: number;
  linkBlock: ReactNode;
  onSelect: (choice: RecipientChoice) => void;
  onClose: () => void;
  prepareAgain: () => void;
  validate: () => Promise<void>;
}

export function ProjectCard(props: ProjectCardProps) {
  const { t, locale } = useShell();
  const { context, choices, selected, comparison, busy, nowMs } = props;
  const project = context.project;
  const summary = project.analysis_summary;
  const audio = context.latest_export_audio;
  const availability = selected ? recipientAvailability(selected, nowMs) : null;
  const unknown = "Unknown";

  return (
    <section className="card project-card" aria-label={project.display_name}>
      <div className="card-head">
        <div>
          <p className="eyebrow">{t("handoff.steps")}</p>
          <h2>{project.display_name}</h2>
        </div>
        <button type="button" onClick={props.onClose}>
          {t("handoff.closeProject")}
        </button>
      </div>

      <details className="project-details">
        <summary>{t("handoff.projectDetails")}</summary>
        <dl className="facts">
          <dt>Doctor</dt>
          <dd>{summary ? `${summary.issue_count} issues` : "Not analyzed"}</dd>
          <dt>Risk</dt>
          <dd>{summary ? `${summary.playback_risk} / ${summary.portability_risk}` : unknown}</dd>
          <dt>Plugins</dt>
          <dd>{summary ? summary.plugin_count : unknown}</dd>
          <dt>Samples</dt>
          <dd>{summary ? summary.sample_count : unknown}</dd>
          <dt>FL Studio</dt>
          <dd>{summary?.fl_version ?? unknown}</dd>
          <dt>Latest export</dt>
          <dd>{audio ? audio.display_name : "No confident export found"}</dd>
        </dl>
        <p className="hint">{audio ? audio.selection_reason : "Choose an export from Project Preview when one is available."}</p>
        {audio && <AudioPlayer key={audio.path} src={convertFileSrc(audio.path)} title={audio.display_name} knownDuration={audio.duration_seconds} />}
      </details>

      <div className="recipient-chooser">
        <p className="eyebrow">{t("handoff.recipient")}</p>
        <h3>{selected ? selected.person.display_name : t("handoff.who")}</h3>
        {selected && availability && (
          <p className="hint preflight">
            {busy && !comparison ? t("handoff.checking") : availability.available ? t("handoff.recipientSelected") : availability.message}
          </p>
        )}
        {selected && !comparison && !busy && (
          <button type="button" onClick={props.prepareAgain}>
            {t("handoff.prepareAgain")}
          </button>
        )}
        <details open={selected ? undefined : true}>
          <summary>{t(selected ? "handoff.changeRecipient" : "handoff.chooseRecipient")}</summary>
          <p className="label">{t("handoff.recipients")}</p>
          {choices.length === 0 ? (
            <p className="muted">{t("handoff.noRecipients")}</p>
          ) : (
            <ul className="rows recipients" aria-label={t("handoff.recipients")}>
              {choices.map((choice) => {
                const state = recipientAvailability(choice, nowMs);
                return (
                  <li key={choice.id}>
                    <button
                      type="button"
                      className={`person${choice.id === selected?.id ? " selected" : ""}`}
                      aria-pressed={choice.id === selected?.id}
                      disabled={!state.available || busy}
                      onClick={() => props.onSelect(choice)}
                    >
                      <span className="avatar">{initials(choice.person.display_name)}</span>
                      <span>
                        <strong>{choice.person.display_name}</strong>
                        <small>{state.message}</small>
                        {choice.kind === "temporary" && (
                          // One person may have claimed several links: each claim is told apart by its times.
                          <small className="claim-line">
                            {`${t("handoff.claimLine", {
                              claimed: formatDate(locale, choice.claim.claimed_at),
                              countdown: formatCountdown(secondsLeft(choice.invite.expires_at, nowMs)),
                            })} · ${inviteClaims(choice.invite)}`}
                          </small>
                        )}
                      </span>
                      <span className="badge">{choice.kind === "friend" ? "Collaborator" : "Quick Handoff"}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {props.linkBlock}
        </details>
      </div>

      {comparison && selected ? (
        <ReviewPanel
          key={stableText([
            project.path,
            context.source_candidate_id,
            comparison.recipientCapability,
            comparison.sourceSha256,
            project.display_name,
            comparison.round,
          ])}
          context={context}
          choice={selected}
          comparison={comparison}
          disabled={busy || !availability?.available}
          validate={props.validate}
          prepareAgain={props.prepareAgain}
        />
      ) : (
        <div className="review-placeholder">
          <p className="eyebrow">{t("handoff.review")}</p>
          <strong>{t(selected && busy ? "handoff.checking" : "handoff.reviewWaitingRecipient")}</strong>
          <p className="hint">{t("handoff.reviewHint")}</p>
        </div>
      )}
    </section>
  );
}
