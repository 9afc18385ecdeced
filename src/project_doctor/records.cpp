// Reading and writing the Project Doctor report and the cache file.

#include "project_doctor/records.hpp"

#include "project_doctor/records_traits.hpp"

namespace brisel::project_doctor {

// A failed read comes back as plain text, so callers need not know the JSON reader's error type.
Result<ProjectDoctorReport, std::string> read_project_doctor_report(std::string_view bytes) {
  auto read = json::read<ProjectDoctorReport>(bytes);
  if (!read) return fail(read.error().to_string());
  return std::move(*read);
}

// Appends to `out` without clearing it, so text already there stays in front of the report.
void serialize_project_doctor_report(const ProjectDoctorReport& report, std::string& out) {
  out += json::write_compact(report);
}

std::string serialize_project_doctor_report(const ProjectDoctorReport& report) { return json::write_compact(report); }

std::string serialize_cached_doctor_report(const CachedDoctorReport& cached) { return json::write_compact(cached); }

// Checks the shape only. `revision` comes back as read and is not compared with `cache_revision`,
// so a file of revision 1 with the same members still reads successfully; the caller has to
// compare it.
Result<DoctorCacheFile, std::string> read_doctor_cache_file(std::string_view bytes) {
  auto read = json::read<DoctorCacheFile>(bytes);
  if (!read) return fail(read.error().to_string());
  return std::move(*read);
}

std::string write_doctor_cache_file(const DoctorCacheFile& file) { return json::write_canonical(file); }

}  // namespace brisel::project_doctor
