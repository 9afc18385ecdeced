#pragma once
// The client's command surface: the table of the page's named commands, the dispatcher that
// finds a name by its length group and runs its wrapper, and the readers of the page's
// camelCase arguments. A name the table does not hold is declined, and the framework answers
// the page that the command was not found.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace brisel::desktop {
class Invocation;
}

namespace brisel::commands {

enum class Execution {
  sync,           // runs and replies on the thread that delivers the call
  task,           // a task on the run time
  task_blocking,  // a task whose work runs on the blocking pool
};

struct CommandInfo {
  std::string_view name;
  Execution execution;
};

// Every command the dispatcher accepts, in table order.
std::span<const CommandInfo> registered_commands();
// Whether the name is in the table: exact bytes, only names of the same length compared.
bool is_registered(std::string_view name);

// The framework's handler for the program's own commands: true when the name is known and the
// invocation was taken over (its reply follows now or later), false otherwise.
bool command_dispatcher(desktop::Invocation& invocation);

// ---- argument readers ---------------------------------------------------------------------

// The framework's error texts.
std::string refused_argument(std::string_view command, std::string_view key, std::string_view reason);
std::string state_not_registered(std::string_view command, std::string_view parameter);

// Reads the page's arguments object by key. Keys a command does not name are ignored. Every
// failure is the framework's error text naming the key and the command.
class Arguments {
 public:
  Arguments(const nlohmann::json& object, std::string_view command) : object_(object), command_(command) {}

  Result<std::string, std::string> text(std::string_view key) const;
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<bool, std::string> boolean(std::string_view key) const;
  Result<std::uint16_t, std::string> u16(std::string_view key) const;
  Result<std::uint32_t, std::string> u32(std::string_view key) const;
  Result<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  // Any JSON value, null included; only a missing key is refused.
  Result<json::Value, std::string> value(std::string_view key) const;
  // Any JSON value; a missing key or null is absent.
  Result<std::optional<json::Value>, std::string> optional_value(std::string_view key) const;

  // An enumeration or a record, read by its own table.
  template <class T>
  Result<T, std::string> record(std::string_view key) const {
    BRISEL_TRY(json::Value v, value(key));
    auto read = json::from_value<T>(v);
    if (!read) return fail(refused(key, read.error().message));
    return std::move(*read);
  }

  std::string refused(std::string_view key, std::string_view reason) const {
    return refused_argument(command_, key, reason);
  }

 private:
  const nlohmann::json* find(std::string_view key) const;
  Result<std::uint64_t, std::string> unsigned_integer(std::string_view key, std::uint64_t max) const;

  const nlohmann::json& object_;
  std::string_view command_;
};

}  // namespace brisel::commands
