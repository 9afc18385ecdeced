/*
 * Drives the file helpers against real files in a scratch folder, mostly with entries placed to
 * mislead them: links, dangling links, FIFOs and very deep trees. The tests build their entries
 * under root(), call a helper, then check both its result and what is left on disk, since a
 * refusal must leave everything as it was. Link targets hold a text such as "keep", so a helper
 * that followed a link would show up as lost or changed content.
 */
#include "platform/safe_fs.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/fs_seam.hpp"
#include "ntfs_mount.hpp"
#include "support.hpp"

namespace brisel::platform {
namespace {

using test::mode_of;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

class SafeFs : public test::ScratchTest {};

TEST_F(SafeFs, CreateNewMakesAFileWithTheGivenMode) {
  // Pins the mask the kernel applies to the requested mode. 022 clears only the write bits of
  // group and others, which 0600 does not have, so the mode must come out unchanged.
  test::ScopedUmask umask(022);
  auto fd = create_new_file(root() / "new", 0600);
  ASSERT_TRUE(fd) << fd.error().message;
  ASSERT_EQ(::write(fd->get(), "data", 4), 4);
  EXPECT_EQ(read_text(root() / "new"), "data");
  EXPECT_EQ(mode_of(root() / "new"), 0600u);
}

TEST_F(SafeFs, CreateNewRefusesAnExistingFileOrAPlantedLink) {
  const fs::path outside = root() / "outside";
  write_text(outside, "keep");
  write_text(root() / "existing", "old");
  fs::create_symlink(outside, root() / "link-to-file");
  // Opening with O_CREAT but without O_EXCL would follow this link and create root()/not-there.
  // The last check of the test looks for that file.
  fs::create_symlink(root() / "not-there", root() / "dangling");

  for (const char* name : {"existing", "link-to-file", "dangling"}) {
    SCOPED_TRACE(name);
    auto fd = create_new_file(root() / name);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().code, codes::already_exists);
  }
  EXPECT_EQ(read_text(root() / "existing"), "old");
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_FALSE(fs::exists(root() / "not-there"));
}

TEST_F(SafeFs, OpenForReadingRefusesAFinalLink) {
  write_text(root() / "file", "content");
  fs::create_symlink(root() / "file", root() / "link");

  auto fd = open_read_nofollow(root() / "file");
  ASSERT_TRUE(fd);
  char buf[16] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 7);

  auto link = open_read_nofollow(root() / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, codes::is_link);

  auto missing = open_read_nofollow(root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, codes::not_found);
}

TEST_F(SafeFs, OpenForReadingDoesNotHangOnAFifo) {
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // Nobody has the FIFO open for writing. A plain blocking open for reading would wait for a
  // writer, so a regression shows as a test that never ends rather than as a failed check.
  EXPECT_TRUE(open_read_nofollow(root() / "fifo"));
}

TEST_F(SafeFs, RenameNoReplaceMovesOnlyOntoAFreeName) {
  write_text(root() / "a", "A");
  write_text(root() / "b", "B");

  // A plain rename(2) would replace b and report success. Both texts are read back to show that
  // neither name was touched.
  auto refused = rename_no_replace(root() / "a", root() / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::already_exists);
  EXPECT_EQ(read_text(root() / "a"), "A");
  EXPECT_EQ(read_text(root() / "b"), "B");

  ASSERT_TRUE(rename_no_replace(root() / "a", root() / "c"));
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_EQ(read_text(root() / "c"), "A");
}

// The same ends on a file system that refuses renameat2's no-replace flag (an NTFS partition
// through FUSE), for the client's own renames and for the state files' (the file-system seam).
TEST_F(SafeFs, RenameNoReplaceKeepsItsEndsWhereTheFileSystemRefusesTheFlag) {
  std::string why;
  auto ntfs = testing_support::NtfsMount::make(why);
  using Rename = std::function<int(const fs::path&, const fs::path&)>;
  // The two renames report errors in different structs. Each wrapper reduces its result to 0 or
  // the errno value, so one table of cases can judge both.
  const std::vector<std::pair<const char*, Rename>> renames = {{"platform",
                                                                [](const fs::path& a, const fs::path& b) {
                                                                  auto r = rename_no_replace(a, b);
                                                                  return r ? 0 : r.error().error_number;
                                                                }},
                                                               {"seam", [](const fs::path& a, const fs::path& b) {
                                                                  auto r = fs_seam::real().rename_no_replace(a, b);
                                                                  return r ? 0 : r.error().error;
                                                                }}};
  struct Case {
    const char* what;
    bool folder_from;
    const char* existing;  // "" (the name is free), "file" or "folder"
  };
  // A plain rename treats the occupied targets differently: a file replaces a file, a folder
  // replaces an empty folder, a file onto a folder gives EISDIR and a folder onto a file ENOTDIR.
  // Here each of them must come back as EEXIST.
  const std::vector<Case> cases = {{"a file onto a free name", false, ""},
                                   {"a file onto a file", false, "file"},
                                   {"a file onto an empty folder", false, "folder"},
                                   {"a folder onto a free name", true, ""},
                                   {"a folder onto an empty folder", true, "folder"},
                                   {"a folder onto a file", true, "file"}};
  std::vector<std::pair<std::string, fs::path>> places = {{"local", root()}};
  if (ntfs) places.emplace_back("ntfs", ntfs->path());
  int n = 0;
  for (const auto& [place, base] : places)
    for (const auto& [how, rename] : renames)
      for (const auto& c : cases) {
        const std::string label = place + " " + how + ": " + c.what;
        // The counter runs on across places and renames, so each case gets a fresh folder: 2
        // renames with 6 cases use case0 to case11 locally, and an NTFS mount starts at case12.
        const fs::path dir = base / ("case" + std::to_string(n++));
        fs::create_directories(dir);
        const fs::path from = dir / "from", to = dir / "to";
        if (c.folder_from) {
          fs::create_directory(from);
          write_text(from / "inside", "A");
        } else {
          write_text(from, "A");
        }
        if (std::string(c.existing) == "file") write_text(to, "B");
        if (std::string(c.existing) == "folder") fs::create_directory(to);
        const int error = rename(from, to);
        const fs::path moved = c.folder_from ? to / "inside" : to;
        if (std::string(c.existing).empty()) {
          EXPECT_EQ(error, 0) << label << ": " << std::strerror(error);
          EXPECT_FALSE(fs::exists(from)) << label;
          EXPECT_EQ(read_text(moved), "A") << label;
        } else {
          EXPECT_EQ(error, EEXIST) << label << ": " << std::strerror(error);
          EXPECT_EQ(read_text(c.folder_from ? from / "inside" : from), "A") << label;
          if (std::string(c.existing) == "file") {
            EXPECT_EQ(read_text(to), "B") << label;
          } else {
            // Catches a source moved into the folder as to/from, the way mv does it.
            EXPECT_TRUE(fs::is_empty(to)) << label;
          }
        }
        // A success leaves only `to`, a refusal `from` and `to`. A helper that worked through a
        // temporary or placeholder name and forgot it would raise the count.
        const auto entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
        EXPECT_EQ(entries, std::string(c.existing).empty() ? 1 : 2) << label << ": nothing else is left";
      }
  // The skip comes after the loops, so the local cases have already run and any failure among them
  // is recorded.
  if (!ntfs) GTEST_SKIP() << "checked on the local file system only: " << why;
}

TEST_F(SafeFs, RemoveTreeRemovesLinksAsLinksAndSparesTheirTargets) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside / "deep");
  write_text(outside / "deep" / "precious", "keep");
  write_text(root() / "outside-file", "keep too");

  const fs::path tree = root() / "tree";
  fs::create_directories(tree / "a" / "b");
  write_text(tree / "top", "1");
  write_text(tree / "a" / "b" / "leaf", "2");
  // A walk that followed this link would empty outside/deep. Removing it as an entry leaves the
  // target alone.
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(root() / "outside-file", tree / "a" / "b" / "to-file");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_text(outside / "deep" / "precious"), "keep");
  EXPECT_EQ(read_text(root() / "outside-file"), "keep too");
}

TEST_F(SafeFs, RemoveTreeRefusesARootThatIsALink) {
  const fs::path target = root() / "target";
  fs::create_directory(target);
  write_text(target / "file", "keep");
  fs::create_directory_symlink(target, root() / "link");

  // The second path ends in a slash, "link/". With that spelling the kernel resolves the link and
  // even lstat reports the folder behind it, yet the answer must still be is_link.
  for (const fs::path& p : {root() / "link", fs::path(root() / "link") / ""}) {
    SCOPED_TRACE(p);
    auto refused = remove_tree(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, codes::is_link);
  }
  EXPECT_TRUE(fs::is_symlink(root() / "link"));
  EXPECT_EQ(read_text(target / "file"), "keep");

  auto missing = remove_tree(root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, codes::not_found);
}

// Lowers the soft limit on open descriptors to `headroom` above what is open now, for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The iterator's own descriptor is counted too and is closed after the loop: with 5 open the
    // count is 6, and a headroom of 16 sets the limit to 22.
    rlim_t open = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++open;
    }
    struct rlimit lowered = saved_;
    // Only the soft limit changes. The hard limit stays, so the destructor may raise the soft one
    // again without privileges.
    lowered.rlim_cur = open + headroom;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// A chain of `depth` folders below `top`, with a file at the bottom; gives the bottom folder.
fs::path make_chain(const fs::path& top, int depth) {
  // A depth of 3 gives top/d/d/d with the file at top/d/d/d/leaf; create_directories makes the
  // missing parents, `top` included.
  fs::path p = top;
  for (int i = 0; i < depth; ++i) p /= "d";
  fs::create_directories(p);
  write_text(p / "leaf", "x");
  return p;
}

TEST_F(SafeFs, TreesDeeperThanTheDescriptorLimitAreRemoved) {
  // 300 levels with 16 descriptors to spare: one descriptor per level would run out.
  make_chain(root() / "jobs" / "plain", 300);
  make_chain(root() / "jobs" / "tree", 300);
  make_chain(root() / "jobs" / "private", 300);
  {
    // The chains are built before the limit drops, and the block ends before the checks, so only
    // the three removals run short of descriptors. Each remover gets its own chain because a
    // success consumes it.
    DescriptorLimit limit(16);
    auto safely = remove_directory_safely(root() / "jobs", root() / "jobs" / "plain");
    EXPECT_TRUE(safely) << safely.error().message;
    auto tree = remove_tree(root() / "jobs" / "tree");
    EXPECT_TRUE(tree) << tree.error().message;
    auto own = remove_private_directory(root() / "jobs", root() / "jobs" / "private");
    EXPECT_TRUE(own) << own.error().message;
  }
  EXPECT_FALSE(fs::exists(root() / "jobs" / "plain"));
  EXPECT_FALSE(fs::exists(root() / "jobs" / "tree"));
  EXPECT_FALSE(fs::exists(root() / "jobs" / "private"));
}

TEST_F(SafeFs, APrivateFolderGoesWithItsLinksAndTheirTargetsStay) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside / "deep");
  write_text(outside / "deep" / "precious", "keep");
  write_text(root() / "outside-file", "keep too");

  const fs::path jobs = root() / "jobs";
  // Links sit at three depths: to-outside at the top, dangling 39 levels down and to-file at level
  // 40 beside the leaf.
  auto plant = [&](const fs::path& folder) {
    const fs::path bottom = make_chain(folder, 40);
    fs::create_directory_symlink(outside, folder / "to-outside");
    fs::create_symlink(root() / "outside-file", bottom / "to-file");
    fs::create_symlink(root() / "not-there", bottom.parent_path() / "dangling");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  };
  plant(jobs / "workspace");
  plant(jobs / "users");

  // The user's folder: refused whole, nothing removed.
  auto refused = remove_directory_safely(jobs, jobs / "users");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::unsafe_folder);
  // The message is compared word for word, so rewording it means changing this test too.
  EXPECT_EQ(refused.error().message, "The folder holds a link or a mount point.");
  EXPECT_TRUE(fs::exists(jobs / "users" / "fifo"));

  // The client's own folder: removed, every link as a link.
  auto removed = remove_private_directory(jobs, jobs / "workspace");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "workspace")));
  EXPECT_EQ(read_text(outside / "deep" / "precious"), "keep");
  EXPECT_EQ(read_text(root() / "outside-file"), "keep too");
}

TEST_F(SafeFs, APrivateFolderMustBeADirectChildAndNoLinkItself) {
  const fs::path jobs = root() / "jobs";
  fs::create_directories(jobs / "a" / "inner");
  fs::create_directories(root() / "elsewhere");
  write_text(root() / "elsewhere" / "file", "keep");
  fs::create_directory_symlink(root() / "elsewhere", jobs / "link");
  // Resolved first, this link would become jobs/a, a direct child of jobs. The refusal has to rest
  // on the entry itself, not on its resolved path.
  fs::create_directory_symlink(jobs / "a", jobs / "sibling-link");
  write_text(jobs / "file", "x");

  // In turn: a link out of the parent, a link to a sibling, a grandchild, the parent itself, a
  // missing name and a folder outside. The missing one gives unsafe_folder here, where remove_tree
  // gives not_found.
  for (const fs::path& target :
       {jobs / "link", jobs / "sibling-link", jobs / "a" / "inner", jobs, jobs / "missing", root() / "elsewhere"}) {
    SCOPED_TRACE(target);
    auto refused = remove_private_directory(jobs, target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, codes::unsafe_folder);
  }
  EXPECT_EQ(read_text(root() / "elsewhere" / "file"), "keep");
  EXPECT_TRUE(fs::is_directory(jobs / "a" / "inner"));
  EXPECT_TRUE(fs::is_symlink(jobs / "sibling-link"));
}

TEST_F(SafeFs, FreeSpaceOfAnExistingPath) {
  auto space = free_space(root());
  ASSERT_TRUE(space) << space.error().message;
  EXPECT_GT(*space, 0u);

  auto missing = free_space(root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, codes::not_found);
}

TEST_F(SafeFs, EntryKindDoesNotFollowLinks) {
  write_text(root() / "file", "x");
  fs::create_directory(root() / "dir");
  fs::create_symlink(root() / "file", root() / "file-link");
  fs::create_directory_symlink(root() / "dir", root() / "dir-link");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);

  // A missing name is a kind and not an error: the loop asserts success before it compares.
  const std::pair<const char*, EntryKind> cases[] = {
      {"file", EntryKind::regular},  {"dir", EntryKind::directory}, {"file-link", EntryKind::link},
      {"dir-link", EntryKind::link}, {"fifo", EntryKind::other},    {"missing", EntryKind::missing},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    auto got = entry_kind(root() / name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kind);
  }
  EXPECT_FALSE(is_regular_file_nofollow(root() / "file-link"));
  EXPECT_FALSE(is_directory_nofollow(root() / "dir-link"));
  EXPECT_TRUE(is_link(root() / "dir-link"));
}

TEST_F(SafeFs, TempDirIsPrivateAndRemovedByItsGuard) {
  fs::path kept;
  fs::path removed;
  {
    // At the end of this block `dir` removes its folder with the file in it, while `other` has
    // given its folder up through release(), so that one stays.
    auto dir = TempDir::create(root(), "work-");
    ASSERT_TRUE(dir) << dir.error().message;
    removed = dir->path();
    EXPECT_EQ(removed.parent_path(), root());
    EXPECT_TRUE(removed.filename().string().starts_with("work-"));
    EXPECT_EQ(mode_of(removed), 0700u);
    write_text(removed / "inside", "x");

    auto other = TempDir::create(root());
    ASSERT_TRUE(other);
    kept = other->release();
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::is_directory(kept));

  // A slash in the prefix would place the folder below root()/a instead of directly in root(), so
  // it is refused as an argument.
  auto bad = TempDir::create(root(), "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, codes::invalid_argument);
}

}  // namespace
}  // namespace brisel::platform
