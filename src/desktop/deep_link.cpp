/*
 * Finds links of the program's URL schemes among its arguments and makes the program the desktop's
 * handler of those schemes. on_build must read the schemes from the settings first, because
 * links_in matches arguments against that list; it then stores the links of this start and, when
 * registration is wanted, passes one record to register_scheme_handlers. That function settles on
 * a desktop entry, the package's or one written here, and sets defaults through GIO. Links of a
 * second start take the shorter way through offer to the handlers.
 */
#include "desktop/deep_link.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "core/fs_seam.hpp"
#include "core/log.hpp"
#include "platform/known_folders.hpp"

namespace brisel::desktop {

namespace {

// Reads the kernel's link to the running binary. A failure gives an empty path, at which on_build
// registers nothing.
std::filesystem::path self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// An unset, empty or relative variable gives way to the fallback below HOME. When HOME is not
// absolute either the result is empty, and callers must test for that before appending, or they
// would get a path relative to the working folder.
std::filesystem::path xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return {};
  return std::filesystem::path(home) / fallback;
}

// Writes a sibling file and renames it over the target, so a reader sees the old text or the new
// one, not a half-written entry. The sibling lies in the same folder because a rename cannot cross
// file systems.
bool write_text_atomically(const std::filesystem::path& p, const std::string& text) {
  std::error_code ec;
  // The error needs no check here: without the folder the stream fails to open, and the test after
  // the write returns false.
  std::filesystem::create_directories(p.parent_path(), ec);
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  std::filesystem::rename(tmp, p, ec);
  return !ec;
}

}  // namespace

// An empty word is not plain, since unquoted it would vanish from the line. A percent sign passes
// because desktop_exec_line doubles it whether the word is quoted or not.
bool exec_word_is_plain(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '=' ||
          c == ',' || c == ':' || c == '+' || c == '@' || c == '%'))
      return false;
  }
  return true;
}

// Works in one pass over the input, so the backslashes it adds are not escaped again.
std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> read_desktop_entry(const std::filesystem::path& path) {
  auto text = fs_seam::real().read_file(path, desktop_entry_max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The order of the three layers matters, as a reader undoes them in reverse: quoting, percent
// doubling, then string escapes. The argument a b$ becomes "a b\$" by quoting and "a b\\$" in the
// file.
std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = exec_word_is_plain(arg);
    std::string quoted;
    if (plain) {
      quoted = arg;
    } else {
      quoted = "\"";
      for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += "\"";
    }
    // Field codes: a literal percent sign is written twice.
    std::string percent_safe;
    for (char c : quoted) {
      percent_safe += c;
      if (c == '%') percent_safe += '%';
    }
    // String-value escapes of the desktop entry file itself.
    out += desktop_string_value(percent_safe);
  }
  return out;
}

std::string scheme_handler_entry(std::string_view name, const std::vector<std::string>& exec_argv,
                                 const std::vector<std::string>& schemes) {
  std::string mime;
  // Each type ends in a semicolon, the last one too; register_scheme_handlers searches for that
  // same form.
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += name;
  // TryExec: once the program is gone (a removed package), the desktop passes the entry over.
  if (!exec_argv.empty()) out += "\nTryExec=" + desktop_string_value(exec_argv.front());
  // The %u field code is added after desktop_exec_line has run, which would otherwise double its
  // percent sign and make it literal text.
  out += "\nExec=" + desktop_exec_line(exec_argv) + " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
  return out;
}

bool handler_registration_wanted(const std::filesystem::path& executable, const char* register_variable) {
  if (register_variable != nullptr && std::string_view(register_variable) == "1") return true;
  std::error_code ec;
  for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return false;
    // The parent of the root is the root itself, so without this break the walk would not end.
    if (dir == dir.root_path()) break;
  }
  return true;
}

DeepLinks::DeepLinks() : DeepLinks(Options{}) {}
DeepLinks::DeepLinks(Options options) : options_(std::move(options)) {}

std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  // Starts at 1 because the first argument is the program's own name, so callers must pass the
  // whole argument list.
  for (size_t i = 1; i < args.size(); ++i) {
    for (const auto& scheme : schemes_) {
      // Something must follow the colon: for the scheme "ab", "ab:" is refused and "ab:x" is
      // taken. The comparison is case-sensitive.
      if (args[i].size() > scheme.size() + 1 && args[i].compare(0, scheme.size(), scheme) == 0 &&
          args[i][scheme.size()] == ':') {
        out.push_back(args[i]);
        break;
      }
    }
  }
  return out;
}

std::filesystem::path handler_exec_path(const std::filesystem::path& executable, const std::filesystem::path& link) {
  if (exec_word_is_plain(executable.string())) return executable;
  if (link.empty()) return {};
  // Normalizing works on the text alone and drops the folder that needs quoting: "/opt/My
  // App/bin/app" with the link "../../bin/app" gives "/opt/bin/app".
  const std::filesystem::path candidate =
      (link.is_absolute() ? link : executable.parent_path() / link).lexically_normal();
  if (!exec_word_is_plain(candidate.string())) return {};
  std::error_code ec;
  // The normalized text may name another file or none, so the candidate counts only when the file
  // system confirms that both paths are the same file.
  if (!std::filesystem::equivalent(candidate, executable, ec) || ec) return {};
  return candidate;
}

Status<Error> DeepLinks::on_build(App& app) {
  if (const std::string* config = app.context().plugin("deep-link")) {
    // Parsing without exceptions turns malformed settings into a value that is no object, which
    // leaves the scheme list empty.
    auto doc = nlohmann::json::parse(*config, nullptr, false);
    if (doc.is_object() && doc.contains("desktop") && doc["desktop"].is_object()) {
      const auto& desktop = doc["desktop"];
      if (desktop.contains("schemes") && desktop["schemes"].is_array()) {
        for (const auto& s : desktop["schemes"]) {
          if (s.is_string()) schemes_.push_back(s.get<std::string>());
        }
      }
    }
  }
  current_ = links_in(app.args());
  if (!options_.register_handler || schemes_.empty()) return {};

  // Registration is best effort: a desktop without these files still runs the program.
  std::filesystem::path exe = options_.executable.empty() ? self_executable() : options_.executable;
  if (exe.empty() || !handler_registration_wanted(exe, std::getenv(register_from_build_tree_variable.data())))
    return {};
  const std::string& identifier = app.context().identifier;
  register_scheme_handlers(
      HandlerRegistration{identifier, app.context().product_name,
                          options_.installed_entry.empty() ? identifier + ".desktop" : options_.installed_entry,
                          handler_exec_path(exe, options_.exec_link), schemes_});
  return {};
}

void register_scheme_handlers(const HandlerRegistration& r) {
  // The installed package's entry handles the schemes itself; a program installed some other
  // way writes an entry of its own beside the user's applications. The files are looked at
  // directly: GIO reads the applications folders once, and must see the entry written here.
  const auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  const std::string own_id = r.identifier + "-url-handler.desktop";
  std::string desktop_id = r.installed_entry;
  bool use_installed = false;
  // The user's folder comes before the system ones, and the first entry found decides, even if a
  // later folder holds one that lists more schemes.
  std::vector<std::filesystem::path> data_dirs{g_get_user_data_dir()};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) data_dirs.emplace_back(*dir);
  for (const auto& dir : data_dirs) {
    const auto text = read_desktop_entry(dir / "applications" / desktop_id);
    if (!text) continue;
    // The entry must list every scheme; if one is absent, the program falls back to its own entry.
    // The closing semicolon in the search keeps "ab" from matching "abc".
    use_installed = true;
    for (const auto& s : r.schemes)
      use_installed = use_installed && text->find("x-scheme-handler/" + s + ";") != std::string::npos;
    break;
  }
  // An entry of our own that an earlier start wrote (before the package was installed) gives
  // way to the package's: removed, and a default that named it names the package's entry.
  bool replaced_own_default = false;
  if (use_installed && !data.empty()) {
    const auto own_path = data / "applications" / own_id;
    std::error_code ec;
    if (std::filesystem::is_regular_file(own_path, ec)) {
      for (const auto& s : r.schemes) {
        const std::string mime = "x-scheme-handler/" + s;
        if (GAppInfo* current = g_app_info_get_default_for_type(mime.c_str(), FALSE)) {
          if (g_strcmp0(g_app_info_get_id(current), own_id.c_str()) == 0) {
            g_app_info_reset_type_associations(mime.c_str());
            replaced_own_default = true;
          }
          g_object_unref(current);
        }
      }
      // Removed only after the loop, which has to find the defaults that still name this entry.
      std::filesystem::remove(own_path, ec);
    }
  }
  if (!use_installed) {
    // Without a path that needs no quoting, no entry: some openers of links split Exec on spaces.
    if (data.empty() || r.executable.empty()) return;
    desktop_id = own_id;
    const auto entry_path = data / "applications" / desktop_id;
    const std::string entry = scheme_handler_entry(r.product_name, {r.executable.string()}, r.schemes);
    // A missing or unreadable entry compares as different and is written; an identical one is left
    // untouched.
    if (read_desktop_entry(entry_path) != entry) write_text_atomically(entry_path, entry);
  }
  GDesktopAppInfo* ours = g_desktop_app_info_new(desktop_id.c_str());
  if (ours == nullptr) return;
  for (const auto& s : r.schemes) {
    const std::string mime = "x-scheme-handler/" + s;
    // Whatever the desktop already opens these links with stays: a default the user or another
    // program chose, or one of Brisel's own entries (the client's, the launcher's, the package's).
    if (!replaced_own_default) {
      // The lookup returns a reference owned here, so it is released before moving on to the next
      // scheme.
      if (GAppInfo* current = g_app_info_get_default_for_type(mime.c_str(), FALSE)) {
        log::debug("deep_link",
                   mime + " stays with " + (g_app_info_get_id(current) ? g_app_info_get_id(current) : "?"));
        g_object_unref(current);
        continue;
      }
    }
    // GLib expects the error to be null on entry, so it is declared afresh for each scheme and
    // freed after a failure.
    GError* error = nullptr;
    if (g_app_info_set_as_default_for_type(G_APP_INFO(ours), mime.c_str(), &error)) {
      log::debug("deep_link", mime + " is now handled by " + desktop_id);
    } else {
      log::warn("deep_link", mime + " could not be given to " + desktop_id + ": " + error->message);
      g_clear_error(&error);
    }
  }
  g_object_unref(ours);
}

// Each handler gets all links of the start in one call, in the order the handlers were added. A
// handler must not call on_open_url, which could reallocate the list being walked.
void DeepLinks::offer(App& app, const std::vector<std::string>& args) {
  auto links = links_in(args);
  if (links.empty()) return;
  for (auto& h : handlers_) h(app, links);
}

}  // namespace brisel::desktop
