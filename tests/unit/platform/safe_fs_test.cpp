#include "platform/safe_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace brisel::platform {
namespace {

using test::mode_of;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

class SafeFs : public test::ScratchTest {};

TEST_F(SafeFs, CreateNewMakesAFileWithTheGivenMode) {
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
  EXPECT_TRUE(open_read_nofollow(root() / "fifo"));
}

TEST_F(SafeFs, RenameNoReplaceMovesOnlyOntoAFreeName) {
  write_text(root() / "a", "A");
  write_text(root() / "b", "B");

  auto refused = rename_no_replace(root() / "a", root() / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::already_exists);
  EXPECT_EQ(read_text(root() / "a"), "A");
  EXPECT_EQ(read_text(root() / "b"), "B");

  ASSERT_TRUE(rename_no_replace(root() / "a", root() / "c"));
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_EQ(read_text(root() / "c"), "A");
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

  const std::pair<const char*, EntryKind> cases[] = {
      {"file", EntryKind::regular},   {"dir", EntryKind::directory}, {"file-link", EntryKind::link},
      {"dir-link", EntryKind::link},  {"fifo", EntryKind::other},    {"missing", EntryKind::missing},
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

  auto bad = TempDir::create(root(), "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, codes::invalid_argument);
}

}  // namespace
}  // namespace brisel::platform
