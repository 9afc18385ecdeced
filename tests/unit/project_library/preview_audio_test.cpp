// The automatic preview choice, the WAV duration probe and the override check.

#include "library_test_support.hpp"
#include "project_library/preview_audio.hpp"

namespace brisel::project_library::test {
namespace {

// Tests how preview audio is found for a project: reading a WAV file's length, choosing among the
// files beside the project, and accepting a file picked by hand. The small byte builders nest to
// form WAV files in memory, with numbers written low byte first, so 4 becomes 04 00 00 00. The
// `AutomaticChoice` fixture dates audio files relative to a fixed project time, which makes
// recency exact whenever the tests run.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}
// `size` can claim more than `body` holds, so a data chunk can announce millions of bytes without
// writing them. A body of odd length gets a padding byte that the size does not count: `abc` is
// stored as size 3 followed by four bytes.
std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = {}) {
  std::string c = id + le32(size.value_or(static_cast<std::uint32_t>(body.size()))) + body;
  if (body.size() % 2 == 1) c.push_back('\0');
  return c;
}
// The explicit length 8 is needed because the literal contains zero bytes, at which a plain
// conversion would stop. The byte rate follows at offset 8, and four filler bytes bring the body
// to 16.
std::string fmt_body(std::uint32_t bytes_per_second) {
  return std::string("\x01\x00\x02\x00\x44\xAC\x00\x00", 8) + le32(bytes_per_second) + std::string(4, '\0');
}
// The outer size counts the four letters of `WAVE` as well as the chunks.
std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

TEST(PreviewAudio, WavDurationFromItsChunks) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<double> seconds;
  };
  // Duration is the data size divided by the byte rate: 2,822,400 / 1,411,200 = 2.0 and 10 / 4 =
  // 2.5. The second row works only if the padding after `abc` is skipped. Data met before a usable
  // format chunk, a zero rate, or a file that stops within a chunk header gives no duration.
  const std::vector<Case> cases{
      {"fmt then data", riff(chunk("fmt ", fmt_body(1'411'200)) + chunk("data", "", 2'822'400)), 2.0},
      {"odd chunk before fmt", riff(chunk("LIST", "abc") + chunk("fmt ", fmt_body(4)) + chunk("data", "", 10)), 2.5},
      {"data before fmt", riff(chunk("data", "", 100) + chunk("fmt ", fmt_body(4))), std::nullopt},
      {"short fmt is skipped", riff(chunk("fmt ", "12345678") + chunk("data", "", 8)), std::nullopt},
      {"zero byte rate", riff(chunk("fmt ", fmt_body(0)) + chunk("data", "", 8)), std::nullopt},
      {"not RIFF", "RIFX" + le32(0) + "WAVE", std::nullopt},
      {"ends inside a header", riff(chunk("fmt ", fmt_body(4))) + "da", std::nullopt},
  };
  TempTree tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "a.wav", c.bytes);
    EXPECT_EQ(wav_duration_seconds(system_file_system(), tmp / "a.wav"), c.seconds);
  }
}

class AutomaticChoice : public ::testing::Test {
 protected:
  TempTree tmp;
  static constexpr std::int64_t project_time = 1'700'000'000;

  LibraryProjectEntry project(const std::string& name = "Song.flp") {
    write_file(tmp / name, "flp");
    set_mtime(tmp / name, project_time);
    LibraryProjectEntry e;
    e.id = "project-1";
    e.path = (tmp / name).string();
    // Set by hand, in milliseconds, because no scan fills this entry; it must agree with the time
    // just given to the file.
    e.modified_at_ms = project_time * 1000;
    return e;
  }
  // Zero days means the same second as the project; 1 gives 1,700,000,000 - 86,400 =
  // 1,699,913,600.
  void audio(const std::string& name, std::int64_t days_before_project) {
    write_file(tmp / name, "audio");
    set_mtime(tmp / name, project_time - days_before_project * 86'400);
  }
  std::optional<LatestExportAudio> choose(const LibraryProjectEntry& e) {
    return choose_automatic_preview(system_file_system(), e);
  }
};

// `Songbird.wav` and the mixdown are newer but do not count as the project's name. Among the three
// that do, one day old beats two and three.
TEST_F(AutomaticChoice, ProjectNameMatchesWinAndTheNewestOfThemIsTaken) {
  const auto e = project();
  audio("Song.wav", 3);
  audio("Song (final).wav", 1);
  audio("Song_master.mp3", 2);
  audio("Songbird.wav", 0);
  audio("Mixdown 3.wav", 0);
  const auto chosen = choose(e);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->display_name, "Song (final).wav");
  EXPECT_EQ(chosen->selection_reason, "Strong project-name match");
  EXPECT_FALSE(chosen->manual_override);
}

TEST_F(AutomaticChoice, ScoresByNameThenRecency) {
  struct Case {
    std::vector<std::pair<std::string, int>> files;  // name, days before the project
    std::optional<std::string> chosen;
    const char* reason;
  };
  // An export-like name wins even when 100 days old, while a neutral name counts at 29 days and no
  // longer at 31. `Kick.wav` and `snare_top.wav` are passed over, but `kick 01.wav` and `top
  // snare.wav` are not.
  const std::vector<Case> cases{
      {{{"Mixdown 3.wav", 100}, {"neutral.wav", 0}}, "Mixdown 3.wav", "Export-like filename"},
      {{{"final_remix.mp3", 100}}, "final_remix.mp3", "Export-like filename"},
      {{{"neutral.wav", 29}}, "neutral.wav", "Recent audio beside the project"},
      {{{"neutral.wav", 31}}, std::nullopt, ""},
      {{{"snare_top.wav", 0}, {"Kick.wav", 0}, {"sample_loop.mp3", 0}}, std::nullopt, ""},
      {{{"top snare.wav", 0}}, "top snare.wav", "Recent audio beside the project"},
      {{{"kick 01.wav", 0}}, "kick 01.wav", "Recent audio beside the project"},
      {{{"Song.ogg", 0}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front().first);
    // Files of earlier rows would compete with this one. The project file goes too, so it is
    // created again afterwards.
    for (const auto& entry : fs::directory_iterator(tmp.path())) fs::remove_all(entry.path());
    const auto e = project();
    for (const auto& [name, days] : c.files) audio(name, days);
    const auto chosen = choose(e);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->display_name, *c.chosen);
      EXPECT_EQ(chosen->selection_reason, c.reason);
    }
  }
}

TEST_F(AutomaticChoice, WavGetsADurationMp3Never) {
  auto e = project();
  // 25 bytes of data at 10 per second make 2.5 seconds.
  write_file(tmp / "Song.wav", riff(chunk("fmt ", fmt_body(10)) + chunk("data", "", 25)));
  EXPECT_EQ(choose(e)->duration_seconds, 2.5);
  // Removed so that the MP3 becomes the choice.
  fs::remove(tmp / "Song.wav");
  write_file(tmp / "Song.mp3", "ID3");
  EXPECT_EQ(choose(e)->duration_seconds, std::nullopt);
}

TEST(PreviewOverride, AcceptsOnlyExistingWavOrMp3Files) {
  TempTree tmp;
  write_file(tmp / "take.WAV", "x");
  write_file(tmp / "notes.txt", "x");
  fs::create_directories(tmp / "folder.wav");
  fs::create_symlink(tmp / "take.WAV", tmp / "link.wav");

  // The link is accepted, but the path returned is the resolved file it points to. The capital
  // extension is accepted as well.
  EXPECT_EQ(validate_preview_audio_override((tmp / "link.wav").string()).value(),
            (fs::canonical(tmp.path()) / "take.WAV").string());
  struct Case {
    std::string path;
    const char* message;
  };
  // A path that leads nowhere gets the first message. The folder shows that a `.wav` name alone is
  // not enough: it exists, but it is not a file.
  const std::vector<Case> cases{
      {"", "Choose an existing WAV or MP3 export."},
      {(tmp / "gone.wav").string(), "Choose an existing WAV or MP3 export."},
      {(tmp / "notes.txt").string(), "Preview audio must be a WAV or MP3 file."},
      {(tmp / "folder.wav").string(), "Preview audio must be a WAV or MP3 file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = validate_preview_audio_override(c.path);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, "invalid_audio");
    EXPECT_EQ(checked.error().message, c.message);
  }
}

}  // namespace
}  // namespace brisel::project_library::test
