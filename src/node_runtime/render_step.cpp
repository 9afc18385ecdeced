/*
 * Turns the FL Studio installation found at call time into a reusable render callable; each call
 * of it fills a request for one project, runs it through a display launcher of its own and reports
 * only success or failure.
 */
#include "node_runtime/render_step.hpp"

#include "local_freeze/fl_studio_runner.hpp"

namespace brisel::node_runtime {

Result<node_agent::RenderProject, NodeFailureCode> fl_studio_render_step(
    const platform::Environment& environment, std::optional<std::filesystem::path> display_parent) {
  auto found = fl_studio_runner::discover_fl_studio(environment);
  if (!found) return fail(NodeFailureCode::invalid_request);
  background_render::BackgroundRenderOptions options;
  options.environment = environment;
  options.display_parent = std::move(display_parent);
  return node_agent::RenderProject(
      [installation = *found, options](const std::filesystem::path& project, const std::string& source_sha256,
                                       const std::filesystem::path& output_folder, const std::string& file_name,
                                       std::chrono::nanoseconds time_limit, std::atomic<bool>& cancel) {
        fl_studio_runner::FlStudioRenderRequest request;
        request.project = project;
        request.expected_source_sha256 = source_sha256;
        // The workspace is the project's own folder: for "w/a/p.flp" it is "w/a".
        request.workspace_root = project.parent_path();
        request.output_root = output_folder;
        request.output_directory = output_folder;
        request.output_file_name = file_name;
        request.time_limit = time_limit;
        request.output_format = local_freeze::AudioFormat::wav;
        const fl_studio_runner::HiddenDisplayLauncher launcher(options);
        return fl_studio_runner::run_fl_studio_render(installation, request, launcher, cancel).has_value();
      });
}

}  // namespace brisel::node_runtime
