#pragma once
// The remote render records: the service's render job and its envelopes, the visible execution
// nodes and the node's job views, the request made from a review, and the requester's journal
// with its operation authority, input, output custody and completion records.
//
// Every record is one table on the strict record layer (record_tables.hpp). Readers refuse an
// undeclared, repeated or missing member, take the positional array form and the one-member
// object form of an enumeration; a document is the whole text, nested at most 127 levels.
// Writers are compact, members in declared order, absent optionals as null (a failure's
// `detail_code` is left out instead). The readers check no value: the checks (checks.hpp) do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace brisel::remote_render {

// ---- render job ----

enum class RenderJobState : std::uint8_t {
  requested,
  awaiting_approval,
  approved,
  input_staging,
  running,
  output_verifying,
  output_packaging,
  committed,
  rejected,
  cancelled,
  failed,
  expired,
};

std::string_view state_name(RenderJobState state);
bool is_terminal(RenderJobState state);

struct RemoteRenderSpec {
  std::string output_format;
  std::string settings_authority;
  friend bool operator==(const RemoteRenderSpec&, const RemoteRenderSpec&) = default;
};

struct RemoteRenderOutputAuthority {
  std::string artifact_id;
  std::string envelope_version;
  std::string ciphertext_sha256;
  std::string provenance_commitment;
  friend bool operator==(const RemoteRenderOutputAuthority&, const RemoteRenderOutputAuthority&) = default;
};

struct RemoteRenderJob {
  std::string job_id;
  std::string requester_user_id;
  std::string requester_device_id;
  std::string owner_user_id;
  std::string execution_node_id;
  std::string project_id;
  std::string input_revision_id;
  std::string input_artifact_id;
  std::string operation;
  std::string engine_contract_version;
  RemoteRenderSpec render_spec;
  std::string output_recipient_device_id;
  std::string output_artifact_intent;
  std::string expected_envelope_version;
  std::string expected_input_ciphertext_sha256;
  RenderJobState state = RenderJobState::requested;
  std::uint32_t attempt = 0;
  std::string requested_at;
  std::string approval_expires_at;
  std::optional<std::string> approved_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> terminal_at;
  std::optional<std::string> safe_failure_code;
  std::optional<RemoteRenderOutputAuthority> output;
  friend bool operator==(const RemoteRenderJob&, const RemoteRenderJob&) = default;
};

// ---- authorization, input and output custody ----

// Tagged by the member "kind": {"kind":"friend"} or {"kind":"quick_handoff","invite_id","claim_id"}.
struct RemoteRenderAuthorization {
  enum class Kind : std::uint8_t { friend_, quick_handoff };
  Kind kind = Kind::friend_;
  std::string invite_id;  // quick_handoff only
  std::string claim_id;   // quick_handoff only
  friend bool operator==(const RemoteRenderAuthorization&, const RemoteRenderAuthorization&) = default;

  static RemoteRenderAuthorization friend_ground() { return {}; }
  static RemoteRenderAuthorization quick_handoff_ground(std::string invite, std::string claim) {
    return {Kind::quick_handoff, std::move(invite), std::move(claim)};
  }
};

struct RemoteRenderInputAuthority {
  std::string execution_node_id;
  std::string target_user_id;
  std::string target_device_id;
  RemoteRenderAuthorization authorization;
  std::string project_id;
  std::string input_revision_id;
  std::string input_artifact_id;
  std::string expected_input_ciphertext_sha256;
  friend bool operator==(const RemoteRenderInputAuthority&, const RemoteRenderInputAuthority&) = default;
};

struct PrivateInputProvenance {
  std::string source_fingerprint_commitment;
  std::string package_manifest_commitment;
  std::uint64_t ciphertext_bytes = 0;
  std::uint32_t recipient_key_version = 0;
  friend bool operator==(const PrivateInputProvenance&, const PrivateInputProvenance&) = default;
};

struct PrivateOutputCustody {
  std::string job_id;
  std::string session_id;
  std::uint32_t generation = 0;
  std::string artifact_id;
  std::uint32_t attempt = 0;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string transport;
  friend bool operator==(const PrivateOutputCustody&, const PrivateOutputCustody&) = default;
};

enum class ArtifactTransport : std::uint8_t { artifact_relay, p2p_direct, p2p_turn };
enum class ArtifactAuthorizationState : std::uint8_t { active, revoked, expired };

// ---- completion ----

enum class PrivateCompletionStage : std::uint8_t {
  output_authorized,
  ciphertext_ready,
  wav_verified,
  result_ready,
  completed,
};

struct PrivateCompletionAuthority {
  PrivateCompletionStage stage = PrivateCompletionStage::output_authorized;
  std::string artifact_id;
  std::uint32_t attempt = 0;
  std::string output_revision_id;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::uint32_t recipient_key_version = 0;
  std::string committed_transport;
  std::string package_manifest_commitment;
  std::string source_fingerprint_commitment;
  std::optional<std::uint64_t> wav_bytes;
  std::optional<std::string> wav_sha256;
  std::string result_kind;
  std::string destination;
  std::optional<std::string> open_project;
  std::optional<std::string> companion_audio;
  bool cleanup_pending = false;
  friend bool operator==(const PrivateCompletionAuthority&, const PrivateCompletionAuthority&) = default;
};

// ---- the requester's journal ----

enum class RemoteRenderConsumerIntent : std::uint8_t { remote_freeze, remote_full_export };

std::string_view intent_name(RemoteRenderConsumerIntent intent);

enum class RemoteRenderLocalState : std::uint8_t { prepared, requested, interrupted, completed, cancelled, terminal };

std::string_view local_state_name(RemoteRenderLocalState state);
bool is_final(RemoteRenderLocalState state);

struct RemoteRenderLocalIntent {
  RemoteRenderConsumerIntent consumer_intent = RemoteRenderConsumerIntent::remote_full_export;
  std::optional<std::string> plan_fingerprint;
  std::optional<std::string> unit_id;
  std::optional<std::string> unit_output_relative_path;
  friend bool operator==(const RemoteRenderLocalIntent&, const RemoteRenderLocalIntent&) = default;
};

struct PrivateRemoteRenderAuthority {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;
  std::string operation_id;
  std::string actor_user_id;
  std::string actor_device_id;
  RemoteRenderLocalState local_state = RemoteRenderLocalState::prepared;
  RemoteRenderLocalIntent local_intent;
  RemoteRenderInputAuthority input;
  PrivateInputProvenance input_provenance;
  std::string source_sha256;
  std::optional<std::string> source_candidate_id;
  std::optional<RemoteRenderJob> job;
  std::optional<PrivateOutputCustody> output_custody;
  std::optional<PrivateCompletionAuthority> completion;
  std::optional<std::string> local_failure_code;
  bool terminal_cleanup_pending = false;
  friend bool operator==(const PrivateRemoteRenderAuthority&, const PrivateRemoteRenderAuthority&) = default;
};

struct PrivateRemoteRenderJournal {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::vector<PrivateRemoteRenderAuthority> operations;
  friend bool operator==(const PrivateRemoteRenderJournal&, const PrivateRemoteRenderJournal&) = default;
};

// ---- failure ----

enum class RemoteRenderFailureCode : std::uint8_t {
  invalid_request,
  authority_mismatch,
  server_unavailable,
  server_rejected,
  execution_node_offline,
  authorization_unavailable,
  state_conflict,
  outcome_unknown,
  cancelled,
  contract_mismatch,
  private_workspace_unavailable,
};

std::string_view code_name(RemoteRenderFailureCode code);

// The failure of every remote render command: {code, phase, detail_code}, the detail code left
// out when absent. No sentence.
struct RemoteRenderFailure {
  RemoteRenderFailureCode code = RemoteRenderFailureCode::invalid_request;
  std::string phase;
  std::optional<std::string> detail_code;
  friend bool operator==(const RemoteRenderFailure&, const RemoteRenderFailure&) = default;
};

RemoteRenderFailure failure(RemoteRenderFailureCode code, std::string_view phase,
                            std::optional<std::string> detail_code = std::nullopt);

// "RemoteRenderFailure { code: contract_mismatch, phase: journal, detail_code: None }"
std::string describe(const RemoteRenderFailure& failure);

// The page's view of one operation (written only).
struct RemoteRenderSummary {
  std::string operation_id;
  RemoteRenderConsumerIntent consumer_intent = RemoteRenderConsumerIntent::remote_full_export;
  std::optional<std::string> job_id;
  RemoteRenderLocalState state = RemoteRenderLocalState::prepared;
  std::optional<RenderJobState> job_state;
  std::optional<std::string> safe_failure_code;
  // Why the background sweep's last look at this render failed, while it keeps trying.
  std::optional<RemoteRenderFailure> sweep_failure;
  friend bool operator==(const RemoteRenderSummary&, const RemoteRenderSummary&) = default;
};

template <class T>
using RenderResult = Result<T, RemoteRenderFailure>;
using RenderStatus = Status<RemoteRenderFailure>;

// ---- service envelopes ----

template <class T>
struct DataEnvelope {
  T data{};
  friend bool operator==(const DataEnvelope&, const DataEnvelope&) = default;
};

struct ServerErrorBody {
  std::string code;
  std::string message;
  friend bool operator==(const ServerErrorBody&, const ServerErrorBody&) = default;
};

struct ServerErrorEnvelope {
  ServerErrorBody error;
  friend bool operator==(const ServerErrorEnvelope&, const ServerErrorEnvelope&) = default;
};

// ---- execution nodes and the node's job views ----

enum class ExecutionNodeAvailability : std::uint8_t { available, busy };

struct VisibleExecutionNode {
  std::string node_id;
  std::string device_id;
  std::string owner_user_id;
  ExecutionNodeAvailability state = ExecutionNodeAvailability::available;
  std::uint32_t opt_in_version = 0;
  std::string capability_commitment;
  std::string engine_contract_version;
  std::string last_seen_at;
  std::optional<std::string> lease_expires_at;
  friend bool operator==(const VisibleExecutionNode&, const VisibleExecutionNode&) = default;
};

struct VisibleExecutionNodes {
  std::vector<VisibleExecutionNode> nodes;
  friend bool operator==(const VisibleExecutionNodes&, const VisibleExecutionNodes&) = default;
};

struct NodeJobSummary {
  std::string job_id;
  std::string requester_user_id;
  std::string project_id;
  std::string operation;
  RenderJobState state = RenderJobState::requested;
  std::uint32_t attempt = 0;
  std::string requested_at;
  std::string approval_expires_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> terminal_at;
  std::optional<std::string> safe_failure_code;
  // The job's input artifact, so that the page tells the node's input from an incoming Handoff.
  std::string input_artifact_id;
  friend bool operator==(const NodeJobSummary&, const NodeJobSummary&) = default;
};

struct AttemptBody {
  std::uint32_t attempt = 0;
  friend bool operator==(const AttemptBody&, const AttemptBody&) = default;
};

struct TransitionFailureBody {
  std::uint32_t attempt = 0;
  std::string state;
  std::string safe_failure_code;
  friend bool operator==(const TransitionFailureBody&, const TransitionFailureBody&) = default;
};

// ---- the request made from a review ----

struct RequestRemoteRenderFromReview {
  std::string operation_id;
  std::optional<std::string> review_operation_id;
  RemoteRenderConsumerIntent consumer_intent = RemoteRenderConsumerIntent::remote_freeze;
  std::string execution_node_id;
  std::optional<std::string> source_path;
  std::string collector_zip_path;
  std::optional<std::string> project_id;
  std::string project_display_name;
  std::optional<std::string> parent_revision_id;
  friend bool operator==(const RequestRemoteRenderFromReview&, const RequestRemoteRenderFromReview&) = default;
};

// ---- document helpers ----

// A journal copy from its bytes (one JSON value, nothing but white space after it).
json::ReadResult<PrivateRemoteRenderJournal> read_journal(std::string_view bytes);
std::string write_journal(const PrivateRemoteRenderJournal& journal);

// A reply body as {"data": T} or {"error": {...}}.
json::ReadResult<RemoteRenderJob> read_job_envelope(std::string_view body);
json::ReadResult<VisibleExecutionNodes> read_nodes_envelope(std::string_view body);
json::ReadResult<ServerErrorBody> read_error_envelope(std::string_view body);

// The request argument of `request_remote_render_from_review`, from the parsed argument value.
json::ReadResult<RequestRemoteRenderFromReview> read_review_request(const json::Value& value);

std::string write_summary(const RemoteRenderSummary& summary);
std::string write_failure(const RemoteRenderFailure& failure);

}  // namespace brisel::remote_render

#include "remote_render/record_tables.hpp"
