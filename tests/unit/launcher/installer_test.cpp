// Starting verified installer bytes: only programs, from a sealed in-memory file, with the given
// arguments, environment and folder, and a failed start reported.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/updater.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;

// Hands program bytes to start_installer and checks what the started program saw, then reads
// update offers from JSON. A shell script stands for the installer: it records its arguments and
// working folder in a marker file, which the test waits for and compares. Bytes of another kind
// and programs that cannot be executed must come back as errors. The offer tests need no program
// and only compare parsed fields or expect a refusal.
TEST(InstallerStart, RunsOnlyProgramsFromMemoryWithTheirArguments) {
  auto dir = platform::TempDir::create(fs::temp_directory_path(), "launcher-installer-");
  ASSERT_TRUE(dir);
  const fs::path marker = dir->path() / "ran";
  platform::Environment env;
  // The script finds its output path in MARK, so a marker that appears also proves that this
  // environment reached it. PATH is needed for mv.
  env.set("HOME", (dir->path() / "home").string()).set("PATH", "/usr/bin:/bin").set("MARK", marker.string());
  const std::string script =
      "#!/bin/sh\n{ printf '%s\\n' \"$@\"; pwd; } > \"$MARK.tmp\" && mv \"$MARK.tmp\" \"$MARK\"\n";
  // The script writes to a temporary name and renames it at the end, so once the marker exists its
  // content is complete.
  ASSERT_TRUE(start_installer(script, {"--install-dir=/opt/brisel", "two words"}, env, dir->path()));
  // A successful start does not mean that the script has finished, so this polls for up to 5
  // seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream in(marker);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // "two words" on one line shows that arguments are not split again; the last line is the output
  // of pwd.
  EXPECT_EQ(lines, (std::vector<std::string>{"--install-dir=/opt/brisel", "two words", dir->path().string()}));
  // Nothing but the marker was written to the folder.
  std::size_t entries = 0;
  // A leftover temporary file or a home folder would be counted here.
  for (const auto& e : fs::directory_iterator(dir->path())) entries += e.path() != marker ? 1 : 0;
  EXPECT_EQ(entries, 0u);

  // The explicit length 4 is needed because the first text contains a zero byte, where a plain
  // literal would end.
  for (std::string bytes : {std::string("MZ\x90\x00", 4), std::string("echo hi\n"), std::string()}) {
    auto refused = start_installer(bytes, {}, env, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the downloaded update is not an installer program");
  }
  // A program that cannot be executed is reported, not taken as started.
  auto broken = start_installer("#!/nonexistent/interpreter\n", {}, env, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  auto elf = start_installer(std::string("\x7f"
                                         "ELF",
                                         4) +
                                 std::string(60, '\0'),
                             {}, env, std::nullopt);
  // The 64 bytes begin with the ELF mark but hold only zeros after it, so the system cannot load
  // them and the start must report that.
  EXPECT_FALSE(elf) << "a truncated ELF file cannot be executed";
}

TEST(UpdateOfferReader, ReadsTheUpdatersKeys) {
  // Fixes the platform key and the running version, so the cases differ in their JSON alone.
  auto read = [](const char* text) {
    auto value = json::read<json::Value>(text);
    EXPECT_TRUE(value);
    return read_update_offer(*value, "windows-x86_64-nsis", "0.1.7");
  };
  // A publication date with a zone offset is accepted.
  auto top = read(R"({"version":"1.5.0","url":"https://h/x","signature":"s","pub_date":"2026-12-01T10:00:00+01:00"})");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->version, "1.5.0");
  EXPECT_EQ(top->download_url.href(), "https://h/x");
  EXPECT_EQ(top->current_version, "0.1.7");
  // "name" serves when "version" is absent, and address and signature come from the platforms
  // entry whose key equals the requested one.
  auto named = read(R"({"name":"1.6.0","platforms":{"windows-x86_64-nsis":{"url":"https://h/y","signature":"t"}}})");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->version, "1.6.0");
  EXPECT_EQ(named->signature, "t");
  // Among the refused offers, one has a platforms table without the requested key, where a
  // top-level address does not help, and one has a date in month 13. Only the refusal is checked,
  // not its reason.
  for (
      const char* bad :
      {R"({"url":"https://h/x","signature":"s"})",
       R"({"version":"1","platforms":{"linux":{"url":"https://h/y","signature":"t"}},"url":"https://h/x","signature":"s"})",
       R"({"version":"1","url":"https://h/x"})", R"({"version":"1","url":"no url","signature":"s"})",
       R"({"version":"1","url":"https://h/x","signature":"s","pub_date":"2026-13-01T00:00:00Z"})", R"([1])",
       R"({"version":"","url":"https://h/x","signature":"s"})", R"({"name":"","url":"https://h/x","signature":"s"})"})
    EXPECT_FALSE(read(bad)) << bad;
}

}  // namespace
}  // namespace brisel::desktop
