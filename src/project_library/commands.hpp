#pragma once
// The page's library commands (project_library/commands.cpp).

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::project_library {

// The page's command rows of this module.
const commands::CommandTable& command_table();

}  // namespace brisel::project_library
