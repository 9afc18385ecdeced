// The page's Project Doctor commands: analysing a project and reopening its cached report.

#include "project_doctor/commands.hpp"

#include "core/text.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "platform/known_folders.hpp"
#include "preferences/preferences.hpp"
#include "project_doctor/analysis.hpp"
#include "project_doctor/records_traits.hpp"

namespace brisel::project_doctor {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;

struct SourceArgs {
  std::string path;
  std::optional<std::string> candidate_id;
  static constexpr auto fields() {
    return std::tuple{field("path", &SourceArgs::path), field("candidateId", &SourceArgs::candidate_id)};
  }
};

// The running client's Engine, saved plug-in folders and local data folder. Without a known
// sidecar folder the run itself reports the Engine as not startable.
DoctorHost client_host(desktop::App& app) {
  DoctorHost host;
  if (auto engine = engine::engine_host_beside_executable()) host.engine = std::move(*engine);
  desktop::App* handle = &app;
  host.plugin_root_args = [handle] { return preferences::doctor_plugin_root_args(handle); };
  host.local_app_data_dir = []() -> Result<std::filesystem::path, std::string> {
    auto dir = platform::local_data_dir(platform::client_app_id);
    if (!dir) return fail(dir.error().message);
    return *dir;
  };
  return host;
}

// The page names the source by its lossless path text; the analysis reads its bytes.
std::string local_path(const std::string& page_path) { return text::path_from_text(page_path).native(); }

Result<ProjectDoctorReport, DoctorError> analyze(desktop::App& app, const SourceArgs& a) {
  return analyze_project_source(client_host(app), local_path(a.path), a.candidate_id);
}

Result<std::optional<CachedDoctorReport>, DoctorError> cached(desktop::App& app, const SourceArgs& a) {
  return lookup_cached_project_analysis(client_host(app), local_path(a.path), a.candidate_id);
}

DoctorError analysis_stopped(const runtime::TaskFailure& f) {
  return DoctorError{"internal", "Project Doctor stopped before the analysis finished.", f.message};
}
commands::Reply no_cached_report(const runtime::TaskFailure&) { return commands::Reply{true, "null"}; }

}  // namespace

const commands::CommandTable& command_table() {
  static constexpr commands::CommandRow rows[] = {
      row<&analyze>("analyze_project", task_blocking),
      commands::stopped_as(row<&cached>("get_cached_project_analysis", task_blocking), &no_cached_report),
  };
  static constexpr commands::CommandTable table{"project_doctor", &commands::stopped<&analysis_stopped>, rows};
  return table;
}

}  // namespace brisel::project_doctor
