#pragma once
// The page's local freeze commands (local_freeze/commands.cpp).

#include <string>

namespace brisel::json {
class Value;
}

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::local_freeze {

const commands::CommandTable& command_table();

// The recipient capability's fingerprint as the review command computes it: the SHA-256 of the
// value's canonical compact text, 64 lower-case hex digits.
std::string fingerprint_recipient_capability(const json::Value& capability);

}  // namespace brisel::local_freeze
