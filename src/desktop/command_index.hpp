#pragma once
// A program's command surface: its subsystems' command tables joined into one index, and the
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

}  // namespace brisel::commands
