#include "platform/known_folders.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace brisel::platform {
namespace {

using test::mode_of;
using test::ScopedEnv;
namespace fs = std::filesystem;

struct FolderCase {
  const char* label;
  std::optional<std::string> xdg_config, xdg_data, home;
  std::string app_id;
  std::optional<std::string> roaming, local;  // nullopt: resolution fails
  std::string_view code = {};
};

TEST(KnownFolders, ResolveFromXdgVariablesOrHome) {
  const FolderCase cases[] = {
      {"xdg variables win", "/x/cfg", "/x/data", "/home/u", "app.brisel.client", "/x/cfg/app.brisel.client",
       "/x/data/app.brisel.client"},
      {"unset variables fall back to HOME", std::nullopt, std::nullopt, "/home/u", "app.brisel.launcher",
       "/home/u/.config/app.brisel.launcher", "/home/u/.local/share/app.brisel.launcher"},
      {"empty and relative variables are ignored", "", "rel/data", "/home/u", "app.brisel.client",
       "/home/u/.config/app.brisel.client", "/home/u/.local/share/app.brisel.client"},
      {"no usable base", std::nullopt, "", "relative-home", "app.brisel.client", std::nullopt, std::nullopt,
       codes::not_found},
      {"app id must be one plain name", "/x/cfg", "/x/data", "/home/u", "../escape", std::nullopt, std::nullopt,
       codes::invalid_argument},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg_config);
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
    ScopedEnv home("HOME", c.home);
    auto roaming = roaming_data_dir(c.app_id);
    auto local = local_data_dir(c.app_id);
    if (c.roaming) {
      ASSERT_TRUE(roaming) << roaming.error().message;
      ASSERT_TRUE(local) << local.error().message;
      EXPECT_EQ(*roaming, fs::path(*c.roaming));
      EXPECT_EQ(*local, fs::path(*c.local));
    } else {
      ASSERT_FALSE(roaming);
      ASSERT_FALSE(local);
      EXPECT_EQ(roaming.error().code, c.code);
      EXPECT_EQ(local.error().code, c.code);
    }
  }
}

TEST(KnownFolders, RuntimeDirPrefersXdgRuntimeDir) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  auto dir = runtime_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/run/user/4242"));
}

class PrivateFolders : public test::ScratchTest {};

TEST_F(PrivateFolders, RuntimeFallbackIsPrivateAndOurs) {
  const fs::path fresh = root() / "runtime";
  auto made = detail::private_runtime_dir(fresh);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(mode_of(fresh), 0700u);

  // An existing folder of ours with a loose mode is narrowed, not refused.
  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  ASSERT_TRUE(detail::private_runtime_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  // Someone else's folder, or a link planted at the name, is refused and left alone.
  const fs::path foreign = root() / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  const fs::path planted = root() / "planted";
  fs::create_directory_symlink(fresh, planted);
  for (const fs::path& bad : {foreign, planted}) {
    auto refused = detail::private_runtime_dir(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, codes::unsafe_folder);
  }
  EXPECT_TRUE(fs::is_symlink(planted));
}

// Without XDG_RUNTIME_DIR the runtime folder is one in the user's own home, never a name in a
// folder that every user can write to first.
TEST_F(PrivateFolders, RuntimeFallbackLivesInTheUsersHome) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  {
    ScopedEnv cache("XDG_CACHE_HOME", (root() / "cache").string());
    auto dir = runtime_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, root() / "cache" / "brisel-runtime");
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv home("HOME", (root() / "home").string());
  auto dir = runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, root() / "home" / ".cache" / "brisel-runtime");
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The same folder owned by someone else is refused, as before.
  ASSERT_EQ(::chown(dir->c_str(), 12345, 12345), 0);
  EXPECT_EQ(runtime_dir().error().code, codes::unsafe_folder);
}

// A cache folder the user keeps elsewhere behind a link is followed; a link in place of
// brisel-runtime itself is still refused.
TEST_F(PrivateFolders, RuntimeFallbackFollowsTheUsersLinkedCache) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  const fs::path home = root() / "linked-home";
  const fs::path elsewhere = root() / "elsewhere-cache";
  fs::create_directories(home);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, home / ".cache");
  ScopedEnv home_env("HOME", home.string());
  auto dir = runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, home / ".cache" / "brisel-runtime");
  EXPECT_EQ(mode_of(elsewhere / "brisel-runtime"), 0700u);

  fs::remove(elsewhere / "brisel-runtime");
  fs::create_directory_symlink(root(), elsewhere / "brisel-runtime");
  EXPECT_EQ(runtime_dir().error().code, codes::unsafe_folder);
}

TEST_F(PrivateFolders, CreatesMissingComponentsAt0700AndLeavesExistingOnes) {
  test::ScopedUmask open_umask(0);  // the created folders must not depend on the umask
  const fs::path existing = root() / "existing";
  fs::create_directory(existing);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);

  // A link above the final folder is followed.
  const fs::path via_link = root() / "via-link";
  fs::create_directory_symlink(existing, via_link);

  const fs::path target = via_link / "a" / "b";
  ASSERT_TRUE(create_private_dir(target));
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "a"), 0700u);
  EXPECT_EQ(mode_of(existing / "a" / "b"), 0700u);

  // Again, with everything in place: success, nothing changed.
  ASSERT_EQ(::chmod((existing / "a").c_str(), 0750), 0);
  ASSERT_TRUE(create_private_dir(target));
  EXPECT_EQ(mode_of(existing / "a"), 0750u);
}

TEST_F(PrivateFolders, RefusesAFinalLinkOrFile) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, root() / "link");
  test::write_text(root() / "file", "x");

  auto link = create_private_dir(root() / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, codes::is_link);

  auto file = create_private_dir(root() / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, codes::not_a_directory);

  auto below_file = create_private_dir(root() / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().code, codes::not_a_directory);
}

}  // namespace
}  // namespace brisel::platform
