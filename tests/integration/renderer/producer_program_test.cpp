// The stream producer as a program, as other tests start it next to the renderer.
#include <gtest/gtest.h>

#include "support.hpp"

namespace brisel::renderer_test {
namespace {

TEST(StreamProducerProgram, DrivesTheRendererAndReportsTheOutcome) {
  struct Case {
    std::vector<std::string> options;
    int rendererExit;
    std::string rendererErr;
    std::string producerOut;
  };
  const std::vector<Case> cases = {
      {{"--streams=2", "--frames=4800", "--chunk-frames=480"}, 0, "", "ready\nconsumerState=2,errorState=0\n"},
      {{"--fault=start_frame_repeat:1:2"}, 4, "duplicate_or_out_of_order\n", "ready\nconsumerState=3,errorState=4\n"},
      {{"--abort=0:1"}, 4, "producer_abort\n", "ready\nconsumerState=1,errorState=6\n"},
      // Nothing changes in the mapping when the renderer gives up on a preset error: the
      // producer ends when its hold time is over.
      {{"--channels=1", "--preset-error=2", "--no-wait", "--hold-ms=1000"},
       4,
       "overflow\n",
       "ready\nconsumerState=1,errorState=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    TempDir dir;
    const std::string name = uniqueMappingName();
    std::vector<std::string> args{name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Program producer(producerPath(), args);
    const auto renderer = runProgram(rendererPath(), {name, dir.path().string(), "0", "5000", "5000"});
    const auto produced = producer.wait();
    EXPECT_EQ(renderer.exitCode, c.rendererExit);
    EXPECT_EQ(renderer.err, c.rendererErr);
    EXPECT_EQ(produced.exitCode, 0) << produced.err;
    EXPECT_EQ(produced.out, c.producerOut);
  }
}

TEST(StreamProducerProgram, RefusesUnknownOptions) {
  const auto run = runProgram(producerPath(), {uniqueMappingName(), "--fault=sideways:0:0"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--fault=sideways:0:0"), std::string::npos);
}

}  // namespace
}  // namespace brisel::renderer_test
