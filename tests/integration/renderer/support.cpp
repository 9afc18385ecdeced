/*
 * Starts the renderer as a child process and gathers what it prints, so that tests can judge it
 * from outside. captureWith creates the producer first, publishes from a thread while the renderer
 * runs through Program, and returns the run together with the producer. Program owns the child and
 * the read ends of its two pipes: wait() collects the output and reaps the child, and the
 * destructor kills one that was not waited for. The remaining helpers supply unique names and
 * directories, and read or build the bytes that tests compare.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brisel::renderer_test {

std::filesystem::path binDir() { return BRISEL_TEST_BIN_DIR; }
std::filesystem::path rendererPath() { return binDir() / "brisel_renderer"; }
std::filesystem::path producerPath() { return binDir() / "brisel_stream_producer"; }

Program::Program(const std::filesystem::path& path, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would stop
  // wait() from seeing end of file. The copies made by dup2 lose the flag, so the child keeps its
  // 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_storage{path.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The strings are all in place before their addresses are taken, as growing the vector later
  // could move them.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + path.string() + ": " + std::strerror(rc));
  }
}

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Drains both pipes together, since a child blocked on one full pipe would never finish. At the
// deadline it is killed, and the output read so far is kept.
ProgramRun Program::wait(std::chrono::milliseconds timeout) {
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as 0 and ends the wait here, so poll never gets a
    // negative time, which would mean no limit.
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // poll skips negative descriptors. Only this copy changes, so the destructor still closes
        // the real one.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child is reaped, so the destructor must not signal a number the system may reuse.
  pid_ = -1;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

ProgramRun runProgram(const std::filesystem::path& path, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) {
  Program p(path, args);
  return p.wait(timeout);
}

std::string uniqueMappingName() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter the calls within one.
  return "brisel-renderer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brisel-renderer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  // mkdtemp replaces the X's in place, so the name is final only now.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A missing file reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string expectedSamples(std::uint32_t stream, std::uint64_t start, std::uint64_t frames, std::uint32_t channels) {
  std::string bytes;
  bytes.reserve(frames * channels * 4);
  for (std::uint64_t f = start; f < start + frames; ++f)
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      const std::uint32_t bits = fakes::sampleBits(stream, f, ch);
      // Lowest byte first, as WAV stores samples: 0x3F800000 becomes 00 00 80 3F.
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
    }
  return bytes;
}

std::optional<WavHeader> parseWavHeader(const std::string& bytes) {
  // Offsets below assume the plain 44-byte header with the data chunk at 36. The tags are returned
  // unchecked for the test to compare.
  if (bytes.size() < 44) return std::nullopt;
  // char may be signed: without the casts, a low byte of 0x80 would fill the high byte with ones.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                  << 8);
  };
  auto u32 = [&](std::size_t at) { return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16; };
  WavHeader h;
  h.riff = bytes.substr(0, 4);
  h.riffSize = u32(4);
  h.waveFmt = bytes.substr(8, 8);
  h.fmtSize = u32(16);
  h.format = u16(20);
  h.channels = u16(22);
  h.sampleRate = u32(24);
  h.byteRate = u32(28);
  h.blockAlign = u16(32);
  h.bits = u16(34);
  h.data = bytes.substr(36, 4);
  h.dataSize = u32(40);
  return h;
}

CaptureRun captureWith(fakes::ProducerConfig config, const std::filesystem::path& outputRoot,
                       const std::vector<std::string>& extraArgs) {
  if (config.name.empty()) config.name = uniqueMappingName();
  CaptureRun result;
  std::string error;
  // The mapping has to exist before the renderer starts, or a short open time-out could run out
  // first.
  result.producer = fakes::StreamProducer::create(config, &error);
  if (!result.producer) throw std::runtime_error("producer: " + error);
  std::vector<std::string> args{config.name, outputRoot.string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  {
    std::jthread publisher([&](std::stop_token stop) { result.producer->run(stop); });
    result.program = runProgram(rendererPath(), args);
  }  // the publisher is stopped and joined here
  return result;
}

// The line ends in a newline, so the lines of several streams can simply be joined.
std::string summaryLine(std::uint32_t stream, std::uint64_t chunks, std::uint64_t frames, std::uint64_t occupancy) {
  return "streamId=" + std::to_string(stream) + ",writtenChunks=" + std::to_string(chunks) +
         ",writtenFrames=" + std::to_string(frames) + ",maxOccupancy=" + std::to_string(occupancy) + "\n";
}

}  // namespace brisel::renderer_test
