#include "client_shell/lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "capability/operations.hpp"
#include "client_shell/command_table.hpp"
#include "core/log.hpp"
#include "core/program_info.hpp"
#include "core/runtime/async.hpp"
#include "core/start_trace.hpp"
#include "desktop/application.hpp"
#include "desktop/asset_protocol.hpp"
#include "desktop/autostart.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/opener.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/termination.hpp"
#include "desktop/window.hpp"
#include "desktop/window_state.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "transfer_flows/recovery.hpp"
#include "engine_bridge/engine.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/runtime.hpp"
#include "node_output/p2p_sender.hpp"
#include "node_runtime/startup.hpp"
#include "p2p_handoff/runtime.hpp"
#include "engine_bridge/packaging_validation.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "platform/hidden_desktop.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "preferences/preferences.hpp"
#include "transfer_coordinator/transfer_coordinator.hpp"
#include "p2p_handoff/setup.hpp"
#include "p2p_webrtc/transfer_values.hpp"
#include "project_library/desktop_host.hpp"
#include "project_library/library.hpp"
#include "remote_render/recovery.hpp"
#include "remote_render/runtime.hpp"
#include "session_broker/broker.hpp"

namespace brisel::lib {

namespace {

constexpr std::string_view launcher_unavailable_text =
    "Brisel Launcher could not start. Reinstall Brisel to restore the complete application.";

void write_line(const std::string& text) { log::report(log::Level::error, "client", text); }

int fatal(const std::string& text) {
  write_line(text);
  return exit_fatal;
}

// A journal that cannot be read is no reason to refuse the start (new transfers are refused
// instead); a failure of the recovery itself is.
Status<std::string> recover_transfer_journal(desktop::App& app) {
  auto ctx = encrypted_transfer::journal_context(app);
  if (!ctx) return fail("the interrupted-transfer journal is unavailable: " + ctx.error().message);
  if (auto recovered = encrypted_transfer::recover_transfer_journal(*ctx); !recovered)
    return fail("the interrupted-transfer journal could not be recovered: " + recovered.error().message);
  return {};
}

Result<desktop::AppContext, int> create_context(const ClientEntry& entry) {
  auto context = entry.create_context();
  if (!context) {
    if (context.error().code == "thread_unavailable") return fail(fatal(context.error().message));
    return fail(fatal("the generated application context failed during its creation: " + context.error().message));
  }
  return std::move(*context);
}

// The facilities of the client, in their order. The packaged-Engine check leaves out the
// single instance (it must validate even while a client runs, not hand its arguments over)
// and touches no user state: the deep links do not register the scheme handler, and the
// window geometry is never read, since no window is created.
void add_facilities(desktop::ApplicationBuilder& builder, bool engine_check) {
  if (!engine_check) {
    builder.facility(
        std::make_unique<desktop::SingleInstance>([](desktop::App& app, const desktop::SecondStart& start) {
          if (auto* links = app.facility<desktop::DeepLinks>()) links->offer(app, start.args);
          desktop_runtime::handle_runtime_second_instance(app, start.args);
        }));
  }
  desktop::DeepLinks::Options links;
  links.register_handler = !engine_check;
  builder.facility(std::make_unique<desktop::DeepLinks>(std::move(links)))
      .facility(std::make_unique<desktop::Autostart>(desktop::Autostart::Options{
          {std::string(desktop_runtime::startup_switch), std::string(desktop_runtime::background_switch)}, {}, {}}))
      .facility(std::make_unique<desktop::Dialogs>())
      .facility(std::make_unique<desktop::Opener>())
      .facility(std::make_unique<desktop::WindowStateStore>(
          desktop::WindowStateStore::Options{{std::string(desktop_runtime::main_window)}, {}}));
}

void add_states(desktop::ApplicationBuilder& builder, std::span<const std::string> args) {
  builder.manage(session_broker::create_session_broker());
  // The node runtime, the peer-to-peer runtime, the local freeze and the remote render runtimes,
  // in that order.
  builder.manage(std::make_shared<node_runtime::NodeRuntimeService>());
  builder.manage(std::make_shared<p2p_handoff::HandoffP2pRuntime>());
  builder.manage(std::make_shared<local_freeze::LocalFreezeRuntime>());
  builder.manage(std::make_shared<remote_render::RemoteRenderRuntime>());
  builder.manage(std::make_shared<handoff_deep_link::PendingHandoffState>(handoff_deep_link::find_handoff_link(args)));
}

asio::awaitable<void> client_runtime_self_test(desktop::App app) {
  co_await runtime::sleep_for(std::chrono::milliseconds(500));
  app.run_on_main([app]() mutable {
    std::vector<std::string> labels;
    for (const auto& window : app.windows()) labels.push_back(window.label());
    auto checked = packaging_validation::validate_client_runtime_context(
        packaging_validation::client_runtime_context(app.context(), std::move(labels)));
    if (checked) {
      app.exit(exit_ok);
    } else {
      write_line(checked.error());
      app.exit(exit_failed);
    }
  });
}

int run_client_runtime_validation(const ClientEntry& entry) {
  auto context = create_context(entry);
  if (!context) return context.error();
  desktop::ApplicationBuilder builder;
  builder.args(entry.args);
  auto app = builder.build(std::move(*context));
  if (!app) return fatal("error while building Brisel client runtime validation app: " + app.error().message);
  return app->run([](desktop::App& handle, const desktop::RunEvent& event) {
    if (event.kind != desktop::RunEvent::Kind::ready) return;
    runtime::spawn_detached(handle.runtime(), client_runtime_self_test(handle), [](std::string_view what) {
      write_line("the client runtime validation stopped: " + std::string(what));
    });
  });
}

int run_packaged_engine_validation(desktop::ApplicationBuilder& builder, desktop::AppContext context) {
  auto app = builder.build(std::move(context));
  if (!app) return fatal("error while building Brisel packaging validation app: " + app.error().message);
  auto host = engine::engine_host_beside_executable();
  packaging_validation::CheckResult checked = fail(host ? std::string() : host.error());
  if (host) checked = packaging_validation::validate_packaged_engine(*host);
  if (!checked) {
    write_line(checked.error());
    return exit_failed;
  }
  return exit_ok;
}

}  // namespace

Result<bool, std::string> take_handoff_variable() {
  const char* value = std::getenv(desktop_runtime::handoff_variable.data());
  const bool handed_over = value != nullptr && std::string_view(value) == "1";
  // Removed in every case, so that no process this client starts inherits it.
  if (::unsetenv(desktop_runtime::handoff_variable.data()) != 0)
    return fail(std::string("BRISEL_LAUNCHER_CLIENT_HANDOFF could not be removed from the environment"));
  return handed_over;
}

std::vector<std::string> launcher_handoff_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  if (desktop_runtime::has_switch(args, desktop_runtime::startup_switch))
    out.emplace_back(desktop_runtime::startup_switch);
  if (auto link = handoff_deep_link::find_handoff_deep_link(args)) out.push_back(std::move(*link));
  return out;
}

Status<std::string> start_launcher_handoff(std::span<const std::string> args) {
  BRISEL_TRY(auto launcher, desktop_runtime::launcher_executable_path());
  platform::Command command{launcher, launcher_handoff_args(args),
                            platform::Environment::current().without(desktop_runtime::handoff_variable), std::nullopt};
  if (auto started = platform::start_detached(command); !started) return fail(started.error().message);
  return {};
}

void show_launcher_unavailable(const std::string& error) {
  const std::string text = std::string(launcher_unavailable_text) + "\n\n" + error;
  write_line(text);
  desktop::show_error_message_box("Brisel", text);
}

Status<std::string> setup_main_window(desktop::App& app) {
  auto main = app.get_window(desktop_runtime::main_window);
  if (!main) return fail(std::string("the main window is unavailable"));
  auto* store = app.facility<desktop::WindowStateStore>();
  bool restored = false;
  if (store != nullptr) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(store->file(), ec)) {
      auto done = store->restore(*main);
      if (!done) return fail(done.error().message);
      restored = *done;
    }
  }
  if (!restored) {
    if (auto centred = main->center(); !centred) return fail(centred.error().message);
  }
  // The interface scale is the page's zoom: set now, it is in place before the page's first
  // render, which then need not wait for a round trip to set it (the page sets the same value).
  if (auto prefs = app.state<preferences::PreferencesState>()) {
    std::uint16_t percent = 100;
    if (auto held = prefs->preferences().lock(); !held.poisoned()) percent = held->interface_scale_percent;
    (void)main->set_zoom(percent / 100.0);
  }
  return {};
}

// The WebRTC transport over the broker's signaling: the receive driver of custody and of the
// node's inputs, and the sender of the node's outputs, all on one driver context.
static void install_p2p_drivers(desktop::App& app) {
  auto handoff = app.state<p2p_handoff::HandoffP2pRuntime>();
  auto broker = app.state<session_broker::SessionBroker>();
  if (!broker) return;
  const p2p_webrtc::P2pDriverContext context{p2p_signaling::broker_signaling_client(app.runtime(), std::move(broker))};
  auto driver = std::make_shared<p2p_webrtc::WebRtcReceiveDriver>(context);
  if (handoff) handoff->set_receive_driver(driver);
  if (auto node = app.state<node_runtime::NodeRuntimeService>()) {
    node->set_receive_driver(driver);
    node->set_output_p2p_sender(std::make_shared<node_output::WebRtcNodeOutputSender>(context));
  }
}

Status<std::string> setup_application(desktop::App& app) {
  // The session's end (the signal a logout sends), Ctrl+C or a closed terminal quit the client
  // as its own Quit does: transfers are marked interrupted and the window state is saved.
  desktop::App handle = app;
  desktop::on_termination_signals([handle]() mutable { desktop_runtime::quit_application(handle); });
  start_trace::mark("setup started");
  BRISEL_TRY_VOID(preferences::load_preferences(app));
  start_trace::mark("setup: preferences loaded");
  BRISEL_TRY_VOID(project_library::load_project_library_settings(app));
  start_trace::mark("setup: library loaded");
  BRISEL_TRY_VOID(recover_transfer_journal(app));
  BRISEL_TRY_VOID(remote_render::recover_remote_render_journal(app));
  // The node runtime, then the peer-to-peer custody; then the transfer coordinator starts.
  BRISEL_TRY_VOID(node_runtime::recover_node_runtime(app));
  BRISEL_TRY_VOID(p2p_handoff::recover_p2p_handoff_custody(app));
  start_trace::mark("setup: journals and custody recovered");
  // What a crash left of local freeze work that no later run would sweep: empty handoff
  // package folders and the folders of hidden displays that nothing holds any more.
  if (auto local = platform::local_data_dir(app.context().identifier)) {
    // Handoff preparations that the client's end interrupted left a package folder too.
    (void)project_packaging::sweep_interrupted_handoff_packages(*local);
    local_freeze::sweep_handoff_package_leftovers(*local);
  }
  std::error_code temp_error;
  if (const auto temp = std::filesystem::temp_directory_path(temp_error); !temp_error)
    platform::sweep_hidden_display_leftovers(temp);
  // Recipient snapshots that a comparison staged before the client ended hold another
  // person's plug-in inventory; nothing else would remove them.
  (void)capability::sweep_staged_recipient_folders(capability::CapabilityHost{});
  start_trace::mark("setup: leftovers swept");
  install_p2p_drivers(app);
  // The page learns at once when a session ends without it asking (a restore that failed, the
  // service ending it), rather than showing a signed-in user until its next request fails.
  if (auto broker = app.state<session_broker::SessionBroker>()) {
    desktop::App events = app;
    broker->on_session_ended([events] { events.emit(std::string(session_broker::session_ended_event), "null"); });
  }
  transfer_coordinator::spawn_transfer_coordinator(app);
  start_trace::mark("setup: coordinator started");
  BRISEL_TRY_VOID(setup_main_window(app));
  desktop_runtime::SetupOptions desktop;
  desktop.mark_transfers_interrupted = encrypted_transfer::mark_transfers_interrupted_on_exit;
  BRISEL_TRY_VOID(desktop_runtime::setup_desktop_runtime(app, desktop));
  return {};
}

void handle_run_event(desktop::App& app, const desktop::RunEvent& event) {
  if (event.kind == desktop::RunEvent::Kind::exit_requested) desktop_runtime::interrupt_transfers_once(app);
  if (event.kind == desktop::RunEvent::Kind::exit) desktop_runtime::end_desktop_runtime(app);
}

constexpr std::string_view client_usage =
    "Usage: brisel-client-runtime [--startup] [--background] [brisel://LINK]\n"
    "\n"
    "Brisel's desktop client: the project library, Project Doctor, handoffs and renders.\n"
    "Started by hand, it hands over to Brisel Launcher, which checks for an update first and then\n"
    "starts the client; a client that already runs is shown instead.\n"
    "\n"
    "  --startup      started at login: the window stays hidden when so chosen in Settings\n"
    "  --background   start with the window hidden\n"
    "  brisel://...   a Quick Handoff link to open\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "The client's log is $XDG_STATE_HOME/brisel/client.log (~/.local/state/brisel/client.log);\n"
    "BRISEL_LOG=debug writes more detail.\n";

int run(const ClientEntry& entry) {
  const std::vector<std::string>& args = entry.args;
  if (auto answered = program_info::answer_standard_switches(std::span(args).subspan(args.empty() ? 0 : 1),
                                                             "brisel-client-runtime", client_usage))
    return *answered;
  static constexpr std::string_view known[] = {"--startup", "--background", "--request-update-exit",
                                               packaging_validation::validate_client_runtime_switch,
                                               packaging_validation::validate_packaged_engine_switch};
  program_info::note_unknown_switches(std::span(args).subspan(args.empty() ? 0 : 1), "brisel-client-runtime", known);
  log::open({.program = "client"});
  auto handed_over = take_handoff_variable();
  if (!handed_over) return fatal(handed_over.error());

  if (packaging_validation::has_validate_client_runtime_flag(args)) return run_client_runtime_validation(entry);

  const bool engine_check = packaging_validation::has_validate_packaged_engine_flag(args);
  if (!engine_check && !*handed_over) {
    if (auto started = start_launcher_handoff(args); !started) {
      show_launcher_unavailable(started.error());
      return exit_failed;
    }
    return exit_ok;
  }

  // Two subsystems answering one command name is a build fault: refuse to start with it.
  if (const auto& index = commands::client_command_index(); !index) return fatal(index.error());

  // What a client killed with its keepers left running (an Engine or FL Studio of a freeze, say)
  // goes before anything of this start begins.
  platform::end_runs_of_ended_starters();

  desktop::ApplicationBuilder builder;
  builder.args(args);
  add_facilities(builder, engine_check);
  add_states(builder, args);
  builder.setup(setup_application).invoke_handler(commands::command_dispatcher);

  auto context = create_context(entry);
  if (!context) return context.error();
  if (engine_check) return run_packaged_engine_validation(builder, std::move(*context));

  auto app = builder.build(std::move(*context));
  if (!app) return fatal("error while building Brisel desktop: " + app.error().message);
  return app->run(handle_run_event);
}

}  // namespace brisel::lib
