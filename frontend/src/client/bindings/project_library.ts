// Project library: roots, projects, previews and analysis records, and the library failure reading.

import { invoke } from "../../window";
import { isObject, parsedIfText, type KindFailure } from "./shared";

export const getProjectLibrary = () => invoke<LibraryIndex>("get_project_library");
/** The start-up notice: library settings that were damaged or newer and were set aside; null when none. */
export const getProjectLibraryNotice = () => invoke<KindFailure | null>("get_project_library_notice");
export const refreshProjectLibrary = () => invoke<LibraryIndex>("refresh_project_library");
export const registerProjectRoot = (path: string) => invoke<LibraryIndex>("register_project_root", { path });
export const removeProjectRoot = (rootId: string) => invoke<LibraryIndex>("remove_project_root", { rootId });
export const openProjectRoot = (rootId: string) => invoke<null>("open_project_root", { rootId });
export const openLibraryProject = (projectId: string) => invoke<null>("open_library_project", { projectId });
export const revealLibraryProject = (projectId: string) => invoke<null>("reveal_library_project", { projectId });
export const getProjectPreview = (projectId: string) => invoke<unknown>("get_project_preview", { projectId });
export const setPreviewAudioOverride = (projectId: string, path: string | null) => invoke<unknown>("set_preview_audio_override", { projectId, path });
export const prepareLibraryProjectAnalysis = (projectId: string) => invoke<unknown>("prepare_library_project_analysis", { projectId });
export const recordProjectAnalysis = (projectId: string, fingerprint: string, summary: unknown) =>
  invoke<null>("record_project_analysis", { projectId, fingerprint, summary });

export interface LibraryRoot {
  id: string;
  path: string;
  available: boolean;
  message?: string | null;
}
export interface LibraryIndex {
  roots: LibraryRoot[];
  projects: unknown[];
}

export function libraryReading(failure: unknown): KindFailure {
  const value = parsedIfText(failure);
  if (isObject(value) && typeof value.kind === "string" && typeof value.message === "string") {
    const read: KindFailure = { kind: value.kind, message: value.message };
    if (typeof value.detail === "string") read.detail = value.detail;
    return read;
  }
  return { kind: "internal", message: "Project Library encountered an unexpected desktop error." };
}
