#include "project_library/commands.hpp"

#include <exception>

#include "core/json/json.hpp"
#include "project_library/errors.hpp"
#include "project_library/records_json.hpp"

namespace brisel::project_library {

namespace {

std::string to_json(const LibraryView& v) { return write_library_view(v); }
std::string to_json(const ProjectPreview& v) { return write_project_preview(v); }
std::string to_json(const LibraryProjectEntry& v) { return write_project_entry(v); }

// Runs one operation; an operation that ends by exception answers as a stopped task.
template <class Op>
CommandReply run(Op op) {
  try {
    auto result = op();
    if (!result) return fail(write_library_error(result.error()));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return std::string("null");
    } else {
      return to_json(*result);
    }
  } catch (const std::exception& e) {
    return fail(library_task_stopped(e.what()));
  } catch (...) {
    return fail(library_task_stopped("unknown failure"));
  }
}

}  // namespace

std::string library_task_stopped(std::string detail) {
  return write_library_error(errors::operation_stopped(std::move(detail)));
}

CommandReply get_project_library_command(ProjectLibraryState& state) {
  return run([&] { return scan_project_library(state); });
}
CommandReply refresh_project_library_command(ProjectLibraryState& state) {
  return run([&] { return refresh_library(state); });
}
CommandReply register_project_root_command(ProjectLibraryState& state, const std::string& path) {
  return run([&] { return register_root(state, path); });
}
CommandReply remove_project_root_command(ProjectLibraryState& state, const std::string& root_id) {
  return run([&] { return remove_root(state, root_id); });
}
CommandReply open_project_root_command(ProjectLibraryState& state, const std::string& root_id) {
  return run([&] { return open_root_folder(state, root_id); });
}
CommandReply open_library_project_command(ProjectLibraryState& state, const std::string& project_id) {
  return run([&] { return open_project_source(state, project_id); });
}
CommandReply reveal_library_project_command(ProjectLibraryState& state, const std::string& project_id) {
  return run([&] { return reveal_project_in_file_manager(state, project_id); });
}
CommandReply get_project_preview_command(ProjectLibraryState& state, const std::string& project_id) {
  return run([&] { return project_preview(state, project_id); });
}
CommandReply set_preview_audio_override_command(ProjectLibraryState& state, const std::string& project_id,
                                                const std::optional<std::string>& path) {
  return run([&] { return set_audio_override(state, project_id, path); });
}
CommandReply prepare_library_project_analysis_command(ProjectLibraryState& state, const std::string& project_id) {
  return run([&] { return prepare_project_analysis(state, project_id); });
}
CommandReply record_project_analysis_command(ProjectLibraryState& state, const std::string& project_id,
                                             const std::string& fingerprint, const AnalysisSummary& summary) {
  return run([&] { return record_project_analysis_summary(state, project_id, fingerprint, summary); });
}
CommandReply get_project_library_notice_command(ProjectLibraryState& state) {
  const auto notice = state.settings_notice();
  return notice ? write_library_error(*notice) : std::string("null");
}

}  // namespace brisel::project_library
