#pragma once
// The client's two release self-checks, each selected by a switch on its command line:
//
//   --validate-packaged-engine   exercises the packaged brisel-engine end to end on throw-away
//                                files in a private temporary folder
//   --validate-client-runtime    inspects the running application's configuration and its
//                                embedded front end
//
// Each check returns success or one failure text; the client's entry turns that into exit
// code 0, or the text and a line break on standard error and exit code 1.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "engine_bridge/engine.hpp"

namespace brisel::desktop {
struct AppContext;
}

namespace brisel::packaging_validation {

inline constexpr std::string_view validate_packaged_engine_switch = "--validate-packaged-engine";
inline constexpr std::string_view validate_client_runtime_switch = "--validate-client-runtime";

// True when an argument (the program path included) equals the switch exactly.
bool has_validate_packaged_engine_flag(std::span<const std::string> args);
bool has_validate_client_runtime_flag(std::span<const std::string> args);
// The same over this process's own arguments (/proc/self/cmdline).
bool has_validate_packaged_engine_flag();
bool has_validate_client_runtime_flag();

using CheckResult = Status<std::string>;

// "brisel-packaging-validation-<pid>-<nanos>.<suffix>" inside `folder`.
std::filesystem::path packaging_validation_temp_path(const std::filesystem::path& folder, std::string_view suffix);

// Project Doctor on a synthetic FLP, a capability snapshot and a comparison for the validation
// device, Project Doctor on a corrupt FLP (which must fail in the structured way), and the
// synthetic FLP unchanged at the end. The files live in a new private folder under
// `temp_root` (the system's temporary folder when not given).
CheckResult validate_packaged_engine(const engine::EngineHost& host,
                                     const std::optional<std::filesystem::path>& temp_root = std::nullopt);

// What the client-runtime check reads of the running validation application.
struct ConfiguredWindow {
  std::string label;
  std::string url;  // the start address as text
};

struct ClientRuntimeContext {
  std::optional<std::string> dev_url;           // the configuration's development server address
  std::vector<std::string> open_window_labels;  // windows of the running application
  std::vector<ConfiguredWindow> configured_windows;
  // The embedded asset under a key ("index.html", "assets/..."), or nothing.
  std::function<std::optional<std::string>(std::string_view key)> asset;
};

// The check's view of the client's application context, with the labels of the windows the
// running validation application has open. The assets are the context's embedded front end.
ClientRuntimeContext client_runtime_context(const desktop::AppContext& context,
                                            std::vector<std::string> open_window_labels);

CheckResult validate_client_runtime_context(const ClientRuntimeContext& context);
CheckResult validate_embedded_client_assets(
    const std::function<std::optional<std::string>(std::string_view key)>& asset);

}  // namespace brisel::packaging_validation
