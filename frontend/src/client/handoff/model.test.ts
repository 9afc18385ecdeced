// The Handoff view's pure parts: recovery texts, send progress, sendable reviews, invite states
// and countdowns, recipients with their availability and authorization, and the peer-to-peer
// lists before their commands exist.
import { afterEach, describe, expect, it } from "vitest";
import * as api from "../bindings";
import type { TransferProgress } from "../bindings";
import type { AcceptedCollaborator } from "../people/model";
import { lookup } from "../shell/texts";
import { handoffEnglish, handoffKorean } from "./texts";
import {
  authorizationFor,
  blockedReasonText,
  formatCountdown,
  inviteState,
  isSendable,
  failureDetail,
  formatSize,
  freezeStepText,
  localFreezeDetail,
  localFreezeText,
  receivePercent,
  recipientAvailability,
  recipientChoices,
  recoveryText,
  remoteFailureText,
  remoteRowActions,
  remoteRowFailureText,
  remoteSweepFailureText,
  reviewTitleKey,
  sameValue,
  secondsLeft,
  sendButtonKey,
  sendProgress,
  shareLink,
  type FreezeProgress,
  type Invite,
  type ResolutionReview,
  type SendStage,
} from "./model";

const t = (key: string, params?: Record<string, string | number>) => lookup("en", key, params);
const now = Date.parse("2026-03-01T12:00:00Z");
const at = (seconds: number) => new Date(now + seconds * 1000).toISOString();

describe("remote failure text and render rows", () => {
  it("reads detail_code before code and shows phase and code", () => {
    const table: [unknown, string][] = [
      [{ code: "outcome_unknown", phase: "concurrency" }, `${t("remoteFailure.busy")} (concurrency / outcome_unknown)`],
      [
        { code: "outcome_unknown", phase: "concurrency", detail_code: "remote_render_limit" },
        `${t("remoteFailure.renderLimit")} (concurrency / remote_render_limit)`,
      ],
      [
        { code: "outcome_unknown", phase: "concurrency", detail_code: "remote_render_open" },
        `${t("remoteFailure.renderOpen")} (concurrency / remote_render_open)`,
      ],
      [
        { code: "outcome_unknown", phase: "concurrency", detail_code: "remote_render_exists" },
        `${t("remoteFailure.renderExists")} (concurrency / remote_render_exists)`,
      ],
      [{ code: "outcome_unknown", phase: "output_download" }, `${t("remoteFailure.network")} (output_download / outcome_unknown)`],
      [
        { code: "private_workspace_unavailable", phase: "journal_recovery" },
        `${t("remoteFailure.recoveryMarker")} (journal_recovery / private_workspace_unavailable)`,
      ],
      [{ code: "private_workspace_unavailable", phase: "journal" }, `${t("remoteFailure.storage")} (journal / private_workspace_unavailable)`],
      [
        { code: "server_rejected", phase: "authority", detail_code: "transport_key_unavailable" },
        `${t("remoteFailure.key")} (authority / transport_key_unavailable)`,
      ],
      [{ code: "state_conflict", phase: "create", detail_code: "Bad-Code" }, `${t("remoteFailure.conflict")} (create / state_conflict)`],
      [{ code: "invalid_request", phase: "input" }, `${t("remoteFailure.unknown")} (input / invalid_request)`],
      // A refused save place says what to choose again.
      [
        { code: "invalid_request", phase: "destination", detail_code: "destination_exists" },
        `${t("remoteFailure.destinationExists")} (destination / destination_exists)`,
      ],
      [
        { code: "invalid_request", phase: "destination", detail_code: "destination_folder_unavailable" },
        `${t("remoteFailure.destinationFolder")} (destination / destination_folder_unavailable)`,
      ],
      [
        { code: "invalid_request", phase: "destination", detail_code: "destination_name_invalid" },
        `${t("remoteFailure.destinationName")} (destination / destination_name_invalid)`,
      ],
      [{ code: "invalid_request", phase: "destination" }, `${t("remoteFailure.destination")} (destination / invalid_request)`],
      ['{"code":"execution_node_offline","phase":"node"}', `${t("remoteFailure.offline")} (node / execution_node_offline)`],
      ["Command receive_remote_render_output not found", t("remoteFailure.unknown")],
    ];
    for (const [failure, text] of table) expect(remoteFailureText(t, failure), JSON.stringify(failure)).toBe(text);
  });

  it("offers receive, complete, cancel and remove by the local and the job's state", () => {
    const row = (state: string, job_state: string | null) =>
      ({ operation_id: "rr", consumer_intent: "remote_full_export", job_id: null, state, job_state, safe_failure_code: null }) as Parameters<
        typeof remoteRowActions
      >[0];
    const table: [string, string | null, ReturnType<typeof remoteRowActions>][] = [
      ["prepared", null, { receive: false, complete: false, cancel: true, remove: false }],
      ["requested", "running", { receive: true, complete: false, cancel: true, remove: false }],
      ["requested", "committed", { receive: false, complete: true, cancel: true, remove: false }],
      ["completed", "committed", { receive: false, complete: false, cancel: false, remove: true }],
      ["terminal", "committed", { receive: false, complete: false, cancel: false, remove: true }],
      ["cancelled", "committed", { receive: false, complete: false, cancel: false, remove: true }],
      ["interrupted", "committed", { receive: false, complete: true, cancel: true, remove: false }],
      ["cancelled", "cancelled", { receive: false, complete: false, cancel: false, remove: true }],
      ["terminal", "failed", { receive: false, complete: false, cancel: false, remove: true }],
      ["interrupted", "expired", { receive: false, complete: false, cancel: true, remove: false }],
    ];
    for (const [state, job, offers] of table) expect(remoteRowActions(row(state, job)), `${state}/${job}`).toEqual(offers);
  });

  it("names why a row stopped, with its code", () => {
    const table: [string | null, string | null][] = [
      [null, null],
      ["owner_rejected", `${t("remoteReason.ownerRejected")} (owner_rejected)`],
      ["approval_expired", `${t("remoteReason.approvalExpired")} (approval_expired)`],
      ["lease_expired_recoverable", `${t("remoteReason.leaseRecoverable")} (lease_expired_recoverable)`],
      ["local_completion_abandoned", `${t("remoteReason.completionAbandoned")} (local_completion_abandoned)`],
      ["output_integrity_failed", `${t("remoteReason.outputIntegrity")} (output_integrity_failed)`],
      ["output_authority_failed", `${t("remoteReason.outputAuthority")} (output_authority_failed)`],
      ["server_job_contract_failed", `${t("remoteReason.jobContract")} (server_job_contract_failed)`],
      ["invocation_failed", `${t("remoteReason.other")} (invocation_failed)`],
      ["Bad Code", t("remoteReason.other")],
    ];
    for (const [code, text] of table) expect(remoteRowFailureText(t, code), String(code)).toBe(text);
    for (const key of Object.keys(handoffEnglish).filter((k) => k.startsWith("remoteReason.") || k.startsWith("remoteFailure.")))
      expect(handoffKorean[key], key).toBeTruthy();
  });
});

describe("remote render sweep failure", () => {
  it("says that the check keeps trying and names the failure's phase and code", () => {
    const text = remoteSweepFailureText(t, { code: "contract_mismatch", phase: "server" });
    expect(text).toContain(t("remoteFailure.sweepRetrying"));
    expect(text).toContain("(server / contract_mismatch)");
    expect(remoteSweepFailureText(t, undefined)).toBeNull();
  });
});

describe("local freeze failure text", () => {
  it("names the render failures by their cause, says a cancel plainly and keeps the codes for the detail", () => {
    const table: [unknown, string, string | null][] = [
      [{ code: "cancelled", phase: "render" }, t("resolution.localFreezeCancelled"), null],
      [{ code: "render_timed_out", phase: "render" }, t("resolution.renderTimedOut"), "render_timed_out / render"],
      [{ code: "cleanup_failed", phase: "cleanup" }, t("resolution.stoppedSafely"), "cleanup_failed / cleanup"],
      [{ code: "render_failed", phase: "fl_discovery" }, t("resolution.flNotFound"), "render_failed / fl_discovery"],
      [{ code: "render_failed", phase: "process" }, t("resolution.renderFailed"), "render_failed / process"],
    ];
    for (const [failure, text, detail] of table) {
      expect(localFreezeText(t, failure), JSON.stringify(failure)).toBe(text);
      expect(localFreezeDetail(failure), JSON.stringify(failure)).toBe(detail);
    }
    expect(t("resolution.flNotFound")).toMatch(/^FL Studio was not found on this computer/);
    expect(t("resolution.localFreezeCancelled")).toBe("Cancelled. Private working files were cleaned up.");
  });
});

describe("recovery failure text", () => {
  it("reads cause_code before code and adds the kept codes", () => {
    const table: [unknown, string][] = [
      [{ code: "transfer_failed", cause_code: "transfer_expired" }, `${t("incoming.transferExpired")} (transfer_failed / transfer_expired)`],
      [{ code: "transfer_session_mismatch", message: "x" }, `${t("incoming.recoverySession")} (transfer_session_mismatch)`],
      [
        { code: "transfer_outcome_unknown", cause_code: "recipient_transport_key_unavailable" },
        `${t("remoteFailure.key")} (transfer_outcome_unknown / recipient_transport_key_unavailable)`,
      ],
      [{ code: "recipient_device_inactive" }, `${t("handoff.recipientInactive")} (recipient_device_inactive)`],
      [{ code: "outgoing_transfer_pending" }, `${t("handoff.transferFailed")} (outgoing_transfer_pending)`],
      [{ code: "p2p_send_cancelled" }, `${t("incoming.cancelled")} (p2p_send_cancelled)`],
      [{ code: "ciphertext_changed" }, `${t("remoteFailure.integrity")} (ciphertext_changed)`],
      // Unknown codes keep the default text but are still shown.
      [{ code: "relay_broke", cause_code: "server_unavailable" }, `${t("remoteFailure.network")} (relay_broke / server_unavailable)`],
      [{ code: "relay_broke" }, `${t("incoming.recoveryFailed")} (relay_broke)`],
      // A JSON text of a failure reads like the failure.
      ['{"code":"transfer_revoked"}', `${t("incoming.transferRevoked")} (transfer_revoked)`],
      // Codes off the pattern count as absent.
      [{ code: "Transfer_expired", cause_code: "x".repeat(65) }, t("incoming.recoveryFailed")],
      [{ code: "transfer_artifact_failed", cause_code: "Bad" }, `${t("incoming.transferArtifactFailed")} (transfer_artifact_failed)`],
      ["Command restart_interrupted_transfer not found", t("incoming.recoveryFailed")],
      [null, t("incoming.recoveryFailed")],
    ];
    for (const [failure, text] of table) expect(recoveryText(t, failure), JSON.stringify(failure)).toBe(text);
  });

  it("turns a blocked reason into the hint under its transfer", () => {
    expect(blockedReasonText(t, "transfer_ciphertext_missing")).toBe(`${t("incoming.ciphertextMissing")} (transfer_ciphertext_missing)`);
    expect(blockedReasonText(t, "remote_render_recovery_required")).toBe(`${t("incoming.remoteInputRecovery")} (remote_render_recovery_required)`);
    expect(blockedReasonText(t, null)).toBeNull();
  });
});

describe("send progress", () => {
  const transfer = (completed_bytes: number, ciphertext_bytes: number, completed_parts = 1, total_parts = 4): TransferProgress => ({
    completed_bytes,
    ciphertext_bytes,
    completed_parts,
    total_parts,
  });
  const freeze = (f: Partial<FreezeProgress>): FreezeProgress => ({
    phase: "capturing",
    stream_count: 0,
    active_streams: 0,
    written_frames: 0,
    total_frames: 0,
    ...f,
  });

  it("gives percent and meta text by stage, transfer and freeze progress", () => {
    const table: [SendStage | null, TransferProgress | null, FreezeProgress | null, number, string][] = [
      [null, null, null, 0, "1 / 4"],
      ["checking", null, null, 0, "1 / 4"],
      ["rendering", null, null, 25, "2 / 4"],
      ["packaging", null, null, 50, "3 / 4"],
      ["sending", null, null, 75, "4 / 4"],
      ["sending", transfer(0, 400), null, 75, "1 / 4 · 75.0%"],
      ["sending", transfer(100, 400, 1, 4), null, 81.25, "1 / 4 · 81.3%"],
      // The ratio is capped at 1; an empty ciphertext adds nothing.
      ["sending", transfer(900, 400, 4, 4), null, 100, "4 / 4 · 100.0%"],
      ["sending", transfer(0, 0, 0, 0), null, 75, "0 / 0 · 75.0%"],
      // A phase splits the quarter: encryption's bytes, then the bytes sent; the relay keeps its parts.
      ["sending", { ...transfer(0, 2048, 0, 0), phase: "encrypting" }, null, 75, "Encrypted 0 bytes of 2.0 KB"],
      ["sending", { ...transfer(1536, 2048, 0, 0), phase: "encrypting" }, null, 84.375, "Encrypted 1.5 KB of 2.0 KB"],
      ["sending", { ...transfer(1024, 2048, 0, 0), phase: "sending_p2p" }, null, 93.75, "Sent 1.0 KB of 2.0 KB"],
      ["sending", { ...transfer(100, 400, 1, 4), phase: "uploading" }, null, 90.625, "1 / 4 · 90.6%"],
      ["rendering", null, freeze({ stream_count: 4, active_streams: 2, written_frames: 50, total_frames: 100 }), 37.5, "2/4 streams · 37.5%"],
      // Streams but no frame total yet: connected streams.
      ["rendering", null, freeze({ stream_count: 4, active_streams: 3 }), 25, "3/4 streams connected"],
      [
        "rendering",
        null,
        freeze({ phase: "verifying", stream_count: 4, active_streams: 4, written_frames: 100, total_frames: 100 }),
        50,
        "4/4 streams · verifying output",
      ],
      ["rendering", null, freeze({ phase: "complete", stream_count: 2 }), 25, "2/2 streams · verifying output"],
      // Frames without streams move the bar but keep the step text.
      ["rendering", null, freeze({ written_frames: 10, total_frames: 40 }), 31.25, "2 / 4"],
      // Freeze progress counts only while rendering.
      ["packaging", null, freeze({ stream_count: 4, written_frames: 10, total_frames: 40 }), 50, "3 / 4"],
    ];
    for (const [stage, tp, fp, percent, meta] of table) {
      const figures = sendProgress(t, stage, tp, fp);
      expect(figures, `${stage} ${JSON.stringify(tp)} ${JSON.stringify(fp)}`).toEqual({ percent, meta });
    }
  });

  it("names the freeze's step with its elapsed time, and nothing for a payload without them", () => {
    const table: [Partial<FreezeProgress> | null, string | null][] = [
      [null, null],
      [{}, null],
      [{ step: "render" }, null],
      [{ elapsed_seconds: 12 }, null],
      [{ step: "render", elapsed_seconds: 754 }, "Rendering the full mix in FL Studio · 12:34"],
      [{ step: "freeze_final_render", elapsed_seconds: 3600 }, "Rendering the full mix in FL Studio · 60:00"],
      [{ step: "plan", elapsed_seconds: 0 }, "Planning the freeze · 0:00"],
      [{ step: "freeze_prepare", elapsed_seconds: 5 }, "Capturing the frozen parts · 0:05"],
      [{ step: "mixer_stem_prepare", elapsed_seconds: 61 }, "Capturing mixer stems · 1:01"],
      [{ step: "mixer_stem_reuse", elapsed_seconds: 1 }, "Capturing mixer stems · 0:01"],
      [{ step: "freeze_finalize", elapsed_seconds: 2 }, "Building the portable project · 0:02"],
      [{ step: "portable_build", elapsed_seconds: 2 }, "Building the portable project · 0:02"],
      [{ step: "verify", elapsed_seconds: 9 }, "Verifying the portable project · 0:09"],
      [{ step: "complete", elapsed_seconds: 90 }, "Portable project ready · 1:30"],
      // The steps before the work, and a step this page does not know yet.
      [{ step: "output_cleanup", elapsed_seconds: 0 }, "Preparing the private workspace · 0:00"],
      [{ step: "a_later_step", elapsed_seconds: 3 }, "Preparing the private workspace · 0:03"],
    ];
    for (const [f, text] of table) expect(freezeStepText(t, f && freeze(f)), JSON.stringify(f)).toBe(text);
  });

  it("sizes in the unit that fits, and the receive bar", () => {
    const table: [number, string][] = [
      [0, "0 bytes"],
      [1, "1 byte"],
      [-5, "0 bytes"],
      [1023, "1023 bytes"],
      [1024, "1.0 KB"],
      [2048, "2.0 KB"],
      [1048575, "1.0 MB"],
      [1048576, "1.0 MB"],
      [1572864, "1.5 MB"],
      [4294967296, "4.0 GB"],
    ];
    for (const [bytes, text] of table) expect(formatSize(bytes), String(bytes)).toBe(text);
    expect([receivePercent(null), receivePercent(transfer(1, 4)), receivePercent(transfer(8, 4)), receivePercent(transfer(1, 0))]).toEqual([0, 25, 100, 0]);
  });
});

describe("failure details", () => {
  it("show a failure's own message and codes, from records, JSON texts and errors", () => {
    const table: [unknown, string | null][] = [
      [{ code: "materialization_failed", message: "Choose a new destination folder." }, "Choose a new destination folder. (materialization_failed)"],
      [
        JSON.stringify({ code: "transfer_outcome_unknown", message: "m", cause_code: "server_unavailable" }),
        "m (transfer_outcome_unknown / server_unavailable)",
      ],
      [{ kind: "engine_failed", message: "The project is damaged." }, "The project is damaged. (engine_failed)"],
      // An Engine's code comes in capitals; the failure's own code stays lower case.
      [{ code: "invalid_input", detail_code: "RESOLUTION_SOURCE_INVALID", phase: "review" }, "invalid_input / RESOLUTION_SOURCE_INVALID"],
      [{ code: "INVALID_INPUT", detail_code: "not a code" }, null],
      [{ code: "render_failed", phase: "capture", detail_code: "renderer_exit" }, "render_failed / renderer_exit"],
      [{ code: "Not A Code!", message: "" }, null],
      // A transfer failure's detail follows: the entry it refused, the system's reason.
      [
        { code: "unsafe_archive_entry", message: "m", detail: 'The entry "a.wav" has a name longer than 255 bytes.' },
        'm (unsafe_archive_entry) The entry "a.wav" has a name longer than 255 bytes.',
      ],
      [{ code: "storage_unavailable", message: "m", detail: "No space left on device" }, "m (storage_unavailable) No space left on device"],
      ["plain text", null],
      [null, null],
    ];
    for (const [failure, text] of table) expect(failureDetail(failure), JSON.stringify(failure)).toBe(text);
  });
});

describe("review", () => {
  const review = (execution: object, unavailable = 0): ResolutionReview => ({
    data: { execution, summary: { selected_counts: { keep_live: 2, unavailable }, issues: [] } },
  });

  it("is sendable only when executable, with nothing unavailable and a sendable disposition", () => {
    const table: [ResolutionReview | null, boolean][] = [
      [review({ disposition: "ready_live", executable: true }), true],
      [review({ disposition: "executable_full_render", executable: true }), true],
      [review({ disposition: "executable_mixer_stems", executable: true }), true],
      [review({ disposition: "executable_proven_freeze", executable: true }), true],
      [review({ disposition: "ready_live", executable: true }, 1), false],
      [review({ disposition: "ready_live", executable: false }), false],
      [review({ disposition: "ready_live", executable: "true" }), false],
      [review({ disposition: "blocked", executable: true }), false],
      [review({ executable: true }), false],
      [{ data: { execution: { disposition: "ready_live", executable: true } } }, true],
      [null, false],
    ];
    for (const [r, sendable] of table) expect(isSendable(r), JSON.stringify(r)).toBe(sendable);
  });

  it("names the panel and its main button by disposition, resumable transfer and sent state", () => {
    const full = review({ disposition: "executable_full_render", executable: true });
    expect(reviewTitleKey(full, false, false)).toBe("handoff.alternativeReady");
    expect(reviewTitleKey(full, true, false)).toBe("handoff.preparing");
    expect(reviewTitleKey(full, false, true)).toBe("handoff.sent");
    expect(reviewTitleKey(review({ disposition: "ready_live", executable: true }), false, false)).toBe("handoff.ready");
    expect(reviewTitleKey(review({ disposition: "ready_live", executable: true }, 1), false, false)).toBe("handoff.needsAttention");
    expect(reviewTitleKey(null, false, false)).toBe("handoff.needsAttention");
    const buttons: [string, boolean, boolean, string][] = [
      ["executable_full_render", false, false, "handoff.companionSend"],
      ["executable_mixer_stems", false, false, "handoff.stemSend"],
      ["executable_proven_freeze", false, false, "handoff.freezeSend"],
      ["ready_live", false, false, "handoff.send"],
      ["ready_live", true, false, "handoff.resume"],
      ["ready_live", true, true, "handoff.sent"],
    ];
    for (const [disposition, resumable, sent, key] of buttons) expect(sendButtonKey(disposition, resumable, sent)).toBe(key);
  });

  it("compares capabilities with keys sorted at every depth", () => {
    expect(sameValue({ a: 1, b: { c: [1, { d: 2, e: 3 }] } }, { b: { c: [1, { e: 3, d: 2 }] }, a: 1 })).toBe(true);
    expect(sameValue({ a: [1, 2] }, { a: [2, 1] })).toBe(false);
    expect(sameValue({ a: 1 }, { a: 1, b: 2 })).toBe(false);
    expect(sameValue({ a: 1 }, { a: "1" })).toBe(false);
  });
});

const invite = (over: Partial<Invite> = {}): Invite => ({
  id: "inv-1",
  ttl: "10m",
  max_claims: 1,
  successful_claims: 0,
  status: "active",
  expires_at: at(600),
  revoked_at: null,
  claims: [],
  ...over,
});
const claim = (id: string, name: string) => ({ claim_id: id, recipient: { id: `usr-${id}`, display_name: name }, claimed_at: at(-60) });

describe("invites", () => {
  it("take their state from revocation, expiry and status in that order", () => {
    const table: [Partial<Invite>, string][] = [
      [{}, "active"],
      [{ status: "exhausted", successful_claims: 1 }, "exhausted"],
      [{ status: "exhausted", expires_at: at(0) }, "expired"],
      [{ expires_at: at(-1) }, "expired"],
      [{ revoked_at: at(-5), expires_at: at(-1) }, "revoked"],
      [{ expires_at: "not a time" }, "expired"],
    ];
    for (const [over, state] of table) expect(inviteState(invite(over), now), JSON.stringify(over)).toBe(state);
  });

  it("count down in whole seconds rounded up", () => {
    const table: [string | null, string][] = [
      [at(0), "Expired"],
      [at(-30), "Expired"],
      [at(0.2), "0:01"],
      [at(59), "0:59"],
      [at(600), "10:00"],
      [at(3599.5), "1:00:00"],
      [at(3723), "1:02:03"],
      [null, "Unknown"],
      ["not a time", "Unknown"],
    ];
    for (const [when, text] of table) expect(formatCountdown(secondsLeft(when, now)), String(when)).toBe(text);
  });

  it("link a code under the public origin, trimmed and upper-cased", () => {
    expect(shareLink(" bh1-abcd-efgh-jklm-npqr ", "https://example.test/")).toBe("https://example.test/handoff/BH1-ABCD-EFGH-JKLM-NPQR");
  });
});

describe("recipients", () => {
  const friend = (over: Partial<AcceptedCollaborator>): AcceptedCollaborator => ({
    relationship_id: "rel-1",
    person: { id: "usr-f", display_name: "Mina" },
    availability: "available",
    device_count: 1,
    capability_count: 1,
    ...over,
  });

  it("list friends first, then claims of usable invites", () => {
    const invites = [
      invite({ id: "a", status: "exhausted", claims: [claim("c1", "Jun")] }),
      invite({ id: "b", revoked_at: at(-1), claims: [claim("c2", "Revoked")] }),
      invite({ id: "c", expires_at: at(-1), claims: [claim("c3", "Expired")] }),
      invite({ id: "d", claims: [claim("c4", "Ara"), claim("c5", "Bo")] }),
    ];
    const choices = recipientChoices([friend({})], invites, now);
    expect(choices.map((c) => c.id)).toEqual(["friend:rel-1", "temporary:a:c1", "temporary:d:c4", "temporary:d:c5"]);
  });

  it("are available by relationship or claim, with their messages", () => {
    const [available, noCapability, unavailable] = recipientChoices(
      [friend({}), friend({ relationship_id: "r2", capability_count: 0 }), friend({ relationship_id: "r3", availability: "account_unavailable" })],
      [],
      now,
    );
    const temporary = recipientChoices([], [invite({ claims: [claim("c1", "Jun")] })], now)[0];
    const table: [typeof available, number, boolean, string][] = [
      [available, now, true, "Accepted collaborator capability available."],
      [noCapability, now, false, "This collaborator has not published a capability yet."],
      [unavailable, now, false, "This collaborator account is unavailable."],
      [temporary, now, true, "Temporary claim authorization active."],
      // The same claim once its invite expired.
      [temporary, now + 601_000, false, "This temporary claim is expired or revoked."],
    ];
    for (const [choice, when, ok, message] of table) expect(recipientAvailability(choice, when)).toEqual({ available: ok, message });
  });

  it("authorize a send for the device the capability was read for", () => {
    const [f, q] = recipientChoices([friend({})], [invite({ claims: [claim("c1", "Jun")] })], now);
    expect(authorizationFor(f, "dev-9")).toEqual({ kind: "friend", recipient_user_id: "usr-f", recipient_device_id: "dev-9" });
    expect(authorizationFor(q, "dev-8")).toEqual({
      kind: "quick_handoff",
      invite_id: "inv-1",
      claim_id: "c1",
      recipient_user_id: "usr-c1",
      recipient_device_id: "dev-8",
    });
  });
});

describe("peer-to-peer lists", () => {
  afterEach(() => {
    delete window.webkit;
  });
  const bridgeFailing = (failure: unknown) => {
    window.webkit = { messageHandlers: { brisel: { postMessage: async () => Promise.reject(JSON.stringify(failure)) } } };
  };

  it("read the unknown-command answer as empty and pass other failures on", async () => {
    bridgeFailing("Command list_pending_p2p_handoffs not found");
    await expect(api.listPendingP2pHandoffs()).resolves.toEqual([]);
    bridgeFailing("Command list_retained_p2p_handoff_custody not found");
    await expect(api.listRetainedP2pHandoffCustody()).resolves.toEqual([]);
    // Another command's answer, or a real failure, is a failure.
    bridgeFailing("Command list_retained_p2p_handoff_custody not found");
    await expect(api.listPendingP2pHandoffs()).rejects.toBe("Command list_retained_p2p_handoff_custody not found");
    bridgeFailing({ code: "transfer_outcome_unknown", message: "m" });
    await expect(api.listRetainedP2pHandoffCustody()).rejects.toEqual({ code: "transfer_outcome_unknown", message: "m" });
  });
});
