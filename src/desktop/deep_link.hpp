#pragma once
// Deep links: URLs of the program's schemes (from the "deep-link" plug-in settings) reach the
// program from its own arguments and from the arguments of second starts. On build an
// installed program offers itself as the desktop's handler of those schemes where no other
// handler is the default (see register_scheme_handlers); a program run from its build tree does
// so only when asked (see handler_registration_wanted).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/application.hpp"

namespace brisel::desktop {

class DeepLinks final : public Facility {
 public:
  using Handler = std::function<void(App&, const std::vector<std::string>& urls)>;

  struct Options {
    // false: never register (a run that must leave the user's desktop files alone); true:
    // register when handler_registration_wanted says so.
    bool register_handler = true;
    std::filesystem::path executable;  // empty: this process's executable
    // The installed package's menu entry, which handles the schemes; empty: "<identifier>.desktop".
    std::string installed_entry;
    // A link to the executable whose path needs no quoting, relative to the executable's folder
    // (e.g. "../../bin/brisel"): what the user's own entry runs when the executable's path has a space.
    std::filesystem::path exec_link;
  };
  DeepLinks();
  explicit DeepLinks(Options options);

  std::string_view name() const override { return "deep-link"; }
  Status<Error> on_build(App& app) override;

  // Links among the process arguments, in order.
  const std::vector<std::string>& current() const { return current_; }
  const std::vector<std::string>& schemes() const { return schemes_; }
  void on_open_url(Handler handler) { handlers_.push_back(std::move(handler)); }

  // Offers the arguments of a second start; calls the handlers when any is a link.
  void offer(App& app, const std::vector<std::string>& args);
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;

 private:
  Options options_;
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
  std::vector<Handler> handlers_;
};

// Set to "1" to let a program that runs from its build tree write its desktop entries: the
// scheme handler and, at the launcher's start, the start-at-login entry.
inline constexpr std::string_view register_from_build_tree_variable = "BRISEL_DESKTOP_ENTRIES";

// Whether the program at `executable` registers itself as the scheme handler. A program that
// lies anywhere below a folder holding a "CMakeCache.txt" is a build product (the build's own
// output folder, or a copy a test made inside it), and a developer's or a test's run must not
// take over the desktop's links: it registers only when `register_variable` is exactly "1".
// An installed program (no such folder above it) always registers.
bool handler_registration_wanted(const std::filesystem::path& executable, const char* register_variable);

// The desktop entry that makes a program the handler of URL schemes.
std::string scheme_handler_entry(std::string_view name, const std::vector<std::string>& exec_argv,
                                 const std::vector<std::string>& schemes);

// Quotes a program and its arguments for a desktop entry's Exec key (one level of the
// desktop-entry quoting rules and the string-value escapes on top).
std::string desktop_exec_line(const std::vector<std::string>& argv);

// What register_scheme_handlers works with.
struct HandlerRegistration {
  std::string identifier;            // the program's own: its entry is "<identifier>-url-handler.desktop"
  std::string product_name;          // the entry's Name
  std::string installed_entry;       // the package's entry that handles the schemes ("app.brisel.client.desktop")
  std::filesystem::path executable;  // what the program's own entry runs; empty: no entry of its own
  std::vector<std::string> schemes;
};

// Reads a desktop entry the way a state file is read: a regular file of at most
// `desktop_entry_max_bytes`, opened without blocking. A link, FIFO, socket, device or folder under
// the entry's name, a larger file or one that cannot be read is no entry (nullopt).
inline constexpr std::uint64_t desktop_entry_max_bytes = 64 * 1024;
std::optional<std::string> read_desktop_entry(const std::filesystem::path& path);

// Makes the program the desktop's handler of `schemes` where nothing else is: the installed
// package's entry when it handles them (an entry of the program's own from an earlier start is
// then removed, and a default that named it names the package's), else an entry of its own in
// the user's applications folder. The default is set through GIO only for a scheme that the
// desktop opens with nothing yet, so that a choice the user made (or another of Brisel's own
// entries) stays as it is.
void register_scheme_handlers(const HandlerRegistration& registration);

// The path the program's own entry runs: the executable when its path needs no quoting in an
// Exec line, else `link` (relative to the executable's folder) when it leads to the executable
// and needs none; empty when neither does. Some openers of links (xdg-open's generic path) split
// Exec on spaces, quotes or not.
std::filesystem::path handler_exec_path(const std::filesystem::path& executable, const std::filesystem::path& link);

// Whether `word` stands in an Exec line as it is, without quotes.
bool exec_word_is_plain(std::string_view word);
// The string-value escapes of a desktop entry (backslash, newline, tab, carriage return).
std::string desktop_string_value(std::string_view text);

}  // namespace brisel::desktop
