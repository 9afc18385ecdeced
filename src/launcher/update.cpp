// The update task and its wiring into the running launcher.

#include "launcher/update.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/log.hpp"
#include "core/runtime/async.hpp"
#include "core/semver.hpp"
#include "desktop/application.hpp"
#include "desktop/updater.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "platform/process.hpp"
#include "session_broker/web.hpp"

#ifndef BRISEL_SERVER_URL
#error "BRISEL_SERVER_URL must be defined"
#endif
#ifndef BRISEL_UPDATE_PUBLIC_KEY
#error "BRISEL_UPDATE_PUBLIC_KEY must be defined"
#endif

namespace brisel::launcher {

namespace {

constexpr std::string_view kCheckingTitle = "Checking for updates";
// Title and message are shared by the first download status and by each progress update, so only
// the percentage changes on the page.
constexpr std::string_view kDownloadingTitle = "Downloading update";
constexpr std::string_view kDownloadingMessage = "The signed installer package is being verified\u2026";
constexpr std::string_view kUserAgent = "brisel-launcher/0.1.7";

// For steps under way: neither a retry nor a start of the current client is offered. Failures go
// through failure_status instead.
StatusChange status(LauncherPhase phase, std::string_view title, std::string_view message,
                    std::optional<std::uint8_t> progress = std::nullopt) {
  return StatusChange{phase, std::string(title), std::string(message), progress, false, false};
}

// Without BRISEL_TEST_HOOKS the answer is always null, so the environment cannot change the
// origin, key or limits read through here. With it, a variable that is set but empty counts as not
// set.
const char* test_variable([[maybe_unused]] const char* name) {
#ifdef BRISEL_TEST_HOOKS
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
#else
  return nullptr;
#endif
}

// A 404 with the reason "Not Found" gives `404 Not Found`; without a reason it gives `404`. The
// backquotes are part of the text.
std::string status_text(const session_broker::web::FetchReply& reply) {
  std::string text = std::to_string(reply.status);
  if (!reply.reason.empty()) text += " " + reply.reason;
  return "`" + text + "`";
}

// GCC 12 reports the coroutine frame's own sized delete as mismatched with its allocation
// (a known compiler fault with asio's awaitable frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
using Outcome = session_broker::web::FetchReply::Outcome;

// Only shows the failure; the calling coroutine still has to end its run with its own co_return.
void failed(UpdateHooks& hooks, std::string message) { hooks.set_status(failure_status(std::move(message))); }

// 6-8: the check, and the offer held against its envelope. Nothing when the run ends here: a
// failure shown, a cancel, or no update (the client started).
asio::awaitable<std::optional<desktop::UpdateOffer>> check_for_offer(runtime::Runtime& rt, UpdateRun& run,
                                                                     session_broker::web::HttpClient& http,
                                                                     const desktop::Updater& updater) {
  // The parameters are references used across suspensions, so their owners must outlive this
  // coroutine. update_task keeps them in its own frame, or in the run it shares, while it awaits
  // the result.
  UpdateHooks& hooks = run.hooks;
  // Dereferenced without a test: update_task ends the run before this point when there is no
  // configuration.
  const UpdateConfiguration& config = *run.configuration;
  session_broker::web::FetchRequest check;
  check.url = updater.check_url(run.current_version);
  check.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  check.total_timeout = run.limits.check_timeout;
  check.connect_timeout = run.limits.connect_timeout;
  check.max_body = run.limits.max_check_body;
  check.cancel = run.cancel;
  // fetch blocks, so it runs off the coroutine. The lambda may refer to check and http because
  // this frame stays suspended until the call is over. An empty result means that the call gave no
  // reply at all, which differs from a reply with a failed outcome.
  auto checked = co_await runtime::run_blocking(rt, [&http, &check] { return http.fetch(check); });
  if (!checked) {
    failed(hooks, "The update check failed: the check stopped unexpectedly");
    co_return std::nullopt;
  }
  const auto& reply = *checked;
  // A cancel means the launcher is on its way out, so it ends the run without a failure on the
  // page.
  if (reply.outcome == Outcome::cancelled) co_return std::nullopt;
  if (reply.outcome != Outcome::ok) {
    failed(hooks, "The update check failed: " + reply.error);
    co_return std::nullopt;
  }
  // Must come before the range test below: 204 lies within 200 to 299 and would otherwise go on to
  // the JSON parser, though such a reply has no body.
  if (reply.status == 204) {
    log::debug("update", "no update is offered: the current client starts");
    hooks.launch_client();
    co_return std::nullopt;
  }
  if (reply.status < 200 || reply.status > 299) {
    failed(hooks, "The update check failed: the update service answered with status " + status_text(reply));
    co_return std::nullopt;
  }
  auto body = json::read<json::Value>(reply.body);
  if (!body) {
    failed(hooks, "The update check failed: the update response is not JSON: " + body.error().to_string());
    co_return std::nullopt;
  }
  // The body is read twice from here on: now by the updater's reader into the offer, and further
  // down by validate_release_envelope into the envelope.
  auto offer = desktop::read_update_offer(*body, updater.target(), run.current_version);
  if (!offer) {
    failed(hooks, "The update check failed: " + offer.error());
    co_return std::nullopt;
  }

  // 7-8: the envelope, and the offer held against it.
  const semver::Version running = semver::parse(offer->current_version).value_or(semver::Version{});
  auto envelope = validate_release_envelope(offer->body, config.channel, running, config.base_url);
  if (!envelope) {
    failed(hooks, manifest_rejection_message(envelope.error()));
    co_return std::nullopt;
  }
  // The checks ran on the envelope, but the later steps use the offer's version, URL and
  // signature. This comparison carries the checks over to the offer; without it, two differing
  // readings of the same body could let an unchecked URL through to the download.
  if (envelope->version != offer->version || envelope->url.href() != offer->download_url.href() ||
      envelope->signature != offer->signature) {
    failed(hooks, "The parsed updater response does not match its security envelope.");
    co_return std::nullopt;
  }
  log::debug("update", "version " + offer->version + " is offered, its envelope checked");
  co_return std::move(*offer);
}

// 9: a running client is asked to quit, and waited for. False when it did not (the failure is
// shown).
asio::awaitable<bool> close_running_client(UpdateRun& run) {
  UpdateHooks& hooks = run.hooks;
  // Tested before a status is set, so the page shows no waiting step when there is nothing to wait
  // for.
  if (!hooks.client_running()) co_return true;
  log::debug("update", "the running client is asked to quit before the installer starts");
  hooks.set_status(status(LauncherPhase::waiting_for_client, "Waiting for Brisel",
                          "Requesting a normal client shutdown before installing\u2026"));
  // Holds the reason for giving up and also steers the loop: a request that could not be made
  // fills it at once, and the loop is never entered.
  std::optional<std::string> detail;
  if (auto asked = hooks.request_client_exit(); !asked) detail = asked.error();
  const auto deadline = std::chrono::steady_clock::now() + run.limits.exit_wait;
  while (!detail) {
    // The client is tested before the deadline, so one that quit during the last sleep still
    // counts as closed. The wait can run past exit_wait by about one probe_period, as the time is
    // looked at between sleeps.
    if (!hooks.client_running()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      detail = "normal shutdown timed out; no installer was started";
      break;
    }
    co_await runtime::sleep_for(run.limits.probe_period);
  }
  if (detail) {
    failed(hooks, "Brisel could not close safely: " + *detail);
    co_return false;
  }
  co_return true;
}

// 10-11: the download, with its percentage, then the signature. The installer's bytes, or
// nothing when the run ends here (a failure shown, or a cancel).
asio::awaitable<std::shared_ptr<std::string>> download_installer(runtime::Runtime& rt, UpdateRun& run,
                                                                 session_broker::web::HttpClient& http,
                                                                 const desktop::Updater& updater,
                                                                 const desktop::UpdateOffer& offer) {
  UpdateHooks& hooks = run.hooks;
  hooks.set_status(status(LauncherPhase::downloading, kDownloadingTitle, kDownloadingMessage, 0));
  // The count and the buffer are shared pointers, so the sink stored in the request holds its own
  // references to them.
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto bytes = std::make_shared<std::string>();
  session_broker::web::FetchRequest download;
  download.url = offer.download_url.href();
  download.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUserAgent)}};
  download.connect_timeout = run.limits.connect_timeout;
  // The check is bounded by a total time, the download by a stall limit: a large installer on a
  // slow line may take long as long as data keeps coming.
  download.stall_timeout = run.limits.stall_timeout;
  download.max_body = run.limits.max_installer;
  download.cancel = run.cancel;
  // Called from within fetch for each piece of the body, while this coroutine is suspended;
  // set_status is thus used from another thread than the coroutine's and relies on the lock in
  // set_launcher_status.
  download.sink = [&hooks, received, bytes](std::string_view chunk, std::optional<std::uint64_t> total) {
    bytes->append(chunk);
    // fetch_add returns the value before the addition, so the chunk's size is added once more.
    // With 300 bytes received and a chunk of 100, d is 400, and for a total of 800 the page shows
    // 50 percent. Without a known total the first status with 0 percent stays.
    const std::uint64_t d = received->fetch_add(chunk.size()) + chunk.size();
    if (auto p = progress_percent(d, total))
      hooks.set_status(status(LauncherPhase::downloading, kDownloadingTitle, kDownloadingMessage, *p));
  };
  auto fetched = co_await runtime::run_blocking(rt, [&http, &download] { return http.fetch(download); });
  const std::string prefix = "The update download or signature verification failed: ";
  if (!fetched) {
    failed(hooks, prefix + "the download stopped unexpectedly");
    co_return nullptr;
  }
  if (fetched->outcome == Outcome::cancelled) co_return nullptr;
  if (fetched->outcome != Outcome::ok) {
    failed(hooks, prefix + fetched->error);
    co_return nullptr;
  }
  // Tested before the bytes are used, so the body of an error reply is not put to the signature
  // check.
  if (fetched->status < 200 || fetched->status > 299) {
    failed(hooks, prefix + "Download request failed with status: " + status_text(*fetched));
    co_return nullptr;
  }
  // Only references in lambdas awaited here: GCC 12 destroys a captured copy of a temporary
  // lambda twice in a coroutine.
  const std::string& downloaded = *bytes;
  // The check covers the whole installer, so it also runs off the coroutine.
  auto verified = co_await runtime::run_blocking(
      rt, [&updater, &downloaded, &offer] { return updater.verify(downloaded, offer.signature); });
  // The result has two layers. An empty outer one means that the call did not finish; an inner
  // error is the reason verify gave.
  if (!verified || !*verified) {
    failed(hooks, prefix + (verified ? verified->error() : std::string("the signature check stopped unexpectedly")));
    co_return nullptr;
  }
  log::debug("update",
             "the installer was downloaded (" + std::to_string(bytes->size()) + " bytes) and its signature holds");
  // The one path that hands out the buffer. A caller that gets a pointer here holds bytes whose
  // signature was checked against the offer's.
  co_return bytes;
}

// Runs the steps in order and stops at the first one that ends the run. The run is taken as a
// shared pointer by value, so the coroutine's frame keeps it, its hooks and its limits alive
// across suspensions. rt is a reference and must outlive the task.
asio::awaitable<void> update_task(runtime::Runtime& rt, std::shared_ptr<UpdateRun> run) {
  UpdateHooks& hooks = run->hooks;

  // 1-2: start at login in line with the client's preferences, then the first status.
  if (hooks.sync_autostart) (void)co_await runtime::run_blocking(rt, [&hooks] { hooks.sync_autostart(); });
  hooks.set_status(status(LauncherPhase::checking, kCheckingTitle, "Contacting the signed update channel\u2026"));

  // 3-5: configuration, endpoint and the updater.
  if (!run->configuration) {
    failed(hooks, "Update configuration is incomplete. This build will not contact an untrusted endpoint.");
    co_return;
  }
  const UpdateConfiguration& config = *run->configuration;
  auto endpoint = resolve_endpoint(config.base_url);
  if (!endpoint) {
    failed(hooks, "The update endpoint configuration is invalid.");
    co_return;
  }
  auto updater = desktop::Updater::create(*endpoint, config.public_key, std::string(updater_target));
  if (!updater) {
    failed(hooks, "Secure updater setup failed: " + updater.error());
    co_return;
  }

  // The client lives in this frame and is lent to the check and the download, each of which is
  // awaited before the frame goes.
  session_broker::web::HttpClient http(session_broker::web::Limits{}, run->ca_file);
  auto checking = check_for_offer(rt, *run, http, *updater);
  const std::optional<desktop::UpdateOffer> offer = co_await std::move(checking);
  // An empty offer needs no status here: check_for_offer has shown the failure, started the client
  // or been cancelled.
  if (!offer) co_return;
  // An installation that a package manager owns is updated by it: the launcher says so and
  // starts the version that is there.
  if (hooks.updates_elsewhere) {
    // Asked after the check, so that the user learns of the new version, but before the running
    // client is asked to quit. The reason goes into the log; the page gets the general message.
    if (auto reason = hooks.updates_elsewhere()) {
      log::warn("launcher", "Brisel " + offer->version + " is available; the launcher installs no update here (" +
                                *reason + "): update Brisel with your package manager");
      hooks.set_status(status(LauncherPhase::checking, package_manager_title, package_manager_message(offer->version)));
      hooks.launch_client();
      co_return;
    }
  }
  auto closing = close_running_client(*run);
  // The client is gone before the download starts, so it no longer runs when the installer
  // replaces the package.
  if (!(co_await std::move(closing))) co_return;
  auto downloading = download_installer(rt, *run, http, *updater, *offer);
  const std::shared_ptr<std::string> bytes = co_await std::move(downloading);
  if (!bytes) co_return;

  // 12-13: the installer.
  hooks.set_status(status(LauncherPhase::installing, "Installing update",
                          "The installer is replacing the complete Brisel package. Do not turn off this device.", 100));
  // Reached only with bytes whose signature was checked. On success no status follows, because the
  // hook wired in spawn_update_task asks the application to exit.
  if (auto installed = hooks.install(*bytes); !installed) {
    failed(hooks, "The installer could not be started: " + installed.error());
    co_return;
  }
}
#pragma GCC diagnostic pop

}  // namespace

// Accepts an https origin with the root path and nothing after it, since the endpoint is resolved
// against it and the artifact's origin compared with it; an origin with a path such as "/app" is
// refused. The channel is fixed to production, so an envelope for "staging" ends with
// channel_mismatch.
std::optional<UpdateConfiguration> update_configuration(std::string_view origin, std::string_view public_key) {
  auto base = url::parse(origin);
  if (!base) return std::nullopt;
  if (base->scheme != "https") return std::nullopt;
  if (base->opaque_path || base->pathname() != "/") return std::nullopt;
  if (base->query || base->fragment) return std::nullopt;
  if (is_blank(public_key)) return std::nullopt;
  return UpdateConfiguration{std::move(*base), std::string(public_key), UpdateChannel::production};
}

// The build's values are the defaults, and test variables may replace them. Either way the values
// pass the same tests in the two-argument form, which copies what it keeps, so the views need not
// outlive the call.
std::optional<UpdateConfiguration> update_configuration() {
  std::string_view origin = BRISEL_SERVER_URL;
  std::string_view key = BRISEL_UPDATE_PUBLIC_KEY;
  if (const char* v = test_variable("BRISEL_TEST_SERVICE_ORIGIN")) origin = v;
  if (const char* v = test_variable("BRISEL_TEST_UPDATE_PUBLIC_KEY")) key = v;
  return update_configuration(origin, key);
}

std::string update_ca_file() {
  if (const char* v = test_variable("BRISEL_TEST_SERVICE_CA")) return v;
  return {};
}

std::string package_manager_message(std::string_view version) {
  return "Brisel " + std::string(version) + " is available. Update Brisel with your package manager.";
}

// Gives the reason why the launcher must not install into this folder, or nothing when it may. The
// build's own setting decides first, without a look at the folder.
std::optional<std::string> updates_left_to_package_manager(const std::filesystem::path& folder) {
#ifdef BRISEL_PACKAGE_MANAGED
  (void)folder;
  return std::string("this build is installed by a package manager");
#else
  if (test_variable("BRISEL_TEST_PACKAGE_MANAGED") != nullptr)
    return std::string("the test asks for a package manager's installation");
  // A folder that does not exist also fails this test, and is reported in the same words.
  if (::access(folder.c_str(), W_OK) != 0) return folder.string() + " cannot be written by this user";
  return std::nullopt;
#endif
}

std::optional<url::Url> resolve_endpoint(const url::Url& base_url) { return url::resolve(endpoint_template, base_url); }

// 50 of 200 bytes give 5000 / 200 = 25. An unknown total, or one of 0, gives no percentage, which
// also avoids a division by zero. If more arrives than was announced, as 300 of 200, the 150 is
// capped at 100 and fits the 8-bit result.
std::optional<std::uint8_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  // Beyond UINT64_MAX / 100 the product would wrap round to a wrong value, so it is held at the
  // maximum instead.
  const std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
}

// The task can end in two ways, and done must run in both, or update_in_progress would stay set
// and block a retry. The first callback gets the text of an unexpected failure and shows it before
// calling done. Both share one copy of the function, which may be empty.
void spawn_run_update(runtime::Runtime& rt, UpdateRun run, std::function<void()> done) {
  auto shared = std::make_shared<UpdateRun>(std::move(run));
  auto on_end = std::make_shared<std::function<void()>>(std::move(done));
  runtime::spawn_task(
      rt, update_task(rt, shared),
      [shared, on_end](std::string_view what) {
        shared->hooks.set_status(failure_status("The update check failed: " + std::string(what)));
        if (*on_end) (*on_end)();
      },
      [shared, on_end] {
        if (*on_end) (*on_end)();
      });
}

// The flag is a static, so its address stays valid for the whole program and a run can keep it as
// its cancel pointer. Once set, it also cancels runs that start later.
std::atomic<bool>& launcher_exiting() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Connects a run to the real application: each hook that needs the app holds its own copy, so the
// task does not depend on the caller's reference.
void spawn_update_task(desktop::App& app) {
  auto state = app.state<LauncherState>();
  UpdateRun run;
  run.configuration = update_configuration();
  run.current_version = app.context().package.version;
  run.ca_file = update_ca_file();
  // Test builds: a shorter wait for a client that never quits, so a test need not sit it out.
  if (const char* v = test_variable("BRISEL_TEST_CLIENT_EXIT_WAIT_MS")) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(v, &end, 10);
    // Accepts the value only if the whole text is a number: "1500" sets the wait, while "1500ms"
    // leaves the limit as it was.
    if (end != v && *end == '\0') run.limits.exit_wait = std::chrono::milliseconds(ms);
  }
  // The same flag that run_launcher sets on leaving, which lets a check or download under way end
  // early.
  run.cancel = &launcher_exiting();
  // The closures are mutable because the captured app would otherwise be const inside them, and
  // the functions called here take it as non-const.
  run.hooks.set_status = [app](const StatusChange& change) mutable { set_launcher_status(app, change); };
  run.hooks.sync_autostart = [app]() mutable { sync_autostart(app); };
  run.hooks.launch_client = [app]() mutable { launch_client_runtime(app); };
  run.hooks.client_running = [] { return client_runtime_running(); };
  // The request is made by starting the client program with the exit switch. Success means only
  // that this process was started; whether the running client quits is found out by the polling in
  // close_running_client.
  run.hooks.request_client_exit = []() -> Status<std::string> {
    BRISEL_TRY(auto client, client_runtime_path());
    platform::Command command{
        client,
        {std::string(exit_request_switch)},
        platform::Environment::current().with(std::string(desktop_runtime::handoff_variable), "1"),
        std::nullopt};
    if (auto started = platform::start_detached(command); !started) return fail(started.error().message);
    return {};
  };
  // The folder in question is the one the launcher itself runs from, as that is the one the
  // install hook passes to the installer. If the link cannot be read, no reason is given here, and
  // the install hook reports the error when it reads the link again.
  run.hooks.updates_elsewhere = []() -> std::optional<std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return updates_left_to_package_manager(exe.parent_path());
  };
  run.hooks.install = [app](std::string_view bytes) mutable -> Status<std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    auto cwd = std::filesystem::current_path(ec);
    std::optional<std::filesystem::path> working_dir;
    // An unreadable working directory is no reason to stop: the installer then starts without one
    // being named. The executable's path, in contrast, is required, as the install folder comes
    // from it.
    if (!ec) working_dir = cwd;
    // A failed start returns its error from here, so the launcher stays open to show it; the exit
    // below is asked for only once the installer has started. The handoff variable, which the exit
    // request sets, is kept out of the installer's environment.
    BRISEL_TRY_VOID(desktop::start_installer(
        bytes, {"--install-dir=" + exe.parent_path().string()},
        platform::Environment::current().without(desktop_runtime::handoff_variable), working_dir));
    app.exit(exit_ok);
    return {};
  };
  // Clears the flag that start_update_check set, at either end of the task, so that a retry from
  // the page can start a new run.
  spawn_run_update(app.runtime(), std::move(run), [state] {
    if (state) state->update_in_progress().store(false);
  });
}

}  // namespace brisel::launcher
