/*
 * Gives tests a temporary folder to work in, whole-file reading and writing, sorted listings and
 * repeatable filler data. A Scratch owns the folder, and its slash operator builds the paths that
 * the free functions take.
 */
#pragma once
// Scratch folders and small file helpers for the transfer core's tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/safe_fs.hpp"

namespace brisel::testing_support {

class Scratch {
 public:
  Scratch() : dir_(*platform::TempDir::create(std::filesystem::temp_directory_path(), "brisel-et-")) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

 private:
  platform::TempDir dir_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The unnamed stream closes at the end of the statement, so a read that follows sees all the
  // bytes.
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names directly in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string pattern_bytes(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    // The same size and seed give the same bytes. The top byte is used because the low bits of
    // such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace brisel::testing_support
