/*
 * Writes, removes and detects a desktop entry that makes the login session start this program.
 * on_build must run first: it settles the executable and the entry path that the other methods
 * share. While that path is empty, enable fails, disable succeeds without doing anything and
 * is_enabled answers false.
 */
#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "desktop/deep_link.hpp"

namespace brisel::desktop {

std::string autostart_entry(std::string_view name, const std::vector<std::string>& exec_argv) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += name;
  // TryExec: once the program is gone (a removed package), the session passes the entry over.
  if (!exec_argv.empty()) out += "\nTryExec=" + desktop_string_value(exec_argv.front());
  out += "\nExec=" + desktop_exec_line(exec_argv) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

Autostart::Autostart(Options options) : options_(std::move(options)) {}

Status<Error> Autostart::on_build(App& app) {
  product_ = app.context().product_name;
  std::filesystem::path folder = options_.folder;
  if (folder.empty()) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Only absolute values count, as the XDG base directory rules ask; with neither variable
    // usable, entry_ stays empty.
    if (config != nullptr && *config == '/') {
      folder = std::filesystem::path(config) / "autostart";
    } else if (home != nullptr && *home == '/') {
      folder = std::filesystem::path(home) / ".config" / "autostart";
    }
  }
  if (options_.executable.empty()) {
    std::error_code ec;
    options_.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  if (!folder.empty()) entry_ = folder / (app.context().identifier + ".desktop");
  return {};
}

Status<Error> Autostart::enable() {
  if (entry_.empty()) return fail(Error{"autostart_unavailable", "The autostart folder is unknown."});
  std::vector<std::string> argv{options_.executable.string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  // Written beside the entry and renamed over it, so a session reading the folder meets the old
  // entry or the new one, never half a file. The inner scope closes the stream before the rename.
  auto tmp = entry_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << autostart_entry(product_, argv);
    // Also catches a folder that could not be created, because the stream then fails to open.
    if (!out) return fail(Error{"autostart_failed", "The autostart entry cannot be written."});
  }
  std::filesystem::rename(tmp, entry_, ec);
  if (ec) return fail(Error{"autostart_failed", "The autostart entry cannot be written: " + ec.message()});
  return {};
}

Status<Error> Autostart::disable() {
  if (entry_.empty()) return {};
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT)
    return fail(
        Error{"autostart_failed", std::string("The autostart entry cannot be removed: ") + std::strerror(errno)});
  return {};
}

Result<bool, Error> Autostart::is_enabled() const {
  if (entry_.empty()) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not enabled, as does a path that
  // cannot be examined. The entry's content is not read.
  if (lstat(entry_.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

}  // namespace brisel::desktop
