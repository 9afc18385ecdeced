/*
 * Holds the plain value types that the library stores, passes between its operations and shows to
 * the page. `LibraryStore` is the root of what is saved, while `LibraryView` and `ProjectPreview`
 * gather what is shown. The types have no behaviour beyond memberwise equality, which takes in a
 * newly added field by itself. An empty optional means that the value is not there, as distinct
 * from zero or an empty text.
 */
#pragma once
// The records of "project-library.json" and the views the page sees.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::project_library {

struct MusicalKeyAnalysis {
  std::string root;
  std::string mode;
  // Equality compares this number exactly, so two results that differ in the last bit are unequal,
  // and a NaN makes a record unequal even to itself.
  double confidence = 0;
  std::optional<std::string> certainty;
  std::string source;
  std::string algorithm;
  friend bool operator==(const MusicalKeyAnalysis&, const MusicalKeyAnalysis&) = default;
};

struct AnalysisSummary {
  std::string playback_risk;
  std::string portability_risk;
  std::uint64_t issue_count = 0;
  std::uint64_t plugin_count = 0;
  std::uint64_t sample_count = 0;
  std::optional<std::string> fl_version;
  std::optional<double> tempo_bpm;
  std::optional<double> tempo_min_bpm;
  std::optional<double> tempo_max_bpm;
  std::optional<std::string> time_signature;
  std::optional<std::string> musical_key;
  std::optional<MusicalKeyAnalysis> key_analysis;
  friend bool operator==(const AnalysisSummary&, const AnalysisSummary&) = default;
};

// The analysis revision that every recording carries; other revisions are dropped.
inline constexpr std::uint32_t current_analysis_revision = 3;

struct CachedAnalysis {
  std::string fingerprint;
  // Starts at 0, which differs from `current_analysis_revision`, so an entry whose revision was
  // never set does not pass as current.
  std::uint32_t analysis_revision = 0;
  AnalysisSummary summary;
  friend bool operator==(const CachedAnalysis&, const CachedAnalysis&) = default;
};

struct RegisteredRoot {
  std::string id;
  std::string path;
  friend bool operator==(const RegisteredRoot&, const RegisteredRoot&) = default;
};

struct KnownProject {
  std::string id;
  std::string root_id;
  std::string path;
  std::uint64_t modified_at_ms = 0;
  std::uint64_t size = 0;
  std::string fingerprint;
  std::optional<std::string> content_sha256;
  friend bool operator==(const KnownProject&, const KnownProject&) = default;
};

inline constexpr std::uint32_t library_store_version = 1;

struct LibraryStore {
  std::uint32_t version = library_store_version;
  // The order of the roots counts in equality. The maps below are sorted by key, so the order in
  // which their entries were added makes no difference.
  std::vector<RegisteredRoot> roots;
  std::map<std::string, KnownProject> known_projects;
  std::map<std::string, std::string> manual_audio_overrides;
  std::map<std::string, CachedAnalysis> analysis_cache;
  friend bool operator==(const LibraryStore&, const LibraryStore&) = default;
};

// The failure of every library operation.
struct LibraryError {
  // Errors are built by position, as kind, message and detail. All three accept a text, so
  // swapping fields would still compile and put the wrong words in each.
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

struct LibraryRootStatus {
  std::string id;
  std::string path;
  bool available = false;
  std::optional<std::string> message;
  friend bool operator==(const LibraryRootStatus&, const LibraryRootStatus&) = default;
};

struct LibraryProjectEntry {
  std::string id;
  std::string path;
  std::string display_name;
  std::string relative_path;
  // The automatic preview choice measures the age of audio files against this time.
  std::uint64_t modified_at_ms = 0;
  std::uint64_t size = 0;
  std::string root_id;
  std::string fingerprint;
  std::string source_kind;            // "loose-flp" or "zip"
  std::string cached_analysis_state;  // "cached" or "not_analyzed"
  std::optional<AnalysisSummary> analysis_summary;
  std::optional<std::string> preview_audio_override;
  friend bool operator==(const LibraryProjectEntry&, const LibraryProjectEntry&) = default;
};

struct LibraryView {
  std::vector<LibraryRootStatus> roots;
  std::vector<LibraryProjectEntry> projects;
  friend bool operator==(const LibraryView&, const LibraryView&) = default;
};

struct LatestExportAudio {
  std::string path;
  std::string display_name;
  std::uint64_t modified_at_ms = 0;
  // Filled only for WAV files whose headers give a duration; an MP3 leaves it empty.
  std::optional<double> duration_seconds;
  bool manual_override = false;
  std::string selection_reason;
  friend bool operator==(const LatestExportAudio&, const LatestExportAudio&) = default;
};

struct ProjectPreview {
  LibraryProjectEntry project;
  std::string root_path;
  std::optional<LatestExportAudio> latest_export_audio;
  friend bool operator==(const ProjectPreview&, const ProjectPreview&) = default;
};

}  // namespace brisel::project_library
