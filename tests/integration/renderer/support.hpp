#pragma once
// Helpers for driving the renderer program against the stream producer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stream_producer.hpp"

namespace brisel::renderer_test {

std::filesystem::path binDir();
std::filesystem::path rendererPath();
std::filesystem::path producerPath();

struct ProgramRun {
  int exitCode = -1;  // -1 when the program ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A running child process with its standard output and error captured.
class Program {
 public:
  Program(const std::filesystem::path& path, const std::vector<std::string>& args);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();
  // Waits for the end (killing the program after `timeout`) and collects its output.
  ProgramRun wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

ProgramRun runProgram(const std::filesystem::path& path, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A mapping name no other test uses.
std::string uniqueMappingName();

// A fresh folder, removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

// The bytes the producer writes for frames [start, start + frames) of a stream.
std::string expectedSamples(std::uint32_t stream, std::uint64_t start, std::uint64_t frames, std::uint32_t channels);

struct WavHeader {
  std::string riff, waveFmt, data;
  std::uint32_t riffSize = 0, fmtSize = 0, sampleRate = 0, byteRate = 0, dataSize = 0;
  std::uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
};
std::optional<WavHeader> parseWavHeader(const std::string& bytes);

// The producer runs on a thread of the test while the renderer binary captures its mapping.
// The producer is kept after the run so that a test can look at the mapping's states.
struct CaptureRun {
  ProgramRun program;
  std::optional<fakes::StreamProducer> producer;
};

// Renderer arguments after the mapping name and the output root.
CaptureRun captureWith(fakes::ProducerConfig config, const std::filesystem::path& outputRoot,
                       const std::vector<std::string>& extraArgs = {"0", "10000", "5000"});

// "mapping=...,streamCount=N" and one line per stream, as a completed capture prints them.
std::string summaryLine(std::uint32_t stream, std::uint64_t chunks, std::uint64_t frames, std::uint64_t occupancy);

}  // namespace brisel::renderer_test
