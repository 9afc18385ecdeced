#pragma once
// The failure record of the encrypted transfer and of the subsystems built on it, its codes and
// sentences, the wrapping of uncertain outcomes and the identifier and digest checks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace brisel::encrypted_transfer {

struct TransferFailure {
  std::string code;
  std::string message;
  std::optional<std::string> cause_code;
  // What the sentence leaves out, for the user: the entry a refusal is about, or the system's
  // reason for a storage failure. Never a secret; absent on most failures.
  std::optional<std::string> detail;
  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};

template <class T>
using TResult = Result<T, TransferFailure>;
using TStatus = Status<TransferFailure>;

// A failure with copies of both texts and no cause.
TransferFailure transfer_failure(std::string_view code, std::string_view message);

// "transfer_outcome_unknown" "The encrypted transfer could not be completed safely.", keeping
// the old code as the cause when it is 1 to 64 characters of [0-9a-z_].
TransferFailure wrap_transfer_outcome_unknown(const TransferFailure& failure);
TransferFailure wrap_transfer_outcome_unknown(std::string_view code);

// The failure the page sees when the task running a transfer command ended abnormally.
TransferFailure transfer_task_stopped(const std::string& message);

// {"code","message"[,"cause_code"][,"detail"]}, in this order, each optional member left out
// when absent.
std::string write_transfer_failure(const TransferFailure& failure);

// The failures that travel with a fixed sentence.
namespace failures {
TransferFailure invalid_response();           // transfer_outcome_unknown
TransferFailure outcome_unknown();            // transfer_outcome_unknown, no cause
TransferFailure integrity_mismatch();         // package_integrity_mismatch
TransferFailure collector_zip_required();     // package_integrity_mismatch, "Choose an existing Collector ZIP package."
TransferFailure cancelled();                  // p2p_send_cancelled
TransferFailure transport_key_unavailable();  // transport_key_unavailable
TransferFailure decryption_failed();
TransferFailure materialization_failed();
TransferFailure encryption_failed();
// encryption_failed with the cause "handoff_manifest_over_1_mib": the package lists more than
// its manifest can hold (every reader refuses a manifest over 1 MiB).
TransferFailure manifest_too_large();
TransferFailure invalid_envelope();
TransferFailure ciphertext_changed();
TransferFailure storage_reservation_too_large();  // transfer_storage_capacity
TransferFailure storage_capacity();               // transfer_storage_capacity, not enough space
TransferFailure unsafe_archive_entry();
// transfer_storage_unavailable: a file of the transfer could not be written (a full disk, a
// quota); the detail is the system's reason.
TransferFailure storage_write_failed(int error);
// A file or folder of the transfer that could not be made or moved into place: a name that is
// taken, not a folder or a link is materialization_failed; a refusal of the device (no space or
// free inodes, a read-only or locked folder) is storage_write_failed with the system's reason.
TransferFailure creation_failed(int error);
TransferFailure received_project_missing();
TransferFailure received_project_invalid();
TransferFailure ambiguous_project_entrypoint();
}  // namespace failures

// Any I/O or JSON reading error as "package_integrity_mismatch" (the inner error is dropped).
TransferFailure integrity_error_from_io();
TransferFailure integrity_error_from_json();

// Non-empty and only ASCII letters, digits, "_" and "-"; else the invalid-response failure.
TResult<std::string> parse_service_identifier(std::string_view text);

// Exactly 64 characters of 0-9 and a-f; else "package_integrity_mismatch".
TStatus check_sha256_hex(std::string_view text);
TResult<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text);

inline constexpr std::string_view envelope_version = "brisel-age-x25519-v1";
inline constexpr std::string_view transport_key_algorithm = "age-x25519";
inline constexpr std::uint64_t max_ciphertext_bytes = 5368709120ull;  // 5 GiB
inline constexpr std::uint64_t part_size = 8388608ull;                // 8 MiB

}  // namespace brisel::encrypted_transfer

template <>
struct brisel::json::RecordTraits<brisel::encrypted_transfer::TransferFailure> {
  using F = brisel::encrypted_transfer::TransferFailure;
  static constexpr std::string_view name = "TransferFailure";
  static constexpr auto fields = std::tuple{json::field("code", &F::code), json::field("message", &F::message),
                                            json::field("cause_code", &F::cause_code).omit_when_absent(),
                                            json::field("detail", &F::detail).omit_when_absent()};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
