#pragma once
// The client's command surface: the client's subsystems' tables, joined into one index
// (desktop/command_index.hpp).

#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop/command_binding.hpp"
#include "desktop/command_index.hpp"

namespace brisel::commands {

// The tables of this program's subsystems, in the order they are joined.
std::span<const CommandTable* const> client_command_tables();

// The joined index of this program's tables, or why they cannot be joined. Start-up checks it
// before anything else.
const Result<CommandIndex, std::string>& client_command_index();

// Every command the dispatcher accepts, in table order.
std::span<const CommandInfo> registered_commands();
// Whether the name is in the table: exact bytes.
bool is_registered(std::string_view name);

// The framework's handler for the program's own commands: true when the name is known and the
// invocation was taken over (its reply follows now or later), false otherwise.
bool command_dispatcher(desktop::Invocation& invocation);

}  // namespace brisel::commands
