#pragma once
// The client's command surface: the subsystems' command tables joined into one index, and the
// dispatcher that finds a name and runs its row. A name no table holds is declined, and the
// framework answers the page that the command was not found.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop/command_binding.hpp"

namespace brisel::commands {

// Tables joined into one index by exact name.
class CommandIndex {
 public:
  struct Entry {
    const CommandRow* row;
    const CommandTable* table;
  };

  // Refuses a name declared twice and a task row whose table declares no stopped failure.
  static Result<CommandIndex, std::string> join(std::span<const CommandTable* const> tables);

  CommandIndex(CommandIndex&&) noexcept;
  CommandIndex& operator=(CommandIndex&&) noexcept;
  ~CommandIndex();

  const Entry* find(std::string_view name) const;
  std::span<const CommandInfo> commands() const;

  // Takes the invocation over when the name is known (its reply follows now or later).
  bool dispatch(desktop::Invocation& invocation) const;

 private:
  CommandIndex();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
