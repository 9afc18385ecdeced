#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace brisel::log {

namespace {

struct LogFile {
  std::mutex mutex;
  int fd = -1;
  std::filesystem::path path;
  std::size_t size = 0;
  std::size_t max_bytes = 0;
  Level level = Level::info;
  bool owns_stderr = false;
};

LogFile& state() {
  static LogFile* file = new LogFile;  // outlives every static destructor that might still log
  return *file;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool leads_to_null(int fd) {
  struct stat here {
  }, null{};
  if (::fstat(fd, &here) != 0 || ::stat("/dev/null", &null) != 0) return false;
  return S_ISCHR(here.st_mode) && here.st_rdev == null.st_rdev;
}

std::string timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text;
}

// Opens the log without blocking (a FIFO planted in its place would hold the open until a
// reader came) and keeps it only when it is a regular file of this user with one name: not a
// link, not another user's file, not a second name of some other file. -1 with errno otherwise
// (EINVAL for a file of the wrong kind).
int open_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The log folder must be this user's own folder that no one else can write to, as the runtime
// folder must: someone who can write there could swap the log for a file of their choosing.
// A folder that is only too open is made private; a link, another user's folder or something
// that is no folder gives the reason.
std::optional<std::string> make_folder_private(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return std::string("it is a link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != ::geteuid()) return std::string("it belongs to another user");
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::string("it is open to others and cannot be made private: ") + std::strerror(errno);
  return std::nullopt;
}

// Called with the lock held: the current file moves to ".1" and a new one begins.
void rotate(LogFile& file) {
  std::filesystem::path previous = file.path;
  previous += ".1";
  if (::rename(file.path.c_str(), previous.c_str()) != 0) {
    // Keep writing where we are; the bound is a courtesy, not worth losing lines over.
    file.size = 0;
    return;
  }
  const int fd = open_file(file.path);
  if (fd < 0) return;
  ::close(file.fd);
  file.fd = fd;
  file.size = 0;
  if (file.owns_stderr) ::dup2(fd, STDERR_FILENO);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t take = std::min(size, max_bytes);
    out.resize(take);
    const ssize_t n = ::pread(fd, out.data(), take, static_cast<off_t>(size - take));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  const std::string name = lower(text);
  if (name == "error") return Level::error;
  if (name == "warn" || name == "warning") return Level::warn;
  if (name == "info") return Level::info;
  if (name == "debug") return Level::debug;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
  }
  return "INFO";
}

std::filesystem::path log_folder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    return std::filesystem::path(state) / "brisel";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "state" / "brisel";
  return {};
}

std::optional<std::filesystem::path> open(const Options& options) {
  const std::filesystem::path folder = options.folder.empty() ? log_folder() : options.folder;
  if (folder.empty() || options.program.empty()) return std::nullopt;
  // Every folder made here is private; one that exists keeps its mode.
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "the log folder %s could not be created: %s\n", made.c_str(), std::strerror(errno));
      return std::nullopt;
    }
  }
  if (auto refused = make_folder_private(folder)) {
    std::fprintf(stderr, "the log folder %s cannot be used: %s\n", folder.c_str(), refused->c_str());
    return std::nullopt;
  }
  const std::filesystem::path path = folder / (options.program + ".log");
  const int fd = open_file(path);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "the log %s could not be opened: %s\n", path.c_str(),
                 errno == EINVAL ? "it is not a regular file of this user with a single name" : std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  Level level = Level::info;
  if (options.level) {
    level = *options.level;
  } else if (const char* named = std::getenv("BRISEL_LOG"); named != nullptr && *named != '\0') {
    if (auto parsed = parse_level(named)) level = *parsed;
  }
  LogFile& file = state();
  std::lock_guard lock(file.mutex);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = fd;
  file.path = path;
  file.size = static_cast<std::size_t>(st.st_size);
  file.max_bytes = std::max<std::size_t>(options.max_bytes, 4096);
  file.level = level;
  file.owns_stderr = options.capture_stderr && leads_to_null(STDERR_FILENO);
  if (file.owns_stderr) ::dup2(fd, STDERR_FILENO);
  return path;
}

void close() {
  LogFile& file = state();
  std::lock_guard lock(file.mutex);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.path.clear();
  file.size = 0;
  file.owns_stderr = false;
}

bool enabled(Level level) {
  LogFile& file = state();
  std::lock_guard lock(file.mutex);
  return file.fd >= 0 && level <= file.level;
}

void write(Level level, std::string_view subsystem, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = timestamp();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += subsystem;
  line += ": ";
  // One event, one line: a message's own line breaks are kept visible but never end the line.
  for (char c : redact_secrets(message)) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  line += '\n';
  LogFile& file = state();
  std::lock_guard lock(file.mutex);
  if (file.fd < 0) return;
  if (file.size > 0 && file.size + line.size() > file.max_bytes) rotate(file);
  write_all(file.fd, line);
  file.size += line.size();
}

void report(Level level, std::string_view subsystem, std::string_view message) {
  write(level, subsystem, message);
  bool to_log = false;
  {
    LogFile& file = state();
    std::lock_guard lock(file.mutex);
    to_log = file.owns_stderr;
  }
  if (to_log) return;
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
}

std::filesystem::path current_file() {
  LogFile& file = state();
  std::lock_guard lock(file.mutex);
  return file.path;
}

std::string recent(std::size_t max_bytes) {
  const std::filesystem::path path = current_file();
  if (path.empty() || max_bytes == 0) return {};
  std::string text = read_tail(path, max_bytes);
  if (text.size() < max_bytes) {
    std::filesystem::path previous = path;
    previous += ".1";
    text = read_tail(previous, max_bytes - text.size()) + text;
  }
  if (text.size() >= max_bytes) {
    // Begin at a whole line.
    if (const auto newline = text.find('\n'); newline != std::string::npos) text.erase(0, newline + 1);
  }
  return text;
}

namespace {

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }
bool value_end(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' ||
         c == '"' || c == ')';
}
bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
         c == '=' || c == '-';
}

bool secret_name(std::string_view name) {
  const std::string n = lower(name);
  for (std::string_view word : {"token", "secret", "password", "passwd", "credential", "apikey", "api_key", "api-key",
                                "private_key", "privatekey", "private-key", "identity"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

constexpr std::string_view age_key_prefix = "age-secret-key-1";

// Whether the text at `at` spells the lower-case word, in any letter case.
bool starts_with_icase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  constexpr std::string_view mark = "[redacted]";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An age secret key, in either letter case, wherever it stands (glued to a word too). Its
    // body ends where the next key begins, which is then blanked as a key of its own.
    if (starts_with_icase(text, i, age_key_prefix)) {
      out += mark;
      i += age_key_prefix.size();
      while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) &&
             !starts_with_icase(text, i, age_key_prefix))
        ++i;
      continue;
    }
    const bool word_start = i == 0 || !name_char(text[i - 1]);
    // An authorization value: "Bearer <token>", "Basic <credentials>".
    if (word_start && (starts_with_icase(text, i, "bearer ") || starts_with_icase(text, i, "basic "))) {
      const std::size_t space = text.find(' ', i);
      std::size_t j = space;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && token_char(text[j])) {
        out.append(text.substr(i, space - i));
        out += ' ';
        out += mark;
        while (j < text.size() && token_char(text[j])) ++j;
        i = j;
        continue;
      }
    }
    // A member or parameter whose name says it holds a secret: name, an optional closing quote,
    // ':' or '=', then the value (a quoted string or a bare run).
    if (word_start && name_char(text[i])) {
      std::size_t j = i;
      while (j < text.size() && name_char(text[j]) && (j == i || !starts_with_icase(text, j, age_key_prefix))) ++j;
      const std::string_view name = text.substr(i, j - i);
      std::size_t k = j;
      if (k < text.size() && text[k] == '"') ++k;
      while (k < text.size() && text[k] == ' ') ++k;
      if (k < text.size() && (text[k] == ':' || text[k] == '=') && secret_name(name)) {
        ++k;
        while (k < text.size() && text[k] == ' ') ++k;
        std::size_t v = k;
        if (v < text.size() && text[v] == '"') {
          ++v;
          while (v < text.size() && text[v] != '"') v += text[v] == '\\' ? 2 : 1;
          v = std::min(v + 1, text.size());
        } else {
          while (v < text.size() && !value_end(text[v])) ++v;
        }
        if (v > k) {
          out.append(text.substr(i, k - i));
          out += mark;
          i = v;
          continue;
        }
      }
      out.append(name);
      i = j;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace brisel::log
