/*
 * Prepares the private folder of a new operation and returns the authority record describing it.
 * Control runs from checks that create nothing, through the first hash of the source, to a new
 * folder that `build_operation` fills and checks again by hash. Nothing here writes the journal:
 * the caller clears leftovers first, then prepares, journals the record, and only then finishes
 * the move. The folders on disk are the only state these functions share, so leftover clearing and
 * the final move are written to be repeated after an interruption.
 */
#include "remote_render/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "core/digest.hpp"
#include "platform/safe_fs.hpp"
#include "remote_render/cleanup.hpp"
#include "remote_render/journal.hpp"

namespace brisel::remote_render {

namespace {

namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;

// Shared by the hash and copy loops, which look at the cancel flag once per block, so a cancel
// waits for at most one block of work.
constexpr std::size_t block_size = 65536;

// `write` may take fewer bytes than asked. If 40000 of 65536 are taken, the pointer moves on by
// 40000 and the next call asks for the remaining 25536. A size of zero succeeds without a call.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same pointer and size are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ASCII case-insensitive comparison of an extension (without its dot).
bool extension_is(const fs::path& path, std::string_view wanted) {
  const std::string ext = path.extension().string();
  // `extension()` keeps the dot: ".FLP" has 4 characters against 3 in "flp", hence the + 1 here
  // and in the index below. Only the file's side is lowered, so `wanted` must be given in lower
  // case.
  if (ext.size() != wanted.size() + 1) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    char c = ext[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted[i]) return false;
  }
  return true;
}

// The result is a view into the caller's text and is valid only as long as that text; an all-blank
// text gives an empty view.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

RemoteRenderFailure workspace_failure() { return failure(Code::private_workspace_unavailable, "workspace"); }

// Removes `folder` (directly in `root`) when it is a plain folder; absent is removed, a link or
// another kind of entry is refused.
RenderStatus remove_leftover(fs_seam::FileSystem& files, const fs::path& root, const fs::path& folder) {
  auto status = files.status(folder);
  if (!status) return status.error().not_found() ? RenderStatus{} : std::unexpected(workspace_failure());
  if (status->type != fs_seam::EntryType::directory) return std::unexpected(workspace_failure());
  if (!platform::remove_directory_safely(root, folder)) return std::unexpected(workspace_failure());
  return {};
}

// Needs a folder that was just made, because each file in it is created as new. A failure leaves
// the partly filled folder behind for the caller to remove.
RenderResult<PrivateRemoteRenderAuthority> build_operation(const PrepareInputs& in, const fs::path& folder,
                                                           const fs::path& canonical_source) {
  const fs::path copy = folder / (in.source_candidate_id ? "source.zip" : "source.flp");
  if (auto copied = copy_remote_render_source(canonical_source, copy, in.cancel); !copied)
    return std::unexpected(copied.error());
  // The copy itself is hashed, since the source could have changed between its first hash and the
  // copying.
  auto copied_digest = hash_remote_render_source(copy, in.cancel);
  if (!copied_digest) return std::unexpected(copied_digest.error());
  if (*copied_digest != in.source_sha256) return std::unexpected(failure(Code::contract_mismatch, "source_copy"));

  // A full export has no plan, so its plan fingerprint, unit id and output path stay empty; a
  // freeze replaces the whole value below.
  RemoteRenderLocalIntent intent{RemoteRenderConsumerIntent::remote_full_export, std::nullopt, std::nullopt,
                                 std::nullopt};
  if (in.consumer_intent == RemoteRenderConsumerIntent::remote_freeze) {
    // The caller has refused a freeze without a review already; this keeps the dereference below
    // valid on its own terms.
    if (!in.review) return std::unexpected(failure(Code::authority_mismatch, "review_binding"));
    const RemoteFreezeReview& review = *in.review;
    const fs::path capability = folder / recipient_capability_file_name;
    if (auto written = write_new_json_file(capability, review.recipient_capability); !written)
      return std::unexpected(written.error());
    std::optional<fs::path> overrides;
    if (review.overrides) {
      overrides = folder / resolution_overrides_file_name;
      if (auto written = write_new_json_file(*overrides, *review.overrides); !written)
        return std::unexpected(written.error());
    }
    const fs::path plan_path = folder / private_freeze_plan_name;
    auto plan_failure = [] { return std::unexpected(failure(Code::contract_mismatch, "freeze_plan")); };
    // Calling an empty `std::function` would throw, so a missing plan step is turned into the
    // ordinary plan failure.
    if (!in.plan) return plan_failure();
    // The plan is made from the private copy, so later edits to the user's file cannot reach it.
    auto planned = in.plan(FreezePlanRequest{copy, capability, review.recipient_capability_fingerprint, plan_path,
                                             in.source_candidate_id, overrides},
                           in.cancel);
    if (!planned) return plan_failure();
    struct stat plan_st {};
    // A successful plan step is not enough: the plan must exist as a regular file, and `lstat`
    // keeps a link at that path from passing.
    if (::lstat(plan_path.c_str(), &plan_st) != 0 || !S_ISREG(plan_st.st_mode)) return plan_failure();
    // Both fingerprints must equal the reviewed ones, otherwise the operation would carry a plan
    // other than the one in the review.
    if (planned->graph_fingerprint != review.graph_fingerprint || planned->plan_fingerprint != review.plan_fingerprint)
      return std::unexpected(failure(Code::authority_mismatch, "review_binding"));
    intent = RemoteRenderLocalIntent{RemoteRenderConsumerIntent::remote_freeze, planned->plan_fingerprint,
                                     planned->unit_id, planned->unit_output_relative_path};
  }
  if (auto valid = validate_local_intent(intent); !valid)
    return std::unexpected(failure(Code::invalid_request, "local_intent"));

  // Hashed again after the plan step, for both the user's file and the copy, so a change to either
  // during planning fails the preparation.
  for (const fs::path& path : {canonical_source, copy}) {
    auto again = hash_remote_render_source(path, in.cancel);
    if (!again) return std::unexpected(again.error());
    if (*again != in.source_sha256) return std::unexpected(failure(Code::contract_mismatch, "source_immutable"));
  }

  // No job is set here; until one is recorded, `receive_operation_output` answers such an
  // operation with `outcome_unknown`.
  PrivateRemoteRenderAuthority a;
  a.schema_version = 1;
  a.revision = 1;
  a.operation_id = in.operation_id;
  a.actor_user_id = in.session.user_id;
  a.actor_device_id = in.session.device_id;
  a.local_state = RemoteRenderLocalState::prepared;
  a.local_intent = intent;
  a.input = in.input;
  a.input_provenance = in.provenance;
  a.source_sha256 = in.source_sha256;
  a.source_candidate_id = in.source_candidate_id;
  a.terminal_cleanup_pending = false;
  return a;
}

}  // namespace

// True means the review must not be used. A full export gives true at once, since a review only
// goes with a freeze.
bool review_binding_differs(const RemoteFreezeReview& review, RemoteRenderConsumerIntent intent,
                            const fs::path& canonical_source, std::string_view source_sha256) {
  if (intent == RemoteRenderConsumerIntent::remote_full_export) return true;
  // `lexically_normal` compares text without touching the disk: "/a/./b.flp" equals "/a/b.flp",
  // but links are not resolved, so both paths must already be canonical.
  if (review.source_path.lexically_normal() != canonical_source.lexically_normal()) return true;
  if (review.source_sha256 != source_sha256) return true;
  if (review.execution_disposition != "executable_full_render") return true;
  return review.operation_id.empty();
}

RenderResult<std::string> hash_remote_render_source(const fs::path& path, const runtime::CancellationToken& cancel) {
  auto refused = [] { return std::unexpected(failure(Code::invalid_request, "source")); };
  struct stat st {};
  // `lstat` describes the entry itself, so a link shows up as a link and fails the regular file
  // test.
  if (::lstat(path.c_str(), &st) != 0) return refused();
  if (!S_ISREG(st.st_mode)) return refused();
  // The lower bound is tested first, so the cast never sees a negative size. Exactly 4294967296
  // bytes is still accepted.
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > max_source_bytes) return refused();
  // `O_NOFOLLOW` makes the open fail if the last path component became a link after the check
  // above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refused();
  platform::UniqueFd file(fd);
  digest::Sha256 hasher;
  std::vector<char> buffer(block_size);
  for (;;) {
    if (cancel.is_cancelled()) return std::unexpected(failure(Code::cancelled, "source"));
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused();
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish_hex();
}

// Trouble with the source gives `invalid_request`, trouble with the destination
// `private_workspace_unavailable`. A failure or cancel midway does not remove the partial
// destination here; that is the caller's task.
RenderStatus copy_remote_render_source(const fs::path& source, const fs::path& destination,
                                       const runtime::CancellationToken& cancel, unsigned mode) {
  auto fail_with = [](Code code) { return std::unexpected(failure(code, "source_copy")); };
  const int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return fail_with(Code::invalid_request);
  platform::UniqueFd in(in_fd);
  // Created only after the source has opened, so an unreadable source leaves no empty destination.
  auto out = platform::create_new_file(destination, static_cast<mode_t>(mode));
  if (!out) return fail_with(Code::private_workspace_unavailable);
  std::vector<char> buffer(block_size);
  for (;;) {
    if (cancel.is_cancelled()) return fail_with(Code::cancelled);
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(Code::invalid_request);
    }
    if (n == 0) {
      // Success is reported only after the flush, because a write error may surface no earlier
      // than this.
      if (::fsync(out->get()) != 0) return fail_with(Code::private_workspace_unavailable);
      return {};
    }
    if (!write_all(out->get(), buffer.data(), static_cast<std::size_t>(n)))
      return fail_with(Code::private_workspace_unavailable);
  }
}

// The text is written as it stands, without checking that it is JSON. The overrides file goes
// through here too, so its failures also carry the phase "capability".
RenderStatus write_new_json_file(const fs::path& path, std::string_view text) {
  auto out = platform::create_new_file(path, 0600);
  if (!out) return std::unexpected(failure(Code::private_workspace_unavailable, "capability"));
  if (!write_all(out->get(), text.data(), text.size()) || ::fsync(out->get()) != 0)
    return std::unexpected(failure(Code::private_workspace_unavailable, "capability"));
  return {};
}

RenderResult<PrivateRemoteRenderAuthority> prepare_remote_render_operation(const PrepareInputs& in) {
  auto source = [] { return std::unexpected(failure(Code::invalid_request, "source")); };
  if (auto valid = validate_input_authority(in.input); !valid) return std::unexpected(valid.error());

  std::error_code ec;
  // `fs::status` follows links, so a link to a project is accepted here; the canonical path taken
  // below is what gets hashed and copied.
  const auto followed = fs::status(in.source_path, ec);
  if (ec || !fs::exists(followed) || fs::is_directory(followed)) return source();
  if (in.source_candidate_id) {
    const std::string_view candidate = trim(*in.source_candidate_id);
    // Trimming only tests for a blank id: the 1024 byte limit counts the untrimmed text, and the
    // record keeps it untrimmed. A zip without a candidate id is refused by the branch below.
    if (!extension_is(in.source_path, "zip") || candidate.empty() || in.source_candidate_id->size() > 1024)
      return source();
  } else if (!extension_is(in.source_path, "flp")) {
    return source();
  }
  const fs::path canonical = fs::canonical(in.source_path, ec);
  if (ec) return source();
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) return source();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  // Guards the sum below, which would otherwise wrap to a small number and let a huge size pass.
  if (size > std::numeric_limits<std::uint64_t>::max() - source_storage_reserve)
    return std::unexpected(failure(Code::private_workspace_unavailable, "storage_capacity"));
  const auto available = in.available_space ? in.available_space(in.workspace) : std::nullopt;
  // Unknown free space counts as too little. A 10 MiB source needs 10485760 + 67108864 = 77594624
  // free bytes, and exactly that many is enough.
  if (!available || *available < size + source_storage_reserve)
    return std::unexpected(failure(Code::private_workspace_unavailable, "storage_capacity"));

  auto digest = hash_remote_render_source(canonical, in.cancel);
  if (!digest) return std::unexpected(digest.error());
  // A difference means the source changed since the digest at the start of the request.
  if (*digest != in.source_sha256) return std::unexpected(failure(Code::authority_mismatch, "source_binding"));
  if (in.consumer_intent == RemoteRenderConsumerIntent::remote_freeze &&
      (!in.review || review_binding_differs(*in.review, in.consumer_intent, canonical, *digest)))
    return std::unexpected(failure(Code::authority_mismatch, "review_binding"));

  const fs::path folder = remote_render_preparing_dir(in.workspace, in.operation_id);
  // The shared parent may exist from earlier operations. `mkdir` makes one level only, so the
  // workspace itself must already be there.
  if (::mkdir(folder.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(workspace_failure());
  // Here an existing folder is an error, so files left by an earlier try are never mixed with new
  // ones; `clear_preparation_leftovers` has to run first.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(workspace_failure());

  auto built = build_operation(in, folder, canonical);
  if (!built) {
    (void)platform::remove_directory_safely(folder.parent_path(), folder);
    // The build's own error is returned even if the removal failed; what remains is left for the
    // next clearing of leftovers.
    return std::unexpected(built.error());
  }
  return built;
}

RenderStatus clear_preparation_leftovers(fs_seam::FileSystem& files, const fs::path& workspace,
                                         std::string_view operation_id, const std::vector<std::string>& journaled) {
  const std::unordered_set<std::string> known(journaled.begin(), journaled.end());
  // `journaled` must be the complete list of ids: any id missing from it is treated as unowned and
  // loses its folder under preparing.
  if (!known.contains(std::string(operation_id))) {
    if (auto removed = remove_leftover(files, workspace / operations_folder_name,
                                       remote_render_operation_dir(workspace, operation_id));
        !removed)
      return removed;
  }
  const fs::path preparing = workspace / preparing_folder_name;
  auto status = files.status(preparing);
  if (!status) return status.error().not_found() ? RenderStatus{} : std::unexpected(workspace_failure());
  if (status->type != fs_seam::EntryType::directory) return std::unexpected(workspace_failure());
  auto listing = files.list_directory(preparing);
  if (!listing) return std::unexpected(workspace_failure());
  for (const auto& entry : *listing) {
    constexpr std::string_view prefix = "remote-render-";
    // "remote-render-7f" is kept only if "7f" is journaled. A name without the prefix is never
    // ours, so it goes to removal as well.
    const bool ours = entry.name.starts_with(prefix) && known.contains(entry.name.substr(prefix.size()));
    if (ours) continue;  // a journaled operation's move still to finish
    // The first entry that cannot be removed ends the run, and later entries stay until the next
    // one.
    if (auto removed = remove_leftover(files, preparing, preparing / entry.name); !removed) return removed;
  }
  return {};
}

RenderStatus finish_prepared_move(fs_seam::FileSystem& files, const fs::path& workspace,
                                  std::string_view operation_id) {
  const fs::path from = remote_render_preparing_dir(workspace, operation_id);
  const fs::path to = remote_render_operation_dir(workspace, operation_id);
  auto prepared = files.status(from);
  // No prepared folder means there is nothing to move, which lets the receive flow call this on
  // each receive.
  if (!prepared) return prepared.error().not_found() ? RenderStatus{} : std::unexpected(workspace_failure());
  if (prepared->type != fs_seam::EntryType::directory) return std::unexpected(workspace_failure());
  // One rename puts the whole folder in place, so a half-filled operations folder is never seen.
  if (auto moved = files.rename_no_replace(from, to); !moved) {
    if (moved.error().error != EEXIST) return std::unexpected(workspace_failure());
    return remove_leftover(files, from.parent_path(), from);
  }
  // The rename changes both parent folders, so each is flushed for the move to outlast a power
  // loss.
  if (!files.sync_directory(to.parent_path()) || !files.sync_directory(from.parent_path()))
    return std::unexpected(workspace_failure());
  return {};
}

}  // namespace brisel::remote_render
