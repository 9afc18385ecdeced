/*
 * Stores, finds and loads one review authority per operation, and holds the validity rules they
 * share. A store checks the record, resolves its path, replaces the file through a temporary and
 * then sweeps leftovers. A find gathers the main, backup and temporary copies, drops those that
 * break a rule and takes the highest revision; a load adds the canonical source path. The same
 * validity check guards both directions, so a rule tightened there also turns away records already
 * on disk. Between calls the store object keeps just the data folder and the file system it works
 * through.
 */
#include "local_freeze/authority_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/digest.hpp"
#include "core/ids.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace brisel::local_freeze {
namespace {

// Named in each failure that refuse builds.
constexpr std::string_view phase = "review_authority";
using Code = LocalFreezeFailureCode;

std::unexpected<LocalFreezeFailure> refuse(Code code) { return std::unexpected(failure(code, phase)); }

// Judges the text alone, without touching the disk; the empty test keeps front() valid.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Changes the letters A to Z and leaves all other bytes alone, whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extension of the path's file name, without its dot; nothing when the name has none.
std::optional<std::string_view> extension_of(std::string_view path) {
  // The file name is cut off first, so a dot in a folder name does not count: "/a.b/song" has no
  // extension. Neither has ".flp", whose dot comes first, while "song." has an empty one.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Empty text counts as blank as well.
bool is_blank(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// Each authority copy is judged on the descriptor it is read from: links are not followed, only
// a regular file of 1 to 2 MiB counts, and nothing beyond that is read. Everything else passes
// to the wrapped file system.
class CandidateFileSystem final : public fs_seam::FileSystem {
 public:
  // The wrapped file system is borrowed and must outlive this object.
  explicit CandidateFileSystem(fs_seam::FileSystem& inner) : inner_(inner) {}

  // The errors that say "not a plain record file" rather than "could not be read".
  static bool refused_shape(const fs_seam::Failure& f) {
    // find_review_authority uses this to tell a contract mismatch from an unavailable workspace.
    return f.error == ELOOP || f.error == not_a_plain_file || f.too_large();
  }
  // The error a read reports for a directory, device, pipe or empty file.
  static constexpr int not_a_plain_file = EMEDIUMTYPE;

  fs_seam::FsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    auto fail = [&](int error) { return std::unexpected(fs_seam::Failure{fs_seam::Op::read_file, error, path}); };
    // A dangling link is no candidate at all.
    struct stat followed {};
    // stat follows links, so a link whose target is gone fails here with ENOENT, while a link to
    // an existing file gets as far as open and fails there with ELOOP.
    if (::stat(path.c_str(), &followed) != 0) return fail(errno);
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the type test below
    // then refuses the pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(errno);  // ELOOP for a link
    fs_seam::File guard(fd);
    struct stat st {};
    // Type and size are asked of the open descriptor, so they belong to the file being read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return fail(not_a_plain_file);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      // One byte more than the limit may be read, which makes growth visible. With a limit of
      // 2097152 and that many bytes held, room is 1: another byte leads to EFBIG, an end of file
      // to success. Room cannot be 0 here, so a read of 0 bytes does mean the end.
      const std::uint64_t room = max_bytes + 1 - out.size();
      const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room)));
      if (n < 0) {
        // A signal interrupted the read before any data came; it is simply tried again.
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > max_bytes) return fail(EFBIG);  // grew while being read
    }
    // The file had a size at fstat but was emptied before the first read.
    if (out.empty()) return fail(not_a_plain_file);
    return out;
  }

  fs_seam::FsResult<fs_seam::File> open(const std::filesystem::path& p, fs_seam::OpenMode m) override {
    return inner_.open(p, m);
  }
  fs_seam::FsStatus write(fs_seam::File& f, std::string_view b) override { return inner_.write(f, b); }
  fs_seam::FsStatus sync(fs_seam::File& f) override { return inner_.sync(f); }
  fs_seam::FsStatus close(fs_seam::File& f) override { return inner_.close(f); }
  fs_seam::FsStatus sync_directory(const std::filesystem::path& p) override { return inner_.sync_directory(p); }
  fs_seam::FsStatus rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_.rename(a, b);
  }
  fs_seam::FsStatus rename_no_replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_.rename_no_replace(a, b);
  }
  fs_seam::FsStatus remove(const std::filesystem::path& p) override { return inner_.remove(p); }
  fs_seam::FsResult<fs_seam::EntryStatus> status(const std::filesystem::path& p) override { return inner_.status(p); }
  fs_seam::FsStatus create_directories(const std::filesystem::path& p) override { return inner_.create_directories(p); }
  fs_seam::FsResult<std::vector<fs_seam::DirectoryEntry>> list_directory(const std::filesystem::path& p) override {
    return inner_.list_directory(p);
  }
  // Passed on as it is; the checks of read_file above do not apply to this call.
  fs_seam::FsResult<std::string> read_regular_file(const std::filesystem::path& p, std::uint64_t max_bytes) override {
    return inner_.read_regular_file(p, max_bytes);
  }

 private:
  fs_seam::FileSystem& inner_;
};

// Shared by the store, which creates and sweeps such names, and the find, which collects them. The
// ".tmp-" part keeps the record and its backup out of the sweep.
std::string temporary_prefix(std::string_view operation_id) { return "review-" + std::string(operation_id) + ".tmp-"; }

// The names in the folder that begin with `prefix`, in listing order.
std::optional<std::vector<std::filesystem::path>> entries_with_prefix(const std::filesystem::path& folder,
                                                                      std::string_view prefix) {
  // A folder that cannot be opened gives nothing, which differs from the empty list of a folder
  // without matches.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

// The extension, in any letter case, decides whether a candidate id is required or forbidden.
// "/a/Song.FLP" passes without an id and fails with one; "/a/set.zip" is the reverse.
bool is_valid_review_source(std::string_view source_path, const std::optional<std::string>& candidate_id) {
  const auto ext = extension_of(source_path);
  if (!ext || ext->size() != 3) return false;
  const std::string lower = lower_ascii(*ext);
  // The limit of 1024 counts bytes, not characters.
  if (lower == "zip") return candidate_id && !is_blank(*candidate_id) && candidate_id->size() <= 1024;
  if (lower == "flp") return !candidate_id;
  return false;
}

// An empty list is valid. An issue may appear once, so no two overrides can compete for it; the
// set borrows its ids from the list.
bool is_valid_override_list(const std::vector<ResolutionOverrideInput>& overrides) {
  if (overrides.size() > 1024) return false;
  std::set<std::string_view> seen;
  for (const auto& o : overrides)
    if (!is_resolution_identifier(o.issue_id) || !is_resolution_action(o.action) || !seen.insert(o.issue_id).second)
      return false;
  return true;
}

// Ties the overrides to the record's own graph and capability, so that choices made for another
// review are not accepted with it.
bool is_valid_overrides_envelope(const PersistedResolutionReviewAuthority& record,
                                 const ResolutionOverridesEnvelope& envelope) {
  return envelope.schema == overrides_schema && envelope.schema_version == 1 &&
         envelope.data.graph_fingerprint == record.graph_fingerprint &&
         envelope.data.recipient_capability_fingerprint == record.recipient_capability_fingerprint &&
         is_valid_override_list(envelope.data.overrides);
}

// Checks form and the binding to the plan; whether the files exist or match their hashes is not
// looked at.
bool is_valid_portable_result(const PersistedPortableResult& result, std::string_view plan_fingerprint) {
  return is_absolute(result.destination) && is_absolute(result.open_project) && is_absolute(result.companion_audio) &&
         is_fingerprint(result.open_project_sha256) && is_fingerprint(result.companion_audio_sha256) &&
         result.plan_fingerprint == plan_fingerprint;
}

std::string capability_fingerprint(const json::Value& capability) {
  return digest::sha256_hex(json::write_canonical(capability));
}

// Runs before a record is written and again on each copy that is read back.
bool is_valid_review_authority(const PersistedResolutionReviewAuthority& r) {
  // Measured on the same compact text that the store writes, so a record that passes also fits the
  // size limit of the find.
  const std::string text = json::write_compact(r);
  if (text.size() > max_authority_bytes) return false;
  // Nothing is stored that its own reader refuses, such as a capability nested deeper than the
  // reader's nesting budget.
  if (!json::read<PersistedResolutionReviewAuthority>(text)) return false;
  // Revision 0 is no valid record; next_revision starts at 1.
  if (r.schema_version != 1 || r.revision == 0) return false;
  if (!ids::parse_uuid(r.operation_id)) return false;
  if (!is_absolute(r.source_path) || !is_valid_review_source(r.source_path, r.source_candidate_id)) return false;
  if (!is_fingerprint(r.source_sha256) || !is_fingerprint(r.recipient_capability_fingerprint) ||
      !is_fingerprint(r.graph_fingerprint) || !is_fingerprint(r.plan_fingerprint))
    return false;
  // The same five names as the disposition rows in acceptance.cpp. A disposition added there must
  // be added here too, or its authority cannot be stored.
  static constexpr std::string_view dispositions[] = {"ready_live", "unavailable", "executable_proven_freeze",
                                                      "executable_full_render", "executable_mixer_stems"};
  if (std::ranges::find(dispositions, r.execution_disposition) == std::end(dispositions)) return false;
  if (r.overrides && !is_valid_overrides_envelope(r, *r.overrides)) return false;
  // A portable result counts only for the plan this record holds.
  if (r.portable_result && !is_valid_portable_result(*r.portable_result, r.plan_fingerprint)) return false;
  // The stored capability must be the one its fingerprint names: the freeze hands both to the
  // Engine again.
  return capability_fingerprint(r.recipient_capability) == r.recipient_capability_fingerprint;
}

std::uint64_t next_revision(std::optional<std::uint64_t> previous) {
  if (!previous) return 1;
  // 7 gives 8, and the largest value stays as it is. Wrapping round would give 0, which the
  // validity check refuses and which would rank below all older copies.
  return *previous == UINT64_MAX ? UINT64_MAX : *previous + 1;
}

// Keeps a pointer to the file system without owning it, so it must outlive the store.
AuthorityStore::AuthorityStore(std::filesystem::path local_data, fs_seam::FileSystem& fs)
    : local_data_(std::move(local_data)), fs_(&fs) {}

// Used by the find as well as the store, so even a lookup creates the folder when it is missing.
Result<std::filesystem::path, LocalFreezeFailure> AuthorityStore::review_authority_path(
    std::string_view operation_id) const {
  // The id becomes part of a file name below, so it is checked before any path is built.
  if (!ids::parse_uuid(operation_id)) return refuse(Code::invalid_input);
  if (local_data_.empty() || !local_data_.is_absolute()) return refuse(Code::private_workspace_unavailable);
  const auto folder = local_data_ / authorities_folder_name;
  if (!fs_->create_directories(folder)) return refuse(Code::private_workspace_unavailable);
  auto st = fs_->status(folder);
  if (!st) return refuse(Code::private_workspace_unavailable);
  // Something other than a folder under this name is a contract mismatch, whereas a folder that
  // cannot be made or examined is an unavailable workspace.
  if (st->type != fs_seam::EntryType::directory) return refuse(Code::contract_mismatch);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return refuse(Code::private_workspace_unavailable);
  return canonical / ("review-" + std::string(operation_id) + ".json");
}

Status<LocalFreezeFailure> AuthorityStore::store_review_authority(
    const PersistedResolutionReviewAuthority& record) const {
  // An invalid record is refused before anything on disk is touched, so the current copy stays.
  if (!is_valid_review_authority(record)) return refuse(Code::contract_mismatch);
  BRISEL_TRY(auto path, review_authority_path(record.operation_id));
  const std::string prefix = temporary_prefix(record.operation_id);
  state_file::ReplacePlan plan;
  // The temporary lies in the record's own folder, so the rename does not cross file systems. The
  // random ending keeps it apart from the leftovers of earlier stores.
  plan.temporary = path.parent_path() / (prefix + ids::random_hex(16));
  // Has to be the name that find_review_authority builds for its backup candidate, or a recovery
  // copy would go unnoticed.
  plan.backup = state_file::replace_extension(path, "json.bak");
  plan.open = state_file::TemporaryOpen::create_new;
  plan.flush = true;
  plan.remove_backup_after = true;
  plan.undo_on_failure = true;
  const std::string bytes = json::write_compact(record);
  auto replaced = state_file::replace(*fs_, path, bytes, plan);
  // A failed store leaves here, before the sweep, so earlier temporaries remain for a later find
  // to weigh. After a completed store the sweep is best effort and its errors are ignored.
  if (!replaced && replaced.error().step != state_file::Step::sync_folder)
    return refuse(Code::private_workspace_unavailable);
  // Temporaries of earlier stores of this operation that never reached their rename.
  if (auto stale = entries_with_prefix(path.parent_path(), prefix))
    for (const auto& leftover : *stale) (void)fs_->remove(leftover);
  // Only the folder's flush after the rename failed: the new record is in place and is what
  // every later load finds, so the write is done.
  return {};
}

Result<std::optional<PersistedResolutionReviewAuthority>, LocalFreezeFailure> AuthorityStore::find_review_authority(
    std::string_view operation_id) const {
  BRISEL_TRY(auto path, review_authority_path(operation_id));
  // Main, backup, then temporaries: the order in which the copies are handed to the loader.
  std::vector<state_file::Candidate> candidates{
      {path, state_file::Role::main}, {state_file::replace_extension(path, "json.bak"), state_file::Role::backup}};
  auto temporaries = entries_with_prefix(path.parent_path(), temporary_prefix(operation_id));
  // An unreadable listing is a failure rather than an empty list, because a temporary might hold
  // the highest revision.
  if (!temporaries) return refuse(Code::private_workspace_unavailable);
  for (auto& t : *temporaries) candidates.push_back({std::move(t), state_file::Role::temporary});

  const std::string id(operation_id);
  // Gives a copy its rank, or nothing if it cannot be read, belongs to another operation or breaks
  // a validity rule. With a valid main copy at revision 4 and a valid temporary at 5, the
  // temporary is taken.
  auto revision_of = [&](std::string_view bytes) -> std::optional<std::uint64_t> {
    auto read = json::read<PersistedResolutionReviewAuthority>(bytes);
    if (!read || read->operation_id != id || !is_valid_review_authority(*read)) return std::nullopt;
    return read->revision;
  };
  // Compares the records as written anew, so copies that differ just in white space are no
  // conflict.
  auto same = [](std::string_view a, std::string_view b) {
    auto ra = json::read<PersistedResolutionReviewAuthority>(a);
    auto rb = json::read<PersistedResolutionReviewAuthority>(b);
    return ra && rb && json::write_compact(*ra) == json::write_compact(*rb);
  };
  CandidateFileSystem reader(*fs_);
  auto loaded = state_file::load_highest_revision(reader, candidates, revision_of, same,
                                                  state_file::TieRule::every_tie_in_order, {max_authority_bytes});
  switch (loaded.outcome) {
    case state_file::Outcome::loaded:
    // A recovered copy is returned like the main one; nothing is written back here.
    case state_file::Outcome::recovered: {
      // The loader hands over bytes, so the chosen copy is read into a record once more.
      auto read = json::read<PersistedResolutionReviewAuthority>(loaded.bytes);
      if (!read) return refuse(Code::contract_mismatch);
      return std::optional(std::move(*read));
    }
    // No copy at all is a success with an empty result; load_review_authority turns it into
    // invalid_input.
    case state_file::Outcome::absent: return std::optional<PersistedResolutionReviewAuthority>{};
    case state_file::Outcome::conflict: return refuse(Code::contract_mismatch);
    case state_file::Outcome::unusable: break;
  }
  for (const auto& copy : loaded.copies) {
    using C = state_file::Condition;
    // These conditions don't explain the failure, so the search goes on to the first copy that
    // does.
    if (copy.condition == C::missing || copy.condition == C::not_examined || copy.condition == C::usable) continue;
    // A copy that could not be read, for lack of permission for instance, points to the workspace.
    // A link, an empty file or one over the limit is a fault of the record and falls to the
    // contract mismatch below.
    if (copy.condition == C::unreadable && copy.error && !CandidateFileSystem::refused_shape(*copy.error))
      return refuse(Code::private_workspace_unavailable);
    return refuse(Code::contract_mismatch);
  }
  return refuse(Code::contract_mismatch);
}

Result<PersistedResolutionReviewAuthority, LocalFreezeFailure> AuthorityStore::load_review_authority(
    std::string_view operation_id) const {
  BRISEL_TRY(auto found, find_review_authority(operation_id));
  if (!found) return refuse(Code::invalid_input);
  std::error_code ec;
  // canonical needs the file to exist, so a source that was moved or deleted since the review ends
  // as source_changed.
  auto canonical = std::filesystem::canonical(text::path_from_text(found->source_path), ec);
  if (ec) return refuse(Code::source_changed);
  // Changes the returned record alone; the stored one keeps the path it was written with.
  found->source_path = text::path_text(canonical);
  return std::move(*found);
}

}  // namespace brisel::local_freeze
