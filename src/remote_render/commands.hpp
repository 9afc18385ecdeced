#pragma once
// The page's remote render commands (remote_render/commands.cpp).

#include <functional>

namespace brisel::commands {
struct CommandTable;
}
namespace brisel::desktop {
class App;
}

namespace brisel::remote_render {

const commands::CommandTable& command_table();

// The remote render sweep of the running client, for the transfer coordinator's tick.
std::function<void()> sweep_coordinator_pass(desktop::App& app);

}  // namespace brisel::remote_render
