#pragma once
// The private folder one job attempt works in: "<root>/<job id>" with "encrypted-input",
// "decrypted-input" and "output", created new, private to the user, and removed without ever
// following a link.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "node_failure/failure.hpp"

namespace brisel::node_agent {

using node_runtime::NodeFailureCode;

struct JobWorkspace {
  std::filesystem::path root;  // canonical
  std::filesystem::path job_folder;
  std::filesystem::path input_file;  // "encrypted-input/input.age", written by the materialisation
  std::filesystem::path decrypted_folder;
  std::filesystem::path output_folder;
};

// reservation_invalid for a bad name, a root that is no folder, or a job folder already there.
Result<JobWorkspace, NodeFailureCode> create_job_workspace(const std::filesystem::path& root, std::string_view name);
// cleanup_failed unless the job folder is a plain child of the root with no link below it.
Status<NodeFailureCode> remove_job_workspace(const JobWorkspace& workspace);

enum class BelowRoot : std::uint8_t { inside, outside_or_link };
// Walks from `root` to `path` one component at a time, links not followed.
Result<BelowRoot, NodeFailureCode> check_path_below_root(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);
// The canonical file lies inside the canonical folder with no link between; with `regular`, a
// regular file. reservation_invalid otherwise.
Status<NodeFailureCode> check_file_within(const std::filesystem::path& folder, const std::filesystem::path& file,
                                          bool regular);

}  // namespace brisel::node_agent
