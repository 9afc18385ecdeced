#pragma once
// The page's Project Doctor commands (project_doctor/commands.cpp).

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::project_doctor {

const commands::CommandTable& command_table();

}  // namespace brisel::project_doctor
