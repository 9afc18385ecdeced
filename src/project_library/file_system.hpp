#pragma once
// The file-system calls the library makes while it scans, hashes, waits for files to settle
// and picks preview audio. Tests replace them to make entries unreadable or files change
// while they are read, without touching permissions.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brisel::project_library {

// A system failure as text (the system's description).
using FsError = std::string;

// True when the failure says the path no longer exists (or a folder on the way is no folder
// any more): the entry was removed after it was listed, which is no unreadable part.
bool names_a_gone_path(const FsError& error);

struct FileInfo {
  enum class Kind { regular, directory, link, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  struct timespec mtime {};
};

struct ListedEntry {
  std::string name;  // empty when the entry could not be read
  bool readable = true;
  // The entry's own kind when the listing tells it (links not followed); none when the
  // entry's metadata has to be read.
  std::optional<FileInfo::Kind> kind;
};

enum class ZipContent { holds_project, no_project, unreadable };

class ReadHandle {
 public:
  virtual ~ReadHandle() = default;
  // Bytes read into `buffer`; 0 at the end of the file.
  virtual Result<std::size_t, FsError> read(std::span<std::byte> buffer) = 0;
  // Moves the read position forward by `count` bytes (past the end is allowed).
  virtual Result<void, FsError> skip(std::uint64_t count) = 0;
  // Metadata of the open file.
  virtual Result<FileInfo, FsError> stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::vector<ListedEntry>, FsError> list_directory(const std::filesystem::path& dir) = 0;
  // Metadata of the entry itself (a link is reported as a link).
  virtual Result<FileInfo, FsError> lstat(const std::filesystem::path& path) = 0;
  // Metadata with links followed.
  virtual Result<FileInfo, FsError> stat(const std::filesystem::path& path) = 0;
  virtual Result<std::unique_ptr<ReadHandle>, FsError> open_read(const std::filesystem::path& path) = 0;
  // The final path of an existing object, every link resolved.
  virtual Result<std::filesystem::path, FsError> canonical(const std::filesystem::path& path);
  // Whether a ZIP archive holds a ".flp" entry; `unreadable` when it is no valid archive or
  // an entry name cannot be read.
  virtual ZipContent zip_content(const std::filesystem::path& path) = 0;
  // True when the calls above may run on several threads at once; the scan then reads file
  // metadata and hashes files on all cores.
  virtual bool concurrent() const { return false; }
};

// The real file system.
FileSystem& system_file_system();

}  // namespace brisel::project_library
