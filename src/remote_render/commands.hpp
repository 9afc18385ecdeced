#pragma once
// The page's remote render commands (remote_render/commands.cpp).

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::remote_render {

const commands::CommandTable& command_table();

}  // namespace brisel::remote_render
