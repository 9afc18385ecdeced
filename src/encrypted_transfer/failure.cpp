/*
 * Builds the failure values that the encrypted transfer returns, and checks identifiers and
 * digests, answering bad input with those same values. The fixed-sentence builders go through
 * transfer_failure, which leaves cause and detail empty; a few then fill in one of the two.
 * Wrapping starts from the uncertain-outcome failure and carries over at most the old code.
 * Nothing here keeps state between calls, so the functions can be called in any order.
 */
#include "encrypted_transfer/failure.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/digest.hpp"

namespace brisel::encrypted_transfer {

TransferFailure transfer_failure(std::string_view code, std::string_view message) {
  return TransferFailure{std::string(code), std::string(message), std::nullopt};
}

namespace {
// The ranges are spelled out, so the locale has no say. A code of 64 characters passes and one of
// 65 does not; "credential_not_found" passes, while "HTTP-500" fails on its first capital.
bool is_safe_cause(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}
}  // namespace

TransferFailure wrap_transfer_outcome_unknown(std::string_view code) {
  TransferFailure f = failures::outcome_unknown();
  // A refused code is dropped whole, not shortened or escaped: cause_code stays absent and the
  // written JSON has no such member.
  if (is_safe_cause(code)) f.cause_code = std::string(code);
  return f;
}

// Only the code survives; the old message, cause and detail are lost. Wrapping an already wrapped
// failure therefore yields the cause "transfer_outcome_unknown" and hides the first one, so wrap
// once.
TransferFailure wrap_transfer_outcome_unknown(const TransferFailure& failure) {
  return wrap_transfer_outcome_unknown(failure.code);
}

TransferFailure transfer_task_stopped(const std::string& /*message*/) {
  // The task's own text may name internals; the page gets the fixed uncertain-outcome sentence.
  return failures::outcome_unknown();
}

std::string write_transfer_failure(const TransferFailure& failure) { return json::write_compact(failure); }

namespace failures {
// Shares its code with outcome_unknown, so only the sentence tells the two apart; a test on the
// code matches both.
TransferFailure invalid_response() {
  return transfer_failure("transfer_outcome_unknown", "The transfer service returned an invalid response.");
}
TransferFailure outcome_unknown() {
  return transfer_failure("transfer_outcome_unknown", "The encrypted transfer could not be completed safely.");
}
TransferFailure integrity_mismatch() {
  return transfer_failure("package_integrity_mismatch", "The encrypted package did not pass integrity verification.");
}
TransferFailure collector_zip_required() {
  return transfer_failure("package_integrity_mismatch", "Choose an existing Collector ZIP package.");
}
TransferFailure cancelled() {
  return transfer_failure("p2p_send_cancelled", "The encrypted Handoff transfer was cancelled.");
}
TransferFailure transport_key_unavailable() {
  return transfer_failure("transport_key_unavailable", "The device encryption key is unavailable.");
}
TransferFailure decryption_failed() {
  return transfer_failure("decryption_failed", "The encrypted package could not be authenticated or decrypted.");
}
TransferFailure materialization_failed() {
  return transfer_failure("materialization_failed", "The verified package could not be materialized.");
}
TransferFailure encryption_failed() {
  return transfer_failure("encryption_failed", "The package could not be encrypted safely.");
}
TransferFailure manifest_too_large() {
  TransferFailure f = encryption_failed();
  // Set directly, without the check that wrapping applies, so a new literal here has to keep to
  // the same characters and length by hand.
  f.cause_code = "handoff_manifest_over_1_mib";
  return f;
}
TransferFailure invalid_envelope() {
  return transfer_failure("invalid_envelope", "The recipient encryption key is invalid.");
}
TransferFailure ciphertext_changed() {
  return transfer_failure("ciphertext_changed", "The immutable encrypted upload changed. Start a new transfer.");
}
TransferFailure storage_reservation_too_large() {
  return transfer_failure("transfer_storage_capacity", "The encrypted Handoff storage reservation is too large.");
}
TransferFailure storage_capacity() {
  return transfer_failure("transfer_storage_capacity",
                          "This device does not have enough private storage to encrypt the Handoff.");
}
TransferFailure unsafe_archive_entry() {
  return transfer_failure("unsafe_archive_entry", "The package contains an unsafe archive entry.");
}
TransferFailure storage_write_failed(int error) {
  TransferFailure f =
      transfer_failure("transfer_storage_unavailable", "The package could not be written to this device's storage.");
  // Zero means no system error was given; EIO stands in, since the text for 0 would describe
  // success. The text is copied into the string at once, as strerror's buffer may be reused by a
  // later call.
  f.detail = std::strerror(error != 0 ? error : EIO);
  return f;
}
TransferFailure creation_failed(int error) {
  // The listed errors concern the name or path, and their result carries no detail. The rest, zero
  // included, keep the system's reason: EEXIST gives materialization_failed, ENOSPC gives
  // transfer_storage_unavailable with its text.
  switch (error) {
    case EEXIST:
    case ENOTEMPTY:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENOENT:
    case ENAMETOOLONG:
    case EINVAL: return materialization_failed();
    default: return storage_write_failed(error);
  }
}
TransferFailure received_project_missing() {
  return transfer_failure("received_project_missing", "The received FL Studio project is no longer available.");
}
TransferFailure received_project_invalid() {
  return transfer_failure("received_project_invalid", "The received project path is outside its verified workspace.");
}
TransferFailure ambiguous_project_entrypoint() {
  return transfer_failure("ambiguous_project_entrypoint",
                          "The encrypted Node input must contain exactly one FL Studio project.");
}
}  // namespace failures

TransferFailure integrity_error_from_io() { return failures::integrity_mismatch(); }
TransferFailure integrity_error_from_json() { return failures::integrity_mismatch(); }

// Callers join the result into request paths, so refusing "/", ".", "?" and "%" keeps it a single
// path segment: "a/b" fails at the slash. Bytes of non-ASCII characters fail too, and length is
// not limited.
TResult<std::string> parse_service_identifier(std::string_view text) {
  if (text.empty()) return fail(failures::invalid_response());
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return fail(failures::invalid_response());
  }
  return std::string(text);
}

TStatus check_sha256_hex(std::string_view text) {
  if (!digest::is_sha256_hex(text)) return fail(failures::integrity_mismatch());
  return {};
}

// Returns the 32 decoded bytes, where check_sha256_hex only accepts or refuses the text; both
// report bad text as the same integrity failure.
TResult<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text) {
  auto bytes = digest::parse_sha256_hex(text);
  if (!bytes) return fail(failures::integrity_mismatch());
  return *bytes;
}

}  // namespace brisel::encrypted_transfer
