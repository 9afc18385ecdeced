#pragma once
// The page's Render Node commands (node_runtime/commands.cpp).

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::node_runtime {

const commands::CommandTable& command_table();

}  // namespace brisel::node_runtime
