#pragma once
// The entry point of one fuzz target, written once for both builds:
//
//   BRISEL_FUZZ_TARGET(name) { ...data, size... return 0; }
//
// In the fuzz build it is libFuzzer's LLVMFuzzerTestOneInput; in the test build's replay program
// it is a function registered under its name, so that one program holds every target.
// brisel::fuzz::require() aborts when a property of the reader does not hold (a round trip that
// comes back different): libFuzzer reports an abort as a finding, and the replay test fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brisel::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);
bool register_target(const char* name, Entry entry);

inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
  }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace brisel::fuzz

#if defined(BRISEL_FUZZ_REPLAY)
#define BRISEL_FUZZ_TARGET(name)                                                   \
  static int brisel_fuzz_entry_##name(const std::uint8_t* data, std::size_t size); \
  [[maybe_unused]] static const bool brisel_fuzz_registered_##name =               \
      ::brisel::fuzz::register_target(#name, &brisel_fuzz_entry_##name);           \
  static int brisel_fuzz_entry_##name(const std::uint8_t* data, std::size_t size)
#else
#define BRISEL_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
