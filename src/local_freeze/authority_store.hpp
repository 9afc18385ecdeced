#pragma once
// The review authority store: one crash-safe record per operation in
// "resolution-review-authorities-v1" of the client's local application-data folder.
//
// A store writes "review-<id>.tmp-<32 hex>" (created new, flushed), moves the current record to
// "review-<id>.json.bak" for the moment of the replace, renames the temporary into place, flushes
// the folder and sweeps this id's temporaries. A load takes the valid copy with the highest
// revision among the current, recovery and temporary files; copies of one revision must write
// the same text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_seam.hpp"
#include "core/result.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr std::string_view authorities_folder_name = "resolution-review-authorities-v1";
inline constexpr std::uint64_t max_authority_bytes = 2'097'152;

// ---- validity ----

bool is_valid_review_source(std::string_view source_path, const std::optional<std::string>& candidate_id);
bool is_valid_override_list(const std::vector<ResolutionOverrideInput>& overrides);
bool is_valid_overrides_envelope(const PersistedResolutionReviewAuthority& record,
                                 const ResolutionOverridesEnvelope& envelope);
bool is_valid_portable_result(const PersistedPortableResult& result, std::string_view plan_fingerprint);
// The recipient capability fingerprint: SHA-256 of the capability's canonical text.
std::string capability_fingerprint(const json::Value& capability);
// Every rule of a storable authority, the binding of the stored capability to its fingerprint
// included.
bool is_valid_review_authority(const PersistedResolutionReviewAuthority& record);

// The next revision after `previous` (1 without one), saturating at the largest value.
std::uint64_t next_revision(std::optional<std::uint64_t> previous);

// ---- the store ----

class AuthorityStore {
 public:
  // `local_data` is the client's local application-data folder.
  explicit AuthorityStore(std::filesystem::path local_data, fs_seam::FileSystem& fs = fs_seam::real());

  // The record path of an operation; creates the folder, which must be a real folder.
  Result<std::filesystem::path, LocalFreezeFailure> review_authority_path(std::string_view operation_id) const;

  Status<LocalFreezeFailure> store_review_authority(const PersistedResolutionReviewAuthority& record) const;

  // The current record, nothing when no copy exists, or the failure of the first unusable copy.
  Result<std::optional<PersistedResolutionReviewAuthority>, LocalFreezeFailure> find_review_authority(
      std::string_view operation_id) const;

  // The current record with its source path made canonical: no record is `invalid_input`, a
  // source that cannot be made canonical `source_changed`.
  Result<PersistedResolutionReviewAuthority, LocalFreezeFailure> load_review_authority(
      std::string_view operation_id) const;

 private:
  std::filesystem::path local_data_;
  fs_seam::FileSystem* fs_;
};

}  // namespace brisel::local_freeze
