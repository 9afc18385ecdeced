// The capability operations on the Engine's capability runner.

#include "capability/operations.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>

#include "core/digest.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::capability {
namespace fs = std::filesystem;

namespace {

// A host without the callback is treated like one whose callback returns nothing. An error here
// ends the operation before the Engine is run.
Result<std::vector<std::string>, CapabilityError> folder_args(const CapabilityHost& host) {
  return engine::engine_plugin_root_args(host.saved_plugin_roots ? host.saved_plugin_roots()
                                                                 : std::optional<std::vector<std::string>>{});
}

// Puts the added arguments last: {"status"} and two folder arguments give a list of three, the
// command first.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Result<CapabilitySnapshot, CapabilityError> run_snapshot(const CapabilityHost& host,
                                                         const std::vector<std::string>& args) {
  return engine::run_capability_engine(host.engine, args,
                                       [](std::string_view out) { return read_capability_snapshot(out); });
}

Result<CapabilityInventoryStatus, CapabilityError> run_status(const CapabilityHost& host) {
  BRISEL_TRY(auto roots, folder_args(host));
  return engine::run_capability_engine(host.engine, with({"status"}, roots),
                                       [](std::string_view out) { return read_capability_inventory_status(out); });
}

CapabilityError invalid_input(std::string message, std::optional<std::string> detail) {
  return CapabilityError{"invalid_input", std::move(message), std::move(detail)};
}

Status<CapabilityError> validate_comparison_source(const std::string& path) {
  // The path is a positional argument of the Engine; a relative one could read as an option.
  if (!fs::path(path).is_absolute())
    return fail(invalid_input("The selected project could not be opened.", path + ": the path is not absolute"));
  // stat follows links, so a link to a regular file passes, while the extension is tested on the
  // path as given, not on the link's target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(invalid_input("The selected project could not be opened.", path + ": " + std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || !engine::has_project_source_extension(path))
    return fail(
        invalid_input("Choose one FL Studio .flp or .zip project source for recipient comparison.", std::nullopt));
  return {};
}

CapabilityError staging_failed(std::string detail) {
  return CapabilityError{"snapshot_io", "The recipient capability could not be staged for comparison.",
                         std::move(detail)};
}

// The folder that takes the staged file's private folder: the host's, else the system's
// temporary folder (TMPDIR), which may name nothing usable.
Result<fs::path, CapabilityError> staging_parent(const CapabilityHost& host) {
  if (!host.temporary_folder.empty()) return host.temporary_folder;
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  // On an error the returned path is empty, so the detail takes its name from TMPDIR if that is
  // set.
  if (ec) {
    const char* named = ::getenv("TMPDIR");
    return fail(staging_failed(std::string(named ? named : "the temporary folder") + ": " + ec.message()));
  }
  return parent;
}

}  // namespace

std::string recipient_capability_file_name() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Process 4321 at 1.5 s after the epoch gives brisel-recipient-capability-4321-1500000000.json.
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name. The prefix and
  // ending must match is_staged_file_name, or the sweep would leave the folder alone.
  return "brisel-recipient-capability-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + ".json";
}

Result<CapabilitySnapshot, CapabilityError> capture_capability(const CapabilityHost& host, const std::string& device_id,
                                                               const std::string& owner_user_id,
                                                               const std::string& label) {
  BRISEL_TRY(auto roots, folder_args(host));
  return run_snapshot(
      host,
      with({"snapshot", "--device-id", device_id, "--owner-user-id", owner_user_id, "--device-label", label}, roots));
}

Result<CapabilityInventoryStatus, CapabilityError> scan_capability_inventory(const CapabilityHost& host) {
  BRISEL_TRY(auto roots, folder_args(host));
  // The snapshot itself is discarded; only its success matters, and the status is then read in a
  // second Engine run, which asks for the saved folders again. Unlike a capture, a scan passes
  // --force and no owner.
  BRISEL_TRY_VOID(run_snapshot(host, with({"snapshot", "--device-id", std::string(inventory_device_id),
                                           "--device-label", std::string(this_device_label), "--force"},
                                          roots)));
  return run_status(host);
}

Result<CapabilityInventoryStatus, CapabilityError> get_capability_inventory_status(const CapabilityHost& host) {
  return run_status(host);
}

Result<CompatibilityResult, CapabilityError> compare_recipient_capability(const CapabilityHost& host,
                                                                          const std::string& path,
                                                                          const CapabilitySnapshot& snapshot,
                                                                          const std::optional<std::string>& candidate) {
  // Checked first, so that a bad path leaves nothing on disk.
  BRISEL_TRY_VOID(validate_comparison_source(path));
  const std::string bytes = write_capability_snapshot(snapshot);

  // The staged file lives in a private folder of its own, created new, so that nobody else can
  // plant a file or a link under its name.
  BRISEL_TRY(const fs::path parent, staging_parent(host));
  auto dir = platform::TempDir::create(parent, std::string(staged_folder_prefix));
  if (!dir) return fail(staging_failed(dir.error().message));
  // Held while the comparison runs: the folder that nobody holds is one a comparison left.
  platform::UniqueFd in_use(::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The lock belongs to the open descriptor, so the system drops it when this function returns or
  // the process dies; a folder left by a crash is then free for the sweep. A lock already held
  // fails at once instead of waiting.
  if (!in_use || ::flock(in_use.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(staging_failed(dir->path().string() + ": " + std::strerror(errno)));
  const fs::path staged = dir->path() / recipient_capability_file_name();
  {
    auto file = platform::create_new_file(staged, 0600);
    if (!file) return fail(staging_failed(file.error().message));
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from done. A result of 0 sets no
    // errno and is reported as EIO.
    while (done < bytes.size()) {
      const auto n = ::write(file->get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(staging_failed(staged.string() + ": " + std::strerror(n < 0 ? errno : EIO)));
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a write error only at close, so its result counts too. release()
    // gives up the descriptor first, which keeps it from being closed twice.
    if (::close(file->release()) != 0) return fail(staging_failed(staged.string() + ": " + std::strerror(errno)));
  }

  std::vector<std::string> args = {"compare", path, staged.string()};
  if (candidate) {
    args.emplace_back("--flp-candidate");
    args.push_back(*candidate);
  }
  // Kept rather than returned on failure, so the clean-up below runs after a failed comparison as
  // well.
  auto compared = engine::run_capability_engine(host.engine, args,
                                                [](std::string_view out) { return read_compatibility_result(out); });

  std::optional<std::string> removal_error;
  // A file already gone counts as removed. The error text is taken before the folder's removal can
  // change errno.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) removal_error = staged.string() + ": " + std::strerror(errno);
  (void)dir->remove();
  // The comparison's own error outranks a failed removal, but a good result is withheld when the
  // staged file could not be removed.
  if (!compared) return fail(std::move(compared).error());
  if (removal_error)
    return fail(CapabilityError{"snapshot_io", "The temporary recipient capability could not be removed.",
                                std::move(*removal_error)});
  return std::move(*compared);
}

namespace {

// A staged file's name: "brisel-recipient-capability-<pid>-<nanoseconds>.json".
bool is_staged_file_name(std::string_view name) {
  constexpr std::string_view prefix = "brisel-recipient-capability-";
  return name.starts_with(prefix) && name.ends_with(".json");
}

// A staged folder is left over when no comparison holds its lock and it holds nothing but
// staged files; an empty one only once it is older than the moment between its creation and
// its lock.
bool staged_folder_left_over(const fs::path& folder, const struct stat& st) {
  platform::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // flock also conflicts between two separately opened descriptors of one process, so a comparison
  // on another thread is seen. A folder that cannot be opened is kept as well.
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a comparison still runs
  std::error_code ec;
  bool empty = true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    empty = false;
    if (!is_staged_file_name(it->path().filename().string())) return false;  // not ours to judge
  }
  // A listing that broke off proves nothing about the rest, so the folder is kept.
  if (ec) return false;
  if (!empty) return true;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  // An empty folder 59 minutes old stays, one of 61 minutes goes; a modification time in the
  // future gives a negative age and stays.
  return age > std::chrono::hours(1);
}

}  // namespace

std::size_t sweep_staged_recipient_folders(const CapabilityHost& host) {
  auto parent = staging_parent(host);
  if (!parent) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(*parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkdtemp's names: the prefix and six characters.
    if (name.size() != staged_folder_prefix.size() + 6 || !name.starts_with(staged_folder_prefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a link with a fitting name is passed over, as is another
    // user's folder.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (!staged_folder_left_over(it->path(), st)) continue;
    // A folder that cannot be removed is left uncounted and the sweep goes on.
    if (platform::remove_tree(it->path())) ++removed;
  }
  return removed;
}

Result<std::string, CapabilityError> capture_capability_commitment(const CapabilityHost& host,
                                                                   const std::string& device_id,
                                                                   const std::string& user_id) {
  BRISEL_TRY(auto roots, folder_args(host));
  BRISEL_TRY(auto snapshot, run_snapshot(host, with({"snapshot", "--device-id", device_id, "--owner-user-id", user_id,
                                                     "--device-label", std::string(this_device_label)},
                                                    roots)));
  // The hash covers the snapshot as written again by write_capability_snapshot, not the Engine's
  // raw output. A comparison stages bytes from the same writer, so equal written text gives equal
  // hashes.
  return digest::sha256_hex(write_capability_snapshot(snapshot));
}

}  // namespace brisel::capability
