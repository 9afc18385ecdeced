#pragma once
// The page's capability commands (capability/commands.cpp).

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::capability {

const commands::CommandTable& command_table();

}  // namespace brisel::capability
