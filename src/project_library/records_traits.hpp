/*
 * Gives the JSON layer a compile-time table for each library record, pairing the key in the text
 * with the C++ member that holds the value. The reading and writing functions of records_json.hpp
 * need no per-record parsing code, as the tables carry the keys, their order and the accepted
 * forms. Tables of records nested in others come first, since C++ wants an explicit specialization
 * declared before the first use that would instantiate it. The stored records accept an array form
 * as well as an object, while the replies to the page do not.
 */
#pragma once
// The record tables of the library's records: the store file, the page's replies and the
// failure.

#include "core/json/json.hpp"
#include "project_library/records.hpp"

template <>
struct brisel::json::RecordTraits<brisel::project_library::MusicalKeyAnalysis> {
  using T = brisel::project_library::MusicalKeyAnalysis;
  static constexpr std::string_view name = "MusicalKeyAnalysis";
  // The string is the stored key and the pointer is the member, so renaming the member in C++
  // leaves saved files readable, while changing the string changes the format.
  static constexpr auto fields = std::tuple{json::field("root", &T::root),
                                            json::field("mode", &T::mode),
                                            json::field("confidence", &T::confidence),
                                            json::field("certainty", &T::certainty).may_be_left_off(),
                                            json::field("source", &T::source),
                                            json::field("algorithm", &T::algorithm)};
  // A member with no entry in the table is passed over on reading. The record has nowhere to keep
  // it, so writing the record again does not bring it back.
  static constexpr Unknown unknown = json::Unknown::skip;
  // An array carries no keys, so its elements can be told apart only by the order of the fields
  // above: here the first is the root and the second the mode. Reordering or inserting fields
  // would change the meaning of arrays already written.
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::AnalysisSummary> {
  using T = brisel::project_library::AnalysisSummary;
  static constexpr std::string_view name = "AnalysisSummary";
  // The same summary is kept in the analysis cache and copied into the project entries sent to the
  // page, so a key changed here changes both the store file and the reply.
  static constexpr auto fields = std::tuple{json::field("playback_risk", &T::playback_risk),
                                            json::field("portability_risk", &T::portability_risk),
                                            json::field("issue_count", &T::issue_count).usize(),
                                            json::field("plugin_count", &T::plugin_count).usize(),
                                            json::field("sample_count", &T::sample_count).usize(),
                                            json::field("fl_version", &T::fl_version),
                                            json::field("tempo_bpm", &T::tempo_bpm).may_be_left_off(),
                                            json::field("tempo_min_bpm", &T::tempo_min_bpm).may_be_left_off(),
                                            json::field("tempo_max_bpm", &T::tempo_max_bpm).may_be_left_off(),
                                            json::field("time_signature", &T::time_signature).may_be_left_off(),
                                            json::field("musical_key", &T::musical_key).may_be_left_off(),
                                            json::field("key_analysis", &T::key_analysis).may_be_left_off()};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::CachedAnalysis> {
  using T = brisel::project_library::CachedAnalysis;
  static constexpr std::string_view name = "CachedAnalysis";
  // The scan keeps a cached analysis only while its fingerprint equals that of the known project
  // with its id and its revision equals `current_analysis_revision`. Both must therefore survive a
  // save and a load unchanged, or the next scan drops the summary.
  static constexpr auto fields = std::tuple{json::field("fingerprint", &T::fingerprint),
                                            json::field("analysis_revision", &T::analysis_revision).defaulted(),
                                            json::field("summary", &T::summary)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::RegisteredRoot> {
  using T = brisel::project_library::RegisteredRoot;
  static constexpr std::string_view name = "RegisteredRoot";
  // Known projects refer to their root by this id. The path is the root's final form: the scan
  // resolves it again and does not walk a root that now resolves elsewhere.
  static constexpr auto fields = std::tuple{json::field("id", &T::id), json::field("path", &T::path)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::KnownProject> {
  using T = brisel::project_library::KnownProject;
  static constexpr std::string_view name = "KnownProject";
  // The fingerprint has two forms. A hashed project with digest "ab12" gets the fingerprint
  // "sha256:ab12" and the `content_sha256` "ab12"; any other gets a change stamp made from size
  // and modified time, and no digest. Time and size also find moved projects: a file at a new path
  // with time 5000 and size 900 can keep an old id if exactly one unclaimed entry of its root has
  // that pair, but two such entries give it a new id.
  static constexpr auto fields = std::tuple{json::field("id", &T::id),
                                            json::field("root_id", &T::root_id),
                                            json::field("path", &T::path),
                                            json::field("modified_at_ms", &T::modified_at_ms),
                                            json::field("size", &T::size),
                                            json::field("fingerprint", &T::fingerprint),
                                            json::field("content_sha256", &T::content_sha256).may_be_left_off()};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::LibraryStore> {
  using T = brisel::project_library::LibraryStore;
  static constexpr std::string_view name = "LibraryStore";
  // The maps have different keys: `known_projects` goes by path text, the overrides and the
  // analysis cache by project id. A moved project that keeps its id therefore keeps its override
  // too, though its key in the first map changes.
  static constexpr auto fields =
      std::tuple{json::field("version", &T::version), json::field("roots", &T::roots),
                 json::field("known_projects", &T::known_projects).defaulted(),
                 json::field("manual_audio_overrides", &T::manual_audio_overrides).defaulted(),
                 json::field("analysis_cache", &T::analysis_cache).defaulted()};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::LibraryRootStatus> {
  using T = brisel::project_library::LibraryRootStatus;
  static constexpr std::string_view name = "LibraryRootStatus";
  // A root that could not be walked, or was walked only in part, is reported as unavailable with
  // the reason in `message`. A fully scanned root has no message unless `build_view` adds a note.
  static constexpr auto fields =
      std::tuple{json::field("id", &T::id), json::field("path", &T::path), json::field("available", &T::available),
                 json::field("message", &T::message)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::LibraryProjectEntry> {
  using T = brisel::project_library::LibraryProjectEntry;
  static constexpr std::string_view name = "LibraryProjectEntry";
  // `path` stays lossless because commands are given it back, while `display_name` and
  // `relative_path` are for the screen and may hold U+FFFD. For "/music/a/b.flp" under the root
  // "/music" the relative path is "a/b.flp". `analysis_summary` is filled just when the state is
  // "cached"; otherwise the state is "not_analyzed".
  static constexpr auto fields = std::tuple{json::field("id", &T::id),
                                            json::field("path", &T::path),
                                            json::field("display_name", &T::display_name),
                                            json::field("relative_path", &T::relative_path),
                                            json::field("modified_at_ms", &T::modified_at_ms),
                                            json::field("size", &T::size),
                                            json::field("root_id", &T::root_id),
                                            json::field("fingerprint", &T::fingerprint),
                                            json::field("source_kind", &T::source_kind),
                                            json::field("cached_analysis_state", &T::cached_analysis_state),
                                            json::field("analysis_summary", &T::analysis_summary),
                                            json::field("preview_audio_override", &T::preview_audio_override)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::LibraryView> {
  using T = brisel::project_library::LibraryView;
  static constexpr std::string_view name = "LibraryView";
  // `build_view` lists projects of completely scanned roots, newest first and by path where times
  // are equal: b at 200, c at 100 and a at 200 come out as a, b, c.
  static constexpr auto fields = std::tuple{json::field("roots", &T::roots), json::field("projects", &T::projects)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::LatestExportAudio> {
  using T = brisel::project_library::LatestExportAudio;
  static constexpr std::string_view name = "LatestExportAudio";
  static constexpr auto fields = std::tuple{json::field("path", &T::path),
                                            json::field("display_name", &T::display_name),
                                            json::field("modified_at_ms", &T::modified_at_ms),
                                            json::field("duration_seconds", &T::duration_seconds),
                                            json::field("manual_override", &T::manual_override),
                                            json::field("selection_reason", &T::selection_reason)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::ProjectPreview> {
  using T = brisel::project_library::ProjectPreview;
  static constexpr std::string_view name = "ProjectPreview";
  // Nested records take their form from their own tables, so a key changed there changes this
  // reply as well.
  static constexpr auto fields =
      std::tuple{json::field("project", &T::project), json::field("root_path", &T::root_path),
                 json::field("latest_export_audio", &T::latest_export_audio)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::project_library::LibraryError> {
  using T = brisel::project_library::LibraryError;
  static constexpr std::string_view name = "LibraryError";
  static constexpr auto fields =
      // In key order: the form the page has always received.
      std::tuple{json::field("detail", &T::detail), json::field("kind", &T::kind), json::field("message", &T::message)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
