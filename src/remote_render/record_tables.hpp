/*
 * Maps the remote render structs and enumerations to JSON by specialising the record layer's
 * traits templates. A record's table pairs member names with member pointers, an enumeration's
 * table lists its texts in enumerator order, and the authorization has hand-written functions
 * instead. The order of the fields is part of the format: the writer follows it, and the
 * positional array form is read by it. The tables need complete types and must be seen before the
 * first read or write uses them, which is why records.hpp includes them after its last struct.
 */
#pragma once
// The record tables of the remote render records (included by records.hpp).

#include "core/json/json.hpp"

namespace brisel::json {

namespace rr = brisel::remote_render;

// Writes out one full specialisation per record. `#Type` turns the bare type name into text, so
// the first use below is named "RemoteRenderSpec", without the `rr::`. The alias `T` lives inside
// the generated struct, which lets the field arguments say `&T::output_format` for whatever record
// is being described. Unknown members are refused, so a member added to a struct needs a row in
// its table before documents may carry it.
#define BRISEL_RR_RECORD(Type, ...)                         \
  template <>                                               \
  struct RecordTraits<rr::Type> {                           \
    using T = rr::Type;                                     \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    static constexpr Unknown unknown = Unknown::refuse;     \
    static constexpr bool array_form = true;                \
  };

template <>
struct EnumTraits<rr::RenderJobState> {
  using E = rr::RenderJobState;
  // Rows stand in enumerator order because `enum_name` in records.cpp uses the value as the index:
  // `committed` is 7 and must stay the eighth row. A state inserted into the enumeration needs its
  // row at the same place, or the later names shift by one.
  static constexpr std::array names = {EnumName{E::requested, "requested"},
                                       EnumName{E::awaiting_approval, "awaiting_approval"},
                                       EnumName{E::approved, "approved"},
                                       EnumName{E::input_staging, "input_staging"},
                                       EnumName{E::running, "running"},
                                       EnumName{E::output_verifying, "output_verifying"},
                                       EnumName{E::output_packaging, "output_packaging"},
                                       EnumName{E::committed, "committed"},
                                       EnumName{E::rejected, "rejected"},
                                       EnumName{E::cancelled, "cancelled"},
                                       EnumName{E::failed, "failed"},
                                       EnumName{E::expired, "expired"}};
};

template <>
struct EnumTraits<rr::ArtifactTransport> {
  using E = rr::ArtifactTransport;
  // `ReceivedOutput`, the custody record and the completion record keep their transport as a plain
  // string, so a text renamed here would not change there, and reading them does not consult this
  // table.
  static constexpr std::array names = {EnumName{E::artifact_relay, "artifact_relay"},
                                       EnumName{E::p2p_direct, "p2p_direct"}, EnumName{E::p2p_turn, "p2p_turn"}};
};

template <>
struct EnumTraits<rr::ArtifactAuthorizationState> {
  using E = rr::ArtifactAuthorizationState;
  // A text has to be unique within its own table only: "expired" is also a job state, but the type
  // of the member decides which table is used.
  static constexpr std::array names = {EnumName{E::active, "active"}, EnumName{E::revoked, "revoked"},
                                       EnumName{E::expired, "expired"}};
};

template <>
struct EnumTraits<rr::PrivateCompletionStage> {
  using E = rr::PrivateCompletionStage;
  // `output_authorized` comes first, with value 0, and is the stage a default-constructed
  // completion record carries. The texts are stored in the journal through that record.
  static constexpr std::array names = {EnumName{E::output_authorized, "output_authorized"},
                                       EnumName{E::ciphertext_ready, "ciphertext_ready"},
                                       EnumName{E::wav_verified, "wav_verified"},
                                       EnumName{E::result_ready, "result_ready"}, EnumName{E::completed, "completed"}};
};

template <>
struct EnumTraits<rr::RemoteRenderConsumerIntent> {
  using E = rr::RemoteRenderConsumerIntent;
  // The review request, the journal's local intent and the summary all carry this enumeration, so
  // changing a text changes three formats at once.
  static constexpr std::array names = {EnumName{E::remote_freeze, "remote_freeze"},
                                       EnumName{E::remote_full_export, "remote_full_export"}};
};

template <>
struct EnumTraits<rr::RemoteRenderLocalState> {
  using E = rr::RemoteRenderLocalState;
  // `local_state_name` indexes this array, so `interrupted`, value 2, has to be the third row.
  // "requested" and "cancelled" are job states too; a summary carries both views, as `state` and
  // `job_state`.
  static constexpr std::array names = {EnumName{E::prepared, "prepared"},       EnumName{E::requested, "requested"},
                                       EnumName{E::interrupted, "interrupted"}, EnumName{E::completed, "completed"},
                                       EnumName{E::cancelled, "cancelled"},     EnumName{E::terminal, "terminal"}};
};

template <>
struct EnumTraits<rr::RemoteRenderFailureCode> {
  using E = rr::RemoteRenderFailureCode;
  // `code_name` takes the row at the code's numeric value, for example 9 for `contract_mismatch`,
  // and `describe` prints that text. A new code goes in at the same place as in the enumeration.
  static constexpr std::array names = {EnumName{E::invalid_request, "invalid_request"},
                                       EnumName{E::authority_mismatch, "authority_mismatch"},
                                       EnumName{E::server_unavailable, "server_unavailable"},
                                       EnumName{E::server_rejected, "server_rejected"},
                                       EnumName{E::execution_node_offline, "execution_node_offline"},
                                       EnumName{E::authorization_unavailable, "authorization_unavailable"},
                                       EnumName{E::state_conflict, "state_conflict"},
                                       EnumName{E::outcome_unknown, "outcome_unknown"},
                                       EnumName{E::cancelled, "cancelled"},
                                       EnumName{E::contract_mismatch, "contract_mismatch"},
                                       EnumName{E::private_workspace_unavailable, "private_workspace_unavailable"}};
  // Set for this enumeration alone. The other tables here leave the flag out and so keep the
  // record layer's default for the one-member object form.
  static constexpr bool object_form = false;
};

template <>
struct EnumTraits<rr::ExecutionNodeAvailability> {
  using E = rr::ExecutionNodeAvailability;
  // There is no row for an offline node. A state with another text has no enumerator to become, so
  // the list of nodes that holds it does not read.
  static constexpr std::array names = {EnumName{E::available, "available"}, EnumName{E::busy, "busy"}};
};

// The authorization is a tagged union whose tag may stand anywhere among its members. Read from
// text it also sees the members given twice: a second `kind` is refused, and so is a second
// `invite_id` or `claim_id` of a quick handoff.
template <>
struct CustomTraits<rr::RemoteRenderAuthorization> {
  // For a value without knowledge of its source text; it hands over to `read_repeated` with an
  // empty list of repeated keys.
  static std::expected<rr::RemoteRenderAuthorization, std::string> read(const Value& value);
  // `repeated_keys` names the members the text gave more than once. The list has to come from
  // outside, because a parsed object keeps one value per key and the repeat can no longer be seen
  // in `value`.
  static std::expected<rr::RemoteRenderAuthorization, std::string> read_repeated(
      const Value& value, const std::vector<std::string>& repeated_keys);
  static Value write(const rr::RemoteRenderAuthorization& authorization);
  // Appends to `out` without clearing it, since an authorization is written in the middle of the
  // input authority that holds it.
  static void write_text(const rr::RemoteRenderAuthorization& authorization, std::string& out);
};

// Both members are strings, so swapped rows would still compile and silently change the array
// form. As it stands, ["a","b"] gives a to `output_format` and b to `settings_authority`. The
// longer tables below need the same care, as many neighbouring members share a type.
BRISEL_RR_RECORD(RemoteRenderSpec, field("output_format", &T::output_format),
                 field("settings_authority", &T::settings_authority))

BRISEL_RR_RECORD(RemoteRenderOutputAuthority, field("artifact_id", &T::artifact_id),
                 field("envelope_version", &T::envelope_version), field("ciphertext_sha256", &T::ciphertext_sha256),
                 field("provenance_commitment", &T::provenance_commitment))

BRISEL_RR_RECORD(RemoteRenderJob, field("job_id", &T::job_id), field("requester_user_id", &T::requester_user_id),
                 field("requester_device_id", &T::requester_device_id), field("owner_user_id", &T::owner_user_id),
                 field("execution_node_id", &T::execution_node_id), field("project_id", &T::project_id),
                 field("input_revision_id", &T::input_revision_id), field("input_artifact_id", &T::input_artifact_id),
                 field("operation", &T::operation), field("engine_contract_version", &T::engine_contract_version),
                 field("render_spec", &T::render_spec),
                 field("output_recipient_device_id", &T::output_recipient_device_id),
                 field("output_artifact_intent", &T::output_artifact_intent),
                 field("expected_envelope_version", &T::expected_envelope_version),
                 field("expected_input_ciphertext_sha256", &T::expected_input_ciphertext_sha256),
                 field("state", &T::state), field("attempt", &T::attempt), field("requested_at", &T::requested_at),
                 field("approval_expires_at", &T::approval_expires_at), field("approved_at", &T::approved_at),
                 field("lease_expires_at", &T::lease_expires_at), field("terminal_at", &T::terminal_at),
                 field("safe_failure_code", &T::safe_failure_code), field("output", &T::output))

BRISEL_RR_RECORD(RemoteRenderInputAuthority, field("execution_node_id", &T::execution_node_id),
                 field("target_user_id", &T::target_user_id), field("target_device_id", &T::target_device_id),
                 field("authorization", &T::authorization), field("project_id", &T::project_id),
                 field("input_revision_id", &T::input_revision_id), field("input_artifact_id", &T::input_artifact_id),
                 field("expected_input_ciphertext_sha256", &T::expected_input_ciphertext_sha256))

BRISEL_RR_RECORD(PrivateInputProvenance, field("source_fingerprint_commitment", &T::source_fingerprint_commitment),
                 field("package_manifest_commitment", &T::package_manifest_commitment),
                 field("ciphertext_bytes", &T::ciphertext_bytes),
                 field("recipient_key_version", &T::recipient_key_version))

BRISEL_RR_RECORD(PrivateOutputCustody, field("job_id", &T::job_id), field("session_id", &T::session_id),
                 field("generation", &T::generation), field("artifact_id", &T::artifact_id),
                 field("attempt", &T::attempt), field("ciphertext_bytes", &T::ciphertext_bytes),
                 field("ciphertext_sha256", &T::ciphertext_sha256), field("transport", &T::transport))

BRISEL_RR_RECORD(PrivateCompletionAuthority, field("stage", &T::stage), field("artifact_id", &T::artifact_id),
                 field("attempt", &T::attempt), field("output_revision_id", &T::output_revision_id),
                 field("ciphertext_bytes", &T::ciphertext_bytes), field("ciphertext_sha256", &T::ciphertext_sha256),
                 field("recipient_key_version", &T::recipient_key_version),
                 field("committed_transport", &T::committed_transport),
                 field("package_manifest_commitment", &T::package_manifest_commitment),
                 field("source_fingerprint_commitment", &T::source_fingerprint_commitment),
                 field("wav_bytes", &T::wav_bytes), field("wav_sha256", &T::wav_sha256),
                 field("result_kind", &T::result_kind), field("destination", &T::destination),
                 field("open_project", &T::open_project), field("companion_audio", &T::companion_audio),
                 field("cleanup_pending", &T::cleanup_pending))

BRISEL_RR_RECORD(RemoteRenderLocalIntent, field("consumer_intent", &T::consumer_intent),
                 field("plan_fingerprint", &T::plan_fingerprint), field("unit_id", &T::unit_id),
                 field("unit_output_relative_path", &T::unit_output_relative_path))

BRISEL_RR_RECORD(PrivateRemoteRenderAuthority, field("schema_version", &T::schema_version),
                 field("revision", &T::revision), field("operation_id", &T::operation_id),
                 field("actor_user_id", &T::actor_user_id), field("actor_device_id", &T::actor_device_id),
                 field("local_state", &T::local_state), field("local_intent", &T::local_intent),
                 field("input", &T::input), field("input_provenance", &T::input_provenance),
                 field("source_sha256", &T::source_sha256), field("source_candidate_id", &T::source_candidate_id),
                 field("job", &T::job), field("output_custody", &T::output_custody),
                 field("completion", &T::completion), field("local_failure_code", &T::local_failure_code),
                 field("terminal_cleanup_pending", &T::terminal_cleanup_pending))

BRISEL_RR_RECORD(PrivateRemoteRenderJournal, field("schema_version", &T::schema_version),
                 field("revision", &T::revision), field("operations", &T::operations))

BRISEL_RR_RECORD(RemoteRenderFailure, field("code", &T::code), field("phase", &T::phase),
                 field("detail_code", &T::detail_code).omit_when_absent())

BRISEL_RR_RECORD(RemoteRenderSummary, field("operation_id", &T::operation_id),
                 field("consumer_intent", &T::consumer_intent), field("job_id", &T::job_id), field("state", &T::state),
                 field("job_state", &T::job_state), field("safe_failure_code", &T::safe_failure_code),
                 field("sweep_failure", &T::sweep_failure).omit_when_absent())

template <class D>
struct RecordTraits<rr::DataEnvelope<D>> {
  // Written out by hand because the macro makes a full specialisation for one named type, while
  // this covers the envelope of any payload type. The name is the same for all of them, so it does
  // not tell which payload was read.
  static constexpr std::string_view name = "DataEnvelope";
  static constexpr auto fields = std::tuple{field("data", &rr::DataEnvelope<D>::data)};
  // A reply that carries both `data` and `error` is refused rather than taken as a success.
  static constexpr Unknown unknown = Unknown::refuse;
  // In the positional form the envelope is an array of one element, the payload.
  static constexpr bool array_form = true;
};

// The error body has a table of its own so that `read_error_envelope` can hand it out without the
// wrapper. Both levels refuse further members, so an error reply with an extra detail beside
// `code` and `message` does not read.
BRISEL_RR_RECORD(ServerErrorBody, field("code", &T::code), field("message", &T::message))
BRISEL_RR_RECORD(ServerErrorEnvelope, field("error", &T::error))

BRISEL_RR_RECORD(VisibleExecutionNode, field("node_id", &T::node_id), field("device_id", &T::device_id),
                 field("owner_user_id", &T::owner_user_id), field("state", &T::state),
                 field("opt_in_version", &T::opt_in_version), field("capability_commitment", &T::capability_commitment),
                 field("engine_contract_version", &T::engine_contract_version), field("last_seen_at", &T::last_seen_at),
                 field("lease_expires_at", &T::lease_expires_at))

BRISEL_RR_RECORD(VisibleExecutionNodes, field("nodes", &T::nodes))

BRISEL_RR_RECORD(NodeJobSummary, field("job_id", &T::job_id), field("requester_user_id", &T::requester_user_id),
                 field("project_id", &T::project_id), field("operation", &T::operation), field("state", &T::state),
                 field("attempt", &T::attempt), field("requested_at", &T::requested_at),
                 field("approval_expires_at", &T::approval_expires_at), field("lease_expires_at", &T::lease_expires_at),
                 field("terminal_at", &T::terminal_at), field("safe_failure_code", &T::safe_failure_code),
                 field("input_artifact_id", &T::input_artifact_id))

BRISEL_RR_RECORD(AttemptBody, field("attempt", &T::attempt))

BRISEL_RR_RECORD(TransitionFailureBody, field("attempt", &T::attempt), field("state", &T::state),
                 field("safe_failure_code", &T::safe_failure_code))

BRISEL_RR_RECORD(RequestRemoteRenderFromReview, field("operation_id", &T::operation_id),
                 field("review_operation_id", &T::review_operation_id), field("consumer_intent", &T::consumer_intent),
                 field("execution_node_id", &T::execution_node_id), field("source_path", &T::source_path),
                 field("collector_zip_path", &T::collector_zip_path), field("project_id", &T::project_id),
                 field("project_display_name", &T::project_display_name),
                 field("parent_revision_id", &T::parent_revision_id))

#undef BRISEL_RR_RECORD

}  // namespace brisel::json
