#pragma once
// Start at login: an XDG autostart entry ("<config>/autostart/<app id>.desktop") that starts
// this program with the given arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/application.hpp"

namespace brisel::desktop {

class Autostart final : public Facility {
 public:
  struct Options {
    std::vector<std::string> args;     // launch arguments, e.g. "--startup"
    std::filesystem::path executable;  // empty: this process's executable
    std::filesystem::path folder;      // empty: "$XDG_CONFIG_HOME/autostart"
  };
  explicit Autostart(Options options);

  std::string_view name() const override { return "autostart"; }
  Status<Error> on_build(App& app) override;

  Status<Error> enable();
  Status<Error> disable();  // removing an absent entry is no error
  Result<bool, Error> is_enabled() const;
  std::filesystem::path entry_path() const { return entry_; }

 private:
  Options options_;
  std::string product_;
  std::filesystem::path entry_;
};

std::string autostart_entry(std::string_view name, const std::vector<std::string>& exec_argv);

}  // namespace brisel::desktop
