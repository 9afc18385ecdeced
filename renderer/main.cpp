/*
 * Entry point of the renderer process. It turns the command line into string views, gives the
 * standard switches the first chance to answer, and otherwise hands the arguments and both
 * standard streams to runRenderer, whose result becomes the exit status. The log is opened after
 * the switches, so a run answered there returns without opening it.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/program_info.hpp"
#include "program.hpp"

namespace {

// The exit codes here repeat the kExit constants of program.hpp, and the 30000 default repeats the
// one in runRenderer; change them together.
constexpr std::string_view renderer_usage =
    "Usage: brisel_renderer <mapping-name> <output-root> [delay-us] [idle-timeout-ms] [mapping-open-timeout-ms]\n"
    "       brisel_renderer --transport-capacity\n"
    "\n"
    "Records the audio streams that a capture plug-in writes into a shared-memory mapping as WAV\n"
    "files under <output-root>, with a progress file beside them. Brisel starts it for a local\n"
    "freeze; it is not meant to be run by hand.\n"
    "\n"
    "  mapping-name          the POSIX shared-memory object to open; a leading \"/\" is added\n"
    "  delay-us              a pause between passes over the streams, in microseconds (0)\n"
    "  idle-timeout-ms       how long the streams may stay silent before the capture ends (30000)\n"
    "  mapping-open-timeout-ms  how long to wait for the mapping to appear\n"
    "  --transport-capacity  print the stream protocol's version and capacity as JSON\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Exit status: 0 done, 2 usage, 3 the mapping did not appear, 4 the capture failed.\n";

}  // namespace

int main(int argc, char** argv) {
  try {
    // Leaves out the program name. The views point into argv, which lives as long as the process.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (auto answered = brisel::program_info::answer_standard_switches(std::span<const std::string_view>(args),
                                                                       "brisel_renderer", renderer_usage))
      return *answered;
    brisel::log::open({.program = "renderer"});
    const int status = brisel::renderer::runRenderer(args, stdout, stderr);
    // The reason is already on stderr as text, written by runRenderer; the log gets just the
    // number.
    if (status != brisel::renderer::kExitOk)
      brisel::log::warn("renderer", "the capture ended with exit status " + std::to_string(status));
    return status;
  } catch (const std::exception&) {
    // Nothing below throws on purpose; running out of memory while reading the arguments or
    // writing the summary is the only way here.
    std::fputs("writer_failure\n", stderr);
    return brisel::renderer::kExitCaptureFailed;
  }
}
