// The page's library commands: the registered folders, their projects, previews and the
// analysis summaries the page records.

#include "desktop/command_binding.hpp"
#include "core/runtime/runtime.hpp"
#include "project_library/commands.hpp"
#include "project_library/errors.hpp"
#include "project_library/library.hpp"
#include "project_library/records_traits.hpp"

namespace brisel::project_library {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;

// `fields()` pairs the page's member name with the C++ member, here and in the structs below. The
// page writes camel case, so `rootId` fills `root_id`; changing the string breaks the page's
// calls, while renaming the C++ member does not.
struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};
struct RootArgs {
  std::string root_id;
  static constexpr auto fields() { return std::tuple{field("rootId", &RootArgs::root_id)}; }
};
struct ProjectArgs {
  std::string project_id;
  static constexpr auto fields() { return std::tuple{field("projectId", &ProjectArgs::project_id)}; }
};
struct OverrideArgs {
  std::string project_id;
  std::optional<std::string> path;  // missing or null clears the override
  static constexpr auto fields() {
    return std::tuple{field("projectId", &OverrideArgs::project_id), field("path", &OverrideArgs::path)};
  }
};
// The fingerprint travels beside the summary as a value of its own, and both are passed on
// unchanged when the analysis is recorded.
struct AnalysisArgs {
  std::string project_id;
  std::string fingerprint;
  AnalysisSummary summary;  // object or array form
  static constexpr auto fields() {
    return std::tuple{field("projectId", &AnalysisArgs::project_id), field("fingerprint", &AnalysisArgs::fingerprint),
                      field("summary", &AnalysisArgs::summary)};
  }
};

// The functions from here on are adapters: a table row binds a function taking the state and one
// argument struct, while the library functions take separate values. They add no checks, so
// failures come straight from the library.
Result<LibraryView, LibraryError> register_folder(ProjectLibraryState& s, const PathArgs& a) {
  return register_root(s, a.path);
}
// Like registering, removing answers with a whole `LibraryView`, so the page gets a view back
// rather than a bare success.
Result<LibraryView, LibraryError> remove_folder(ProjectLibraryState& s, const RootArgs& a) {
  return remove_root(s, a.root_id);
}
// A `Status` carries no value on success; the page learns only whether the call failed, and with
// which error.
Status<LibraryError> open_folder(ProjectLibraryState& s, const RootArgs& a) { return open_root_folder(s, a.root_id); }
Status<LibraryError> open_project(ProjectLibraryState& s, const ProjectArgs& a) {
  return open_project_source(s, a.project_id);
}
Status<LibraryError> reveal_project(ProjectLibraryState& s, const ProjectArgs& a) {
  return reveal_project_in_file_manager(s, a.project_id);
}
Result<ProjectPreview, LibraryError> preview(ProjectLibraryState& s, const ProjectArgs& a) {
  return project_preview(s, a.project_id);
}
// Passes an absent `path` on as it is, which is how an override gets cleared. The reply has the
// same type as that of `preview`.
Result<ProjectPreview, LibraryError> set_override(ProjectLibraryState& s, const OverrideArgs& a) {
  return set_audio_override(s, a.project_id, a.path);
}
// Runs no Engine analysis itself. It answers with the project's entry, and the summary arrives
// later through the separate `record_analysis` command.
Result<LibraryProjectEntry, LibraryError> prepare_analysis(ProjectLibraryState& s, const ProjectArgs& a) {
  return prepare_project_analysis(s, a.project_id);
}
Status<LibraryError> record_analysis(ProjectLibraryState& s, const AnalysisArgs& a) {
  return record_project_analysis_summary(s, a.project_id, a.fingerprint, a.summary);
}
// The start-up notice (settings that were damaged and set aside), or none.
Result<std::optional<LibraryError>, LibraryError> notice(ProjectLibraryState& s) { return s.settings_notice(); }

// Gives a task that broke off the same error type as an ordinary library failure, so the page
// handles both alike. It serves the whole table, as no row here sets its own reply.
LibraryError stopped(const runtime::TaskFailure& f) { return errors::operation_stopped(f.message); }

}  // namespace

// Both arrays of data are static, so the returned reference stays valid after the call.
const commands::CommandTable& command_table() {
  // The strings are the names the page calls and often differ from the function names:
  // `register_folder` answers to `register_project_root`. Every row runs as a blocking task except
  // the last, which only asks the state for its notice and runs synchronously.
  static constexpr commands::CommandRow rows[] = {
      row<&read_project_library>("get_project_library", task_blocking, {"app"}),
      row<&refresh_library>("refresh_project_library", task_blocking, {"app"}),
      row<&register_folder>("register_project_root", task_blocking, {"app"}),
      row<&remove_folder>("remove_project_root", task_blocking, {"app"}),
      row<&open_folder>("open_project_root", task_blocking, {"app"}),
      row<&open_project>("open_library_project", task_blocking, {"app"}),
      row<&reveal_project>("reveal_library_project", task_blocking, {"app"}),
      row<&preview>("get_project_preview", task_blocking, {"app"}),
      row<&set_override>("set_preview_audio_override", task_blocking, {"app"}),
      row<&prepare_analysis>("prepare_library_project_analysis", task_blocking, {"app"}),
      row<&record_analysis>("record_project_analysis", task_blocking, {"app"}),
      row<&notice>("get_project_library_notice", sync, {"app"}),
  };
  static constexpr commands::CommandTable table{"project_library", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::project_library
