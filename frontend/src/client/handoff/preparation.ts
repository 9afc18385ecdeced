// Preparing a Handoff for a recipient: the fresh project context, the recipient's published
// capability, the comparison kept for them, and the check that nothing changed since.

import * as api from "../bindings";
import type { Session } from "../bindings";
import type { HandoffProjectContext, LibraryProject, ProjectPreview } from "../library/model";
import type { CompatibilityResult } from "../people/model";
import {
  changed,
  friendCapability,
  inviteRecipientCapability,
  recipientAvailability,
  sameValue,
  type RecipientCapability,
  type RecipientChoice,
} from "./model";

export interface PreparedComparison {
  recipientId: string;
  recipientDeviceId: string;
  recipientCapability: unknown;
  projectFingerprint: string;
  projectPath: string;
  sourceCandidateId: string | null;
  sourceSha256: string;
  comparison: CompatibilityResult;
  /** Which preparation made it: a new preparation is a new review. */
  round: number;
}

/** The comparison, when it still belongs to the selected recipient, project and candidate. */
export function comparisonFor(
  prepared: PreparedComparison | null,
  recipientId: string | null,
  context: HandoffProjectContext | null,
): PreparedComparison | null {
  if (!prepared || !context || prepared.recipientId !== recipientId) return null;
  if (prepared.projectFingerprint !== context.project.fingerprint || prepared.sourceCandidateId !== context.source_candidate_id) return null;
  return prepared;
}

const failure = (message: string) => new Error(message);

/** The session, project and recipient checks before a capability is asked for. */
export function requireInputs(session: Session | null, context: HandoffProjectContext | null, choice: RecipientChoice | null, sessionText: string) {
  if (!session) throw failure(sessionText);
  if (!context) throw failure("Handoff preflight requires an explicit project context.");
  if (!choice) throw failure("Choose a Handoff recipient before running preflight.");
}

/** Up to two rounds of preparing the library record and reading its preview; a project that
 * keeps changing stops. */
export async function freshContext(context: HandoffProjectContext): Promise<HandoffProjectContext> {
  for (let round = 0; round < 2; round += 1) {
    const prepared = (await api.prepareLibraryProjectAnalysis(context.project.id)) as LibraryProject;
    const current = (await api.getProjectPreview(context.project.id)) as ProjectPreview;
    if (current.project.id === prepared.id && current.project.path === prepared.path && current.project.fingerprint === prepared.fingerprint)
      return { ...current, project: prepared, source_candidate_id: context.source_candidate_id };
  }
  throw {
    kind: "project_changed",
    message: "This project changed while Brisel prepared Handoff.",
    detail: "Wait for the save or rename to finish, then try Handoff again.",
  };
}

/** The recipient's published capability: its device and snapshot. */
export async function recipientCapability(
  session: Session | null,
  context: HandoffProjectContext | null,
  choice: RecipientChoice | null,
  nowMs: number,
): Promise<RecipientCapability> {
  requireInputs(session, context, choice, "A Brisel session is required before choosing a Handoff recipient.");
  const chosen = choice as RecipientChoice;
  const availability = recipientAvailability(chosen, nowMs);
  if (!availability.available) throw failure(availability.message);
  const capability =
    chosen.kind === "friend" ? await friendCapability(session, chosen.person.id) : await inviteRecipientCapability(session, chosen.invite.id, chosen.person.id);
  if (!capability) throw failure("The recipient has not published a capability yet.");
  return capability;
}

/** Re-checks the project context and the recipient's capability against the prepared
 * comparison; any difference is a changed Handoff. */
export async function validateCurrent(
  session: Session | null,
  context: HandoffProjectContext | null,
  choice: RecipientChoice | null,
  prepared: PreparedComparison | null,
  nowMs: () => number,
): Promise<void> {
  if (!choice || !prepared || !context) throw changed();
  requireInputs(session, context, choice, "A Brisel session is required before preparing Handoff.");
  const fresh = await freshContext(context);
  const capability = await recipientCapability(session, fresh, choice, nowMs());
  if (
    fresh.project.fingerprint !== prepared.projectFingerprint ||
    fresh.project.path !== prepared.projectPath ||
    fresh.source_candidate_id !== prepared.sourceCandidateId ||
    capability.deviceId !== prepared.recipientDeviceId ||
    !sameValue(capability.snapshot, prepared.recipientCapability)
  )
    throw changed();
}
