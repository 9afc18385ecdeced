// FL Studio's stand-in for command-line renders: FL64.exe /R<file> /E<extension> /O<folder> <project>
//
// On the display of its environment it shows the main window "<project file> - FL Studio 2024",
// retitles it "Rendering: <project file>" while it writes a float WAV made from the project's
// bytes, then disables its input and shows the "Confirm" prompt (a caption, two panels, a memo
// and three buttons). It exits 0 once the middle button was clicked (a press and a release), 3
// for another button. It answers _NET_WM_PING all the while and exits 1 when its display goes.
//
// BRISEL_FL_STUDIO_SCENARIO, a comma-separated list:
//   hang             stops answering pings and clicks once the prompt shows
//   crash            aborts once the output is written
//   exit=<n>         exits with <n> instead of 0 after the click
//   dialog           shows a lasting "#32770" error dialog instead of rendering
//   missing-plugins  shows the missing-plug-ins form before rendering, then waits
//   no-output        writes nothing and exits 0 without a prompt
//   invalid-output   writes bytes that are no WAV and exits 0 without a prompt
//   short-output     writes a truncated WAV and exits 0 without a prompt
//   source-change    appends to the project while rendering
//   output-change    rewrites the output after the click, then exits 0
//   grandchild       starts a sleeping child whose own sleeping child is in a new session (its pid in
//                    <folder>/grandchild.pid)
//   no-exit          after the click, keeps running
//
// Capture (started by the Engine): FL64.exe /Capture --mapping=<name> --streams=<n> --frames=<n>
// --speed=<x> --module=<capture plug-in> <project>. It shows the main window and "loads" the
// module: anything but the capture plug-in's stand-in shows the missing-plug-ins form and exits
// 4. Otherwise it fills the mapping as the plug-in does (the stream-producer library: 48 kHz
// stereo float, paced at <x> times real time, 0 unpaced; the name is unlinked once the renderer
// attached) and exits 0 once the renderer completed, 5 when it failed. "crash" aborts during
// the capture.

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rendered_wav.hpp"
#include "stream_producer.hpp"

// The version resource: 24.2.2.4597.
extern "C" __attribute__((used, section(".brisel.fileversion"), aligned(4)))
const std::uint32_t brisel_file_version[13] = {0xFEEF04BDu,
                                               0x00010000u,
                                               (24u << 16) | 2u,
                                               (2u << 16) | 4597u,
                                               (24u << 16) | 2u,
                                               (2u << 16) | 4597u,
                                               0u,
                                               0u,
                                               0x00040004u,
                                               1u,
                                               0u,
                                               0u,
                                               0u};

namespace {

using Clock = std::chrono::steady_clock;

std::set<std::string> scenario;
int exit_code_after_click = 0;

bool has(const char* knob) { return scenario.count(knob) != 0; }

std::chrono::milliseconds render_time() {
  const char* text = std::getenv("BRISEL_FL_STUDIO_RENDER_SECONDS");
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(700);
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0 && seconds <= 86400)) return std::chrono::milliseconds(700);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

void read_scenario() {
  const char* text = std::getenv("BRISEL_FL_STUDIO_SCENARIO");
  if (text == nullptr) return;
  std::string s(text);
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t comma = std::min(s.find(',', at), s.size());
    const std::string knob = s.substr(at, comma - at);
    if (knob.rfind("exit=", 0) == 0)
      exit_code_after_click = std::atoi(knob.c_str() + 5);
    else if (!knob.empty())
      scenario.insert(knob);
    at = comma + 1;
  }
}

struct X {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_atom_t net_wm_name = 0, utf8 = 0, net_wm_pid = 0, wm_protocols = 0, net_wm_ping = 0;
  bool answering = true;

  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }

  void set_title(xcb_window_t w, const std::string& title) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8, static_cast<std::uint32_t>(title.size()),
                        title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
  }

  void set_input(xcb_window_t w, bool input) {
    const std::uint32_t hints[9] = {1u /* InputHint */, input ? 1u : 0u, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  }

  // A window of `cls` with the title; a top-level one also carries the process id and the ping protocol.
  xcb_window_t window(xcb_window_t parent, const std::string& cls, const std::string& title, std::int16_t x,
                      std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t events = 0) {
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->white_pixel, events};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string wm_class = cls + '\0' + cls + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    set_title(id, title);
    if (parent == screen->root) {
      const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, wm_protocols, XCB_ATOM_ATOM, 32, 1, &net_wm_ping);
    }
    return id;
  }
};

X x;
xcb_window_t middle_button = 0;
std::set<xcb_window_t> other_buttons;
bool pressed_middle = false;
bool clicked_middle = false;

[[noreturn]] void display_gone() { std::_Exit(1); }

// Handles what arrived; waits up to `wait` for more.
void pump(std::chrono::milliseconds wait) {
  xcb_flush(x.c);
  pollfd p{xcb_get_file_descriptor(x.c), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
  while (xcb_generic_event_t* e = xcb_poll_for_event(x.c)) {
    const std::uint8_t type = e->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE && x.answering) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (m->type == x.wm_protocols && m->data.data32[0] == x.net_wm_ping) {
        m->window = x.screen->root;
        xcb_send_event(x.c, 0, x.screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(m));
      }
    } else if ((type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) && x.answering) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      if (b->detail == 1 && b->event == middle_button) {
        if (type == XCB_BUTTON_PRESS)
          pressed_middle = true;
        else if (pressed_middle)
          clicked_middle = true;
      } else if (b->detail == 1 && type == XCB_BUTTON_RELEASE && other_buttons.count(b->event) != 0) {
        std::_Exit(3);
      }
    }
    std::free(e);
  }
  xcb_flush(x.c);
  if (xcb_connection_has_error(x.c)) display_gone();
}

void pump_for(std::chrono::milliseconds total) {
  const auto until = Clock::now() + total;
  while (Clock::now() < until)
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + std::chrono::milliseconds(1));
}

[[noreturn]] void wait_forever() {
  for (;;) pump(std::chrono::milliseconds(200));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A child that stays in the job's group and its own child in a session of its own; both sleep.
void start_grandchild(const std::string& folder) {
  if (::fork() != 0) return;
  if (::fork() == 0) {
    ::setsid();
    write_file(folder + "/grandchild.pid", std::to_string(::getpid()));
  }
  for (;;) ::pause();
}

bool connect_display() {
  int screen_number = 0;
  x.c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(x.c)) return false;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  x.screen = it.data;
  x.net_wm_name = x.atom("_NET_WM_NAME");
  x.utf8 = x.atom("UTF8_STRING");
  x.net_wm_pid = x.atom("_NET_WM_PID");
  x.wm_protocols = x.atom("WM_PROTOCOLS");
  x.net_wm_ping = x.atom("_NET_WM_PING");
  return true;
}

std::string value_of(const std::string& arg, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return arg.compare(0, n, prefix) == 0 ? arg.substr(n) : std::string();
}

int capture(int argc, char** argv) {
  std::string mapping, module, project;
  std::uint64_t streams = 0, frames = 0;
  double speed = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--mapping=", 0) == 0)
      mapping = value_of(a, "--mapping=");
    else if (a.rfind("--module=", 0) == 0)
      module = value_of(a, "--module=");
    else if (a.rfind("--streams=", 0) == 0)
      streams = std::strtoull(a.c_str() + 10, nullptr, 10);
    else if (a.rfind("--frames=", 0) == 0)
      frames = std::strtoull(a.c_str() + 9, nullptr, 10);
    else if (a.rfind("--speed=", 0) == 0)
      speed = std::strtod(a.c_str() + 8, nullptr);
    else
      project = a;
  }
  if (mapping.empty() || module.empty() || project.empty() || streams == 0 || streams > 128) {
    std::fprintf(stderr, "FL64.exe: a capture needs a mapping, 1 to 128 streams, the module and a project\n");
    return 2;
  }
  if (!connect_display()) return 1;
  const std::string project_name = project.substr(project.find_last_of('/') + 1);
  const xcb_window_t main_window =
      x.window(x.screen->root, "TFruityLoopsMainForm", project_name + " - FL Studio 2024", 0, 0, 800, 600);
  xcb_map_window(x.c, main_window);
  pump_for(std::chrono::milliseconds(100));

  const bool loaded = module.substr(module.find_last_of('/') + 1) == "Brisel Bridge PoC.vst3" &&
                      std::ifstream(module).good() && !has("missing-plugins");
  if (!loaded) {
    const xcb_window_t form = x.window(x.screen->root, "TMissingPluginsForm", "Missing plugins", 200, 200, 300, 200);
    xcb_map_window(x.c, form);
    pump_for(std::chrono::milliseconds(500));
    return 4;
  }

  brisel::fakes::ProducerConfig config;
  config.name = mapping;
  config.stream_count = static_cast<std::uint32_t>(streams);
  config.frames_per_stream = frames;
  config.real_time = speed > 0;
  config.speed = speed > 0 ? speed : 1.0;
  std::string error;
  auto producer = brisel::fakes::StreamProducer::create(config, &error);
  if (!producer) {
    std::fprintf(stderr, "FL64.exe: %s\n", error.c_str());
    return 5;
  }
  x.set_title(main_window, "Rendering: " + project_name);
  std::jthread publisher([&](std::stop_token stop) { producer->run(stop); });
  const auto started = Clock::now();
  for (;;) {
    pump(std::chrono::milliseconds(20));
    if (has("crash") && Clock::now() - started > std::chrono::milliseconds(300)) std::abort();
    const std::uint32_t consumer = producer->consumerState();
    if (consumer == 2) break;
    if (consumer == 3 || producer->errorState() != 0) {
      publisher.request_stop();
      return 5;
    }
  }
  publisher.join();
  x.set_title(main_window, project_name + " - FL Studio 2024");
  pump(std::chrono::milliseconds(0));
  xcb_disconnect(x.c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  read_scenario();
  if (argc > 1 && std::string(argv[1]) == "/Capture") return capture(argc, argv);
  std::string file, extension, folder, project;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("/R", 0) == 0)
      file = a.substr(2);
    else if (a.rfind("/E", 0) == 0)
      extension = a.substr(2);
    else if (a.rfind("/O", 0) == 0)
      folder = a.substr(2);
    else
      project = a;
  }
  if (file.empty() || extension.empty() || folder.empty() || project.empty()) {
    std::fprintf(stderr, "FL64.exe: a render needs /R, /E, /O and a project\n");
    return 2;
  }
  const std::string project_name = project.substr(project.find_last_of('/') + 1);
  const std::string output = folder + "/" + file;

  if (!connect_display()) return 1;
  const xcb_window_t root = x.screen->root;

  if (has("grandchild")) start_grandchild(folder);

  const std::string main_title = project_name + " - FL Studio 2024";
  const xcb_window_t main_window = x.window(root, "TFruityLoopsMainForm", main_title, 0, 0, 800, 600);
  xcb_map_window(x.c, main_window);
  pump_for(std::chrono::milliseconds(200));

  if (has("missing-plugins")) {
    const xcb_window_t form = x.window(root, "TMissingPluginsForm", "Missing plugins", 200, 200, 300, 200);
    xcb_map_window(x.c, form);
    wait_forever();
  }
  if (has("dialog")) {
    const xcb_window_t error = x.window(root, "#32770", "Error", 200, 200, 300, 120);
    xcb_map_window(x.c, error);
    wait_forever();
  }

  x.set_title(main_window, "Rendering: " + project_name);
  pump_for(render_time());
  if (has("source-change")) {
    std::ofstream(project, std::ios::binary | std::ios::app) << "edited";
  }
  const std::string wav = brisel::fakes::rendered_wav(read_file(project));
  if (has("no-output")) return 0;
  if (has("invalid-output")) {
    write_file(output, "this is not a wave file at all, but it is long enough to be read");
    return 0;
  }
  if (has("short-output")) {
    write_file(output, wav.substr(0, wav.size() / 2));
    return 0;
  }
  write_file(output, wav);
  pump_for(std::chrono::milliseconds(800));
  if (has("crash")) std::abort();

  x.set_title(main_window, main_title);
  x.set_input(main_window, false);
  const xcb_window_t dialog = x.window(root, "TMsgForm", "Confirm", 100, 100, 340, 240);
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, dialog, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                      &main_window);
  const std::uint32_t buttons = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
  x.window(dialog, "TNewCaption", "Confirm", 0, 0, 340, 24);
  x.window(dialog, "TVectorPanel", "", 0, 24, 340, 150);
  x.window(dialog, "TVectorPanel", "", 0, 174, 340, 66);
  x.window(dialog, "TQuickMemo", "The project has been rendered.", 10, 30, 320, 130);
  other_buttons.insert(x.window(dialog, "TQuickFocusBtn", "Open folder", 10, 190, 100, 30, buttons));
  middle_button = x.window(dialog, "TQuickFocusBtn", "OK", 120, 190, 100, 30, buttons);
  other_buttons.insert(x.window(dialog, "TQuickFocusBtn", "Cancel", 230, 190, 100, 30, buttons));
  xcb_map_subwindows(x.c, dialog);
  xcb_map_window(x.c, dialog);
  if (has("hang")) x.answering = false;

  while (!clicked_middle) pump(std::chrono::milliseconds(200));
  xcb_destroy_window(x.c, dialog);
  x.set_input(main_window, true);
  pump(std::chrono::milliseconds(0));
  if (has("output-change")) write_file(output, brisel::fakes::rendered_wav(read_file(project) + "later"));
  if (has("no-exit")) wait_forever();
  xcb_disconnect(x.c);
  return exit_code_after_click;
}
