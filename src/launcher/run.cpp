// The launcher from its entry to its end: the two run modes, their facilities and setup steps,
// and what a second start hands to the running launcher.

#include <cstdio>

#include "core/log.hpp"
#include "core/program_info.hpp"
#include "desktop/application.hpp"
#include "desktop/autostart.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"
#include "desktop/updater.hpp"
#include "launcher/launcher.hpp"
#include "launcher/update.hpp"
#include "platform/known_folders.hpp"

namespace brisel::launcher {

namespace {

// Hands back the exit code after logging, so that a caller can log and leave in one return
// statement.
int fatal(const std::string& text) {
  log::report(log::Level::error, "launcher", text);
  return exit_fatal;
}

// Both run modes get their facility from here, so an entry written by --set-autostart=on carries
// the same startup switch as one written in a normal run.
std::unique_ptr<desktop::Autostart> autostart_facility() {
  return std::make_unique<desktop::Autostart>(
      desktop::Autostart::Options{{std::string(desktop_runtime::startup_switch)}, {}, {}});
}

// The error is an exit code whose reason is already in the log, so run_launcher returns it as it
// is. A missing thread is logged in its own words; other failures get a sentence in front that
// names the step.
Result<desktop::AppContext, int> create_context(const LauncherEntry& entry) {
  auto context = entry.create_context();
  if (!context) {
    if (context.error().code == "thread_unavailable") return fail(fatal(context.error().message));
    return fail(fatal("the generated application context failed during its creation: " + context.error().message));
  }
  return std::move(*context);
}

// Runs as the setup step and ends the program from there. The outcome travels in the exit code
// given to app.exit, while the step itself reports success even when the change failed. A missing
// facility counts as a failure, since ok starts out false.
Status<std::string> setup_autostart_mode(bool enable, desktop::App& app) {
  auto* autostart = app.facility<desktop::Autostart>();
  bool ok = false;
  if (autostart != nullptr) ok = enable ? autostart->enable().has_value() : autostart->disable().has_value();
  app.exit(ok ? exit_ok : exit_autostart_failed);
  return {};
}

// A window step that fails ends the setup with its message, but having no launcher window is not
// an error.
Status<std::string> setup_launcher(std::optional<std::string> pending_link, bool started_at_login, desktop::App& app) {
  const std::string version = app.context().package.version;
  // The state is registered before the window is shown, so that code looking it up through
  // app.state finds it once the page is there; set_launcher_status drops its change when it is
  // missing.
  app.manage(
      std::make_shared<LauncherState>(initial_launcher_status(version), std::move(pending_link), started_at_login));
  if (auto window = app.get_window(launcher_window)) {
    if (auto done = window->center(); !done) return fail(done.error().message);
    if (auto done = window->show(); !done) return fail(done.error().message);
    if (auto done = window->focus(); !done) return fail(done.error().message);
  }
  return {};
}

}  // namespace

// Runs in the launcher that is already open, with the second start's arguments. A new link
// replaces one that has not been taken yet; without a link the window is just brought forward.
// Unlike in the setup, a window failure is ignored, since the launcher goes on either way.
void handle_second_instance(desktop::App& app, const std::vector<std::string>& args) {
  if (auto link = handoff_deep_link::find_handoff_deep_link(args)) {
    if (auto state = app.state<LauncherState>()) replace_pending_link(*state, std::move(*link));
  }
  if (auto window = app.get_window(launcher_window)) {
    (void)window->show();
    (void)window->focus();
  }
}

// The switches must be spelled here as scan_arguments compares them, which matches whole
// arguments: "--set-autostart=ON" is not recognised.
constexpr std::string_view launcher_usage =
    "Usage: brisel [--startup] [--set-autostart=on|off] [brisel://LINK]\n"
    "\n"
    "Starts Brisel: checks for a signed update of the installed version, then starts the client\n"
    "beside it and hands it any Quick Handoff link.\n"
    "\n"
    "  --startup             started at login by the autostart entry\n"
    "  --set-autostart=on    start Brisel when you log in, then exit\n"
    "  --set-autostart=off   stop starting Brisel at login, then exit\n"
    "  brisel://...          a Quick Handoff link for the client\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "The launcher's log is $XDG_STATE_HOME/brisel/launcher.log (~/.local/state/brisel/launcher.log);\n"
    "BRISEL_LOG=debug writes more detail.\n";

int run_launcher(const LauncherEntry& entry) {
  // The first argument is the program's name and is left out. The test for an empty list is needed
  // because subspan(1) of an empty span is undefined. Help and version are answered before the log
  // is opened.
  if (auto answered = program_info::answer_standard_switches(std::span(entry.args).subspan(entry.args.empty() ? 0 : 1),
                                                             "Brisel Launcher", launcher_usage))
    return *answered;
  static constexpr std::string_view known[] = {"--startup", "--set-autostart=on", "--set-autostart=off", "--check"};
  program_info::note_unknown_switches(std::span(entry.args).subspan(entry.args.empty() ? 0 : 1), "brisel", known);
  log::open({.program = "launcher"});
  const StartArguments start = scan_arguments(entry.args);

  // This mode registers neither the single instance nor the links or the updater, so it does its
  // work even while another launcher is open, instead of handing its arguments over.
  if (start.autostart != AutostartRequest::none) {
    const bool enable = start.autostart == AutostartRequest::on;
    desktop::ApplicationBuilder builder;
    builder.args(entry.args);
    builder.facility(autostart_facility());
    builder.setup([enable](desktop::App& app) { return setup_autostart_mode(enable, app); });
    auto context = create_context(entry);
    if (!context) return context.error();
    auto app = builder.build(std::move(*context));
    if (!app) return fatal("error while updating Brisel Launcher autostart: " + app.error().message);
    return app->run();
  }

  desktop::ApplicationBuilder builder;
  builder.args(entry.args);
  // Called in the first launcher when another one starts. The links facility is offered the
  // arguments first, then the link is kept in the launcher's state and the window raised.
  builder.facility(std::make_unique<desktop::SingleInstance>([](desktop::App& app, const desktop::SecondStart& second) {
    if (auto* links = app.facility<desktop::DeepLinks>()) links->offer(app, second.args);
    handle_second_instance(app, second.args);
  }));
  // Links open through the package's menu entry, which is the client's; installed some other
  // way, the launcher's own entry runs the "bin/brisel" link, whose path has no space.
  desktop::DeepLinks::Options links;
  links.installed_entry = std::string(platform::client_app_id) + ".desktop";
  links.exec_link = "../../bin/brisel";
  builder.facility(std::make_unique<desktop::DeepLinks>(std::move(links)))
      .facility(autostart_facility())
      .facility(std::make_unique<desktop::UpdaterFacility>());
  // The link and the login flag are copied into the closure, so the setup step does not depend on
  // the local start.
  builder.setup([link = start.handoff_link, at_login = start.started_at_login](desktop::App& app) {
    return setup_launcher(link, at_login, app);
  });
  builder.invoke_handler(dispatch_launcher_command);

  auto context = create_context(entry);
  if (!context) return context.error();
  auto app = builder.build(std::move(*context));
  if (!app) return fatal("error while running Brisel Launcher: " + app.error().message);
  // Requests under way end at once when the launcher goes, so that nothing holds up its exit.
  return app->run([](desktop::App&, const desktop::RunEvent& event) {
    // The flag is the one each update run carries as its cancel pointer. An event other than ready
    // sets it, and it is not cleared again.
    if (event.kind != desktop::RunEvent::Kind::ready) launcher_exiting().store(true);
  });
}

}  // namespace brisel::launcher
