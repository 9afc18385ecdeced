#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "program.hpp"

int main(int argc, char** argv) {
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return brisel::renderer::runRenderer(args, stdout, stderr);
  } catch (const std::exception&) {
    // Nothing below throws on purpose; running out of memory while reading the arguments or
    // writing the summary is the only way here.
    std::fputs("writer_failure\n", stderr);
    return brisel::renderer::kExitCaptureFailed;
  }
}
