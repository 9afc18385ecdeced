/*
 * Holds the data that moves through a node job and the tables that map it to JSON. A claim brings
 * the request, the approval and the execution authority together; the output is checked against
 * the request, and a journal record can hold that output as a pending result once the job has
 * succeeded. Several defaults, such as attempt 0 and empty identifiers, fail the checks, so
 * forgetting to set them is caught. The traits at the end repeat the members of each struct, and a
 * change to a struct has to be carried into its table.
 */
#pragma once
// The execution node's job records: the job operation and its output, the claimed job's
// request, approval and execution authority, and the node job journal's records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "node_records/output_kind.hpp"
#include "node_failure/failure.hpp"

namespace brisel::node_runtime {

// 1 to 128 ASCII letters, digits, "_" and "-".
bool is_safe_id_str(std::string_view text);
// Exactly 64 characters of "0"-"9" and "a"-"f".
bool is_lowercase_sha256_hex(std::string_view text);
// 1 to 64 bytes: first a-z or 0-9, then a-z, 0-9, "-", "." or "_".
bool is_contract_slug(std::string_view text);

// One text serves three places: the input artifact, the output reservation and the pending result
// must each carry exactly this. Changing it makes pending results stored with the old text fail
// their check.
inline constexpr std::string_view envelope_version_text = "brisel-age-x25519-v1";

// The order matters twice: output_kind_for casts the position to NodeOutputKind, and
// node_job_operation_text uses it as an index into the names table. A new operation has to take
// the same place in all three.
enum class NodeJobOperation : std::uint8_t {
  inspect_project,
  render_full_project,
  render_proven_freeze_unit,
  verify_render,
  build_portable_snapshot,
};
using node_output::NodeOutputKind;

// The view refers to static storage, so it stays valid for the life of the program.
std::string_view node_job_operation_text(NodeJobOperation operation);
// The output kind at the operation's position.
NodeOutputKind output_kind_for(NodeJobOperation operation);

// What a job reports about the artifact it made. check_node_job_output tests the form and
// check_output_matches_request the agreement with the request; the second calls the first, so one
// call covers both.
struct NodeJobOutput {
  // Must be 1; the default 0 is refused.
  std::uint32_t schema_version = 0;
  std::string job_id;
  std::string request_id;
  // Has to equal the request's revision_id, although the two members are named differently.
  std::string source_revision_id;
  // The default is a valid kind. If it is left unset, check_output_matches_request refuses it for
  // every operation except inspect_project, whose kind is inspection.
  NodeOutputKind output_kind = NodeOutputKind::inspection;
  // Matched with the artifact_id of the journal record, not with that of the request, which names
  // the input.
  std::string artifact_id;
  // At least 1; an empty artifact is refused.
  std::uint64_t artifact_bytes = 0;
  // Lowercase only: the same digest written in capitals fails.
  std::string artifact_sha256;
  friend bool operator==(const NodeJobOutput&, const NodeJobOutput&) = default;
};

// schema_version, artifact_bytes, the four identifiers, artifact_sha256; output_kind untested.
Status<NodeFailureCode> check_node_job_output(const NodeJobOutput& output);

// ---- the claim ----

struct NodeJobRequest {
  std::uint32_t schema_version = 0;
  // Feeds output_reservation_path, so the path in the execution authority depends on it.
  std::string job_id;
  std::string request_id;
  std::string project_id;
  std::string revision_id;
  // Names the input: the execution authority's input_artifact must carry the same identifier.
  std::string artifact_id;
  // Fixes the kind of output that will be accepted, for example portable_snapshot for
  // build_portable_snapshot.
  NodeJobOperation operation = NodeJobOperation::inspect_project;
  std::string requested_by_user_id;
  std::string target_device_id;
  friend bool operator==(const NodeJobRequest&, const NodeJobRequest&) = default;
};

// Travels in the claim beside the request. check_node_job_claim does not read it, so a claim that
// passes tells nothing about whether the approval agrees with the request.
struct NodeApproval {
  std::string job_id;
  std::string request_digest_sha256;
  std::string approved_by_user_id;
  std::string approved_device_id;
  friend bool operator==(const NodeApproval&, const NodeApproval&) = default;
};

// Ties the execution to one particular input. check_node_execution matches artifact_id with the
// request and envelope_version with the fixed text, and tests the other members on their own.
struct NodeInputArtifactAuthority {
  std::string artifact_id;
  std::string envelope_version;
  // Here and in expected_ciphertext_bytes the default 0 is refused, so both have to be filled in.
  std::uint32_t recipient_key_version = 0;
  std::uint64_t expected_ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  friend bool operator==(const NodeInputArtifactAuthority&, const NodeInputArtifactAuthority&) = default;
};

// recipient_device_id is tested for its form only; the other three texts must equal exact values.
struct NodeOutputReservationAuthority {
  std::string recipient_device_id;
  std::string artifact_intent;
  std::string envelope_version;
  // The whole path, not a suffix: for job "job-7" it must be
  // "/v1/render-jobs/job-7/output-artifact".
  std::string reservation_path;
  friend bool operator==(const NodeOutputReservationAuthority&, const NodeOutputReservationAuthority&) = default;
};

// This enum and the next have one value each, so the defaults in NodeRenderSpec are the only
// declared choice. A second value would also need a name in its EnumTraits table.
enum class RenderOutputFormat : std::uint8_t { wav };
enum class RenderSettingsAuthority : std::uint8_t { source_project };

struct NodeRenderSpec {
  RenderOutputFormat output_format = RenderOutputFormat::wav;
  RenderSettingsAuthority settings_authority = RenderSettingsAuthority::source_project;
  friend bool operator==(const NodeRenderSpec&, const NodeRenderSpec&) = default;
};

// The terms a claimed job runs under. Times are kept as text and parsed in check_node_execution on
// each call, so a malformed time shows up there and not when the struct is filled.
struct NodeExecutionAuthority {
  // Starts at 1; the default 0 is refused.
  std::uint32_t attempt = 0;
  std::string approved_at;
  // Must match lease_expires_at character for character.
  std::string expires_at;
  NodeInputArtifactAuthority input_artifact;
  std::string engine_contract_version;
  NodeRenderSpec render_spec;
  NodeOutputReservationAuthority output_reservation;
  std::string lease_expires_at;
  friend bool operator==(const NodeExecutionAuthority&, const NodeExecutionAuthority&) = default;
};

// The lease token is a secret: kept in memory only, never written to disk or into a reply.
struct NodeJobClaim {
  // 32 to 256 characters of the identifier alphabet. It has a key in NodeJobClaim's JSON table, so
  // writing out a whole claim would include the token.
  std::string lease_token;
  NodeJobRequest node_job_request;
  NodeApproval node_approval;
  NodeExecutionAuthority execution;
  friend bool operator==(const NodeJobClaim&, const NodeJobClaim&) = default;
};

// "/v1/render-jobs/<job_id>/output-artifact"
std::string output_reservation_path(std::string_view job_id);

// The execution authority against its request at `now`; any breach is invalid_request.
Status<NodeFailureCode> check_node_execution(const NodeJobRequest& request, const NodeExecutionAuthority& execution,
                                             time::UtcTime now);
// The lease token's form, then the execution authority.
Status<NodeFailureCode> check_node_job_claim(const NodeJobClaim& claim, time::UtcTime now);
// The request's compact form with its nine keys in declared order.
std::string node_job_request_compact(const NodeJobRequest& request);
// SHA-256 of that form, 64 lowercase hexadecimal characters.
std::string node_job_request_digest(const NodeJobRequest& request);
// Tests the output's form first, then compares job, request, revision and kind. Any breach is
// invalid_request.
Status<NodeFailureCode> check_output_matches_request(const NodeJobRequest& request, const NodeJobOutput& output);

// ---- the journal ----

enum class NodeJobState : std::uint8_t {
  // The order must match the names table, which node_job_state_text indexes by value: running is 2
  // and reads names[2].
  awaiting_approval,
  approved,
  running,
  interrupted,
  cancelled,
  failed,
  succeeded,
};
bool is_terminal(NodeJobState state);
std::string_view node_job_state_text(NodeJobState state);

// Accepted only in a record whose state is succeeded, and only if its output names that record's
// own job, request and artifact.
struct PendingTerminalResult {
  NodeJobOutput node_job_output;
  std::string envelope_version;
  // 64 lowercase hexadecimal characters, stricter than the record's digest_commitment, which takes
  // capitals too.
  std::string package_manifest_commitment;
  friend bool operator==(const PendingTerminalResult&, const PendingTerminalResult&) = default;
};

// One job as the journal holds it. It repeats parts of the claim but has no member for the lease
// token, the project or the revision, so a record alone cannot rebuild a claim. The source
// revision is present only inside a pending output.
struct NodeJobRecord {
  std::string job_id;
  std::string request_id;
  std::uint32_t attempt = 0;
  // Both times only need to parse. Unlike a claim, a record whose lease has run out is still well
  // formed.
  std::string approved_at;
  std::string lease_expires_at;
  // Must be the path that output_reservation_path builds from job_id, so the two change together.
  std::string reservation_path;
  NodeJobOperation operation = NodeJobOperation::inspect_project;
  // Has to match the output's artifact_id when pending_terminal is set.
  std::string artifact_id;
  // Tied to pending_terminal: moving the state away from succeeded while a pending result remains
  // makes the record invalid.
  NodeJobState state = NodeJobState::awaiting_approval;
  // check_node_job_record accepts any value here, 0 included.
  std::uint64_t verified_offset = 0;
  // May be absent; when present it needs 64 hexadecimal characters in either case.
  std::optional<std::string> digest_commitment;
  // When present, 1 to 64 characters of a-z and "_". Digits, capitals and spaces are refused, so a
  // free-form message does not fit.
  std::optional<std::string> safe_failure_code;
  std::optional<PendingTerminalResult> pending_terminal;
  friend bool operator==(const NodeJobRecord&, const NodeJobRecord&) = default;
};

// check_node_job_record sees one record at a time, so it cannot notice two entries in `jobs` with
// the same job_id, and it does not look at `version`.
struct NodeJournal {
  std::uint32_t version = 0;
  std::vector<NodeJobRecord> jobs;
};

// The attempt is part of the value, so requests for attempts 1 and 2 of the same job compare as
// different.
struct NodeRunCommandRequest {
  std::string job_id;
  std::uint32_t attempt = 0;
  friend bool operator==(const NodeRunCommandRequest&, const NodeRunCommandRequest&) = default;
};

// Needs the record that holds the result. check_node_job_record calls it when pending_terminal is
// set, so a caller with a complete record needs only that one.
bool check_pending_terminal(const NodeJobRecord& record, const PendingTerminalResult& pending);
bool check_node_job_record(const NodeJobRecord& record);
// True if any member differs, the fields of the output included. Commitments are compared as text.
bool pending_terminal_differs(const PendingTerminalResult& a, const PendingTerminalResult& b);

}  // namespace brisel::node_runtime

namespace brisel::json {

template <>
struct EnumTraits<node_runtime::NodeFailureCode> {
  using V = node_runtime::NodeFailureCode;
  // Each text uses only lowercase letters and underscores and is well under 64 characters, so it
  // fits the form asked of safe_failure_code. A new name with a digit would not.
  static constexpr std::array names = {EnumName{V::disabled, "disabled"},
                                       EnumName{V::unsupported_concurrency, "unsupported_concurrency"},
                                       EnumName{V::invalid_request, "invalid_request"},
                                       EnumName{V::device_mismatch, "device_mismatch"},
                                       EnumName{V::approval_mismatch, "approval_mismatch"},
                                       EnumName{V::reservation_invalid, "reservation_invalid"},
                                       EnumName{V::journal_unavailable, "journal_unavailable"},
                                       EnumName{V::input_receive_interrupted, "input_receive_interrupted"},
                                       EnumName{V::input_receive_failed, "input_receive_failed"},
                                       EnumName{V::invocation_failed, "invocation_failed"},
                                       EnumName{V::output_invalid, "output_invalid"},
                                       EnumName{V::output_send_failed, "output_send_failed"},
                                       EnumName{V::cancelled, "cancelled"},
                                       EnumName{V::cleanup_failed, "cleanup_failed"},
                                       EnumName{V::unsupported_operation, "unsupported_operation"},
                                       EnumName{V::claim_released, "claim_released"}};
};

template <>
struct EnumTraits<node_runtime::NodeJobOperation> {
  using V = node_runtime::NodeJobOperation;
  // The wording differs from the output kinds: render_full_project here, full_project_render
  // there. The two tables cannot stand in for each other.
  static constexpr std::array names = {
      EnumName{V::inspect_project, "inspect_project"}, EnumName{V::render_full_project, "render_full_project"},
      EnumName{V::render_proven_freeze_unit, "render_proven_freeze_unit"}, EnumName{V::verify_render, "verify_render"},
      EnumName{V::build_portable_snapshot, "build_portable_snapshot"}};
};

template <>
struct EnumTraits<node_runtime::NodeJobState> {
  using V = node_runtime::NodeJobState;
  // One entry per state. A state added to the enum but not here would make node_job_state_text
  // index past the array.
  static constexpr std::array names = {EnumName{V::awaiting_approval, "awaiting_approval"},
                                       EnumName{V::approved, "approved"},
                                       EnumName{V::running, "running"},
                                       EnumName{V::interrupted, "interrupted"},
                                       EnumName{V::cancelled, "cancelled"},
                                       EnumName{V::failed, "failed"},
                                       EnumName{V::succeeded, "succeeded"}};
};

template <>
struct EnumTraits<node_runtime::RenderOutputFormat> {
  using V = node_runtime::RenderOutputFormat;
  static constexpr std::array names = {EnumName{V::wav, "wav"}};
  // Set for the two render enums only; the operation, state and failure code tables above do not
  // define it.
  static constexpr bool object_form = true;
};

template <>
struct EnumTraits<node_runtime::RenderSettingsAuthority> {
  using V = node_runtime::RenderSettingsAuthority;
  static constexpr std::array names = {EnumName{V::source_project, "source_project"}};
  static constexpr bool object_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeJobOutput> {
  using T = node_runtime::NodeJobOutput;
  static constexpr std::string_view name = "NodeJobOutput";
  // Each key is tied to its member by pointer, so a member missing from the tuple is unknown to
  // code that works from this table.
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version), field("job_id", &T::job_id),
                 field("request_id", &T::request_id),         field("source_revision_id", &T::source_revision_id),
                 field("output_kind", &T::output_kind),       field("artifact_id", &T::artifact_id),
                 field("artifact_bytes", &T::artifact_bytes), field("artifact_sha256", &T::artifact_sha256)};
  static constexpr Unknown unknown = Unknown::refuse;
  // True for the output and for the records that make up a claim; false for the pending result,
  // the journal, its records and the run command.
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeJobRequest> {
  using T = node_runtime::NodeJobRequest;
  static constexpr std::string_view name = "NodeJobRequest";
  // The order matters beyond layout: node_job_request_compact writes the keys in this order and
  // node_job_request_digest hashes that text. Swapping two entries or renaming a key gives a
  // different digest for the same request.
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("job_id", &T::job_id),
                                            field("request_id", &T::request_id),
                                            field("project_id", &T::project_id),
                                            field("revision_id", &T::revision_id),
                                            field("artifact_id", &T::artifact_id),
                                            field("operation", &T::operation),
                                            field("requested_by_user_id", &T::requested_by_user_id),
                                            field("target_device_id", &T::target_device_id)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeApproval> {
  using T = node_runtime::NodeApproval;
  static constexpr std::string_view name = "NodeApproval";
  // The table carries the digest as plain text and tests neither its length nor its case.
  static constexpr auto fields = std::tuple{
      field("job_id", &T::job_id), field("request_digest_sha256", &T::request_digest_sha256),
      field("approved_by_user_id", &T::approved_by_user_id), field("approved_device_id", &T::approved_device_id)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeInputArtifactAuthority> {
  using T = node_runtime::NodeInputArtifactAuthority;
  static constexpr std::string_view name = "NodeInputArtifactAuthority";
  static constexpr auto fields =
      std::tuple{field("artifact_id", &T::artifact_id), field("envelope_version", &T::envelope_version),
                 field("recipient_key_version", &T::recipient_key_version),
                 field("expected_ciphertext_bytes", &T::expected_ciphertext_bytes),
                 field("ciphertext_sha256", &T::ciphertext_sha256)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeOutputReservationAuthority> {
  using T = node_runtime::NodeOutputReservationAuthority;
  static constexpr std::string_view name = "NodeOutputReservationAuthority";
  static constexpr auto fields =
      std::tuple{field("recipient_device_id", &T::recipient_device_id), field("artifact_intent", &T::artifact_intent),
                 field("envelope_version", &T::envelope_version), field("reservation_path", &T::reservation_path)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeRenderSpec> {
  using T = node_runtime::NodeRenderSpec;
  static constexpr std::string_view name = "NodeRenderSpec";
  // Both members are enums and rely on the EnumTraits specialisations above, which have to be
  // declared before anything instantiates them.
  static constexpr auto fields =
      std::tuple{field("output_format", &T::output_format), field("settings_authority", &T::settings_authority)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeExecutionAuthority> {
  using T = node_runtime::NodeExecutionAuthority;
  static constexpr std::string_view name = "NodeExecutionAuthority";
  // input_artifact, render_spec and output_reservation are nested records with their own tables
  // above. expires_at and lease_expires_at stay separate keys even though a valid execution
  // carries the same text in both.
  static constexpr auto fields = std::tuple{field("attempt", &T::attempt),
                                            field("approved_at", &T::approved_at),
                                            field("expires_at", &T::expires_at),
                                            field("input_artifact", &T::input_artifact),
                                            field("engine_contract_version", &T::engine_contract_version),
                                            field("render_spec", &T::render_spec),
                                            field("output_reservation", &T::output_reservation),
                                            field("lease_expires_at", &T::lease_expires_at)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::NodeJobClaim> {
  using T = node_runtime::NodeJobClaim;
  static constexpr std::string_view name = "NodeJobClaim";
  // The request nested here uses the same table as the one that is hashed, so a change to its keys
  // affects both the claim's form and the digest.
  static constexpr auto fields =
      std::tuple{field("lease_token", &T::lease_token), field("node_job_request", &T::node_job_request),
                 field("node_approval", &T::node_approval), field("execution", &T::execution)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::PendingTerminalResult> {
  using T = node_runtime::PendingTerminalResult;
  static constexpr std::string_view name = "PendingTerminalResult";
  // node_job_output uses the table of a standalone output, so a key changed there also changes
  // what a journal record contains.
  static constexpr auto fields =
      std::tuple{field("node_job_output", &T::node_job_output), field("envelope_version", &T::envelope_version),
                 field("package_manifest_commitment", &T::package_manifest_commitment)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<node_runtime::NodeJobRecord> {
  using T = node_runtime::NodeJobRecord;
  static constexpr std::string_view name = "NodeJobRecord";
  // There is no key for a lease token, which keeps it out of journal records. The last three
  // entries point to optional members.
  static constexpr auto fields = std::tuple{field("job_id", &T::job_id),
                                            field("request_id", &T::request_id),
                                            field("attempt", &T::attempt),
                                            field("approved_at", &T::approved_at),
                                            field("lease_expires_at", &T::lease_expires_at),
                                            field("reservation_path", &T::reservation_path),
                                            field("operation", &T::operation),
                                            field("artifact_id", &T::artifact_id),
                                            field("state", &T::state),
                                            field("verified_offset", &T::verified_offset),
                                            field("digest_commitment", &T::digest_commitment),
                                            field("safe_failure_code", &T::safe_failure_code),
                                            field("pending_terminal", &T::pending_terminal)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<node_runtime::NodeJournal> {
  using T = node_runtime::NodeJournal;
  static constexpr std::string_view name = "NodeJournal";
  // The entries of `jobs` are described by NodeJobRecord's table, so a change to that table
  // changes the journal's form as well.
  static constexpr auto fields = std::tuple{field("version", &T::version), field("jobs", &T::jobs)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<node_runtime::NodeRunCommandRequest> {
  using T = node_runtime::NodeRunCommandRequest;
  static constexpr std::string_view name = "NodeRunCommandRequest";
  // Job and attempt are all that a run command names; the request, the state and the paths have to
  // come from elsewhere.
  static constexpr auto fields = std::tuple{field("job_id", &T::job_id), field("attempt", &T::attempt)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

}  // namespace brisel::json
