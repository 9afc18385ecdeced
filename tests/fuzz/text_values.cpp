// Short texts that come from outside: URLs (absolute, and references against a fixed base; the
// service client's own URLs and form bodies), handoff deep links, the sign-in callback's request
// target and the connection that brings it, semantic versions, RFC 3339 times, and any text a log
// line may carry (the redactor); and what the system and a program's caller hand it: its command
// line, the environment's folders and a contained run's starter, a /proc/<pid>/stat line, an
// Xauthority file (a hidden display's, and the desktop's as the cause of a refused display is
// told), and the log's tail as the diagnostics export reads it.
// The first byte chooses the reader; each accepted value is written back and must read back the
// same, or keeps to the reader's own rules.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/display_names.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "launcher/launcher.hpp"
#include "platform/hidden_desktop.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "session_broker/sign_in.hpp"
#include "session_broker/web.hpp"
#include "fuzz_target.hpp"
#include "scratch.hpp"

namespace {

using brisel::fuzz::require;

void check_url(const std::optional<brisel::url::Url>& parsed) {
  if (!parsed) {
    return;
  }
  const std::string href = parsed->href();
  const auto again = brisel::url::parse(href);
  require(again.has_value(), "a serialised URL parses");
  require(again->href() == href, "a serialised URL serialises the same");
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();)
    if (brisel::text::decode_utf8_at(bytes, i) < 0) return false;
  return true;
}

// The sign-in callback's connection, fed the input and then ended: the code comes only from a
// GET request line (the input up to its first line break, within the bound, valid UTF-8 since a
// browser percent-encodes the rest) whose target is a callback for the flow's state; a request
// line gets a whole page, anything else none.
void callback_connection(std::string_view bytes) {
  namespace sb = brisel::session_broker;
  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair is made");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(pair[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    require(n > 0, "the request is sent");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[0], SHUT_WR);
  bool timed_out = false;
  const auto code = sb::answer_loopback_callback(pair[1], "state-1",
                                                 std::chrono::steady_clock::now() + std::chrono::minutes(1), timed_out);
  ::close(pair[1]);
  std::string reply;
  char block[4096];
  for (ssize_t n; (n = ::recv(pair[0], block, sizeof block, 0)) > 0;) reply.append(block, static_cast<std::size_t>(n));
  ::close(pair[0]);
  require(!timed_out, "an ended connection is no time-out");
  std::string line(bytes.substr(0, bytes.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::optional<std::string> expected;
  if (line.size() < 8192 && valid_utf8(line) && line.starts_with("GET ")) {
    const std::string rest = line.substr(4);
    if (auto parsed = sb::parse_loopback_callback(rest.substr(0, rest.find(' ')), "state-1")) expected = *parsed;
  }
  require(code.has_value() == expected.has_value() && (!code || *code == *expected),
          "a callback's code comes from its request line");
  require(reply.empty() || reply == sb::render_callback_response(sb::CallbackPage::completed) ||
              reply == sb::render_callback_response(sb::CallbackPage::cancelled) ||
              reply == sb::render_callback_response(sb::CallbackPage::unverified),
          "the browser gets a whole page or none");
  require(!code || reply == sb::render_callback_response(sb::CallbackPage::completed),
          "a callback with its code is answered as completed");
}

std::vector<std::string> fields_of(std::string_view bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
    out.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A command line (NUL-separated words, the program's path first), as the client and the
// launcher scan it: the handoff link is the first word that is one, exactly as written, and an
// autostart switch leaves the start's other fields unset.
void command_line(std::string_view bytes) {
  namespace hdl = brisel::handoff_deep_link;
  namespace launcher = brisel::launcher;
  const std::vector<std::string> args = fields_of(bytes);
  const auto link = hdl::find_handoff_deep_link(args);
  const auto first = std::find_if(args.begin(), args.end(),
                                  [](const std::string& arg) { return hdl::parse_handoff_link(arg).has_value(); });
  require(link == (first == args.end() ? std::nullopt : std::optional(*first)), "the first link is taken as written");
  require(hdl::find_handoff_link(args) == (link ? hdl::parse_handoff_link(*link) : std::nullopt),
          "the link read is the link found");
  const auto start = launcher::scan_arguments(args);
  if (start.autostart != launcher::AutostartRequest::none) {
    require(!start.started_at_login && !start.handoff_link, "an autostart switch is all the launcher does");
  } else {
    require(start.handoff_link == link, "the launcher takes the client's link");
    require(start.started_at_login == (std::find(args.begin(), args.end(), "--startup") != args.end()),
            "a start at login is named by its switch");
  }
}

// The environment's folders (HOME and the XDG variables, NUL-separated; a variable past the
// input's end is unset): a variable is used only when it names an absolute path, HOME next, and
// nothing else.
// A process's environment as a start scans it for the starter of a contained run: the first
// entry of the variable names the starter when its value is "<digits>:<start time>"; an entry
// put first names its starter whatever follows.
void run_starter(std::string_view bytes) {
  namespace platform = brisel::platform;
  const std::string prefix = std::string(platform::contained_starter_variable) + "=";
  const std::vector<std::string> entries = fields_of(bytes);
  const auto first =
      std::find_if(entries.begin(), entries.end(), [&](const std::string& entry) { return entry.starts_with(prefix); });
  const auto found = platform::run_starter_in(bytes);
  if (first == entries.end()) {
    require(!found, "an environment without the variable names no starter");
  } else {
    const std::string value = first->substr(prefix.size());
    const auto colon = value.find(':');
    const bool formed = colon != std::string::npos && colon > 0 && value.find_first_not_of("0123456789") >= colon;
    require(found.has_value() == formed, "the first entry of the variable names a starter when it is of its form");
    if (found)
      require(found->pid == value.substr(0, colon) && found->start_time == value.substr(colon + 1),
              "the starter is the first entry's value");
  }
  const std::string start = std::to_string(bytes.size());
  const std::string marked = prefix + "4242:" + start + '\0' + std::string(bytes);
  const auto named = platform::run_starter_in(marked);
  require(named && named->pid == "4242" && named->start_time == start, "the first entry names the starter");
}

void environment(std::string_view bytes) {
  static constexpr const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                          "XDG_RUNTIME_DIR"};
  static const auto saved = [] {
    std::vector<std::optional<std::string>> out;
    for (const char* name : names) {
      const char* value = std::getenv(name);
      out.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    return out;
  }();
  const std::vector<std::string> values = fields_of(bytes);
  std::vector<std::optional<std::string>> set(std::size(names));
  for (std::size_t i = 0; i < std::size(names) && i < values.size(); ++i) set[i] = values[i];
  const auto apply = [](const std::vector<std::optional<std::string>>& wanted) {
    for (std::size_t i = 0; i < std::size(names); ++i)
      require(wanted[i] ? ::setenv(names[i], wanted[i]->c_str(), 1) == 0 : ::unsetenv(names[i]) == 0,
              "the environment is set");
  };
  apply(set);
  const auto absolute = [&](std::size_t i) -> std::optional<std::filesystem::path> {
    if (set[i] && set[i]->starts_with('/')) return std::filesystem::path(*set[i]);
    return std::nullopt;
  };
  const auto expected = [&](std::size_t variable, const char* home_relative) -> std::optional<std::filesystem::path> {
    if (auto base = absolute(variable)) return *base / brisel::platform::client_app_id;
    if (auto home = absolute(0)) return *home / home_relative / brisel::platform::client_app_id;
    return std::nullopt;
  };
  const auto got = [](const auto& result) -> std::optional<std::filesystem::path> {
    return result ? std::optional(*result) : std::nullopt;
  };
  require(got(brisel::platform::roaming_data_dir(brisel::platform::client_app_id)) == expected(1, ".config"),
          "the roaming folder comes from XDG_CONFIG_HOME or HOME");
  require(got(brisel::platform::local_data_dir(brisel::platform::client_app_id)) == expected(2, ".local/share"),
          "the local folder comes from XDG_DATA_HOME or HOME");
  const auto log_folder = absolute(3)   ? *absolute(3) / "brisel"
                          : absolute(0) ? *absolute(0) / ".local/state/brisel"
                                        : std::filesystem::path();
  require(brisel::log::log_folder() == log_folder, "the log folder comes from XDG_STATE_HOME or HOME");
  // Without XDG_RUNTIME_DIR the runtime folder is made in the home's cache: not from here.
  if (const auto runtime = absolute(4))
    require(got(brisel::platform::runtime_dir()) == *runtime, "the runtime folder is XDG_RUNTIME_DIR");
  apply(saved);
  run_starter(bytes);
}

// A line of /proc/<pid>/stat: any text is read or refused; a line as the kernel writes it, with
// a command name of any bytes (spaces and parentheses too), gives its parent and start time.
void process_stat(std::string_view bytes) {
  (void)brisel::platform::parse_process_stat(bytes);
  if (bytes.size() < 12) return;
  std::uint32_t parent = 0;
  std::uint64_t start_time = 0;
  for (int i = 0; i < 4; ++i) parent = parent << 8 | static_cast<unsigned char>(bytes[i]);
  for (int i = 4; i < 12; ++i) start_time = start_time << 8 | static_cast<unsigned char>(bytes[i]);
  parent >>= 1;  // a process id is never negative
  std::string line = "4242 (" + std::string(bytes.substr(12)) + ") S " + std::to_string(parent);
  for (int field = 5; field < 22; ++field) line += " " + std::to_string(field * 7);
  line += " " + std::to_string(start_time) + " 1048576 31 18446744073709551615 1 1 0 0\n";
  const auto read = brisel::platform::parse_process_stat(line);
  require(read && read->parent == static_cast<pid_t>(parent) && read->start_time == start_time,
          "a stat line gives its parent and start time");
}

// A hidden display's Xauthority file: any file is read or refused; the file the display writes
// gives its cookie back.
void xauthority(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::filesystem::path file = brisel::fuzz::scratch_folder() / "Xauthority";
  const std::string_view cookie = bytes.substr(1, 4096);
  const std::string written =
      bytes[0] % 2 == 0 ? std::string(bytes.substr(1)) : brisel::platform::xauthority_entry(cookie);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(written.data(), static_cast<std::streamsize>(written.size()));
  const auto read = brisel::platform::read_xauthority_cookie(file);
  // Why a remote display refused this program, read from the same file: every entry is walked,
  // and one for any display (as a hidden display writes it) is a cookie for this one.
  brisel::desktop::DisplayNames names;
  names.display = "remote:7";
  names.xauthority = file.string();
  const std::string tried =
      "tried the X display DISPLAY=remote:7: the X server could not be reached or refused this "
      "program; the authority file " +
      file.string() + " (XAUTHORITY's) holds ";
  const std::string cause = brisel::desktop::explain_unopened_display(names);
  require(cause == tried + "no cookie for display 7: give the session's own file in XAUTHORITY" ||
              cause == tried + "a cookie for display 7, which the server did not accept (one of an earlier session?)",
          "the authority file is read for the display's cookie");
  if (bytes[0] % 2 != 0)
    require(cause.ends_with("which the server did not accept (one of an earlier session?)"),
            "an entry for any display is a cookie for this one");
  if (bytes[0] % 2 == 0) return;
  if (written.size() <= 4096) {
    require(read && read->name == "MIT-MAGIC-COOKIE-1" && read->data == cookie, "a display's cookie reads back");
  } else {
    require(!read, "an entry past the file's first 4 KiB is refused");
  }
}

// The log's tail. Either the log and its previous file hold the input's bytes (split at the
// first NUL; the previous file may also be missing, a FIFO, a folder or a link): the tail is the
// end of the two, within its bound, cut at a line's start when cut at all. Or the input's
// messages are logged (NUL-separated): the diagnostics export's lines never carry a path.
void log_tail(std::string_view bytes) {
  namespace fs = std::filesystem;
  namespace lg = brisel::log;
  if (bytes.size() < 3) return;
  const fs::path folder = brisel::fuzz::scratch_folder() / "log";
  std::error_code ec;
  fs::remove_all(folder, ec);
  require(
      lg::open({.program = "fuzz", .folder = folder, .level = lg::Level::error, .capture_stderr = false}).has_value(),
      "the log opens");
  const fs::path current = folder / "fuzz.log", previous = folder / "fuzz.log.1";
  const unsigned char mode = static_cast<unsigned char>(bytes[0]);
  const std::size_t max = static_cast<unsigned char>(bytes[1]) << 8 | static_cast<unsigned char>(bytes[2]);
  const std::string_view rest = bytes.substr(3);
  if (mode % 2 == 1) {
    static constexpr std::string_view subsystems[] = {"project_library", "session_broker", "desktop_runtime"};
    std::size_t n = 0;
    for (const std::string& message : fields_of(rest)) lg::error(subsystems[n++ % std::size(subsystems)], message);
    for (const std::string& line : brisel::desktop_runtime::recent_log().lines) {
      require(line.find_first_of("/\\~") == std::string::npos, "an exported log line carries no path");
      require(brisel::json::to_valid_utf8(line) == line, "an exported log line is UTF-8");
    }
    lg::close();
    return;
  }
  const std::size_t cut = std::min(rest.find('\0'), rest.size());
  const std::string before(rest.substr(0, cut)), after(cut < rest.size() ? rest.substr(cut + 1) : "");
  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  write(current, after);
  bool previous_read = false;
  switch (mode / 2 % 5) {
    case 0:
      write(previous, before);
      previous_read = true;
      break;
    case 1: break;
    case 2: require(::mkfifo(previous.c_str(), 0600) == 0, "a FIFO is made"); break;
    case 3: fs::create_directory(previous); break;
    case 4:
      write(folder / "other", before);
      fs::create_symlink(folder / "other", previous);
      break;
  }
  const std::string all = (previous_read ? before : std::string()) + after;
  const std::string tail = lg::recent(max);
  lg::close();
  require(tail.size() <= max, "the tail keeps within its bound");
  require(all.ends_with(tail), "the tail is the log's end");
  if (all.size() < max) require(tail == all, "a log within the bound is given whole");
  if (tail.size() < all.size())
    require(all[all.size() - tail.size() - 1] == '\n' || (tail.size() == max && tail.find('\n') == std::string::npos),
            "a cut tail begins at a line");
}

}  // namespace

BRISEL_FUZZ_TARGET(text_values) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 15) {
    case 0: check_url(brisel::url::parse(text)); break;
    case 1: {
      static const auto base = brisel::url::parse("https://user@relay.example:8443/a/b/c?q=1#f");
      check_url(brisel::url::resolve(text, *base));
      break;
    }
    case 2:
      if (const auto version = brisel::semver::parse(text)) {
        require(version->to_string() == text, "a version writes back as read");
        require(brisel::semver::parse(version->to_string()) == version, "a written version reads back");
      }
      break;
    case 3:
      if (const auto link = brisel::handoff_deep_link::parse_handoff_link(text)) {
        namespace hdl = brisel::handoff_deep_link;
        require(hdl::is_canonical_handoff_code(link->code), "a link carries a canonical code");
        require(hdl::parse_handoff_link("brisel://handoff/" + link->code) == link, "a written link reads back");
        require(brisel::json::read<hdl::HandoffLink>(hdl::handoff_link_json(*link)).value() == *link,
                "the link record reads back");
      }
      break;
    case 5:
      // The service client speaks HTTP(S) only; URLs of other schemes never reach it.
      if (const auto parsed = brisel::session_broker::web::parse_url(text);
          parsed && (parsed->scheme == "https" || parsed->scheme == "http")) {
        const auto again = brisel::session_broker::web::parse_url(parsed->text);
        require(again.has_value() && again->text == parsed->text, "a serialised service URL reads back the same");
      }
      break;
    case 6: {
      const auto pairs = brisel::session_broker::web::form_decode(text);
      require(brisel::session_broker::web::form_decode(brisel::session_broker::web::form_encode(pairs)) == pairs,
              "decoded form fields encode and decode back");
      break;
    }
    case 7:
      if (const auto code = brisel::session_broker::parse_loopback_callback(text, "state-1")) {
        require(!code->empty(), "an accepted callback carries a code");
      }
      (void)brisel::session_broker::callback_reports_error(text);
      break;
    case 9: callback_connection(text); break;
    case 10: command_line(text); break;
    case 11: environment(text); break;
    case 12: process_stat(text); break;
    case 13: xauthority(text); break;
    case 14: log_tail(text); break;
    case 8: {
      // The log's redactor: no age secret key, in any letter case, survives it, neither its
      // prefix nor any part of its body (the letters and digits after the prefix, up to the
      // next key): the line it writes is the same whatever the bodies hold.
      constexpr std::string_view prefix = "age-secret-key-1";
      const auto lower = [](std::string_view in) {
        std::string out(in);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
      };
      const std::string redacted = brisel::log::redact_secrets(text);
      require(lower(redacted).find(prefix) == std::string::npos, "no age secret key survives the redactor");
      const std::string input_lower = lower(text);
      std::string blanked(text);
      for (std::size_t at = input_lower.find(prefix); at != std::string::npos; at = input_lower.find(prefix, at)) {
        at += prefix.size();
        for (; at < blanked.size() && std::isalnum(static_cast<unsigned char>(blanked[at])) &&
               input_lower.compare(at, prefix.size(), prefix) != 0;
             ++at)
          blanked[at] = '0';
      }
      require(brisel::log::redact_secrets(blanked) == redacted, "no key's body survives the redactor");
      break;
    }
    default:
      if (const auto t = brisel::time::parse_rfc3339(text)) {
        const std::string written = brisel::time::format_rfc3339(
            *t, {.offset = brisel::time::Offset::z, .fraction = brisel::time::Fraction::nanos});
        require(brisel::time::parse_rfc3339(written) == t, "a written time reads back");
        require(brisel::time::parse_rfc3339(brisel::time::format_rfc3339(*t)) == t, "the shortest form reads back");
      }
      break;
  }
  return 0;
}
