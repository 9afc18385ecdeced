// Project Doctor's analysis and report cache.

#include "project_doctor/analysis.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "core/ids.hpp"
#include "core/json/json.hpp"
#include "core/state_file.hpp"
#include "project_library/file_system.hpp"
#include "project_library/fingerprint.hpp"

namespace brisel::project_doctor {
namespace fs = std::filesystem;

namespace {

// A null pointer in the host selects the real file system; the same holds for the project sources
// below.
fs_seam::FileSystem& files_of(const DoctorHost& host) { return host.files ? *host.files : fs_seam::real(); }
project_library::FileSystem& sources_of(const DoctorHost& host) {
  return host.sources ? *host.sources : project_library::system_file_system();
}

// Any read failure becomes nullopt, which the callers treat as "do not use or fill the cache", not
// as an error.
std::optional<std::string> fingerprint(const DoctorHost& host, const std::string& path) {
  auto fp = project_library::read_stable_project_fingerprint(sources_of(host), path);
  if (!fp) return std::nullopt;
  return std::move(fp->sha256);
}

// The operating system's final name of the file, links resolved (the file must exist).
std::optional<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// True for an empty view, so callers have to fix the length first.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<64 hex>.<uuid v4>.tmp", as the writer names its temporary files.
bool is_cache_temporary_name(std::string_view name) {
  // The length, 105, is tested first, which keeps name[64] and the later substr calls in range.
  // The uuid occupies positions 65 to 100.
  if (name.size() != 64 + 1 + 36 + 4 || !name.ends_with(".tmp") || name[64] != '.') return false;
  if (!is_lower_hex(name.substr(0, 64))) return false;
  const std::string_view uuid = name.substr(65, 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !is_lower_hex(uuid.substr(i, 1))) return false;
  }
  return true;
}

// Looks at the last path component alone and ignores ASCII case: "a.b/Song.ZIP" is true, while
// ".zip" by itself is a name without an extension and gives false.
bool has_zip_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == "zip";
}

}  // namespace

// Builds a JSON array, such as ["/p/a",null,["--plugin-root","/v"],"1.0"], so that neighbouring
// parts cannot run together and an absent candidate differs from an empty one. The client version
// is part of the key, so another version does not find these reports.
std::optional<std::string> doctor_cache_key(const std::string& canonical, const std::optional<std::string>& candidate,
                                            const std::vector<std::string>& plugin_root_args,
                                            std::string_view client_version) {
  // JSON text must be UTF-8, and a path on disk need not be. Without a key the analysis still
  // runs, just uncached.
  if (!engine::is_valid_utf8(canonical)) return std::nullopt;
  if (candidate && !engine::is_valid_utf8(*candidate)) return std::nullopt;
  for (const auto& arg : plugin_root_args)
    if (!engine::is_valid_utf8(arg)) return std::nullopt;
  nlohmann::json key = nlohmann::json::array();
  key.push_back(canonical);
  key.push_back(candidate ? nlohmann::json(*candidate) : nlohmann::json(nullptr));
  key.push_back(plugin_root_args);
  key.push_back(std::string(client_version));
  return json::write_compact(json::Value(std::move(key)));
}

namespace {

using RootArgs = Result<std::vector<std::string>, DoctorError>;

// No callback means no folders and is a success. A callback that fails is different: it leaves the
// caller without a cache path.
RootArgs read_root_args(const DoctorHost& host) {
  if (!host.plugin_root_args) return std::vector<std::string>{};
  return host.plugin_root_args();
}

// The cache path for plug-in folder arguments already read.
std::optional<fs::path> cache_path_with(const DoctorHost& host, const std::string& path,
                                        const std::optional<std::string>& candidate, const RootArgs& roots) {
  auto canonical = canonical_path(path);
  if (!canonical || !roots) return std::nullopt;
  auto key = doctor_cache_key(*canonical, candidate, *roots, host.client_version);
  if (!key) return std::nullopt;
  if (!host.local_app_data_dir) return std::nullopt;
  auto dir = host.local_app_data_dir();
  if (!dir) return std::nullopt;
  // The key contains slashes and can be long, so its hash serves as the file name. The 64 digits
  // are also what the temporary name starts with.
  return *dir / std::string(cache_folder_name) / (digest::sha256_hex(*key) + ".json");
}

}  // namespace

std::optional<fs::path> doctor_report_cache_path(const DoctorHost& host, const std::string& path,
                                                 const std::optional<std::string>& candidate) {
  if (!canonical_path(path)) return std::nullopt;  // the folders are not read for a missing source
  return cache_path_with(host, path, candidate, read_root_args(host));
}

// A hit needs a readable file, the current revision and a source whose hash still equals the
// stored one. Anything else is a miss, so the caller simply has no cached report.
std::optional<CachedDoctorReport> load_cached_doctor_report(const DoctorHost& host, const fs::path& cache_path,
                                                            const std::string& source_path) {
  // One open of the file itself: a link, a FIFO or a file over the limit is a miss.
  auto bytes = files_of(host).read_regular_file(cache_path, max_cache_file_bytes);
  if (!bytes) return std::nullopt;
  auto file = read_doctor_cache_file(*bytes);
  if (!file || file->revision != cache_revision) return std::nullopt;
  // The file name depends on the source's path, not its contents, so an edited project finds its
  // old report here and is turned away by the hash.
  auto now = fingerprint(host, source_path);
  if (!now || *now != file->source_sha256) return std::nullopt;
  return std::move(file->value);
}

// Builds the document, makes room for it, then replaces the file. False means nothing was cached.
bool write_doctor_report_cache(const DoctorHost& host, const fs::path& cache_path, const std::string& source_sha256,
                               const ProjectDoctorReport& report) {
  fs_seam::FileSystem& files = files_of(host);
  const auto now = host.clock ? host.clock() : std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  // A time before 1970 would turn into a huge number in the unsigned cast below.
  if (since_epoch.count() < 0) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

  const std::string document =
      write_doctor_cache_file(DoctorCacheFile{cache_revision, source_sha256, {report, static_cast<std::uint64_t>(ms)}});
  if (document.size() > max_cache_file_bytes) return false;

  const fs::path folder = cache_path.parent_path();
  if (!files.create_directories(folder)) return false;
  auto listed = files.list_directory(folder);
  if (!listed) return false;

  struct Candidate {
    fs::path path;
    std::uint64_t size;
    std::int64_t mtime_ns;
  };
  std::vector<Candidate> candidates;
  // In nanoseconds since the epoch, to match mtime_ns. A younger temporary file may belong to a
  // write still in progress, so it is kept.
  const std::int64_t stale_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - stale_temporary_age).count();
  for (const auto& e : *listed) {
    // Folders and links are neither counted nor removed.
    if (e.type != fs_seam::EntryType::regular) continue;
    if (is_cache_temporary_name(e.name)) {
      // A write that failed without cleaning up (or a client that ended mid-write).
      if (e.mtime_ns < stale_before) (void)files.remove(folder / e.name);
      continue;
    }
    if (fs::path(e.name).extension() == ".json") candidates.push_back({folder / e.name, e.size, e.mtime_ns});
  }
  // Oldest first, by modification time: reports are dropped by when they were written, not by when
  // they were last read.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns < b.mtime_ns; });

  // Includes an earlier report at cache_path, which still exists beside the temporary file until
  // it is replaced.
  std::uint64_t total = 0;
  for (const auto& c : candidates) total += c.size;
  // Unsigned subtraction: it relies on the file limit checked above being no larger than the
  // folder limit. With a limit of 100 and a document of 30, a total of 80 does not fit; removing a
  // file of 15 leaves 65, which does.
  const auto fits = [&] { return total <= max_cache_folder_bytes - document.size(); };
  for (const auto& c : candidates) {
    if (fits()) break;
    // A file that cannot be removed stays in the total, and the loop tries the next one.
    if (files.remove(c.path)) total -= std::min(total, c.size);
  }
  if (!fits()) return false;

  // Must keep the form is_cache_temporary_name accepts, or leftovers would not be cleaned up. The
  // uuid keeps simultaneous writers apart.
  const fs::path temporary = folder / (cache_path.stem().string() + "." + ids::uuid_v4() + ".tmp");
  state_file::ReplacePlan plan;
  plan.temporary = temporary;
  // Refuses a name that already exists. If this step fails, the file is not ours, hence the
  // exception in the clean-up below.
  plan.open = state_file::TemporaryOpen::create_new;
  plan.flush = true;
  auto replaced = state_file::replace(files, cache_path, document, plan);
  if (!replaced) {
    // Whatever step failed, the temporary file (if it was made) must not stay behind.
    if (replaced.error().step != state_file::Step::open_temporary) (void)files.remove(temporary);
    return false;
  }
  return true;
}

Result<ProjectDoctorReport, DoctorError> analyze_project_source(const DoctorHost& host, const std::string& path,
                                                                const std::optional<std::string>& candidate) {
  // Hashed before and after the run, so that a report on a source edited meanwhile is not stored
  // under either version.
  const auto before = fingerprint(host, path);
  // The saved folders are read once: the cache key names exactly the folders the Engine ran
  // with, even when Settings change them during the run.
  const RootArgs roots = read_root_args(host);
  const auto cache_path = cache_path_with(host, path, candidate, roots);
  // The Engine gets the roots read above, including a failed read. An error returns from here, so
  // a failed run is not cached.
  BRISEL_TRY(ProjectDoctorReport report, engine::run_project_doctor_engine(
                                             host.engine, path, candidate, [&roots]() -> RootArgs { return roots; },
                                             [](std::string_view out) { return read_project_doctor_report(out); }));
  const auto after = fingerprint(host, path);
  // The report must also name the hash seen here, except for a .zip source, where that comparison
  // is skipped.
  if (before && after && *before == *after && cache_path &&
      (has_zip_extension(path) || report.project.source_sha256 == *before))
    (void)write_doctor_report_cache(host, *cache_path, *after, report);
  return report;
}

// Does not start the Engine. The folders are read afresh, so changing them in Settings leads to a
// different cache file and usually a miss.
std::optional<CachedDoctorReport> lookup_cached_project_analysis(const DoctorHost& host, const std::string& path,
                                                                 const std::optional<std::string>& candidate) {
  const auto cache_path = doctor_report_cache_path(host, path, candidate);
  if (!cache_path) return std::nullopt;
  return load_cached_doctor_report(host, *cache_path, path);
}

}  // namespace brisel::project_doctor
