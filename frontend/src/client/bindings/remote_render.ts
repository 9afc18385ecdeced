// Remote renders on execution nodes: requests, status, output, cancellation and failure codes.

import { invoke } from "../../window";
import { isObject, keptCode, parsedIfText, type CodeReading } from "./shared";

export const listVisibleExecutionNodes = () => invoke<unknown[]>("list_visible_execution_nodes");
export const requestRemoteRenderFromReview = (request: unknown) => invoke<unknown>("request_remote_render_from_review", { request });
export const listRemoteRenders = () => invoke<unknown[]>("list_remote_renders");
export const getRemoteRender = (operationId: string) => invoke<unknown>("get_remote_render", { operationId });
export const receiveRemoteRenderOutput = (operationId: string) => invoke<unknown>("receive_remote_render_output", { operationId });
export const cancelRemoteRender = (operationId: string) => invoke<unknown>("cancel_remote_render", { operationId });
export const completeRemoteRender = (operationId: string, destination: string) =>
  invoke<unknown>("complete_remote_render", { operationId, destination });
export const prepareRemoteFreezeHandoffPackage = (operationId: string) =>
  invoke<unknown>("prepare_remote_freeze_handoff_package", { operationId });

/** Text keys of remote render codes; the views that show them add their entries. */
export const remoteRenderCodeKeys: Record<string, string> = {};

export function remoteRenderCodeReading(failure: unknown): CodeReading {
  const value = parsedIfText(failure);
  if (!isObject(value)) return { key: "remoteFailure.unknown" };
  const code = keptCode(value.code);
  const detail = keptCode(value.detail_code);
  const phase = typeof value.phase === "string" ? value.phase : undefined;
  const key = (detail && remoteRenderCodeKeys[detail]) || (code && remoteRenderCodeKeys[code]) || "remoteFailure.unknown";
  const parts = [phase, detail ?? code].filter((p): p is string => !!p);
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}
