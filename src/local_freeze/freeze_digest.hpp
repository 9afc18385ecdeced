#pragma once
// The digest of a freeze's files: SHA-256 in 64 KiB blocks, the operation's cancel flag checked
// before every block. Unreadable: invalid_input; cancelled: cancelled; both in `phase`.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

Result<std::string, LocalFreezeFailure> freeze_file_sha256(const std::filesystem::path& path,
                                                           const runtime::CancellationToken& cancel,
                                                           std::string_view phase);

}  // namespace brisel::local_freeze
