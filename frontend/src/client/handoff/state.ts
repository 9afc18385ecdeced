// The Handoff view's state: the invite form, the received code's preview and receipt, the owner's
// invites and temporary recipient, the project card's recipient, and the one action that runs.

import type { ReceivedWorkspace } from "../bindings";
import type { ProjectSelection } from "../library/ProjectSource";
import type { CompatibilityResult } from "../people/model";
import { withInviteFirst, type ClaimLimit, type ClaimReceipt, type CreatedInvite, type HandoffPreview, type Invite, type InviteTtl } from "./model";
import type { PreparedComparison } from "./preparation";

export interface HandoffState {
  ttl: InviteTtl;
  maxClaims: ClaimLimit;
  codeInput: string;
  invites: Invite[];
  preview: { code: string; data: HandoffPreview } | null;
  receipt: ClaimReceipt | null;
  created: CreatedInvite | null;
  /** The owner's chosen temporary recipient, with the project and comparison made for it. */
  owner: { inviteId: string; claimId: string } | null;
  ownerProject: ProjectSelection | null;
  ownerComparison: { key: string; result: CompatibilityResult } | null;
  running: { label: string; locking: boolean } | null;
  failure: { text: string; retry: () => void } | null;
  copyNotice: { text: string; ok: boolean } | null;
  nowMs: number;
  incomingWorking: boolean;
  /** The project card's recipient and the comparison prepared for it. */
  selectedId: string | null;
  prepared: PreparedComparison | null;
  revision: ReceivedWorkspace | null;
  managementOpen: boolean;
}

export type HandoffAction =
  | { type: "tick"; nowMs: number }
  | { type: "ttl"; ttl: InviteTtl }
  | { type: "maxClaims"; maxClaims: ClaimLimit }
  | { type: "codeFilled"; code: string }
  | { type: "codeTyped"; code: string }
  | { type: "previewShown"; preview: { code: string; data: HandoffPreview } }
  | { type: "accepted"; receipt: ClaimReceipt }
  | { type: "previewDismissed" }
  | { type: "invitesListed"; invites: Invite[] }
  | { type: "inviteCreated"; reply: CreatedInvite }
  | { type: "inviteRemoved"; inviteId: string }
  | { type: "projectChanged" }
  | { type: "ownerChosen"; owner: { inviteId: string; claimId: string } }
  | { type: "ownerProject"; selection: ProjectSelection }
  | { type: "ownerCompared"; comparison: { key: string; result: CompatibilityResult } }
  | { type: "runStarted"; running: { label: string; locking: boolean } }
  | { type: "runFailed"; failure: { text: string; retry: () => void } }
  | { type: "runEnded" }
  | { type: "copied"; notice: { text: string; ok: boolean } }
  | { type: "incomingWorking"; working: boolean }
  | { type: "recipientSelected"; recipientId: string }
  | { type: "prepared"; prepared: PreparedComparison | null }
  | { type: "revision"; revision: ReceivedWorkspace | null }
  | { type: "management"; open: boolean };

export const initialHandoffState = (nowMs: number): HandoffState => ({
  ttl: "10m",
  maxClaims: 1,
  codeInput: "",
  invites: [],
  preview: null,
  receipt: null,
  created: null,
  owner: null,
  ownerProject: null,
  ownerComparison: null,
  running: null,
  failure: null,
  copyNotice: null,
  nowMs,
  incomingWorking: false,
  selectedId: null,
  prepared: null,
  revision: null,
  managementOpen: false,
});

export function handoffReducer(state: HandoffState, action: HandoffAction): HandoffState {
  switch (action.type) {
    case "tick":
      return { ...state, nowMs: action.nowMs };
    // Setting a value it already has keeps the state, so no render follows (as with useState).
    case "ttl":
      return { ...state, ttl: action.ttl };
    case "maxClaims":
      return { ...state, maxClaims: action.maxClaims };
    case "codeFilled":
      return { ...state, codeInput: action.code };
    case "codeTyped":
      return { ...state, codeInput: action.code, preview: null };
    case "previewShown":
      return { ...state, preview: action.preview };
    case "accepted":
      return { ...state, receipt: action.receipt, preview: null, codeInput: "" };
    case "previewDismissed":
      return { ...state, preview: null, codeInput: "" };
    case "invitesListed":
      return { ...state, invites: action.invites };
    case "inviteCreated":
      return { ...state, invites: withInviteFirst(state.invites, action.reply.invite), created: action.reply };
    case "inviteRemoved":
      return {
        ...state,
        invites: state.invites.filter((i) => i.id !== action.inviteId),
        created: state.created?.invite.id === action.inviteId ? null : state.created,
        owner: state.owner?.inviteId === action.inviteId ? null : state.owner,
      };
    // The owner selection and comparison, and the project card's recipient, belong to one
    // project context: another project starts with no recipient chosen.
    case "projectChanged":
      return { ...state, selectedId: null, owner: null, ownerProject: null, ownerComparison: null };
    case "ownerChosen":
      return { ...state, owner: action.owner, ownerProject: null, ownerComparison: null };
    case "ownerProject":
      return { ...state, ownerProject: action.selection, ownerComparison: null };
    case "ownerCompared":
      return { ...state, ownerComparison: action.comparison };
    case "runStarted":
      return { ...state, running: action.running, failure: null };
    case "runFailed":
      return { ...state, failure: action.failure };
    case "runEnded":
      return { ...state, running: null };
    case "copied":
      return { ...state, copyNotice: action.notice };
    case "incomingWorking":
      return state.incomingWorking === action.working ? state : { ...state, incomingWorking: action.working };
    case "recipientSelected":
      return { ...state, selectedId: action.recipientId, prepared: null };
    case "prepared":
      return { ...state, prepared: action.prepared };
    case "revision":
      return { ...state, revision: action.revision };
    case "management":
      return state.managementOpen === action.open ? state : { ...state, managementOpen: action.open };
  }
}
