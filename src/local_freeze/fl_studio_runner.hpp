#pragma once
// FL Studio on this machine: its built-in product identity, finding the one installation to
// use, checking its executable and version, and one command-line render on the hidden display
// with the result proven afterwards. Also where the local freeze finds the capture plug-in and
// the renderer that it hands to the Engine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background_render/background_render.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"
#include "audio_sniffer/audio_sniffer.hpp"
#include "local_freeze/records.hpp"
#include "platform/process.hpp"

namespace brisel::fl_studio_runner {

namespace fs = std::filesystem;
using background_render::CancelFlag;
// One enumeration with the launcher's failures; callers map it by number.
using FlStudioRunFailureCode = background_render::BackgroundRenderFailure;

struct FlStudioDirectoryName {
  std::string base;
  std::uint64_t version_suffix_digits_min = 0;
  std::uint64_t version_suffix_digits_max = 0;
};

struct FlStudioProductIdentity {
  std::uint32_t schema_version = 0;
  std::string product_name;
  std::string project_format;
  std::string vendor_directory;
  std::vector<std::string> executable_candidates;
  FlStudioDirectoryName directory_name;
};

// The document built into the program.
std::string_view built_in_fl_studio_identity_document();

// Reads and checks an identity document; the failure is the text of the first broken rule.
Result<FlStudioProductIdentity, std::string> load_fl_studio_product_identity(std::string_view document);

// The built-in identity, loaded on first use and shared; a broken built-in document is a defect
// of the program, which stops with the rule's text.
const FlStudioProductIdentity& fl_studio_product_identity();

// For each variable in order that is set: its value joined with the vendor folder.
std::vector<fs::path> fl_studio_search_roots(const std::vector<std::string>& variables,
                                             const FlStudioProductIdentity& identity,
                                             const platform::Environment& environment);

struct FlStudioRunFailure {
  std::string phase;  // "fl_discovery", "preflight", "process" or "verification"
  FlStudioRunFailureCode code = FlStudioRunFailureCode::installation_missing;
  friend bool operator==(const FlStudioRunFailure&, const FlStudioRunFailure&) = default;
};

struct FlStudioInstallation {
  fs::path executable;  // canonical
  semver::Version version;
};

// The candidate's canonical path when it is a known executable name lying under one of the
// roots, both as written (ASCII case ignored, "\" and "/" alike) and once canonical (whole
// components), and a regular file. Else ("preflight", installation_missing).
Result<fs::path, FlStudioRunFailure> check_fl_studio_candidate(const fs::path& candidate,
                                                               const std::vector<fs::path>& roots);

// The candidate check, then the version from its fixed file information (major must not be 0;
// a revision other than 0 becomes build metadata). Version failures: ("preflight",
// installation_unverified).
Result<FlStudioInstallation, FlStudioRunFailure> preflight_fl_studio_executable(const fs::path& candidate,
                                                                                const std::vector<fs::path>& roots);

// The installation of the highest version under "ProgramFiles" and "ProgramFiles(x86)" of
// `environment`; failures ("fl_discovery", installation_missing or installation_unverified when
// the two best are equal).
Result<FlStudioInstallation, FlStudioRunFailure> discover_fl_studio(const platform::Environment& environment);

// ---- the render run ----

struct FlStudioRenderRequest {
  fs::path project;
  std::string expected_source_sha256;
  fs::path workspace_root;
  fs::path output_root;
  fs::path output_directory;
  std::string output_file_name;
  std::chrono::nanoseconds time_limit{};
  std::optional<semver::Version> required_version;
  local_freeze::AudioFormat output_format = local_freeze::AudioFormat::wav;
};

struct FlStudioRenderOutput {
  std::string output_sha256;
  std::uint64_t output_bytes = 0;
};

// The prepared command is the launcher's request: program, arguments, output path and, for
// the guarded renders only, the source guard that turns the window watchdog on.
using BackgroundRenderCommand = background_render::BackgroundRenderRequest;

// What starts and watches FL Studio: an exit (success = exit code 0) or a failure code.
class BackgroundLauncher {
 public:
  virtual ~BackgroundLauncher() = default;
  virtual background_render::BackgroundRenderOutcome launch(const BackgroundRenderCommand& command,
                                                            std::chrono::nanoseconds time_limit,
                                                            const CancelFlag& cancel) const = 0;
};

// The launcher on a hidden display, with FL Studio's window watchdog for guarded commands.
class HiddenDisplayLauncher final : public BackgroundLauncher {
 public:
  explicit HiddenDisplayLauncher(background_render::BackgroundRenderOptions options = {})
      : options_(std::move(options)) {}
  background_render::BackgroundRenderOutcome launch(const BackgroundRenderCommand& command,
                                                    std::chrono::nanoseconds time_limit,
                                                    const CancelFlag& cancel) const override;

 private:
  background_render::BackgroundRenderOptions options_;
};

// A drive path's extended-length prefix removed; any other path unchanged.
fs::path strip_verbatim_prefix(const fs::path& path);

// The canonical output directory when it is a directory within the canonical output root;
// else ("preflight", invalid_request).
Result<fs::path, FlStudioRunFailure> check_output_directory(const fs::path& output_directory,
                                                            const fs::path& output_root);

Result<BackgroundRenderCommand, FlStudioRunFailure> prepare_fl_studio_render(const FlStudioInstallation& installation,
                                                                             const FlStudioRenderRequest& request);

Result<FlStudioRenderOutput, FlStudioRunFailure> run_fl_studio_render(const FlStudioInstallation& installation,
                                                                      const FlStudioRenderRequest& request,
                                                                      const BackgroundLauncher& launcher,
                                                                      const CancelFlag& cancel);

struct FullMixRender {
  fs::path output;
  std::string output_sha256;
  std::uint64_t output_bytes = 0;
};

// The local freeze's render object.
class FlStudioRenderer {
 public:
  FlStudioRenderer(FlStudioInstallation installation, std::chrono::nanoseconds time_limit,
                   std::optional<semver::Version> required_version = std::nullopt,
                   const BackgroundLauncher* launcher = nullptr);  // default: HiddenDisplayLauncher

  // The project rendered once to "<name>.wav" in `output_directory`; failures in the phase
  // "render" with the code mapped from the run's.
  Result<FullMixRender, local_freeze::LocalFreezeFailure> render_full_mix(const fs::path& project,
                                                                          const std::string& expected_sha256,
                                                                          const fs::path& workspace_root,
                                                                          const fs::path& output_directory,
                                                                          const CancelFlag& cancel) const;
  [[nodiscard]] fs::path executable_path() const;

 private:
  FlStudioInstallation installation_;
  std::chrono::nanoseconds time_limit_;
  std::optional<semver::Version> required_version_;
  const BackgroundLauncher* launcher_;
};

// The local freeze failure code of a run failure code.
local_freeze::LocalFreezeFailureCode freeze_code_of(FlStudioRunFailureCode code);

// ---- the capture programs handed to the Engine ----

struct BridgeRuntime {
  fs::path bridge_module;
  fs::path renderer;
  fs::path fl_studio;
};

using FlStudioLocator = std::function<std::optional<fs::path>()>;

// The plug-in (BRISEL_BRIDGE_MODULE, else under ProgramFiles), the renderer
// (BRISEL_BRIDGE_RENDERER when it names a file, else "brisel_renderer" in `client_folder`) and
// FL Studio (the locator); each must name an existing file. Else plan_unavailable, phase
// "bridge_runtime_unavailable".
Result<BridgeRuntime, local_freeze::LocalFreezeFailure> resolve_bridge_runtime(const FlStudioLocator& locator,
                                                                               const platform::Environment& environment,
                                                                               const fs::path& client_folder);

// The folder of this process's executable.
fs::path client_executable_folder();

}  // namespace brisel::fl_studio_runner
