// Peer-to-peer handoff custody: pending handoffs and retained custody. Until the program
// registers the two listing commands, their unknown-command answer reads as an empty list.

import { invoke } from "../../window";
import { emptyWhenUnknown } from "./shared";

export interface PendingP2pHandoff {
  session_id: string;
  ciphertext_bytes: number;
  generation: number;
}

export interface RetainedCustodyEntry {
  artifact_id: string;
  transport: string;
  state: string;
  ciphertext_bytes: number;
}

export const listPendingP2pHandoffs = () =>
  invoke<PendingP2pHandoff[]>("list_pending_p2p_handoffs").catch(emptyWhenUnknown<PendingP2pHandoff>("list_pending_p2p_handoffs"));
export const cancelPendingP2pHandoff = (sessionId: string) => invoke<null>("cancel_pending_p2p_handoff", { sessionId });
export const listRetainedP2pHandoffCustody = () =>
  invoke<RetainedCustodyEntry[]>("list_retained_p2p_handoff_custody").catch(
    emptyWhenUnknown<RetainedCustodyEntry>("list_retained_p2p_handoff_custody"),
  );
export const discardRetainedP2pHandoffCustody = (artifactId: string) =>
  invoke<boolean>("discard_retained_p2p_handoff_custody", { artifactId });
