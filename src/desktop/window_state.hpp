#pragma once
// Window-geometry persistence: size, position and maximized state of each window, kept in
// ".window-state.json" in the program's roaming data folder, saved when the event loop exits
// and on demand, restored when a window is created (unless excluded) or on demand. The file is
// first read when a window is restored or recorded, never at build: an application that is
// built and discarded without running (a validation run) reads no state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "desktop/application.hpp"

namespace brisel::desktop {

class WindowStateStore final : public Facility {
 public:
  static constexpr std::string_view default_file_name = ".window-state.json";

  struct Options {
    std::set<std::string, std::less<>> skip_auto_restore;  // labels restored only on demand
    std::filesystem::path file;                            // empty: "<roaming>/.window-state.json"
  };
  explicit WindowStateStore(Options options);

  std::string_view name() const override { return "window-state"; }
  Status<Error> on_build(App& app) override;
  void on_window_created(App& app, Window& window) override;
  void on_window_closing(App& app, Window& window) override;
  void on_exit(App& app) override;

  std::filesystem::path file() const { return file_; }
  // Applies the saved state of the window; false when the file holds none for it (a missing or
  // damaged file holds none).
  Result<bool, Error> restore(Window& window);
  // Records every open window and writes the file.
  Status<Error> save(App& app);

 private:
  void capture(Window& window);
  void load_once();
  Status<Error> write();

  Options options_;
  std::filesystem::path file_;
  std::map<std::string, WindowGeometry, std::less<>> saved_;
  bool loaded_ = false;    // the file was read into saved_
  bool captured_ = false;  // a shown window was recorded since the start
};

// The file's JSON text and back; windows with an invalid record are left out.
std::string encode_window_states(const std::map<std::string, WindowGeometry, std::less<>>& states);
std::map<std::string, WindowGeometry, std::less<>> decode_window_states(std::string_view text);

// The states the file holds: none when it is missing, is no regular file (a link, a FIFO, a
// folder) or is larger than the bound.
inline constexpr std::uint64_t window_state_max_bytes = 1 << 20;
std::map<std::string, WindowGeometry, std::less<>> load_window_states(const std::filesystem::path& file);

}  // namespace brisel::desktop
