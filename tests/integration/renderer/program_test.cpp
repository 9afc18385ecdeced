// The renderer's command line: argument rules, number reading, opening with retries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "program.hpp"
#include "support.hpp"

namespace brisel::renderer_test {
namespace {

using renderer::parseUnsigned32;

// A usage error prints both texts, each closed by a newline.
const std::string kUsageText = std::string(renderer::kUsage) + "\n" + std::string(renderer::kMappingNameRule) + "\n";

TEST(RendererCommandLine, CapacityQueryIsExactAndAlone) {
  const auto run = runProgram(rendererPath(), {"--transport-capacity"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "{\"protocolVersion\":3,\"maximumStreams\":128}\n");
  EXPECT_EQ(run.err, "");
}

// The caller learns the outcome from standard output: a report that could not be written is a
// failed run, for the capacity answer and for a capture's summary alike.
TEST(RendererCommandLine, AReportThatCannotBeWrittenFailsTheRun) {
  // Runs inside the test process so that /dev/full can take the place of standard output: it
  // opens, but writing to it fails for lack of space. stdio may buffer the text, so the renderer
  // has to flush and check before it returns its exit code.
  auto run = [](std::vector<std::string_view> args) {
    std::FILE* full = std::fopen("/dev/full", "w");
    char* errText = nullptr;
    std::size_t errSize = 0;
    std::FILE* err = ::open_memstream(&errText, &errSize);
    const int code = renderer::runRenderer(args, full, err);
    std::fclose(full);
    // open_memstream settles the pointer and size only on a flush or close, so the close comes
    // before the copy. The buffer is then the caller's to free.
    std::fclose(err);
    std::string text(errText, errSize);
    std::free(errText);
    return std::pair{code, text};
  };
  EXPECT_EQ(run({"--transport-capacity"}), std::pair(renderer::kExitCaptureFailed, std::string("writer_failure\n")));

  TempDir dir;
  fakes::ProducerConfig config;
  config.name = uniqueMappingName();
  config.stream_count = 2;
  config.frames_per_stream = 480;
  auto producer = fakes::StreamProducer::create(config);
  ASSERT_TRUE(producer);
  // Declared after producer, so the thread is stopped and joined before the object it uses is
  // destroyed.
  std::jthread publisher([&](std::stop_token stop) { producer->run(stop); });
  const std::string root = (dir.path() / "out").string();
  EXPECT_EQ(run({config.name, root, "0", "10000", "5000"}),
            std::pair(renderer::kExitCaptureFailed, std::string("writer_failure\n")));
}

TEST(RendererCommandLine, RefusedArguments) {
  TempDir dir;
  const std::string root = (dir.path() / "out").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Two to five arguments are accepted: name, output root, delay, idle time-out and open time-out.
  // One alone must be exactly the capacity switch. Both time-outs must be above 0 once read, so
  // "abc" and " -0" are refused like "0".
  const std::vector<Case> cases = {
      {{}, kUsageText},
      {{"m", root, "0", "1", "1", "extra"}, kUsageText},
      {{"--Transport-Capacity"}, kUsageText},  // the switch is case-sensitive
      {{"only-a-name"}, kUsageText},
      {{"m", root, "0", "0"}, "idle_timeout_invalid\n"},
      {{"m", root, "0", "abc"}, "idle_timeout_invalid\n"},     // no digits reads as 0
      {{"m", root, "0", "0", "0"}, "idle_timeout_invalid\n"},  // checked before the open time-out
      {{"m", root, "0", "5", "0"}, "mapping_open_timeout_invalid\n"},
      {{"m", root, "0", "5", " -0"}, "mapping_open_timeout_invalid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = runProgram(rendererPath(), c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is created before the mapping opens";
}

TEST(RendererCommandLine, NumbersReadAsUnsigned32BitDecimals) {
  // Reading skips blanks, takes an optional sign and stops at the first character that is not a
  // digit. A minus wraps modulo 2^32, so -1 becomes 4294967295 and -4294967295 becomes 1. A
  // magnitude above 4294967295 gives that maximum with either sign.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"", 0},
      {"abc", 0},
      {"0x10", 0},
      {"12abc", 12},
      {"  \t\n42", 42},
      {"+7", 7},
      {"- 5", 0},
      {"-0", 0},
      {"-1", 4294967295u},
      {"-4294967295", 1},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999999999", 4294967295u},
      {"-4294967296", 4294967295u},  // beyond the range, whatever the sign
      {"000000000000000000000017", 17},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseUnsigned32(text), value) << '"' << text << '"';
}

TEST(RendererCommandLine, SwitchWithAnotherArgumentIsAMappingName) {
  TempDir dir;
  // Only a lone switch asks for the capacity. Here it names a mapping that was not created, so the
  // open time-out of 1 ms runs out.
  const auto run = runProgram(rendererPath(), {"--transport-capacity", (dir.path() / "o").string(), "0", "10", "1"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.err, "mapping_open_timeout\n");
  EXPECT_EQ(run.out, "");
}

TEST(RendererOpening, TimesOutWhenTheMappingNeverAppears) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const auto run = runProgram(rendererPath(), {uniqueMappingName(), (dir.path() / "o").string(), "0", "10", "200"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.err, "mapping_open_timeout\n");
  // A lower bound only: process start and a busy machine can add to the 200 ms but not shorten it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

// Also: a delay without digits reads as no delay.
TEST(RendererOpening, OneMillisecondStillMakesOneAttempt) {
  TempDir dir;
  fakes::ProducerConfig config;
  config.stream_count = 1;
  config.frames_per_stream = 100;
  // captureWith creates the mapping before the renderer starts, so the first attempt can find it
  // even with a time-out of 1 ms.
  const auto run = captureWith(config, dir.path() / "o", {"abc", "5000", "1"});
  EXPECT_EQ(run.program.exitCode, 0) << run.program.err;
}

TEST(RendererOpening, MappingCreatedAfterTheStartIsOpenedOnALaterAttempt) {
  TempDir dir;
  fakes::ProducerConfig config;
  config.name = uniqueMappingName();
  config.stream_count = 1;
  config.frames_per_stream = 960;
  // With only a name and an output root, the delay and both time-outs take their defaults.
  Program renderer(rendererPath(), {config.name, (dir.path() / "o").string()});
  // Gives the renderer time to fail its first attempts. If it starts slowly it may find the
  // mapping at once, and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto producer = fakes::StreamProducer::create(config);
  ASSERT_TRUE(producer);
  std::jthread publisher([&](std::stop_token stop) { producer->run(stop); });
  const auto run = renderer.wait();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(producer->consumerState(), 2u);
}

TEST(RendererOpening, WrongVersionKeepsFailingUntilTheDeadline) {
  TempDir dir;
  fakes::ProducerConfig config;
  config.protocol_version = 2;
  const auto run = captureWith(config, dir.path() / "o", {"0", "1000", "100"});
  EXPECT_EQ(run.program.exitCode, 3);
  EXPECT_EQ(run.program.err, "mapping_open_timeout\n");
  // run.producer outlives the renderer process, so the error state can still be read here. It is
  // set although the program itself reports only the time-out.
  EXPECT_EQ(run.producer->errorState(), 1u);
  EXPECT_EQ(run.producer->consumerState(), 0u);
}

}  // namespace
}  // namespace brisel::renderer_test
