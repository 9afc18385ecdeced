#pragma once
// What every program answers about itself: its version, and the standard switches --help and
// --version, which are answered on standard output before anything else starts (no display, no
// hand-off, no state touched).

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisel::program_info {

// The product's version, as the build names it ("0.1.7").
std::string_view product_version();

// When `args` (without the program's own path) hold "--help" or "-h", writes `usage` to standard
// output; when they hold "--version", writes "<program> <version>". Returns 0 in either case,
// nullopt when neither switch is there.
std::optional<int> answer_standard_switches(std::span<const std::string> args, std::string_view program,
                                            std::string_view usage);
std::optional<int> answer_standard_switches(std::span<const std::string_view> args, std::string_view program,
                                            std::string_view usage);

// Writes one line to standard error for each argument of `args` (without the program's own
// path) that looks like a switch ("-" first) but is none of `known`: "<command>: unknown switch
// "<arg>" is ignored; see <command> --help". The program goes on as it would without it, as its
// callers (the desktop, the launcher, the client) rely on. Returns how many there were.
int note_unknown_switches(std::span<const std::string> args, std::string_view command,
                          std::span<const std::string_view> known);

}  // namespace brisel::program_info
