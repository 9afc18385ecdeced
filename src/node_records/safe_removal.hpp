#pragma once
// The node runtime's guarded removal of a private working folder, its link walk and its file
// digest. Links and mount points count as reparse points.

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "node_failure/failure.hpp"

namespace brisel::node_runtime {

// Removes `target` when, all links resolved, it is a direct child of `root` and nothing below
// it is a link or a mount point. Every refusal or failure is cleanup_failed.
Status<NodeFailureCode> remove_directory_safely(const std::filesystem::path& root, const std::filesystem::path& target);
// Whether anything below `directory` is a link or a mount point; cleanup_failed when the walk
// cannot list or examine an entry.
Result<bool, NodeFailureCode> contains_reparse_point(const std::filesystem::path& directory);
// SHA-256 of the file as 64 lowercase hexadecimal characters; reservation_invalid on failure.
Result<std::string, NodeFailureCode> node_file_sha256_hex(const std::filesystem::path& path);

}  // namespace brisel::node_runtime
