#pragma once
// Project Doctor's analysis and its per-user report cache.
//
// An analysis runs the Engine's `doctor` on one source and caches the report when the file held
// still during the run. The cache keeps one file per source, candidate, set of plug-in folders
// and client version in "doctor-reports" of the local application-data folder:
//
//   <64 hex>.json       {"revision":2,"source_sha256":...,"value":{"analyzed_at_ms":...,"report":...}}
//   <64 hex>.<uuid>.tmp a write in progress; taken over by one rename, removed when the write fails
//
// The folder holds at most 64 MiB of ".json" files (oldest deleted first) and no file larger than
// 8 MiB. A lookup answers the cached report only while the source is byte for byte the analysed
// file; no cache problem ever reaches the page.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine_bridge/engine.hpp"
#include "engine_bridge/doctor_errors.hpp"
#include "project_doctor/records.hpp"

namespace brisel::fs_seam {
class FileSystem;
}
namespace brisel::project_library {
class FileSystem;
}

namespace brisel::project_doctor {

inline constexpr std::string_view cache_folder_name = "doctor-reports";
inline constexpr std::uint64_t max_cache_file_bytes = 8'388'608;
inline constexpr std::uint64_t max_cache_folder_bytes = 67'108'864;
// Temporary files of failed writes older than this are removed by later writes.
inline constexpr std::chrono::hours stale_temporary_age{1};

// What an analysis reaches: the Engine, the saved plug-in folders, the local data folder, the
// file systems and the wall clock. Tests replace any of them.
struct DoctorHost {
  engine::EngineHost engine;
  std::function<Result<std::vector<std::string>, DoctorError>()> plugin_root_args;
  std::function<Result<std::filesystem::path, std::string>()> local_app_data_dir;
  fs_seam::FileSystem* files = nullptr;                          // the cache folder; null: the real one
  project_library::FileSystem* sources = nullptr;                // fingerprints; null: the real one
  std::function<std::chrono::system_clock::time_point()> clock;  // null: the system clock
  std::string client_version = "0.1.7";
};

// The cache key's bytes: [canonical path, candidate or null, [plug-in arguments], version].
// None when the canonical path is not valid UTF-8.
std::optional<std::string> doctor_cache_key(const std::string& canonical_path,
                                            const std::optional<std::string>& candidate,
                                            const std::vector<std::string>& plugin_root_args,
                                            std::string_view client_version);

// The cache file of a request, or none (source missing, folders unreadable, key not UTF-8,
// data folder unknown). Touches no file.
std::optional<std::filesystem::path> doctor_report_cache_path(const DoctorHost& host, const std::string& path,
                                                              const std::optional<std::string>& candidate);

// The cached report when the file is usable and its source unchanged; changes no file.
std::optional<CachedDoctorReport> load_cached_doctor_report(const DoctorHost& host,
                                                            const std::filesystem::path& cache_path,
                                                            const std::string& source_path);

// Replaces the cache file; false when any step stopped (the cache file is then unchanged).
bool write_doctor_report_cache(const DoctorHost& host, const std::filesystem::path& cache_path,
                               const std::string& source_sha256, const ProjectDoctorReport& report);

// The analysis (the Engine's failure is the only failure).
Result<ProjectDoctorReport, DoctorError> analyze_project_source(const DoctorHost& host, const std::string& path,
                                                                const std::optional<std::string>& candidate);

std::optional<CachedDoctorReport> lookup_cached_project_analysis(const DoctorHost& host, const std::string& path,
                                                                 const std::optional<std::string>& candidate);

}  // namespace brisel::project_doctor
