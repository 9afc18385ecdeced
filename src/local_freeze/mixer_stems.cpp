/*
 * Produces the list of frozen WAV entries for a freeze from one of two sources: a fresh capture,
 * or an earlier portable output of the same source. The capture path checks the reported stems
 * against the plan fingerprint and the files in the export folder. The reuse path lists candidate
 * folders, tries them newest first and takes the first whose manifest and audio files still agree.
 * Both hash the audio again instead of relying on recorded digests, and both build their entries
 * through one helper. A capture that does not match is an error, while an unsuitable earlier
 * output merely yields no entries.
 */
#include "local_freeze/mixer_stems.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/ids.hpp"
#include "local_freeze/review.hpp"
#include "local_freeze/plan_checks.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

namespace {

constexpr std::string_view capture_phase = "mixer_stem_capture";
constexpr std::string_view reuse_phase = "mixer_stem_reuse";
// 16 MiB (16 * 1024 * 1024). The manifest is read into memory whole, so this also bounds that
// buffer.
constexpr std::uint64_t max_manifest_bytes = 16777216;

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Ids become file names ("<id>.wav"), so the allowed characters exclude '/', '.' and upper case.
// An accepted id therefore cannot add a path component.
bool stem_id_form(std::string_view id) {
  if (id.size() < 8 || id.size() > 96 || !id.starts_with("stem-")) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Pads with zeros to at least three digits: 7 gives "007" and 42 gives "042". The min() keeps the
// unsigned subtraction from wrapping when the number has more than three digits, which are then
// left as they are.
std::string three_digits(std::uint32_t n) {
  std::string s = std::to_string(n);
  return std::string(3 - std::min<std::size_t>(3, s.size()), '0') + s;
}

// The json parameters are those that may be null: a stem passes null for unit_id, and the full mix
// passes null for the stem fields. The keys are written either way, so both kinds of entry have
// the same shape.
FrozenArtifactEntry entry(nlohmann::json unit_id, const std::string& path, const std::string& sha256,
                          std::uint64_t bytes, std::string_view role, nlohmann::json artifact_id,
                          nlohmann::json output_relative_path, nlohmann::json mapping_state, nlohmann::json ordinal,
                          nlohmann::json master_fx) {
  nlohmann::json e = nlohmann::json::object();
  e["unit_id"] = std::move(unit_id);
  e["path"] = path;
  e["expected_sha256"] = sha256;
  e["expected_bytes"] = bytes;
  e["media_type"] = "audio/wav";
  e["role"] = std::string(role);
  e["artifact_id"] = std::move(artifact_id);
  e["output_relative_path"] = std::move(output_relative_path);
  e["mapping_state"] = std::move(mapping_state);
  e["mixer_insert_ordinal"] = std::move(ordinal);
  e["master_fx_included"] = std::move(master_fx);
  return json::Value(std::move(e));
}

}  // namespace

// Derives the insert ordinal from the id and, when a recorded ordinal is given, requires the two
// to agree. "stem-insert-007-kick" gives 7; with a recorded 8 it gives nothing.
// "stem-master-input" stands for ordinal 0.
std::optional<std::uint32_t> parse_mixer_stem_artifact_id(std::string_view id, std::optional<std::uint32_t> recorded) {
  if (id == "stem-master-input") {
    if (recorded && *recorded != 0) return std::nullopt;
    return 0u;
  }
  if (id.size() < 12 || !id.starts_with("stem-insert-")) return std::nullopt;
  const std::string_view rest = id.substr(12);
  // The first hyphen must come right after three characters, which also guarantees that the three
  // digit positions read below exist. "stem-insert-7-kick" and "stem-insert-007" are both refused
  // here.
  if (rest.find('-') != 3) return std::nullopt;
  if (!std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const std::uint32_t value =
      static_cast<std::uint32_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
  if (value > 126) return std::nullopt;
  if (recorded && *recorded != value) return std::nullopt;
  return value;
}

// Requires canonical_root to be canonical already, because it is compared with the resolved path.
// A file passes only if it lies directly in that root under the expected name, with the expected
// size and digest.
Status<LocalFreezeFailure> verify_captured_wave(const fs::path& canonical_root,
                                                const runtime::CancellationToken& cancel, const std::string& path,
                                                std::string_view expected_sha256, std::uint64_t expected_bytes,
                                                std::string_view expected_name) {
  const auto mismatch = fail(failure(C::contract_mismatch, capture_phase));
  if (!is_fingerprint(expected_sha256) || expected_bytes == 0) return mismatch;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || !same_components(canonical, canonical_root / std::string(expected_name))) return mismatch;
  // canonical() has already followed links, so a link pointing at the expected file would pass the
  // comparison above. lstat looks at the path as it was given and refuses that case.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return mismatch;
  // The size is compared before hashing, so a file of the wrong length fails without being read.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != expected_bytes) return mismatch;
  auto digest = sha256_file_cancellable(path, cancel, capture_phase);
  // Passed on unchanged, so that a cancellation during hashing is not reported as a contract
  // mismatch.
  if (!digest) return fail(digest.error());
  if (*digest != expected_sha256) return mismatch;
  return {};
}

// Returns entries for the stems only, in capture order. The full mix is verified first but not
// included in the result. One bad stem fails the whole capture.
Result<std::vector<FrozenArtifactEntry>, LocalFreezeFailure> verify_mixer_stem_capture(
    const PreparedMixerStemsEnvelope& capture, std::string_view plan_fingerprint, const fs::path& export_folder,
    const runtime::CancellationToken& cancel) {
  const auto mismatch = fail(failure(C::contract_mismatch, capture_phase));
  const PreparedMixerStemsData& d = capture.data;
  // Ordinals run from 0 to 126, hence at most 127 outputs. The session count must lie between 1
  // and the number of outputs.
  if (capture.schema != mixer_stem_capture_schema || capture.schema_version != 2 ||
      d.plan_fingerprint != plan_fingerprint || d.master_fx_included || d.outputs.empty() || d.outputs.size() > 127 ||
      d.render_session_count < 1 || d.render_session_count > d.outputs.size())
    return mismatch;
  std::error_code ec;
  const fs::path root = fs::canonical(export_folder, ec);
  if (ec) return mismatch;
  if (auto checked = verify_captured_wave(root, cancel, d.full_mix.path, d.full_mix.sha256, d.full_mix.byte_length,
                                          "full-mix.wav");
      !checked)
    return fail(checked.error());

  std::vector<FrozenArtifactEntry> out;
  std::set<std::string> seen;
  for (const PreparedMixerStem& stem : d.outputs) {
    if (cancel.is_cancelled()) return fail(failure(C::cancelled, capture_phase));
    // Because the output path and file name are both derived from the id, unique ids also mean
    // that no two stems share a file.
    if (!stem_id_form(stem.artifact_id) || !seen.insert(stem.artifact_id).second) return mismatch;
    if (stem.output_relative_path != "Portable/Stems/" + stem.artifact_id + ".wav") return mismatch;
    if (stem.mixer_insert_ordinal > 126) return mismatch;
    // Ties the id to the ordinal reported beside it: ordinal 12 needs an id starting with
    // "stem-insert-012", and ordinal 0 needs "stem-master-input".
    const std::string prefix =
        stem.mixer_insert_ordinal == 0 ? "stem-master-input" : "stem-insert-" + three_digits(stem.mixer_insert_ordinal);
    if (!stem.artifact_id.starts_with(prefix)) return mismatch;
    if (auto checked =
            verify_captured_wave(root, cancel, stem.path, stem.sha256, stem.byte_length, stem.artifact_id + ".wav");
        !checked)
      return fail(checked.error());
    out.push_back(entry(nullptr, stem.path, stem.sha256, stem.byte_length, "mixer_stem", stem.artifact_id,
                        stem.output_relative_path, "mapped", stem.mixer_insert_ordinal, false));
  }
  return out;
}

// Accepts a real directory named "Brisel-Portable-" plus a UUID; the prefix is 16 characters long,
// hence substr(16). A link to a directory is refused, since lstat does not follow it.
std::optional<PortableOutputCandidate> portable_output_candidate(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (json::to_valid_utf8(name) != name || !name.starts_with("Brisel-Portable-") || !ids::parse_uuid(name.substr(16)))
    return std::nullopt;
  struct stat st {};
  if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const auto time = fs::last_write_time(entry.path(), ec);
  if (ec) return std::nullopt;
  return PortableOutputCandidate{time, entry.path()};
}

namespace {

// The reused entries of one candidate; nothing when it does not qualify.
Result<std::optional<std::vector<FrozenArtifactEntry>>, LocalFreezeFailure> reuse_candidate(
    const fs::path& folder, std::string_view source_sha256, std::string_view full_mix_unit_id,
    const runtime::CancellationToken& cancel) {
  using Found = std::optional<std::vector<FrozenArtifactEntry>>;
  const fs::path manifest_path = folder / "brisel-portable-manifest.json";
  struct stat st {};
  if (::lstat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > max_manifest_bytes)
    return Found{};
  std::string bytes;
  {
    // The path may have changed since lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
    // keeps the open from hanging on a FIFO.
    const int fd = ::open(manifest_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Found{};
    bytes.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    // One read has to deliver the full size seen by lstat; a shorter result disqualifies the
    // candidate.
    if (n != static_cast<ssize_t>(bytes.size())) return Found{};
  }
  auto manifest = json::read<PortableManifestEnvelope>(bytes);
  if (!manifest) return Found{};
  const PortableManifestData& d = manifest->data;
  const auto& v = d.verification;
  // The source digest must match both before and after the earlier build, so stems are reused only
  // for an identical source that stayed unchanged during that build.
  if (manifest->schema != portable_build_schema || manifest->schema_version != 1 ||
      v.source_container_sha256_before != source_sha256 || v.source_container_sha256_after != source_sha256 ||
      !v.source_unchanged || !v.frozen_artifacts_verified || !v.manifest_complete ||
      d.semantics.mode != "mixer_stem_companion" || !d.semantics.mixer_stem_session_present)
    return Found{};

  std::optional<FrozenArtifactEntry> full_mix;
  std::vector<FrozenArtifactEntry> stems;
  std::set<std::string> stem_ids;
  for (const PortableManifestArtifact& a : d.artifacts) {
    // Other artifacts in the manifest are neither checked nor carried over.
    if (a.role != "full_mix_reference" && a.role != "mixer_stem") continue;
    auto resolved = resolve_output_path(folder, a.relative_path);
    if (!resolved) return Found{};
    auto digest = sha256_file_cancellable(*resolved, cancel, reuse_phase);
    // Cancellation is the one failure that ends the search. Any other hashing error, such as a
    // missing file, only rules out this candidate.
    if (!digest && digest.error().code == C::cancelled) return fail(digest.error());
    if (!digest) return Found{};
    if (a.media_type != "audio/wav" || a.byte_length == 0 || !is_fingerprint(a.sha256)) return Found{};
    if (::lstat(resolved->c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != a.byte_length || *digest != a.sha256)
      return Found{};
    if (a.role == "full_mix_reference") {
      // Exactly one full mix is required: a second one is refused here, and a missing one after
      // the loop.
      if (full_mix) return Found{};
      // Takes the unit id supplied by the caller, not anything from the old manifest, so the entry
      // fits the current plan.
      full_mix = entry(std::string(full_mix_unit_id), resolved->string(), a.sha256, a.byte_length, "full_mix_reference",
                       nullptr, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (!a.artifact_id || a.mapping_state != std::optional<std::string>("mapped") ||
        a.master_fx_included != std::optional<bool>(false))
      return Found{};
    const auto ordinal = parse_mixer_stem_artifact_id(*a.artifact_id, a.mixer_insert_ordinal);
    if (!ordinal || !stem_ids.insert(*a.artifact_id).second) return Found{};
    stems.push_back(entry(nullptr, resolved->string(), a.sha256, a.byte_length, "mixer_stem", *a.artifact_id,
                          a.relative_path, "mapped", *ordinal, false));
  }
  if (!full_mix || stems.empty()) return Found{};
  // The full mix comes first, followed by the stems in manifest order.
  std::vector<FrozenArtifactEntry> out{std::move(*full_mix)};
  for (auto& s : stems) out.push_back(std::move(s));
  return Found{std::move(out)};
}

}  // namespace

// An empty optional means that nothing can be reused, which includes a folder that cannot be
// opened. An error is returned only on cancellation.
Result<std::optional<std::vector<FrozenArtifactEntry>>, LocalFreezeFailure> find_reusable_mixer_stems(
    const fs::path& portable_projects, std::string_view source_sha256, std::string_view full_mix_unit_id,
    const runtime::CancellationToken& cancel) {
  std::vector<PortableOutputCandidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(portable_projects, ec);
  if (ec) return std::optional<std::vector<FrozenArtifactEntry>>{};
  // An error while advancing ends the scan, but the candidates gathered so far are still tried.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto candidate = portable_output_candidate(*it)) candidates.push_back(std::move(*candidate));
  }
  // Newest first, so the most recent qualifying output wins and older ones are not hashed.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const PortableOutputCandidate& a, const PortableOutputCandidate& b) { return a.last_write > b.last_write; });
  for (const PortableOutputCandidate& candidate : candidates) {
    if (cancel.is_cancelled()) return fail(failure(C::cancelled, reuse_phase));
    auto found = reuse_candidate(candidate.path, source_sha256, full_mix_unit_id, cancel);
    if (!found) return fail(found.error());
    if (*found) return found;
  }
  return std::optional<std::vector<FrozenArtifactEntry>>{};
}

// Counts by path prefix, the same "Portable/Stems/" that verify_mixer_stem_capture demands of stem
// output paths.
std::uint32_t stem_count_of_companions(const std::vector<std::string>& companions) {
  return static_cast<std::uint32_t>(std::count_if(
      companions.begin(), companions.end(), [](const std::string& c) { return c.starts_with("Portable/Stems/"); }));
}

}  // namespace brisel::local_freeze
