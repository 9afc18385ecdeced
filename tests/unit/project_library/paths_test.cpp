// Path texts, extensions, containment and time stamps.

#include <gtest/gtest.h>

#include "project_library/library.hpp"
#include "project_library/paths.hpp"

namespace brisel::project_library {
namespace {

TEST(LibraryPaths, ExtensionsAndStems) {
  struct Case {
    const char* name;
    bool project, zip, audio, library;
    const char* stem;
  };
  const Case cases[] = {
      {"Song.flp", true, false, false, true, "Song"},
      {"SONG.FLP", true, false, false, true, "SONG"},
      {".flp", false, false, false, false, ".flp"},
      {"Song.flpx", false, false, false, false, "Song"},
      {"Beat.v2.Zip", false, true, false, true, "Beat.v2"},
      {"Mix.WAV", false, false, true, true, "Mix"},
      {"a.mp3", false, false, true, true, "a"},
      {"noext", false, false, false, false, "noext"},
      {"trailing.", false, false, false, false, "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_project_file_name(c.name), c.project);
    EXPECT_EQ(is_zip_file_name(c.name), c.zip);
    EXPECT_EQ(is_supported_audio_path(std::string("/x/") + c.name), c.audio);
    EXPECT_EQ(is_library_file_path(c.name), c.library);
    EXPECT_EQ(file_stem(c.name), c.stem);
  }
}

TEST(LibraryPaths, KeysAndContainmentCompareExactBytes) {
  EXPECT_NE(normalize_project_key("/m/Song.flp"), normalize_project_key("/m/song.flp"));
  EXPECT_NE(normalize_project_key("/m/a\\b.flp"), normalize_project_key("/m/a/b.flp"));

  EXPECT_TRUE(path_lies_inside("/music/projects", "/music"));
  EXPECT_TRUE(path_lies_inside("/music", "/music"));
  EXPECT_TRUE(path_lies_inside("/music/a", "/music/"));
  EXPECT_FALSE(path_lies_inside("/music2", "/music"));
  EXPECT_FALSE(path_lies_inside("/Music/a", "/music"));
  EXPECT_FALSE(path_lies_inside("/music", "/music/projects"));

  EXPECT_EQ(relative_path_text("/music/a/b.flp", "/music"), "a/b.flp");
  EXPECT_EQ(relative_path_text("/other/b.flp", "/music"), "/other/b.flp");
}

// Names that are not UTF-8 keep their bytes through the stored text and back, and two such
// names never share a key; names that are UTF-8 are their own text, as stored files have them.
TEST(LibraryPaths, PathTextIsLosslessAndShowsBadBytesAsReplacement) {
  struct Case {
    const char* bytes;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"/m/Caf\xC3\xA9 \\ 100%.flp", "/m/Caf\xC3\xA9 \\ 100%.flp", "/m/Caf\xC3\xA9 \\ 100%.flp"},
      {"/m/Caf\xE9.flp", "/m/Caf\xF4\x8F\xBF\xA9.flp", "/m/Caf\xEF\xBF\xBD.flp"},
      {"/m/\xFF\x80", "/m/\xF4\x8F\xBF\xBF\xF4\x8F\xBE\x80", "/m/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/m/cut\xC3", "/m/cut\xF4\x8F\xBF\x83", "/m/cut\xEF\xBF\xBD"},
      // A name that really holds a character of the escape range is written byte by byte.
      {"/m/\xF4\x8F\xBE\x80", "/m/\xF4\x8F\xBF\xB4\xF4\x8F\xBE\x8F\xF4\x8F\xBE\xBE\xF4\x8F\xBE\x80",
       "/m/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(path_text(c.bytes), c.text);
    EXPECT_EQ(normalize_project_key(c.bytes), c.text);
    EXPECT_EQ(path_from_text(c.text).native(), c.bytes);
    EXPECT_EQ(display_text(c.text), c.shown);
  }
  EXPECT_NE(normalize_project_key("/m/caf\xE9.flp"), normalize_project_key("/m/caf\xE8.flp"));
  EXPECT_EQ(relative_path_text("/m/\xE9/a\xE8.flp", "/m/\xE9"), "a\xF4\x8F\xBF\xA8.flp");
}

TEST(LibraryPaths, StampsAndTimes) {
  EXPECT_EQ(change_stamp(1024, {1, 0}), "1024:1000000000");
  EXPECT_EQ(change_stamp(7, {-5, 0}), "7:0");
  EXPECT_EQ(change_stamp(3, {2, 5}), "3:2000000005");
  EXPECT_EQ(nanoseconds_text({0, 5}), "5");
  EXPECT_EQ(modified_at_ms({1, 999'999'999}), 1999u);
  EXPECT_EQ(modified_at_ms({-1, 0}), 0u);
  // Beyond 64 bits of nanoseconds the stamp still counts exactly.
  EXPECT_EQ(nanoseconds_text({20'000'000'000LL, 5}), "20000000000000000005");
}

TEST(LibraryPaths, FullUnicodeLowerCase) {
  EXPECT_EQ(unicode_lower("Song (Final)"), "song (final)");
  EXPECT_EQ(unicode_lower("ÄÖÜ"), "äöü");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑ"), "οδος σα");  // a capital sigma ends a word in its final form
}

TEST(LibraryPaths, DisplayFormDropsExtendedLengthPrefixes) {
  EXPECT_EQ(display_path(R"(\\?\C:\Music\Song.flp)"), R"(C:\Music\Song.flp)");
  EXPECT_EQ(display_path(R"(\\?\UNC\server\share\Song.flp)"), R"(\\server\share\Song.flp)");
  EXPECT_EQ(display_path("/home/me/Song.flp"), "/home/me/Song.flp");
}

}  // namespace
}  // namespace brisel::project_library
