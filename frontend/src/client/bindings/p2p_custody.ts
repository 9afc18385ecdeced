// Peer-to-peer handoff custody: pending handoffs and retained custody.

import { invoke } from "../../window";

export const listPendingP2pHandoffs = () => invoke<unknown[]>("list_pending_p2p_handoffs");
export const cancelPendingP2pHandoff = (sessionId: string) => invoke<null>("cancel_pending_p2p_handoff", { sessionId });
export const listRetainedP2pHandoffCustody = () => invoke<unknown[]>("list_retained_p2p_handoff_custody");
export const discardRetainedP2pHandoffCustody = (artifactId: string) =>
  invoke<boolean>("discard_retained_p2p_handoff_custody", { artifactId });
