/*
 * Decides whether job claims, job outputs and journal records are well formed and agree with one
 * another. Small character and length tests sit at the bottom; the claim, output and record checks
 * build on them and stop at the first breach. Claim and output checks turn every breach into
 * invalid_request, while the record checks return a plain bool. Nothing here keeps state: the time
 * comes in as `now`, so a claim that passes once can fail later with the same content.
 */
#include "node_records/records.hpp"

#include <algorithm>

#include "core/digest.hpp"

namespace brisel::node_runtime {

namespace {

// Plain ASCII ranges, so the locale has no say. Slash and dot are left out, which keeps a tested
// identifier to a single path segment in output_reservation_path.
bool safe_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Looser than is_lowercase_sha256_hex: "AB" repeated 32 times passes here and fails there.
bool is_hex_any_case(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Tests the form only, not whether the text names a known NodeFailureCode.
bool is_failure_code_text(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The identifier alphabet with other bounds: 31 characters are too few, and a "=" or "." is
// refused at any length.
bool is_lease_token(std::string_view token) {
  return token.size() >= 32 && token.size() <= 256 && std::all_of(token.begin(), token.end(), safe_id_char);
}

Status<NodeFailureCode> invalid() { return fail(NodeFailureCode::invalid_request); }

}  // namespace

bool is_safe_id_str(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), safe_id_char);
}

bool is_lowercase_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_contract_slug(std::string_view text) {
  // The empty case must return before front() and begin() + 1 are used. "v1.2" passes; ".v1" and
  // "V1" fail on the first character.
  if (text.empty() || text.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return lower_or_digit(c) || c == '-' || c == '.' || c == '_'; });
}

// Indexes the names table by numeric value without a bounds check, so the operation must be a
// declared one.
std::string_view node_job_operation_text(NodeJobOperation operation) {
  return json::EnumTraits<NodeJobOperation>::names[static_cast<std::size_t>(operation)].name;
}

// Works by position: render_proven_freeze_unit is 2 and becomes proven_freeze_unit_render, also 2.
// Moving an enumerator in one enum alone would silently pair the wrong kinds.
NodeOutputKind output_kind_for(NodeJobOperation operation) {
  return static_cast<NodeOutputKind>(static_cast<std::uint8_t>(operation));
}

std::string_view node_job_state_text(NodeJobState state) {
  return json::EnumTraits<NodeJobState>::names[static_cast<std::size_t>(state)].name;
}

// An interrupted job counts as unfinished, like the three states declared before it.
bool is_terminal(NodeJobState state) {
  return state == NodeJobState::cancelled || state == NodeJobState::failed || state == NodeJobState::succeeded;
}

Status<NodeFailureCode> check_node_job_output(const NodeJobOutput& output) {
  if (output.schema_version != 1) return invalid();
  if (output.artifact_bytes < 1) return invalid();
  if (!is_safe_id_str(output.job_id) || !is_safe_id_str(output.request_id) ||
      !is_safe_id_str(output.source_revision_id) || !is_safe_id_str(output.artifact_id))
    return invalid();
  if (!is_lowercase_sha256_hex(output.artifact_sha256)) return invalid();
  return {};
}

std::string output_reservation_path(std::string_view job_id) {
  return "/v1/render-jobs/" + std::string(job_id) + "/output-artifact";
}

Status<NodeFailureCode> check_node_execution(const NodeJobRequest& request, const NodeExecutionAuthority& execution,
                                             time::UtcTime now) {
  auto lease_end = time::parse_rfc3339(execution.lease_expires_at);
  if (!lease_end) return invalid();
  auto approved = time::parse_rfc3339(execution.approved_at);
  if (!approved) return invalid();
  if (execution.attempt == 0) return invalid();
  // Compared as text, not as instants: the same moment written once with Z and once with +00:00 is
  // refused.
  if (execution.expires_at != execution.lease_expires_at) return invalid();
  // Strict here and in the next test: a lease that ends exactly at `now` is already over, and an
  // approval at the very moment the lease ends is too late.
  if (!(now < *lease_end)) return invalid();
  if (!(*approved < *lease_end)) return invalid();
  const auto& input = execution.input_artifact;
  if (input.artifact_id != request.artifact_id) return invalid();
  if (input.envelope_version != envelope_version_text) return invalid();
  if (input.recipient_key_version == 0 || input.expected_ciphertext_bytes == 0) return invalid();
  if (!is_lowercase_sha256_hex(input.ciphertext_sha256)) return invalid();
  // The literal decides the outcome. It has 19 characters, so a new contract version means
  // changing the length and the text together.
  if (!is_contract_slug(execution.engine_contract_version) || execution.engine_contract_version.size() != 19 ||
      execution.engine_contract_version != "project-snapshot-v1")
    return invalid();
  const auto& out = execution.output_reservation;
  if (!is_safe_id_str(out.recipient_device_id)) return invalid();
  if (out.artifact_intent != "project_snapshot_age") return invalid();
  if (out.envelope_version != envelope_version_text) return invalid();
  // Rebuilding the path from the request's job_id ties the reservation to this job; a well-formed
  // path for another job fails.
  if (out.reservation_path != output_reservation_path(request.job_id)) return invalid();
  return {};
}

Status<NodeFailureCode> check_node_job_claim(const NodeJobClaim& claim, time::UtcTime now) {
  if (!is_lease_token(claim.lease_token)) return invalid();
  if (!check_node_execution(claim.node_job_request, claim.execution, now)) return invalid();
  return {};
}

std::string node_job_request_compact(const NodeJobRequest& request) { return json::write_compact(request); }

std::string node_job_request_digest(const NodeJobRequest& request) {
  return digest::sha256_hex(node_job_request_compact(request));
}

Status<NodeFailureCode> check_output_matches_request(const NodeJobRequest& request, const NodeJobOutput& output) {
  if (!check_node_job_output(output)) return invalid();
  if (output.job_id != request.job_id || output.request_id != request.request_id ||
      output.source_revision_id != request.revision_id)
    return invalid();
  // The kind is judged here because it depends on the operation: a verify_render request accepts
  // only a verified_render output.
  if (output.output_kind != output_kind_for(request.operation)) return invalid();
  return {};
}

bool check_pending_terminal(const NodeJobRecord& record, const PendingTerminalResult& pending) {
  // is_terminal would be too wide a test: a cancelled or failed record that holds a pending result
  // is refused.
  if (record.state != NodeJobState::succeeded) return false;
  if (pending.envelope_version != envelope_version_text) return false;
  const auto& out = pending.node_job_output;
  // The record has no revision to compare with, so the output's source_revision_id is tested for
  // form only, by check_node_job_output.
  if (out.job_id != record.job_id || out.request_id != record.request_id || out.artifact_id != record.artifact_id)
    return false;
  if (!check_node_job_output(out)) return false;
  return is_lowercase_sha256_hex(pending.package_manifest_commitment);
}

bool check_node_job_record(const NodeJobRecord& record) {
  if (!is_safe_id_str(record.job_id) || !is_safe_id_str(record.request_id)) return false;
  if (record.attempt == 0) return false;
  if (!time::parse_rfc3339(record.approved_at) || !time::parse_rfc3339(record.lease_expires_at)) return false;
  if (record.reservation_path != output_reservation_path(record.job_id)) return false;
  if (!is_safe_id_str(record.artifact_id)) return false;
  // The optional fields are tested only when present. Present but empty text is refused for both
  // this one and the failure code.
  if (record.digest_commitment && !is_hex_any_case(*record.digest_commitment)) return false;
  if (record.safe_failure_code && !is_failure_code_text(*record.safe_failure_code)) return false;
  if (record.pending_terminal && !check_pending_terminal(record, *record.pending_terminal)) return false;
  return true;
}

// The members are listed by hand, so one added to PendingTerminalResult needs a term here or a
// change in it goes unnoticed.
bool pending_terminal_differs(const PendingTerminalResult& a, const PendingTerminalResult& b) {
  return !(a.node_job_output == b.node_job_output) || a.envelope_version != b.envelope_version ||
         a.package_manifest_commitment != b.package_manifest_commitment;
}

}  // namespace brisel::node_runtime
