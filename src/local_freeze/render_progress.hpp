#pragma once
// The progress of a local freeze's capture: every renderer run leaves a "render-progress.json"
// in its output root somewhere under the workspaces root; the sums over those files are the
// freeze's progress, and a monitor thread turns them into events while the freeze runs.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr int max_progress_search_depth = 7;
inline constexpr std::size_t max_progress_file_bytes = 65536;

// Appends the progress files found below `folder` (depth first, in listing order) to `out`.
// Folders down to depth 7 are listed; links and entries on another device are never entered,
// and only a regular file named exactly "render-progress.json" counts.
void find_render_progress_files(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out);

// One progress file: a regular file (not through a link) of at most 64 KiB, opened without
// blocking, holding a record of schemaVersion 1. Nothing otherwise.
std::optional<BridgeRenderProgress> read_render_progress_file(const std::filesystem::path& file);

// The sums over every usable progress file below `folder`, phase "verifying" when all are
// "complete" and "rendering" otherwise; nothing when no file could be used.
std::optional<LocalFreezeProgress> sum_render_progress(const std::filesystem::path& folder,
                                                       const std::string& operation_id);

using ProgressEmitter = std::function<void(const LocalFreezeProgress&)>;

// The monitor thread "lf-progress": its first pass at once, then one every 120 ms until `stop`
// is set; each pass emits the sums when they differ from the last ones emitted. The caller sets
// `stop` and joins the thread.
std::thread start_local_freeze_progress_monitor(ProgressEmitter emit, std::string operation_id,
                                                std::filesystem::path workspaces_root, const std::atomic<bool>& stop);

}  // namespace brisel::local_freeze
