#pragma once
// The page's capability commands (capability/commands.cpp).

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::desktop {
class App;
}

namespace brisel::capability {

struct CapabilityHost;
// The capture host of the running client: the Engine beside the executable and the saved
// custom plug-in folders.
CapabilityHost client_capability_host(desktop::App& app);

const commands::CommandTable& command_table();

}  // namespace brisel::capability
