// Local freeze: resolution review, freeze with progress, its handoff package and failure codes.

import { invoke, listen, type UnlistenFn } from "../../window";
import { isObject, type CodeReading, type ProgressCallback } from "./shared";

export const reviewResolutionProject = (a: {
  operationId: string;
  source: string;
  recipientCapability: unknown;
  sourceCandidateId: string | null;
  expectedGraphFingerprint: string | null;
  overrides: unknown[];
}) => invoke<unknown>("review_resolution_project", a);

/** Listens to freeze progress of this operation only, while it runs. */
export async function executeLocalFreezeProject(operationId: string, onProgress?: ProgressCallback): Promise<unknown> {
  let unlisten: UnlistenFn | undefined;
  if (onProgress) {
    unlisten = await listen("brisel://local-freeze-progress", (event) => {
      const payload = event.payload;
      if (isObject(payload) && payload.operation_id === operationId) onProgress(payload);
    });
  }
  try {
    return await invoke<unknown>("execute_local_freeze_project", { operationId });
  } finally {
    unlisten?.();
  }
}
export const cancelLocalFreezeProject = (operationId: string) => invoke<boolean>("cancel_local_freeze_project", { operationId });
export const prepareLocalFreezeHandoffPackage = (operationId: string) =>
  invoke<unknown>("prepare_local_freeze_handoff_package", { operationId });

/** Text keys of local freeze codes; the views that show them add their entries. */
export const localFreezeCodeKeys: Record<string, string> = {};

export function localFreezeCodeReading(failure: unknown): CodeReading {
  if (!isObject(failure)) return { key: "resolution.stoppedSafely" };
  const code = typeof failure.code === "string" ? failure.code : undefined;
  const key = (code && localFreezeCodeKeys[code]) || "resolution.stoppedSafely";
  const parts: string[] = [];
  for (const part of [failure.detail_code, failure.code, failure.phase]) {
    if (typeof part === "string" && part && !parts.includes(part)) parts.push(part);
  }
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}
