#pragma once
// The delivery's work folder ".brisel-node-output-<request id>" beside the payload file: it
// holds the package ZIP, the ciphertext and the peer-to-peer sender's progress, and exists only
// while the delivery runs.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "node_output/records.hpp"

namespace brisel::node_output {

inline constexpr std::string_view work_folder_prefix = ".brisel-node-output-";

// 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_request_id(std::string_view request_id);

// Creates the work folder (0700) in the payload's folder. A plain folder of the same name left
// by a delivery that was stopped before its removal is removed first; a link or any other entry
// in its place, or a leftover holding a link, is refused. Every refusal is `output_unusable`.
Result<std::filesystem::path, NodeOutputFailure> create_node_output_workspace(const std::filesystem::path& payload,
                                                                              std::string_view request_id);

// Removes the work folder; the outcome is ignored, as the delivery's own result stands.
void remove_node_output_workspace(const std::filesystem::path& work_folder);

}  // namespace brisel::node_output
