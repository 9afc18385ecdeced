/*
 * Creates and removes the private folder a delivery works in, next to its payload. The request id
 * is checked before it becomes part of a path, and a leftover folder is cleared before a new one
 * is made.
 */
#include "node_output/workspace.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/safe_fs.hpp"

namespace brisel::node_output {

namespace fs = std::filesystem;

// The allowed set has no "/" or ".", so an id like "a/../b" cannot lead out of the parent folder.
bool is_valid_request_id(std::string_view request_id) {
  if (request_id.empty() || request_id.size() > 128) return false;
  for (char c : request_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path, NodeOutputFailure> create_node_output_workspace(const fs::path& payload, std::string_view request_id) {
  const auto unusable = [] { return fail(NodeOutputFailure::output_unusable); };
  if (!is_valid_request_id(request_id)) return unusable();
  // A bare file name such as "out.wav" has no parent and is refused.
  const fs::path parent = payload.parent_path();
  if (parent.empty()) return unusable();
  const fs::path folder = parent / (std::string(work_folder_prefix) + std::string(request_id));

  auto kind = platform::entry_kind(folder);
  if (!kind) return unusable();
  if (*kind == platform::EntryKind::directory) {
    if (!platform::remove_directory_safely(parent, folder)) return unusable();
  } else if (*kind != platform::EntryKind::missing) {
    return unusable();
  }
  // Fails if an entry appeared since the check above, so success means a newly made folder.
  if (::mkdir(folder.c_str(), 0700) != 0) return unusable();
  return folder;
}

void remove_node_output_workspace(const fs::path& work_folder) {
  (void)platform::remove_directory_safely(work_folder.parent_path(), work_folder);
}

}  // namespace brisel::node_output
