#pragma once
// Deep links: URLs of the program's schemes (from the "deep-link" plug-in settings) reach the
// program from its own arguments and from the arguments of second starts. On build the
// program registers itself as the desktop's handler of those schemes (an XDG desktop entry
// with "x-scheme-handler/<scheme>" and the user's default-application list).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/application.hpp"

namespace brisel::desktop {

class DeepLinks final : public Facility {
 public:
  using Handler = std::function<void(App&, const std::vector<std::string>& urls)>;

  struct Options {
    bool register_handler = true;
    std::filesystem::path executable;  // empty: this process's executable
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

// The desktop entry that makes a program the handler of URL schemes.
std::string scheme_handler_entry(std::string_view name, const std::vector<std::string>& exec_argv,
                                 const std::vector<std::string>& schemes);

// Quotes a program and its arguments for a desktop entry's Exec key (one level of the
// desktop-entry quoting rules and the string-value escapes on top).
std::string desktop_exec_line(const std::vector<std::string>& argv);

// Sets "<mime>=<desktop file>" in the [Default Applications] group of a mimeapps.list text.
std::string set_default_application(std::string_view mimeapps, std::string_view mime, std::string_view desktop_file);

}  // namespace brisel::desktop
