#pragma once
// One log file per program, for the user and for support: what failed, when and why.
//
//   $XDG_STATE_HOME/brisel/<program>.log    (fallback $HOME/.local/state/brisel/<program>.log)
//
// One line per event: "<UTC time> <LEVEL> <subsystem>: <message>". The file is bounded: past
// `max_bytes` it is renamed to "<program>.log.1" (replacing the older one) and a new file is
// begun, so at most about twice the bound is kept. The level is "info" unless BRISEL_LOG (or the
// caller) names another: error, warn, info or debug.
//
// A log line never carries a secret. Callers log failure codes and sentences, which hold none;
// on top of that every line goes through `redact_secrets`, which blanks what looks like a
// bearer token, a key, a password or a credential member, in case a message quotes one.
//
// When the program's standard error leads nowhere (the character device /dev/null, as for a
// program the launcher or the desktop started), it is pointed at the log too, so that what the
// toolkit or a library prints there is kept as well.
//
// All functions are safe to call from any thread, and do nothing before `open` (or after it
// failed): a program without a log still runs.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3 };

// "error", "warn" ("warning"), "info" or "debug", in any case; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// The folder of every program's log: $XDG_STATE_HOME/brisel, else $HOME/.local/state/brisel.
// Empty when neither variable gives an absolute path.
std::filesystem::path log_folder();

struct Options {
  std::string program;                  // the file's stem: "client", "launcher", "renderer"
  std::filesystem::path folder;         // default: log_folder()
  std::optional<Level> level;           // default: BRISEL_LOG, else info
  std::size_t max_bytes = 1024 * 1024;  // the bound of one file
  bool capture_stderr = true;           // point a standard error that leads to /dev/null here
};

// Opens (creates 0600, in a 0700 folder) or continues the program's log. Returns the file's
// path, or nullopt when it could not be opened (the reason goes to standard error).
std::optional<std::filesystem::path> open(const Options& options);

// Closes the log; later calls write nothing. For tests.
void close();

bool enabled(Level level);
void write(Level level, std::string_view subsystem, std::string_view message);
inline void error(std::string_view subsystem, std::string_view message) { write(Level::error, subsystem, message); }
inline void warn(std::string_view subsystem, std::string_view message) { write(Level::warn, subsystem, message); }
inline void info(std::string_view subsystem, std::string_view message) { write(Level::info, subsystem, message); }
inline void debug(std::string_view subsystem, std::string_view message) { write(Level::debug, subsystem, message); }

// The event in the log and, unless standard error is the log itself, the bare message on
// standard error as well: for what a program reported on standard error before it had a log.
void report(Level level, std::string_view subsystem, std::string_view message);

// The open log's path (empty when none is open).
std::filesystem::path current_file();

// The last `max_bytes` of the log (the previous file's end first when the current one is
// shorter), starting at a line's beginning. Empty when no log is open.
std::string recent(std::size_t max_bytes);

// The text with anything that looks like a secret replaced by "[redacted]": the value of a
// member or parameter whose name says token, secret, password, credential or key; a bearer or
// basic authorization value; an age secret key.
std::string redact_secrets(std::string_view text);

}  // namespace brisel::log
