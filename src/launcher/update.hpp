#pragma once
// The update task: ask the update service, hold the offer against its release envelope, ask a
// running client to close, download and verify the installer and start it; with no update,
// start the client. Every step is a status change; every failure ends in the failed status.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url.hpp"
#include "launcher/launcher.hpp"
#include "launcher/release_envelope.hpp"

namespace brisel::runtime {
class Runtime;
}

namespace brisel::launcher {

inline constexpr std::string_view endpoint_template = "/v1/updates/desktop/windows/x86_64/nsis/{{current_version}}";
inline constexpr std::string_view updater_target = "windows-x86_64-nsis";
inline constexpr std::string_view exit_request_switch = "--request-update-exit";

struct UpdateConfiguration {
  url::Url base_url;
  std::string public_key;
  UpdateChannel channel = UpdateChannel::production;
};

// Nothing unless the origin is an https URL with the path "/" and no query or fragment, and the
// key is not blank.
std::optional<UpdateConfiguration> update_configuration(std::string_view origin, std::string_view public_key);
// The built-in origin and key (in test builds the test variables may replace them).
std::optional<UpdateConfiguration> update_configuration();
// The test CA file the test variables name; empty in every other case.
std::string update_ca_file();

// The endpoint template resolved against the base URL.
std::optional<url::Url> resolve_endpoint(const url::Url& base_url);

// The download percentage after `received` bytes of `total` (none for an unknown or 0 total).
std::optional<std::uint8_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total);

struct UpdateLimits {
  std::uint64_t max_check_body = std::uint64_t{1} << 20;
  std::uint64_t max_installer = std::uint64_t{512} << 20;
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_timeout{30};
  std::chrono::milliseconds exit_wait{15000};
  std::chrono::milliseconds probe_period{100};
};

// What the task does outside itself.
struct UpdateHooks {
  std::function<void(const StatusChange&)> set_status;
  std::function<void()> sync_autostart;  // run on the blocking pool
  std::function<void()> launch_client;   // with no update
  std::function<bool()> client_running;
  std::function<Status<std::string>()> request_client_exit;
  // Starts the verified installer; returns only when that failed.
  std::function<Status<std::string>(std::string_view bytes)> install;
  // Why this installation takes no update from the launcher (a package manager owns it); none
  // when it takes them. Unset: it takes them.
  std::function<std::optional<std::string>()> updates_elsewhere;
};

// What the launcher tells of an update it leaves to the package manager.
inline constexpr std::string_view package_manager_title = "Update available";
std::string package_manager_message(std::string_view version);

// Why the launcher in `folder` installs no update itself: a build made for a package manager,
// or a folder this user cannot write (a package manager's). None: it installs them.
std::optional<std::string> updates_left_to_package_manager(const std::filesystem::path& folder);

struct UpdateRun {
  std::optional<UpdateConfiguration> configuration;
  std::string current_version;
  std::string ca_file;
  UpdateLimits limits;
  UpdateHooks hooks;
  const std::atomic<bool>* cancel = nullptr;  // true: requests under way end at once
};

// Starts the task on the run time; `done` runs when it ends, whatever the outcome.
void spawn_run_update(runtime::Runtime& rt, UpdateRun run, std::function<void()> done);

// Set when the launcher is on its way out: requests under way end at once.
std::atomic<bool>& launcher_exiting();

}  // namespace brisel::launcher
