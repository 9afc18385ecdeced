// Stand-in for the launcher. Every start appends one JSON line to the file named by
// BRISEL_TEST_LAUNCHER_LOG:
//   {"args":[...],"handoff":<value of BRISEL_LAUNCHER_CLIENT_HANDOFF or null>,"pid":N}
// then waits BRISEL_TEST_LAUNCHER_SLEEP_MS milliseconds (default 0) and exits with
// BRISEL_TEST_LAUNCHER_EXIT (default 0).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  const char* handoff = std::getenv("BRISEL_LAUNCHER_CLIENT_HANDOFF");
  record["handoff"] = handoff != nullptr ? nlohmann::json(handoff) : nlohmann::json(nullptr);
  record["pid"] = static_cast<long>(::getpid());
  if (const char* log = std::getenv("BRISEL_TEST_LAUNCHER_LOG"); log != nullptr && *log != '\0') {
    const std::string line = record.dump() + "\n";
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (int ms = env_int("BRISEL_TEST_LAUNCHER_SLEEP_MS", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return env_int("BRISEL_TEST_LAUNCHER_EXIT", 0);
}
