#pragma once
// The mixer stem set of a local freeze: the check of the Engine's capture document and of every
// WAV file it names, and the reuse of a complete stem set from an earlier portable output of
// the same source. Both give the frozen-artifact entries the Engine's later steps read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

// One entry of the frozen-artifacts document: a JSON object of eleven keys.
using FrozenArtifactEntry = json::Value;

// "stem-master-input" is ordinal 0; "stem-insert-NNN-..." is NNN (at most 126). A manifest's
// ordinal, when given, must agree. Nothing when the id is not acceptable.
std::optional<std::uint32_t> parse_mixer_stem_artifact_id(std::string_view id, std::optional<std::uint32_t> recorded);

// One captured file: directly in `root` under `expected_name`, not a link, of the size and
// digest given. Phase "mixer_stem_capture".
Status<LocalFreezeFailure> verify_captured_wave(const std::filesystem::path& canonical_root,
                                                const runtime::CancellationToken& cancel, const std::string& path,
                                                std::string_view expected_sha256, std::uint64_t expected_bytes,
                                                std::string_view expected_name);

// The capture document and its files; one entry per stem, in the document's order.
Result<std::vector<FrozenArtifactEntry>, LocalFreezeFailure> verify_mixer_stem_capture(
    const PreparedMixerStemsEnvelope& capture, std::string_view plan_fingerprint,
    const std::filesystem::path& export_folder, const runtime::CancellationToken& cancel);

// A folder entry "Brisel-Portable-<uuid>" that is a real folder: its last-write time and path.
struct PortableOutputCandidate {
  std::filesystem::file_time_type last_write;
  std::filesystem::path path;
};
std::optional<PortableOutputCandidate> portable_output_candidate(const std::filesystem::directory_entry& entry);

// The full-mix entry and the stem entries of the newest earlier output of the same source with
// an intact stem set; nothing when none qualifies. Only a cancel fails (phase "mixer_stem_reuse").
Result<std::optional<std::vector<FrozenArtifactEntry>>, LocalFreezeFailure> find_reusable_mixer_stems(
    const std::filesystem::path& portable_projects, std::string_view source_sha256, std::string_view full_mix_unit_id,
    const runtime::CancellationToken& cancel);

// The number of companion paths that begin with "Portable/Stems/".
std::uint32_t stem_count_of_companions(const std::vector<std::string>& companions);

}  // namespace brisel::local_freeze
