/*
 * Builds, checks and removes a job's folder tree below a canonical root. Creation either yields
 * the whole tree or tries to take back what it made. The checks resolve a path first and then walk
 * it from the root with lstat, and removal goes through the same walk before it deletes anything.
 */
#include "node_agent/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "node_records/records.hpp"
#include "node_records/safe_removal.hpp"

namespace brisel::node_agent {

namespace fsys = std::filesystem;

namespace {

// Compares component by component, so /r/job10 does not start with /r/job1.
bool starts_with(const fsys::path& path, const fsys::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p)
    if (p == path.end() || *p != *q) return false;
  return true;
}

// A new folder, 0700 whatever the umask; an existing one is a failure.
bool make_private_folder(const fsys::path& folder) {
  // mkdir also fails on an existing folder, so a tree left by an earlier run is never reused.
  if (::mkdir(folder.c_str(), 0700) != 0) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

Result<JobWorkspace, NodeFailureCode> create_job_workspace(const fsys::path& root, std::string_view name) {
  constexpr auto invalid = NodeFailureCode::reservation_invalid;
  if (!node_runtime::is_safe_id_str(name)) return fail(invalid);
  std::error_code ec;
  const fsys::path canonical = fsys::canonical(root, ec);
  if (ec || !fsys::is_directory(canonical, ec)) return fail(invalid);
  JobWorkspace w;
  w.root = canonical;
  w.job_folder = canonical / std::string(name);
  w.input_file = w.job_folder / "encrypted-input" / "input.age";
  w.decrypted_folder = w.job_folder / "decrypted-input";
  w.output_folder = w.job_folder / "output";
  if (!make_private_folder(w.job_folder)) return fail(invalid);
  for (const fsys::path& f : {w.job_folder / "encrypted-input", w.decrypted_folder, w.output_folder}) {
    if (!make_private_folder(f)) {
      (void)node_runtime::remove_directory_safely(canonical, w.job_folder);
      return fail(invalid);
    }
  }
  return w;
}

Result<BelowRoot, NodeFailureCode> check_path_below_root(const fsys::path& root, const fsys::path& path) {
  if (!starts_with(path, root)) return BelowRoot::outside_or_link;
  fsys::path so_far = root;
  auto it = path.begin();
  // Skips the components shared with the root, which is itself not examined. For root /r and path
  // /r/a/b, the loop below looks at /r/a and then /r/a/b.
  for (auto r = root.begin(); r != root.end(); ++r) ++it;
  for (; it != path.end(); ++it) {
    so_far /= *it;
    struct stat st {};
    // A component that cannot be examined, such as a missing one, is an error and not an answer
    // about its place.
    if (::lstat(so_far.c_str(), &st) != 0) return fail(NodeFailureCode::reservation_invalid);
    if (S_ISLNK(st.st_mode)) return BelowRoot::outside_or_link;
  }
  return BelowRoot::inside;
}

Status<NodeFailureCode> check_file_within(const fsys::path& folder, const fsys::path& file, bool regular) {
  constexpr auto invalid = NodeFailureCode::reservation_invalid;
  std::error_code ec;
  const fsys::path f = fsys::canonical(folder, ec);
  if (ec) return fail(invalid);
  // The file's own name is kept as given, so that a link in its place is seen, not followed.
  const fsys::path parent = fsys::canonical(file.parent_path(), ec);
  if (ec || !file.has_filename()) return fail(invalid);
  const fsys::path path = parent / file.filename();
  if (!starts_with(path, f)) return fail(invalid);
  BRISEL_TRY(auto below, check_path_below_root(f, path));
  if (below != BelowRoot::inside) return fail(invalid);
  if (regular) {
    struct stat st {};
    // The walk has already refused links, so this turns away folders, pipes and other special
    // files.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(invalid);
  }
  return {};
}

Status<NodeFailureCode> remove_job_workspace(const JobWorkspace& w) {
  constexpr auto failed = NodeFailureCode::cleanup_failed;
  std::error_code ec;
  const fsys::path job = fsys::canonical(w.job_folder, ec);
  // The job folder must be a direct child: with root /r, /r/job passes while /r/x/job and /r
  // itself are refused. A job folder replaced by a link resolves elsewhere and normally fails
  // here.
  if (ec || job.parent_path() != w.root) return fail(failed);
  auto below = check_path_below_root(w.root, job);
  if (!below) return fail(below.error());
  if (*below != BelowRoot::inside) return fail(failed);
  auto links = node_runtime::contains_reparse_point(job);
  // A search that fails counts like a link found, and nothing is deleted.
  if (!links || *links) return fail(failed);
  return node_runtime::remove_directory_safely(w.root, job);
}

}  // namespace brisel::node_agent
