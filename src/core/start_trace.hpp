#pragma once
// Marks of a program's start on one clock, for the start-up benchmark (bench/client): where the
// time between exec and the first screen of rows goes. Written only when BRISEL_START_TRACE names
// a file; otherwise every call returns at once.
//
// One line per mark: "<CLOCK_MONOTONIC seconds> <name>", appended in the order the marks are
// made, from any thread.

#include <string_view>

namespace brisel::start_trace {

bool enabled();

// A mark at this moment.
void mark(std::string_view name);

// A mark of the page's, made at `epoch_ms` (the page's clock: milliseconds since the epoch).
void mark_at_epoch_ms(std::string_view name, double epoch_ms);

}  // namespace brisel::start_trace
