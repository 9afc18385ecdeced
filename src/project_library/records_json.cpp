#include "project_library/records_json.hpp"

#include "core/json/json.hpp"

namespace bl = brisel::project_library;
namespace json = brisel::json;

template <>
struct brisel::json::RecordTraits<bl::MusicalKeyAnalysis> {
  using T = bl::MusicalKeyAnalysis;
  static constexpr std::string_view name = "MusicalKeyAnalysis";
  static constexpr auto fields =
      std::tuple{field("root", &T::root),         field("mode", &T::mode),     field("confidence", &T::confidence),
                 field("certainty", &T::certainty), field("source", &T::source), field("algorithm", &T::algorithm)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<bl::AnalysisSummary> {
  using T = bl::AnalysisSummary;
  static constexpr std::string_view name = "AnalysisSummary";
  static constexpr auto fields = std::tuple{field("playback_risk", &T::playback_risk),
                                            field("portability_risk", &T::portability_risk),
                                            field("issue_count", &T::issue_count).usize(),
                                            field("plugin_count", &T::plugin_count).usize(),
                                            field("sample_count", &T::sample_count).usize(),
                                            field("fl_version", &T::fl_version),
                                            field("tempo_bpm", &T::tempo_bpm).may_be_left_off(),
                                            field("tempo_min_bpm", &T::tempo_min_bpm).may_be_left_off(),
                                            field("tempo_max_bpm", &T::tempo_max_bpm).may_be_left_off(),
                                            field("time_signature", &T::time_signature).may_be_left_off(),
                                            field("musical_key", &T::musical_key).may_be_left_off(),
                                            field("key_analysis", &T::key_analysis).may_be_left_off()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<bl::CachedAnalysis> {
  using T = bl::CachedAnalysis;
  static constexpr std::string_view name = "CachedAnalysis";
  static constexpr auto fields = std::tuple{field("fingerprint", &T::fingerprint),
                                            field("analysis_revision", &T::analysis_revision).defaulted(),
                                            field("summary", &T::summary)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<bl::RegisteredRoot> {
  using T = bl::RegisteredRoot;
  static constexpr std::string_view name = "RegisteredRoot";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("path", &T::path)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<bl::KnownProject> {
  using T = bl::KnownProject;
  static constexpr std::string_view name = "KnownProject";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("root_id", &T::root_id),
                                            field("path", &T::path),
                                            field("modified_at_ms", &T::modified_at_ms),
                                            field("size", &T::size),
                                            field("fingerprint", &T::fingerprint),
                                            field("content_sha256", &T::content_sha256).may_be_left_off()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<bl::LibraryStore> {
  using T = bl::LibraryStore;
  static constexpr std::string_view name = "LibraryStore";
  static constexpr auto fields = std::tuple{field("version", &T::version), field("roots", &T::roots),
                                            field("known_projects", &T::known_projects).defaulted(),
                                            field("manual_audio_overrides", &T::manual_audio_overrides).defaulted(),
                                            field("analysis_cache", &T::analysis_cache).defaulted()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

namespace {
// Only the version of a stored library, to recognise a file of a newer format.
struct StoredVersion {
  std::optional<std::uint64_t> version;
};
}  // namespace

template <>
struct brisel::json::RecordTraits<StoredVersion> {
  static constexpr std::string_view name = "LibraryStore";
  static constexpr auto fields = std::tuple{field("version", &StoredVersion::version)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<bl::LibraryRootStatus> {
  using T = bl::LibraryRootStatus;
  static constexpr std::string_view name = "LibraryRootStatus";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("path", &T::path),
                                            field("available", &T::available), field("message", &T::message)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<bl::LibraryProjectEntry> {
  using T = bl::LibraryProjectEntry;
  static constexpr std::string_view name = "LibraryProjectEntry";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("path", &T::path),
                                            field("display_name", &T::display_name),
                                            field("relative_path", &T::relative_path),
                                            field("modified_at_ms", &T::modified_at_ms),
                                            field("size", &T::size),
                                            field("root_id", &T::root_id),
                                            field("fingerprint", &T::fingerprint),
                                            field("source_kind", &T::source_kind),
                                            field("cached_analysis_state", &T::cached_analysis_state),
                                            field("analysis_summary", &T::analysis_summary),
                                            field("preview_audio_override", &T::preview_audio_override)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<bl::LibraryView> {
  using T = bl::LibraryView;
  static constexpr std::string_view name = "LibraryView";
  static constexpr auto fields = std::tuple{field("roots", &T::roots), field("projects", &T::projects)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<bl::LatestExportAudio> {
  using T = bl::LatestExportAudio;
  static constexpr std::string_view name = "LatestExportAudio";
  static constexpr auto fields = std::tuple{field("path", &T::path),
                                            field("display_name", &T::display_name),
                                            field("modified_at_ms", &T::modified_at_ms),
                                            field("duration_seconds", &T::duration_seconds),
                                            field("manual_override", &T::manual_override),
                                            field("selection_reason", &T::selection_reason)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<bl::ProjectPreview> {
  using T = bl::ProjectPreview;
  static constexpr std::string_view name = "ProjectPreview";
  static constexpr auto fields = std::tuple{field("project", &T::project), field("root_path", &T::root_path),
                                            field("latest_export_audio", &T::latest_export_audio)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<bl::LibraryError> {
  using T = bl::LibraryError;
  static constexpr std::string_view name = "LibraryError";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), field("message", &T::message), field("detail", &T::detail)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::project_library {

Result<LibraryStore, std::string> read_library_store(std::string_view text) {
  auto store = json::read<LibraryStore>(text);
  if (!store) return fail(store.error().to_string());
  return std::move(*store);
}

std::optional<std::uint64_t> read_library_store_version(std::string_view text) {
  auto v = json::read<StoredVersion>(text);
  if (!v) return std::nullopt;
  return v->version;
}

Result<std::string, std::string> write_library_store(const LibraryStore& store) {
  try {
    return json::write_pretty(store);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<AnalysisSummary, std::string> read_analysis_summary(std::string_view text) {
  auto summary = json::read<AnalysisSummary>(text);
  if (!summary) return fail(summary.error().to_string());
  return std::move(*summary);
}

std::string write_library_view(const LibraryView& view) { return json::write_compact(view); }
std::string write_project_entry(const LibraryProjectEntry& entry) { return json::write_compact(entry); }
std::string write_project_preview(const ProjectPreview& preview) { return json::write_compact(preview); }
// The failure object keeps its keys in ascending order: detail, kind, message.
std::string write_library_error(const LibraryError& error) { return json::write_canonical(error); }

}  // namespace brisel::project_library

#include "project_library/commands.hpp"

namespace brisel::project_library {

Result<AnalysisSummary, std::string> analysis_summary_argument(const json::Value& value) {
  auto summary = json::from_value<AnalysisSummary>(value);
  if (!summary) return fail(summary.error().to_string());
  return std::move(*summary);
}

}  // namespace brisel::project_library
