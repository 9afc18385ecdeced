// Choosing a project source: its inspection, the FLP chosen inside a ZIP, and the chooser shown
// for a ZIP that holds several.

import { inspectProjectSource, type SourceInspection } from "../bindings";
import { CustomSelect } from "../controls";
import { stripExtendedPrefix } from "../shell/texts";
import type { PackagingFailure } from "./model";

export type { SourceCandidate, SourceInspection } from "../bindings";

export interface ProjectSelection {
  path: string;
  inspection: SourceInspection;
  candidateId: string | null;
}

export const isZip = (inspection: SourceInspection) => inspection.source_kind === "zip";

export const noCandidateFailure = (): PackagingFailure => ({
  kind: "engine_failure",
  code: "NO_FLP_CANDIDATE",
  message: "This project source contains no FL Studio project.",
});

/** Inspects a source; a ZIP with exactly one FLP chooses it, otherwise nothing is chosen. */
export async function selectProjectSource(path: string): Promise<ProjectSelection> {
  const inspection = await inspectProjectSource(path);
  const candidates = Array.isArray(inspection?.candidates) ? inspection.candidates : [];
  if (candidates.length === 0) throw noCandidateFailure();
  const candidateId = isZip(inspection) && candidates.length === 1 ? candidates[0].candidate_id : null;
  return { path, inspection: { ...inspection, candidates }, candidateId };
}

/** The selection with another FLP chosen; the FLP must belong to the inspected source. */
export function chooseCandidate(selection: ProjectSelection, candidateId: string | null): ProjectSelection {
  if (candidateId !== null && !selection.inspection.candidates.some((c) => c.candidate_id === candidateId))
    throw new Error("The selected FLP is not part of this project source.");
  return { ...selection, candidateId };
}

/** A loose FLP is complete by itself; a ZIP once one of its FLPs is chosen. */
export const selectionComplete = (selection: ProjectSelection | null): boolean =>
  !!selection && (!isZip(selection.inspection) || selection.candidateId !== null);

/** The candidate the commands receive: none for a loose FLP. */
export const commandCandidate = (selection: ProjectSelection): string | null => (isZip(selection.inspection) ? selection.candidateId : null);

/** The FLP chooser, shown only for a ZIP with more than one FLP. */
export function CandidateChooser({
  selection,
  disabled,
  onChoose,
}: {
  selection: ProjectSelection;
  disabled?: boolean;
  onChoose: (candidateId: string | null) => void;
}) {
  if (!isZip(selection.inspection) || selection.inspection.candidates.length <= 1) return null;
  return (
    <label className="field">
      <span>Project inside ZIP</span>
      <CustomSelect
        label="Project inside ZIP"
        value={selection.candidateId}
        placeholder="Choose one FLP"
        disabled={disabled}
        options={selection.inspection.candidates.map((c) => ({ value: c.candidate_id, label: stripExtendedPrefix(c.entry_path) }))}
        onChange={onChoose}
      />
    </label>
  );
}
