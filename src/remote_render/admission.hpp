#pragma once
// Admitting a new remote render operation to the journal: a new operation is taken only while
// the journal is small and no journaled operation still occupies the requester's machinery.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/fs_seam.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

// At most this many operations may already be journaled when a new one is admitted.
inline constexpr std::size_t max_journaled_before_admission = 15;

// An open operation always holds; an ended one while its folder is there and something about it
// remains to be settled (a failure code, a pending cleanup).
bool operation_holds_runtime(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                             const PrivateRemoteRenderAuthority& operation);

// Before the folder is prepared. Failures `invalid_request` "operation", `outcome_unknown`
// "concurrency", or the journal's.
RenderStatus preflight_remote_render_operation(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                               std::string_view operation_id);
// The same tests on a fresh load, then the operation appended and the journal written.
RenderStatus register_remote_render_operation(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                              const PrivateRemoteRenderAuthority& authority);
// An open operation becomes `interrupted`; an ended one is left alone.
RenderStatus mark_remote_render_interrupted(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                            std::string_view operation_id);

}  // namespace brisel::remote_render
