#pragma once
// The run's render step: the FL Studio installation found in the program folders, each render
// run on a hidden display of its own.

#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "node_agent/agent.hpp"
#include "platform/process.hpp"

namespace brisel::node_runtime {

// The render of the installation found under the environment's program folders, or
// invalid_request when there is none. FL Studio runs with `environment`; its display's folder
// lies in `display_parent` (the temporary folder when none is given).
Result<node_agent::RenderProject, NodeFailureCode> fl_studio_render_step(
    const platform::Environment& environment, std::optional<std::filesystem::path> display_parent = std::nullopt);

}  // namespace brisel::node_runtime
