// Captures of the renderer binary against the stream producer: clean captures, every failure
// exit, completion and time-outs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "support.hpp"

namespace brisel::renderer_test {
namespace {

using fakes::ChunkFault;
using fakes::ProducerConfig;
using ::testing::HasSubstr;

std::string summaryHead(const std::string& name, std::uint32_t streams) {
  return "mapping=" + name + ",streamCount=" + std::to_string(streams) + "\n";
}

// The WAV file of a stream: header fields, then exactly the samples the producer wrote.
void expectWav(const std::filesystem::path& path, std::uint32_t stream, std::uint32_t channels, std::uint32_t rate,
               std::uint64_t start, std::uint64_t frames, std::uint32_t headerDataSize) {
  SCOPED_TRACE(path.string());
  const std::string bytes = readFile(path);
  const auto h = parseWavHeader(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->riff, "RIFF");
  EXPECT_EQ(h->waveFmt, "WAVEfmt ");
  EXPECT_EQ(h->data, "data");
  EXPECT_EQ(h->fmtSize, 16u);
  EXPECT_EQ(h->format, 3u);
  EXPECT_EQ(h->channels, channels);
  EXPECT_EQ(h->sampleRate, rate);
  EXPECT_EQ(h->byteRate, channels * rate * 4);
  EXPECT_EQ(h->blockAlign, channels * 4);
  EXPECT_EQ(h->bits, 32u);
  EXPECT_EQ(h->dataSize, headerDataSize);
  EXPECT_EQ(h->riffSize, headerDataSize + 36);
  ASSERT_EQ(bytes.size(), 44 + frames * channels * 4);
  EXPECT_TRUE(bytes.substr(44) == expectedSamples(stream, start, frames, channels)) << "samples differ";
}

TEST(RendererCapture, CleanCapturesMatchTheProducedSamplesBitForBit) {
  struct Case {
    std::string what;
    std::uint32_t streams, channels, rate, slots, maxFrames, chunkFrames;
    std::uint64_t start, frames;
  };
  const std::vector<Case> cases = {
      {"stereo, 480 frames in one chunk", 1, 2, 48000, 4, 512, 480, 0, 480},
      {"stereo, two streams, short last chunk", 2, 2, 48000, 8, 512, 480, 0, 10000},
      {"mono, three streams, late start", 3, 1, 44100, 2, 2048, 2048, 96000, 20000},
      {"stereo, full chunks, one slot", 2, 2, 96000, 1, 2048, 2048, 0, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ProducerConfig config;
    config.stream_count = c.streams;
    config.channel_count = c.channels;
    config.sample_rate = c.rate;
    config.slots_per_stream = c.slots;
    config.max_frames_per_chunk = c.maxFrames;
    config.chunk_frames = c.chunkFrames;
    config.logical_start_frame = c.start;
    config.frames_per_stream = c.frames;
    const auto root = dir.path() / "nested" / "out";  // missing parents are created
    const auto run = captureWith(config, root, {});   // default delay and time-outs
    ASSERT_EQ(run.program.exitCode, 0) << run.program.err;
    EXPECT_EQ(run.program.err, "");
    EXPECT_EQ(run.producer->consumerState(), 2u);
    EXPECT_EQ(run.producer->errorState(), 0u);

    const std::uint64_t chunks = (c.frames + c.chunkFrames - 1) / c.chunkFrames;
    const auto lines = run.program.out;
    EXPECT_TRUE(lines.starts_with(summaryHead(run.producer->config().name, c.streams))) << lines;
    for (std::uint32_t i = 0; i < c.streams; ++i) {
      const std::string prefix = "streamId=" + std::to_string(i) + ",writtenChunks=" + std::to_string(chunks) +
                                 ",writtenFrames=" + std::to_string(c.frames) + ",maxOccupancy=";
      EXPECT_THAT(lines, HasSubstr(prefix));
      expectWav(root / ("stream-" + std::to_string(i) + ".wav"), i, c.channels, c.rate, c.start, c.frames,
                static_cast<std::uint32_t>(c.frames * c.channels * 4));
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.streams + 1);
    EXPECT_EQ(readFile(root / "render-progress.json"),
              "{\"schemaVersion\":1,\"state\":\"complete\",\"streamCount\":" + std::to_string(c.streams) +
                  ",\"activeStreams\":" + std::to_string(c.streams) + ",\"completedStreams\":" +
                  std::to_string(c.streams) + ",\"writtenFrames\":" + std::to_string(c.streams * c.frames) +
                  ",\"totalFrames\":" + std::to_string(c.streams * c.frames) + "}");
    EXPECT_FALSE(std::filesystem::exists(root / "render-progress.json.tmp"));
  }
}

// The mapping is the producer's: after a renderer has attached, and after it was killed, the
// name still opens, and a renderer started again attaches to the same mapping.
TEST(RendererCapture, TheMappingNameOutlivesTheRenderer) {
  TempDir dir;
  ProducerConfig config;
  config.name = uniqueMappingName();
  config.stream_count = 1;
  config.frames_per_stream = 480;
  config.wait_for_consumer = false;  // a producer that keeps its name for a renderer started again
  auto producer = fakes::StreamProducer::create(config);
  ASSERT_TRUE(producer);
  const std::vector<std::string> args{config.name, (dir.path() / "out").string(), "0", "10000", "5000"};
  {
    Program first(rendererPath(), args);
    while (producer->consumerState() != 1u) std::this_thread::yield();
    const int fd = ::shm_open(("/" + config.name).c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0) << "the renderer removed the producer's name";
    if (fd >= 0) ::close(fd);
  }  // the first renderer is killed here
  std::jthread publisher([&](std::stop_token stop) { producer->run(stop); });
  const auto second = runProgram(rendererPath(), args);
  EXPECT_EQ(second.exitCode, 0) << second.err;
}

TEST(RendererCapture, SoxReadsTheFiles) {
  for (const std::uint32_t channels : {1u, 2u}) {
    TempDir dir;
    ProducerConfig config;
    config.stream_count = 1;
    config.channel_count = channels;
    config.sample_rate = 44100;
    config.frames_per_stream = 4410;
    const auto run = captureWith(config, dir.path());
    ASSERT_EQ(run.program.exitCode, 0) << run.program.err;
    const auto info = runProgram("/usr/bin/sox", {"--i", (dir.path() / "stream-0.wav").string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("Channels       : " + std::to_string(channels) + "\n"));
    EXPECT_THAT(info.out, HasSubstr("Sample Rate    : 44100\n"));
    EXPECT_THAT(info.out, HasSubstr("= 4410 samples"));
    EXPECT_THAT(info.out, HasSubstr("Sample Encoding: 32-bit Floating Point PCM"));
  }
}

TEST(RendererCapture, StreamsEndedWithChunksQueuedAreDrainedFirst) {
  TempDir dir;
  ProducerConfig config;
  config.name = uniqueMappingName();
  config.stream_count = 3;
  config.slots_per_stream = 8;
  config.chunk_frames = 100;
  config.frames_per_stream = 750;  // eight chunks: the ring is full when the stream ends
  config.wait_for_consumer = false;
  auto producer = fakes::StreamProducer::create(config);
  ASSERT_TRUE(producer);
  producer->run({});  // everything is published and every stream ended before the renderer starts
  const auto run = runProgram(rendererPath(), {config.name, dir.path().string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string expected = summaryHead(config.name, 3);
  for (std::uint32_t i = 0; i < 3; ++i) expected += summaryLine(i, 8, 750, 8);
  EXPECT_EQ(run.out, expected);
  for (std::uint32_t i = 0; i < 3; ++i)
    expectWav(dir.path() / ("stream-" + std::to_string(i) + ".wav"), i, 2, 48000, 0, 750, 6000);
}

TEST(RendererCapture, StreamsWithoutChunksGiveEmptyFiles) {
  TempDir dir;
  ProducerConfig config;
  config.stream_count = 2;
  config.frames_per_stream = 0;
  config.logical_end_frame = 0;
  const auto run = captureWith(config, dir.path());
  ASSERT_EQ(run.program.exitCode, 0) << run.program.err;
  EXPECT_EQ(run.program.out,
            summaryHead(run.producer->config().name, 2) + summaryLine(0, 0, 0, 0) + summaryLine(1, 0, 0, 0));
  for (std::uint32_t i = 0; i < 2; ++i)
    expectWav(dir.path() / ("stream-" + std::to_string(i) + ".wav"), i, 2, 48000, 0, 0, 0);
  EXPECT_EQ(readFile(dir.path() / "render-progress.json"),
            R"({"schemaVersion":1,"state":"complete","streamCount":2,"activeStreams":0,"completedStreams":0,)"
            R"("writtenFrames":0,"totalFrames":0})");
}

// Existing files of an earlier run are replaced, not appended to.
TEST(RendererCapture, ReplacesEarlierOutput) {
  TempDir dir;
  ProducerConfig config;
  config.stream_count = 1;
  config.frames_per_stream = 300;
  std::filesystem::create_directories(dir.path());
  { std::ofstream(dir.path() / "stream-0.wav") << std::string(100000, 'x'); }
  const auto run = captureWith(config, dir.path());
  ASSERT_EQ(run.program.exitCode, 0) << run.program.err;
  expectWav(dir.path() / "stream-0.wav", 0, 2, 48000, 0, 300, 2400);
}

TEST(RendererCapture, ChunkCheckFailures) {
  struct Case {
    ChunkFault fault;
    std::uint64_t chunk;
    std::string name;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {ChunkFault::sequence_ahead, 0, "gap", 3},                            // first chunk has sequence 1
      {ChunkFault::duplicate, 1, "duplicate_or_out_of_order", 4},           // published twice
      {ChunkFault::start_frame_ahead, 0, "gap", 3},                         // starts one frame late
      {ChunkFault::start_frame_repeat, 1, "duplicate_or_out_of_order", 4},  // right sequence, repeated start
      {ChunkFault::wrong_stream_id, 2, "protocol_mismatch", 1},
      {ChunkFault::zero_frames, 2, "protocol_mismatch", 1},
      {ChunkFault::too_many_frames, 2, "protocol_mismatch", 1},
      {ChunkFault::wrong_channels, 2, "protocol_mismatch", 1},
      {ChunkFault::bits_16, 2, "protocol_mismatch", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at chunk " + std::to_string(c.chunk));
    TempDir dir;
    ProducerConfig config;
    config.stream_count = 2;
    config.chunk_frames = 100;
    config.frames_per_stream = 1000;
    config.fault = c.fault;
    config.fault_stream = 0;
    config.fault_chunk = c.chunk;
    const auto run = captureWith(config, dir.path());
    EXPECT_EQ(run.program.exitCode, 4);
    EXPECT_EQ(run.program.err, c.name + "\n");
    EXPECT_EQ(run.program.out, "");
    EXPECT_EQ(run.producer->errorState(), c.code);
    EXPECT_EQ(run.producer->consumerState(), 3u);
    // The failing stream holds what came before the faulty chunk; the header was never rewritten.
    const std::uint64_t good = c.fault == ChunkFault::duplicate ? c.chunk + 1 : c.chunk;
    expectWav(dir.path() / "stream-0.wav", 0, 2, 48000, 0, good * 100, 0);
    EXPECT_THAT(readFile(dir.path() / "render-progress.json"), HasSubstr("\"state\":\"capturing\""));
  }
}

TEST(RendererCapture, FailuresThatLeaveTheConsumerAttached) {
  struct Case {
    std::string what;
    std::function<void(ProducerConfig&)> change;
    std::string name;
    std::uint32_t errorState;
  };
  const std::vector<Case> cases = {
      {"producer raises overflow",
       [](auto& c) {
         c.raise_error = 2;
         c.raise_after_chunks = 5;
       },
       "overflow", 2},
      {"producer raises an unknown code",
       [](auto& c) {
         c.raise_error = 9;
         c.raise_after_chunks = 1;
       },
       "unknown", 9},
      {"one stream aborted while others flow",
       [](auto& c) {
         c.abort_stream = 1;
         c.abort_after_chunks = 2;
       },
       "producer_abort", 6},
      {"one stream ends a frame short",
       [](auto& c) {
         c.short_stream = 1;
         c.short_by = 1;
       },
       "logical_range_mismatch", 5},
      {"every stream runs past the end", [](auto& c) { c.logical_end_frame = c.frames_per_stream - 1; },
       "logical_range_mismatch", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ProducerConfig config;
    config.stream_count = 3;
    config.chunk_frames = 480;
    config.frames_per_stream = 48000;
    c.change(config);
    const auto run = captureWith(config, dir.path());
    EXPECT_EQ(run.program.exitCode, 4);
    EXPECT_EQ(run.program.err, c.name + "\n");
    EXPECT_EQ(run.producer->errorState(), c.errorState);
    EXPECT_EQ(run.producer->consumerState(), 1u);
  }
}

TEST(RendererCapture, ErrorPresetBeforeAttachEndsAfterTheFirstPass) {
  TempDir dir;
  ProducerConfig config;
  config.name = uniqueMappingName();
  config.stream_count = 2;
  config.chunk_frames = 100;
  config.frames_per_stream = 800;
  config.preset_error = 2;
  config.wait_for_consumer = false;
  auto producer = fakes::StreamProducer::create(config);
  ASSERT_TRUE(producer);
  producer->run({});  // fills both rings before the renderer starts
  const auto run = runProgram(rendererPath(), {config.name, dir.path().string()});
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_EQ(run.err, "overflow\n");
  EXPECT_EQ(producer->consumerState(), 1u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(producer->readIndex(i), 1u) << "one chunk per stream in the first pass";
    expectWav(dir.path() / ("stream-" + std::to_string(i) + ".wav"), i, 2, 48000, 0, 100, 0);
  }
}

TEST(RendererCapture, WriterFailures) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> prepare;
    std::uint64_t frames;
  };
  const std::vector<Case> cases = {
      {"output root is a file", [](const auto& root) { std::ofstream(root) << "x"; }, 1000},
      {"a WAV file cannot be opened",
       [](const auto& root) { std::filesystem::create_directories(root / "stream-1.wav"); }, 1000},
      {"payload writes fail",
       [](const auto& root) {
         std::filesystem::create_directories(root);
         std::filesystem::create_symlink("/dev/full", root / "stream-0.wav");
       },
       200000},
      {"the final flush fails",
       [](const auto& root) {
         std::filesystem::create_directories(root);
         std::filesystem::create_symlink("/dev/full", root / "stream-0.wav");
       },
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto root = dir.path() / "out";
    c.prepare(root);
    ProducerConfig config;
    config.stream_count = 2;
    config.frames_per_stream = c.frames;
    const auto run = captureWith(config, root);
    EXPECT_EQ(run.program.exitCode, 4);
    EXPECT_EQ(run.program.err, "writer_failure\n");
    EXPECT_EQ(run.producer->errorState(), 7u);
    EXPECT_EQ(run.producer->consumerState(), 3u);
  }
}

// A header rewritten after attach must not move the slots the renderer reads: every address
// comes from the header validated at attach.
TEST(RendererCapture, HeaderChangedAfterAttachIsIgnored) {
  TempDir dir;
  ProducerConfig config;
  config.stream_count = 2;
  config.slots_per_stream = 2;
  config.chunk_frames = 256;
  config.frames_per_stream = 5000;
  config.tamper_header_after_attach = true;
  const auto run = captureWith(config, dir.path());
  ASSERT_EQ(run.program.exitCode, 0) << run.program.err << " signal " << run.program.signal;
  EXPECT_THAT(run.program.out, HasSubstr("streamCount=2\n"));
  for (std::uint32_t i = 0; i < 2; ++i)
    expectWav(dir.path() / ("stream-" + std::to_string(i) + ".wav"), i, 2, 48000, 0, 5000, 40000);
}

// A producer that cuts its object short after attach breaks the protocol. The capture ends with
// the transport failure instead of dying by SIGBUS, whether the cut takes the page the renderer
// reads next (a fault in the renderer) or only payload that the kernel copies into the file (a
// bad address in the write). The failure is recorded in the mapping while its header is left.
TEST(RendererCapture, MappingCutShortAfterAttachIsATransportFailure) {
  struct Case {
    std::string what;
    off_t cutTo;
  };
  for (const Case& c : {Case{"object emptied", 0}, Case{"object cut to its first page", 4096}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ProducerConfig config;
    config.name = uniqueMappingName();
    config.slots_per_stream = 1;  // every chunk in slot 0, whose header lies in the first page
    config.stream_count = 1;
    config.chunk_frames = 512;
    config.frames_per_stream = 4096;
    auto producer = fakes::StreamProducer::create(config);
    ASSERT_TRUE(producer);
    // Opened before the renderer attaches, as another holder of the object would.
    const int fd = ::shm_open(("/" + config.name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // 200 ms after every chunk: time to publish the next one and cut the object meanwhile.
    Program renderer(rendererPath(), {config.name, dir.path().string(), "200000", "10000", "5000"});
    auto waitFor = [](const std::function<bool()>& done) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    };
    ASSERT_TRUE(waitFor([&] { return producer->consumerState() == 1; }));
    producer->publishChunk(0, 0, 0, 512);
    ASSERT_TRUE(waitFor([&] { return producer->readIndex(0) == 1; }));
    producer->publishChunk(0, 1, 512, 512);
    ASSERT_EQ(::ftruncate(fd, c.cutTo), 0);
    ::close(fd);

    const auto run = renderer.wait();
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, "protocol_mismatch\n");
    if (c.cutTo >= 64) {
      EXPECT_EQ(producer->errorState(), 1u);
      EXPECT_EQ(producer->consumerState(), 3u);
    }
    // The first chunk was written before the cut.
    const std::string wav = readFile(dir.path() / "stream-0.wav");
    ASSERT_GE(wav.size(), 44u + 512 * 8);
    EXPECT_TRUE(wav.substr(44, 512 * 8) == expectedSamples(0, 0, 512, 2));
  }
}

// The last chunk of a stream may be published, and the stream ended, between the renderer's
// reading of the rings and of the stream states in one pass. Such a chunk must be captured.
TEST(RendererCapture, LastChunkPublishedJustBeforeTheEndIsNotLost) {
  constexpr int kTrials = 20;
  constexpr std::uint32_t kStreams = 128;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    TempDir dir;
    ProducerConfig config;
    config.name = uniqueMappingName();
    config.stream_count = kStreams;
    config.slots_per_stream = 1;
    config.logical_end_frame = 0;  // open end: nothing else would notice a lost chunk
    auto producer = fakes::StreamProducer::create(config);
    ASSERT_TRUE(producer);
    Program renderer(rendererPath(), {config.name, dir.path().string()});
    for (std::uint32_t i = 1; i < kStreams; ++i) producer->setStreamState(i, 2);
    // The passes begin once the output files exist and the first progress file is written.
    while (!std::filesystem::exists(dir.path() / "render-progress.json"))
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::this_thread::sleep_for(std::chrono::microseconds(100 + 7 * trial));
    producer->publishChunk(0, 0, 0, 256);
    producer->setStreamState(0, 2);
    const auto run = renderer.wait();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_THAT(run.out, HasSubstr(summaryLine(0, 1, 256, 0)));
  }
}

TEST(RendererCapture, IdleProducerTimesOut) {
  TempDir dir;
  ProducerConfig config;
  config.pause_ms = UINT32_MAX;  // never publishes, never ends
  const auto started = std::chrono::steady_clock::now();
  const auto run = captureWith(config, dir.path(), {"0", "300", "5000"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(run.program.exitCode, 4);
  EXPECT_EQ(run.program.err, "producer_abort\n");
  EXPECT_EQ(run.producer->errorState(), 6u);
  EXPECT_EQ(run.producer->consumerState(), 1u);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "stream-0.wav"), 44u);
}

TEST(RendererCapture, IdleTimeoutCountsFromTheLastChunk) {
  struct Case {
    std::uint32_t pauseMs;
    std::string idleMs;
    int exit;
  };
  // A pause well inside the time-out is survived; one well beyond it is not, even after chunks.
  for (const Case& c : {Case{200, "2000", 0}, Case{1500, "300", 4}}) {
    SCOPED_TRACE(c.pauseMs);
    TempDir dir;
    ProducerConfig config;
    config.chunk_frames = 100;
    config.frames_per_stream = 2000;
    config.pause_after_chunks = 10;
    config.pause_ms = c.pauseMs;
    const auto run = captureWith(config, dir.path(), {"0", c.idleMs, "5000"});
    EXPECT_EQ(run.program.exitCode, c.exit) << run.program.err;
    if (c.exit == 4) {
      EXPECT_EQ(run.program.err, "producer_abort\n");
    }
  }
}

}  // namespace
}  // namespace brisel::renderer_test
