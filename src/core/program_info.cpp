/*
 * Answers the help and version switches on standard output and warns about unknown switches on
 * standard error. Both public overloads of the former share one template, and the caller decides
 * from the returned value whether to go on.
 */
#include "core/program_info.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#ifndef BRISEL_VERSION
#error "BRISEL_VERSION is set by the build"
#endif

namespace brisel::program_info {

namespace {

template <class Text>
std::optional<int> answer(std::span<const Text> args, std::string_view program, std::string_view usage) {
  // Compares whole arguments, so "--version=1" does not count as "--version".
  const auto has = [&](std::string_view s) { return std::find(args.begin(), args.end(), s) != args.end(); };
  std::string out;
  // Help is tested first and wins when both switches are given.
  if (has("--help") || has("-h")) {
    out = std::string(usage);
    if (!out.empty() && out.back() != '\n') out += '\n';
  } else if (has("--version")) {
    out = std::string(program) + " " + std::string(product_version()) + "\n";
  } else {
    return std::nullopt;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::string_view product_version() { return BRISEL_VERSION; }

std::optional<int> answer_standard_switches(std::span<const std::string> args, std::string_view program,
                                            std::string_view usage) {
  return answer(args, program, usage);
}

std::optional<int> answer_standard_switches(std::span<const std::string_view> args, std::string_view program,
                                            std::string_view usage) {
  return answer(args, program, usage);
}

int note_unknown_switches(std::span<const std::string> args, std::string_view command,
                          std::span<const std::string_view> known) {
  int unknown = 0;
  for (const auto& arg : args) {
    // A lone "-" counts as a switch too. The match is exact: with "--size" known, "--size=3" is
    // still reported.
    if (arg.empty() || arg.front() != '-' || std::find(known.begin(), known.end(), arg) != known.end()) continue;
    // Repeats are counted and reported each time.
    ++unknown;
    // The line is built whole and written with one call, so its pieces are not issued separately.
    std::string line =
        std::string(command) + ": unknown switch \"" + arg + "\" is ignored; see " + std::string(command) + " --help\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (unknown > 0) std::fflush(stderr);
  return unknown;
}

}  // namespace brisel::program_info
