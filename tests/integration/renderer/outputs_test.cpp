// The capture's outputs: WAV size limit, the progress document, and how the progress file is
// replaced while a reader polls it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "capture.hpp"
#include "outputs.hpp"
#include "support.hpp"

namespace brisel::renderer_test {
namespace {

using renderer::CaptureResult;
using renderer::TransportHeader;

// A WAV file's RIFF size field is 32 bits wide and holds the data size plus 36 header bytes, so
// the data may take at most 4294967295 - 36 = 4294967259 bytes.
TEST(WavOutput, DataSizeMustLeaveRoomForTheRiffSize) {
  struct Case {
    std::uint64_t frames;
    std::uint32_t channels;
    std::optional<std::uint32_t> size;
  };
  // At 4 bytes per sample, 536870907 stereo frames give 4294967256 bytes, which fits. One frame
  // more gives 4294967264, which does not. Mono reaches the same size at 1073741814 frames, and
  // its next frame overshoots the limit by a single byte.
  const std::vector<Case> cases = {
      {0, 2, 0u},
      {480, 2, 3840u},
      {536870907, 2, 4294967256u},
      {536870908, 2, std::nullopt},
      {1073741814, 1, 4294967256u},
      {1073741815, 1, std::nullopt},
      {0xFFFFFFFFFFFFFFFFull, 2, std::nullopt},  // the product itself would wrap
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderer::wavDataSize(c.frames, c.channels), c.size) << c.frames << " frames, " << c.channels;
}

// completedStreams is the frame sum divided by the length of one stream, rounded down and capped
// at the stream count. activeStreams counts the streams with at least one written frame, finished
// or not.
TEST(ProgressDocument, CountsFromTheSumOfWrittenFrames) {
  struct Case {
    std::string what;
    TransportHeader header;
    std::vector<std::uint64_t> written;
    bool complete;
    std::string document;
  };
  auto header = [](std::uint32_t streams, std::uint64_t start, std::uint64_t end) {
    TransportHeader h;
    h.streamCount = streams;
    h.slotsPerStream = 8;
    h.maxFramesPerChunk = 512;
    h.channelCount = 2;
    h.sampleRate = 48000;
    h.logicalStartFrame = start;
    h.logicalEndFrame = end;
    return h;
  };
  // Two streams with 600 of 1000 frames give 1200 / 1000 = 1 complete stream, although neither has
  // reached its end. Start 100 and end 110 make a length of 10, so 100 written frames would give
  // 10 and the cap leaves 2. An end equal to the start is a length of 0, where the count stays 0.
  const std::vector<Case> cases = {
      {"two streams under way",
       header(2, 0, 48000),
       {15000, 15000},
       false,
       R"({"schemaVersion":1,"state":"capturing","streamCount":2,"activeStreams":2,"completedStreams":0,)"
       R"("writtenFrames":30000,"totalFrames":96000})"},
      {"the sum counts, not the streams",
       header(2, 0, 1000),
       {600, 600},
       false,
       R"({"schemaVersion":1,"state":"capturing","streamCount":2,"activeStreams":2,"completedStreams":1,)"
       R"("writtenFrames":1200,"totalFrames":2000})"},
      {"an open end counts nothing as complete",
       header(2, 0, 0),
       {600, 0},
       false,
       R"({"schemaVersion":1,"state":"capturing","streamCount":2,"activeStreams":1,"completedStreams":0,)"
       R"("writtenFrames":600,"totalFrames":0})"},
      {"never more complete streams than streams",
       header(2, 100, 110),
       {50, 50},
       true,
       R"({"schemaVersion":1,"state":"complete","streamCount":2,"activeStreams":2,"completedStreams":2,)"
       R"("writtenFrames":100,"totalFrames":20})"},
      {"frame counts beyond 32 bits", header(128, 0, 40000000000ull), std::vector<std::uint64_t>(128, 40000000000ull),
       true,
       R"({"schemaVersion":1,"state":"complete","streamCount":128,"activeStreams":128,"completedStreams":128,)"
       R"("writtenFrames":5120000000000,"totalFrames":5120000000000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureResult result;
    result.streamCount = c.header.streamCount;
    for (std::size_t i = 0; i < c.written.size(); ++i) result.streams[i].writtenFrames = c.written[i];
    EXPECT_EQ(renderer::progressDocument(c.header, result, c.complete), c.document);
  }
}

TEST(ProgressFile, KeepsThePreviousDocumentWhenTheTemporaryFileCannotBeWritten) {
  TempDir dir;
  // A directory in the temporary file's place cannot be opened for writing. This fails even for
  // root, whom permission bits would not stop.
  std::filesystem::create_directories(dir.path() / "render-progress.json.tmp");
  { std::ofstream(dir.path() / "render-progress.json") << "previous"; }
  fakes::ProducerConfig config;
  config.frames_per_stream = 4800;
  const auto run = captureWith(config, dir.path());
  // Progress is a side output: losing it must not fail the capture.
  EXPECT_EQ(run.program.exitCode, 0) << run.program.err;
  EXPECT_EQ(readFile(dir.path() / "render-progress.json"), "previous");
}

// A reader polling the progress file while the capture runs sees whole documents only, in order,
// and no more often than the 120 ms rhythm allows.
TEST(ProgressFile, PollingReaderNeverSeesAHalfWrittenDocument) {
  TempDir dir;
  const auto file = dir.path() / "render-progress.json";
  std::atomic<bool> done{false};
  // The reader thread fills this without a lock, so the test body may touch it only after the
  // join.
  std::vector<std::string> seen;
  int reads = 0;
  auto read_once = [&] {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++reads;
    // Repeated reads of one document collapse into one entry, so the size of seen counts changes,
    // not polls.
    if (seen.empty() || seen.back() != text) seen.push_back(text);
  };
  std::jthread reader([&] {
    while (!done) read_once();
  });
  fakes::ProducerConfig config;
  config.stream_count = 2;
  config.chunk_frames = 100;
  config.frames_per_stream = 30000;  // 600 chunks at 2 ms each
  const auto started = std::chrono::steady_clock::now();
  const auto run = captureWith(config, dir.path(), {"2000", "10000", "5000"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  done = true;
  reader.join();
  // On a busy machine the reader may last have looked before the final document was written:
  // one more read, after the program ended, sees what it left.
  read_once();
  ASSERT_EQ(run.program.exitCode, 0) << run.program.err;

  // 600 chunks at 2 ms make a run of about 1.2 s, some ten intervals of 120 ms, so asking for four
  // documents leaves slack for a slow reader.
  ASSERT_GE(seen.size(), 4u) << reads << " reads";
  // The division rounds down: 1300 ms gives 10 intervals, and the 2 on top makes room for
  // documents at either end of the run, so 12 would pass.
  EXPECT_LE(seen.size(), static_cast<std::size_t>(elapsed / std::chrono::milliseconds(120)) + 2);
  std::uint64_t previous = 0;
  for (const auto& text : seen) {
    SCOPED_TRACE(text);
    // With exceptions off, a torn document parses to a discarded value and fails the is_object
    // check. The ordered type keeps the keys as they stand in the text, which the comparison below
    // needs.
    const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("schemaVersion", "state", "streamCount", "activeStreams",
                                             "completedStreams", "writtenFrames", "totalFrames"));
    const auto written = doc.at("writtenFrames").get<std::uint64_t>();
    // Equal counts pass, since the state may change while the sum stands still.
    EXPECT_GE(written, previous);
    previous = written;
    EXPECT_EQ(doc.at("totalFrames").get<std::uint64_t>(), 60000u);
  }
  EXPECT_THAT(seen.back(), ::testing::HasSubstr(R"("state":"complete")"));
  EXPECT_EQ(previous, 60000u);
}

TEST(ChunkPacing, BusyBelowAMillisecondAsleepFromOne) {
  EXPECT_EQ(renderer::paceModeFor(0), renderer::PaceMode::none);
  EXPECT_EQ(renderer::paceModeFor(1), renderer::PaceMode::spin);
  EXPECT_EQ(renderer::paceModeFor(999), renderer::PaceMode::spin);
  EXPECT_EQ(renderer::paceModeFor(1000), renderer::PaceMode::sleep);
  EXPECT_EQ(renderer::paceModeFor(250000), renderer::PaceMode::sleep);
  // Either way the pause lasts at least as long as asked (a lower bound holds under any load).
  for (const std::uint32_t delayUs : {999u, 1000u}) {
    SCOPED_TRACE(delayUs);
    const auto before = std::chrono::steady_clock::now();
    // Twenty pauses add up to 19.98 ms or 20 ms, one on each side of the switch from spinning to
    // sleeping.
    for (int i = 0; i < 20; ++i) renderer::paceChunk(delayUs);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::microseconds(delayUs) * 20);
  }
}

}  // namespace
}  // namespace brisel::renderer_test
