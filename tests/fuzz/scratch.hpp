#pragma once
// A scratch folder for the targets that read files: made once per process (in /dev/shm where
// there is one, since some readers flush what they write), removed when the process ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_target.hpp"

namespace brisel::fuzz {

inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    const std::string base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/brisel-fuzz.XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder is made");
    return std::filesystem::path(pattern);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return true;
  }();
  (void)cleanup;
  return folder;
}

}  // namespace brisel::fuzz
