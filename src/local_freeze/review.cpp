/*
 * Runs a resolution review in a throwaway private folder and records what was reviewed.
 * run_resolution_review prepares the root, sweeps leftovers, creates the folder and removes it
 * again, while review_resolution_in_workspace does the work inside it: write the JSON inputs, call
 * the Engine, accept its answer and store the authority. The source is hashed before and after the
 * Engine runs, which ties the stored record to one set of bytes. validate_review_request is not
 * called from here, so the caller has to run it first.
 */
#include "local_freeze/review.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/digest.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "local_freeze/acceptance.hpp"
#include "local_freeze/authority_store.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {
namespace {

using Code = LocalFreezeFailureCode;
namespace fs = std::filesystem;

// Returns a bare std::unexpected so that one helper serves both the Status and the Result
// functions.
std::unexpected<LocalFreezeFailure> refuse(Code code, std::string_view phase) {
  return std::unexpected(failure(code, phase));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes the bytes to a new file and flushes them; a link at the path is not followed.
Status<LocalFreezeFailure> write_contract_file(const fs::path& path, const std::string& bytes) {
  constexpr std::string_view phase = "prepare";
  auto file = platform::create_new_file(path, 0600);
  if (!file) return refuse(Code::private_workspace_unavailable, phase);
  // A file left half written by a failure stays where it is; in a review it goes when
  // run_resolution_review removes the workspace.
  if (!platform::write_all(file->get(), bytes.data(), bytes.size()))
    return refuse(Code::private_workspace_unavailable, phase);
  // Some write errors only surface at the flush, so a failed fsync counts as a failed write.
  if (::fsync(file->get()) != 0) return refuse(Code::private_workspace_unavailable, phase);
  return {};
}

// Serializes completely before the file is created, so a value that cannot be written as JSON
// leaves no file behind. That case is reported as contract_mismatch, apart from the disk failures
// of write_contract_file.
template <class T>
Status<LocalFreezeFailure> write_record_file(const fs::path& path, const T& value) {
  std::string bytes;
  try {
    bytes = json::write_compact(value);
  } catch (const std::exception&) {
    return refuse(Code::contract_mismatch, "prepare");
  }
  return write_contract_file(path, bytes);
}

}  // namespace

LocalFreezeHost client_local_freeze_host() {
  LocalFreezeHost host;
  // The folder is looked up anew on each call, whereas the Engine below is resolved once, when the
  // host is built.
  host.local_data_dir = []() -> std::optional<fs::path> {
    auto dir = platform::local_data_dir(platform::client_app_id);
    if (!dir) return std::nullopt;
    return *dir;
  };
  host.engine = engine::resolution_host_beside_executable();
  return host;
}

Status<LocalFreezeFailure> validate_review_request(const fs::path& source, std::string_view capability_fingerprint,
                                                   const std::optional<std::string>& source_candidate_id,
                                                   const std::optional<std::string>& expected_graph_fingerprint,
                                                   const std::vector<ResolutionOverrideInput>& overrides) {
  const auto refused = refuse(Code::invalid_input, "review");
  // The empty test must stay first: front() on an empty string is undefined.
  if (source.empty() || source.native().front() != '/') return refused;
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted as a source.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused;
  if (!is_valid_review_source(source.native(), source_candidate_id)) return refused;
  if (!is_fingerprint(capability_fingerprint)) return refused;
  // 1024 overrides pass, 1025 are refused.
  if (overrides.size() > 1024) return refused;
  // Overrides are written together with the graph fingerprint they were made against, so they are
  // refused without a well-formed one. With an empty list the expected fingerprint is not looked
  // at here.
  if (!overrides.empty() && (!expected_graph_fingerprint || !is_fingerprint(*expected_graph_fingerprint)))
    return refused;
  if (!is_valid_override_list(overrides)) return refused;
  return {};
}

// Bridges two cancel mechanisms: the request's flag offers callbacks, the digest polls a flag of
// its own, and a callback copies the signal from one to the other.
Result<std::string, LocalFreezeFailure> sha256_file_cancellable(const fs::path& path, const CancelFlag& cancel,
                                                                std::string_view phase) {
  // Seeded with the present state, so a cancel made before this call already stops the hash.
  digest::CancelFlag flag{cancel.is_cancelled()};
  auto registration = cancel.on_cancel([&flag] { flag.store(true); });
  digest::FileDigestOptions options;
  options.cancel = &flag;
  auto hashed = digest::sha256_file(path, options);
  // The callback refers to the local flag, so it is unregistered as soon as the hash is done and
  // well before the flag goes out of scope.
  registration.reset();
  if (!hashed) {
    // Only a cancel keeps its own code; every other digest failure is reported as bad input.
    if (hashed.error().kind == digest::FileDigestFailure::Kind::cancelled) return refuse(Code::cancelled, phase);
    return refuse(Code::invalid_input, phase);
  }
  return std::move(hashed->hex);
}

bool is_review_workspace_name(std::string_view name) {
  // The parts add up as 7 + 36 + 1 + 32 = 76. Testing the length first keeps the fixed offsets
  // below in range: the UUID at 7 to 42, the dash at 43, the hex digits from 44.
  if (name.size() != 76 || !name.starts_with("review-")) return false;
  if (!ids::parse_uuid(name.substr(7, 36))) return false;
  if (name[43] != '-') return false;
  for (char c : name.substr(44))
    if (!is_hex(c)) return false;
  return true;
}

// Works in two passes, first collecting the matching names and then removing them, so the folder
// is not changed while readdir is still walking it.
Status<LocalFreezeFailure> remove_leftover_workspaces(const fs::path& root,
                                                      const std::function<bool(std::string_view)>& predicate,
                                                      std::string_view phase) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return refuse(Code::cleanup_failed, phase);
  std::vector<std::string> matching;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the predicate or the string work may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return refuse(Code::cleanup_failed, phase);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!engine::is_valid_utf8(name) || !predicate(name)) continue;
    matching.emplace_back(name);
  }
  if (matching.empty()) return {};
  // Opened only when there is something to remove; the stat and the unlink of a link then work on
  // plain names relative to this folder.
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return refuse(Code::cleanup_failed, phase);
  bool removed = true;
  for (const auto& name : matching) {
    struct stat st {};
    // A name that has vanished since the first pass also counts as a failure. The sweep stops at
    // the first failure, and what it removed before that stays removed.
    if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      removed = false;
      break;
    }
    // A link under a leftover name is removed as a link, never followed; a plain file there is
    // not ours to guess about and blocks the sweep.
    bool gone = false;
    if (S_ISDIR(st.st_mode))
      gone = static_cast<bool>(platform::remove_private_directory(root, root / name));
    else if (S_ISLNK(st.st_mode))
      gone = ::unlinkat(root_fd, name.c_str(), 0) == 0;
    if (!gone) {
      removed = false;
      break;
    }
  }
  ::close(root_fd);
  if (!removed) return refuse(Code::cleanup_failed, phase);
  return {};
}

// This and the next two writers give the template above concrete signatures, so it can stay
// private to this file.
Status<LocalFreezeFailure> write_recipient_capability_file(const fs::path& path, const json::Value& value) {
  return write_record_file(path, value);
}

Status<LocalFreezeFailure> write_resolution_overrides_file(const fs::path& path,
                                                           const ResolutionOverridesEnvelope& value) {
  return write_record_file(path, value);
}

Status<LocalFreezeFailure> write_frozen_artifacts_file(const fs::path& path, const FrozenArtifactsEnvelope& value) {
  return write_record_file(path, value);
}

// Every option and value is its own element, so spaces in a path need no quoting. The source is
// the positional argument after the two command words.
std::vector<std::string> build_review_args(const fs::path& source, const fs::path& capability_file,
                                           std::string_view capability_fingerprint,
                                           const std::optional<std::string>& source_candidate_id,
                                           const std::optional<fs::path>& overrides_file) {
  std::vector<std::string> args = {"resolution",
                                   "review",
                                   path_arg(source),
                                   "--recipient-capability",
                                   path_arg(capability_file),
                                   "--recipient-capability-fingerprint",
                                   std::string(capability_fingerprint)};
  push_source_candidate_args(args, source_candidate_id);
  // Without an overrides file the option is left out altogether rather than passed with an empty
  // value.
  if (overrides_file) {
    args.emplace_back("--overrides");
    args.push_back(path_arg(*overrides_file));
  }
  return args;
}

Result<ResolutionReview, LocalFreezeFailure> review_resolution_in_workspace(const LocalFreezeHost& host,
                                                                            const ResolutionReviewRequest& request,
                                                                            const fs::path& workspace) {
  constexpr std::string_view phase = "review";
  const std::optional<fs::path> local_data = host.local_data_dir ? host.local_data_dir() : std::nullopt;
  const AuthorityStore store(local_data.value_or(fs::path()));

  // Hashed before anything is written or started, as the reference for both the stored authority
  // and the check after the Engine's run.
  BRISEL_TRY(const std::string before, sha256_file_cancellable(request.source, request.cancel, phase));
  BRISEL_TRY(const auto existing, store.find_review_authority(request.operation_id));
  const std::string source_text = text::path_text(request.source);
  // An operation id seen before must still mean the same source path, bytes, candidate and
  // recipient capability. Overrides and the graph fingerprint are not compared, so the same
  // operation can be reviewed again with different overrides.
  if (existing && (existing->source_path != source_text || existing->source_sha256 != before ||
                   existing->source_candidate_id != request.source_candidate_id ||
                   existing->recipient_capability_fingerprint != request.recipient_capability_fingerprint))
    return refuse(Code::contract_mismatch, "review_binding");

  const fs::path capability_file = workspace / "recipient-capability.json";
  BRISEL_TRY_VOID(write_recipient_capability_file(capability_file, request.recipient_capability));
  // Declared outside the block because the envelope written to the file is later moved into the
  // authority, so both hold the same overrides.
  std::optional<ResolutionOverridesEnvelope> overrides;
  std::optional<fs::path> overrides_file;
  if (!request.overrides.empty()) {
    overrides = ResolutionOverridesEnvelope{
        std::string(overrides_schema), 1,
        ResolutionOverridesData{request.expected_graph_fingerprint.value_or(""),
                                request.recipient_capability_fingerprint, request.overrides}};
    overrides_file = workspace / "resolution-overrides.json";
    BRISEL_TRY_VOID(write_resolution_overrides_file(*overrides_file, *overrides));
  }

  auto args = build_review_args(request.source, capability_file, request.recipient_capability_fingerprint,
                                request.source_candidate_id, overrides_file);
  BRISEL_TRY(ResolutionReview review,
             run_resolution_engine_json<ResolutionReview>(host.engine, std::move(args), request.cancel, phase));
  // An answer that parses is not enough: it must also be accepted against the capability and, if
  // given, the graph the caller expects.
  if (!accept_review(review, request.recipient_capability_fingerprint, request.expected_graph_fingerprint))
    return refuse(Code::contract_mismatch, phase);

  // The Engine gets the source as a path and reads it itself, so a differing hash now means its
  // answer may describe other bytes than those hashed at the start.
  BRISEL_TRY(const std::string after, sha256_file_cancellable(request.source, request.cancel, phase));
  if (after != before) return refuse(Code::source_changed, phase);

  PersistedResolutionReviewAuthority authority;
  authority.schema_version = 1;
  // Continues from the revision of the earlier authority for this operation, or passes none when
  // this is its first review.
  authority.revision = next_revision(existing ? std::optional(existing->revision) : std::nullopt);
  authority.operation_id = request.operation_id;
  authority.source_path = source_text;
  authority.source_sha256 = before;
  authority.source_candidate_id = request.source_candidate_id;
  authority.recipient_capability = request.recipient_capability;
  authority.recipient_capability_fingerprint = request.recipient_capability_fingerprint;
  // The fingerprints and the disposition come from the accepted review, while the fields above
  // come from the request and the first hash.
  authority.graph_fingerprint = review.data.project_graph.data.graph_fingerprint;
  authority.plan_fingerprint = review.data.freeze_plan.data.plan_fingerprint;
  authority.execution_disposition = review.data.execution.disposition;
  authority.overrides = std::move(overrides);
  // Stored last, so a refusal at any earlier step leaves an existing authority as it was.
  BRISEL_TRY_VOID(store.store_review_authority(authority));
  return review;
}

Result<ResolutionReview, LocalFreezeFailure> run_resolution_review(const LocalFreezeHost& host,
                                                                   const ResolutionReviewRequest& request) {
  constexpr std::string_view phase = "review";
  const std::optional<fs::path> local_data = host.local_data_dir ? host.local_data_dir() : std::nullopt;
  // Checked before anything is created, since a relative folder would depend on the current
  // directory.
  if (!local_data || !local_data->is_absolute()) return refuse(Code::private_workspace_unavailable, phase);
  const fs::path wanted = *local_data / std::string(review_root_name);
  if (!platform::create_private_dir(wanted)) return refuse(Code::private_workspace_unavailable, phase);
  std::error_code ec;
  // Resolves links in the path once, so that the sweep, the new workspace and the final removal
  // all use the same real root.
  const fs::path root = fs::canonical(wanted, ec);
  if (ec) return refuse(Code::private_workspace_unavailable, phase);

  // Must run before this review's own folder exists, because that name matches the pattern too.
  // For the same reason no other review may be working under this root meanwhile.
  BRISEL_TRY_VOID(remove_leftover_workspaces(root, &is_review_workspace_name, "review_cleanup"));

  // With a 36-character UUID as operation id the name satisfies is_review_workspace_name, so a
  // folder left by an interrupted run is found by the next sweep. The random suffix keeps repeated
  // reviews of one operation apart.
  const fs::path workspace = root / ("review-" + request.operation_id + "-" + ids::uuid_v4_simple());
  // mkdir fails on an existing name, so the workspace starts out empty, and the mode limits it to
  // its owner.
  if (::mkdir(workspace.c_str(), 0700) != 0) return refuse(Code::private_workspace_unavailable, phase);

  // The result is held rather than returned, so the removal below follows each early return inside
  // the call. A failed removal replaces that result, even a successful review whose authority is
  // already stored.
  auto result = review_resolution_in_workspace(host, request, workspace);
  if (!platform::remove_private_directory(root, workspace)) return refuse(Code::cleanup_failed, "review_cleanup");
  return result;
}

}  // namespace brisel::local_freeze
