// Project packaging: source inspection, collection plans, collections and handoff packages.

import { invoke } from "../../window";

export const inspectProjectSource = (path: string) => invoke<SourceInspection>("inspect_project_source", { path });

/** A project file's inspection: its kind, hash and size, and the FLPs a ZIP holds. */
export interface SourceInspection {
  source_kind: string;
  source_sha256: string;
  source_size: number;
  candidates: SourceCandidate[];
  requires_selection: boolean;
}

export interface SourceCandidate {
  candidate_id: string;
  entry_path: string;
  file_size: number;
}
export const planProjectCollection = (path: string, mode: string, candidateId: string | null) =>
  invoke<unknown>("plan_project_collection", { path, mode, candidateId });
export const collectProject = (a: {
  path: string;
  destination: string;
  mode: string;
  outputKind: "folder" | "zip";
  candidateId: string | null;
  expectedSourceSha256: string;
}) => invoke<unknown>("collect_project", a);
export const prepareHandoffPackage = (path: string, candidateId: string | null = null) => invoke<unknown>("prepare_handoff_package", { path, candidateId });
export const discardHandoffPackage = (path: string) => invoke<null>("discard_handoff_package", { path }).catch(() => null);
