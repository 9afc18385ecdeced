// The web view side of the framework: the web context with the app, asset and ipc schemes, the
// navigation lock, and the script-message bridge through which pages invoke commands.

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/start_trace.hpp"
#include "core/text.hpp"
#include "desktop/command_binding.hpp"
#include "desktop/detail/app_core.hpp"
#include "desktop/drop_paths.hpp"
#include "platform/process.hpp"

namespace brisel::desktop::detail {

namespace {

constexpr const char* kPageScheme = "app";
constexpr const char* kPagePrefix = "app://localhost/";
constexpr const char* kBridgeName = "brisel";

// ---- a GInputStream over one byte range of an open file --------------------------------------

struct BoundedFileStream {
  GInputStream parent;
  int fd;
  guint64 offset;
  guint64 remaining;
};
struct BoundedFileStreamClass {
  GInputStreamClass parent_class;
};

GType bounded_file_stream_get_type();
G_DEFINE_TYPE(BoundedFileStream, bounded_file_stream, G_TYPE_INPUT_STREAM)

gssize bounded_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<BoundedFileStream*>(stream);
  if (self->remaining == 0) return 0;
  gsize want = count < self->remaining ? count : static_cast<gsize>(self->remaining);
  ssize_t n;
  do {
    n = pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", std::strerror(errno));
    return -1;
  }
  self->offset += static_cast<guint64>(n);
  self->remaining -= static_cast<guint64>(n);
  return n;
}

gboolean bounded_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<BoundedFileStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

void bounded_file_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BoundedFileStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(bounded_file_stream_parent_class)->finalize(object);
}

void bounded_file_stream_class_init(BoundedFileStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = bounded_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = bounded_close;
  G_OBJECT_CLASS(klass)->finalize = bounded_file_stream_finalize;
}

void bounded_file_stream_init(BoundedFileStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

GInputStream* bounded_file_stream_new(int fd, guint64 offset, guint64 length) {
  auto* self = reinterpret_cast<BoundedFileStream*>(g_object_new(bounded_file_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

// ---- scheme replies ---------------------------------------------------------------------------

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "null";
  auto host_end = uri.find('/', scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

std::string requester_origin(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return origin_of(uri != nullptr ? uri : kPagePrefix);
}

void finish(WebKitURISchemeRequest* request, int status, GInputStream* body, gint64 length,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // The content type must travel inside the header set: setting headers drops a separately set type.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  headers.emplace_back("Content-Length", std::to_string(g_bytes_get_size(bytes)));
  finish(request, status, stream, static_cast<gint64>(g_bytes_get_size(bytes)), headers);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path;
  if (uri.starts_with("app://localhost")) path = uri.substr(std::strlen("app://localhost"));
  if (start_trace::enabled()) start_trace::mark(fmt::format("requested {}", path));
  auto reply = uri.starts_with("app://localhost") ? resolve_asset_request(*core->context.assets, path) : std::nullopt;
  if (!reply) {
    std::fprintf(stderr, "asset not found: %.*s\n", static_cast<int>(path.size()), path.data());
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %.*s",
                                static_cast<int>(path.size()), path.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", reply->content_type},
      {"Access-Control-Allow-Origin", requester_origin(request)},
  };
  if (reply->is_html) {
    auto hashes = core->context.add_csp_hashes ? core->context.assets->csp_hashes(reply->key) : std::vector<CspHash>{};
    headers.emplace_back("Content-Security-Policy", merge_csp(core->context.csp, hashes));
  }
  finish_bytes(request, 200, std::move(reply->body), std::move(headers));
  if (start_trace::enabled()) start_trace::mark(fmt::format("served {}", path));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = requester_origin(request);
  auto refuse = [&](int status, std::string text) {
    finish_bytes(request, status, std::move(text),
                 {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", origin}});
  };
  auto path = asset_path_from_uri(uri);
  if (!path || !core->asset_scope.is_allowed(*path)) {
    refuse(403, "This file is not available to the page.");
    return;
  }
  // The address names the granted file by its lossless path text; the file is its bytes.
  int fd = ::open(text::path_from_text(*path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    refuse(404, "The file cannot be read.");
    return;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string range_header;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range_header = r;
  }
  ByteRange range = parse_byte_range(range_header, size);
  char probe[16] = {};
  ssize_t got = pread(fd, probe, sizeof probe, 0);
  std::string type = content_type_for(*path, std::string_view(probe, got > 0 ? static_cast<size_t>(got) : 0));
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", type}, {"Accept-Ranges", "bytes"}, {"Access-Control-Allow-Origin", origin}};
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    ::close(fd);
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    finish_bytes(request, 416, {}, std::move(headers));
    return;
  }
  std::uint64_t first = size == 0 ? 0 : range.first;
  std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  int status = 200;
  if (range.kind == ByteRange::Kind::partial) {
    status = 206;
    headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  }
  headers.emplace_back("Content-Length", std::to_string(length));
  GInputStream* stream = bounded_file_stream_new(fd, first, length);
  finish(request, status, stream, static_cast<gint64>(length), headers);
  g_object_unref(stream);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  // Calls travel over the script-message bridge; the scheme exists so that the page policy's
  // "ipc:" source names something, and it answers nothing.
  finish_bytes(request, 404, "Use the page bridge to invoke commands.", {{"Content-Type", "text/plain"}});
}

// ---- the script-message bridge ----------------------------------------------------------------

class WebKitReplySink final : public ReplySink {
 public:
  WebKitReplySink(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<AppCore> core)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        core_(std::move(core)) {}
  ~WebKitReplySink() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // WebKit objects are released on the main thread.
    AppCore::post([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void resolve(std::string json_text) override { send(std::move(json_text), true); }
  // The command's name, for the start-up trace's mark of its answer.
  void set_trace_name(std::string name) { trace_name_ = std::move(name); }
  void reject(std::string json_text) override { send(std::move(json_text), false); }

 private:
  void send(std::string text, bool ok) {
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    AppCore::post([reply, context, text = std::move(text), ok, core = core_, name = trace_name_]() mutable {
      if (!name.empty()) start_trace::mark("answered " + name);
      const bool large = text.size() >= large_reply_bytes;
      if (ok) {
        // The string is made from the text's bytes in one step (a plain copy when they are
        // ASCII, as the library's JSON mostly is), not through a UTF-16 copy of the whole
        // text: with the megabytes of a library of many thousands of projects, that copy held
        // this thread for most of a tenth of a second.
        auto* owned = new std::string(std::move(text));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      // A large reply (the library of many thousands of projects) leaves megabytes of freed
      // buffers behind it, on the threads that built it and here: they go back to the system,
      // away from the main thread.
      std::string().swap(text);
      if (auto owner = core.lock(); large && owner && owner->runtime) {
        owner->runtime->post_blocking([] { platform::return_free_memory(); });
      }
    });
  }

  static constexpr std::size_t large_reply_bytes = std::size_t{1} << 20;

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::weak_ptr<AppCore> core_;
  std::string trace_name_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<WindowImpl*>(data);
  auto sink = std::make_shared<WebKitReplySink>(reply, jsc_value_get_context(value), impl->core->self);
  char* text = jsc_value_to_json(value, 0);
  auto message = commands::read_page_message(text != nullptr ? text : "");
  g_free(text);
  if (!message) {
    sink->reject(nlohmann::json(message.error()).dump());
    return TRUE;
  }
  const char* page = impl->view != nullptr ? webkit_web_view_get_uri(impl->view) : nullptr;
  CallOrigin origin{is_local_page_uri(page != nullptr ? page : ""), page != nullptr ? page : ""};
  if (start_trace::enabled()) {
    start_trace::mark("received " + message->command);
    sink->set_trace_name(message->command);
  }
  PageCall call{std::move(message->command), std::move(message->args_json), impl->label, std::move(origin), sink};
  impl->core->handle_page_call(std::move(call));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Pages and frames come only from the embedded front end; no new windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_local_page_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners.
  auto* impl = static_cast<WindowImpl*>(data);
  if (start_trace::enabled()) {
    static constexpr const char* names[] = {"load started", "load redirected", "load committed", "load finished"};
    start_trace::mark(names[static_cast<int>(event) & 3]);
  }
  if (event == WEBKIT_LOAD_COMMITTED) impl->listeners.clear();
  if (event == WEBKIT_LOAD_FINISHED) {
    auto it = impl->core->windows.find(impl->label);
    if (it == impl->core->windows.end()) return;
    auto shared = it->second;
    WindowEvent loaded(WindowEvent::Kind::page_loaded);
    impl->core->fire_window_event(shared, loaded);
  }
}

// The page's own marks of the start-up trace: {"name": text, "t": milliseconds since the epoch}.
void on_trace_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("name") || !message["name"].is_string() || !message.contains("t") ||
      !message["t"].is_number())
    return;
  start_trace::mark_at_epoch_ms("page " + message["name"].get<std::string>(), message["t"].get<double>());
}

}  // namespace

bool is_local_page_uri(std::string_view uri) { return uri.starts_with(kPagePrefix); }

std::string app_page_uri(std::string_view url) {
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(kPagePrefix) + std::string(url);
}

// Without a GPU, compositing runs through a software GL stack whose buffers and libraries cost
// the web process more than the page's plain drawing does.
bool has_render_node() {
  glob_t found{};
  const bool any = ::glob("/dev/dri/renderD*", GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// Without a GPU the web view opens EGL on the software renderer inside its first load, on the
// main thread, and Mesa then loads its driver, which links LLVM: relocating the two takes 60 to
// 80 ms. Loading the same file here first, while the toolkit starts on the main thread, leaves
// the web view's load only a look-up of an object already loaded. The driver stays loaded, as it
// would for the web view (LIBGL_DRIVERS_PATH, Mesa's own setting, is followed).
std::jthread preload_software_gl_driver() {
  std::string dir = BRISEL_DRI_DRIVER_DIR;
  if (const char* paths = std::getenv("LIBGL_DRIVERS_PATH"); paths != nullptr && *paths != '\0')
    dir = std::string(paths, std::strcspn(paths, ":"));
  std::string file = dir + "/swrast_dri.so";
  if (::access(file.c_str(), R_OK) != 0) return {};
  return std::jthread([file = std::move(file)] {
    start_trace::mark("software GL driver loading");
    (void)::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    start_trace::mark("software GL driver loaded");
  });
}

void AppCore::setup_web_context() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
  // The document browser model keeps the page's memory cache (the document viewer model turns it
  // off): a preloaded file, the shared module and the font, is then taken by the request that needs
  // it instead of being fetched, decoded and sent a second time.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  if (start_trace::enabled()) {
    g_signal_connect(web_context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { start_trace::mark("web process starting"); }),
                     nullptr);
  }
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "asset", on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "ipc", on_ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {kPageScheme, "asset", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

namespace {

// ---- files dragged onto the web view -----------------------------------------------------------
//
// A drag that offers "text/uri-list" is taken from the web view and told to the page as
// "window://drag-drop" notifications: {"type":"over"} while it moves over the view, {"type":
// "drop","paths":[...]} when it is dropped, {"type":"leave"} when it leaves. Other drags (text
// inside the page) stay the web view's.

constexpr const char* kUriList = "text/uri-list";

struct FileDrag {
  WindowImpl* impl = nullptr;
  bool inside = false;         // an "over" was sent and no "leave" yet
  bool leave_pending = false;  // the toolkit's leave waits to see whether a drop follows it
  bool dropped = false;        // the drop asked for the data
};

constexpr const char* kFileDragKey = "brisel-file-drag";

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom wanted = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == wanted) return true;
  return false;
}

void tell_page(FileDrag& drag, const nlohmann::json& payload) {
  if (drag.impl == nullptr) return;  // the view is being destroyed
  // A path that is not UTF-8 reaches the page with U+FFFD in place of each broken byte.
  drag.impl->core->emit_main(drag.impl->label, "window://drag-drop",
                             payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& drag = *static_cast<FileDrag*>(data);
  if (!offers_uri_list(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (drag.leave_pending) {  // back before its leave was told: the drag never left for the page
    drag.leave_pending = false;
    drag.inside = true;
  }
  if (!drag.inside) {
    drag.inside = true;
    tell_page(drag, {{"type", "over"}});
  }
  return TRUE;
}

// The toolkit also sends a leave just before a drop; the page hears "leave" only when no drop
// came with it.
gboolean send_pending_leave(gpointer view) {
  if (auto* drag = static_cast<FileDrag*>(g_object_get_data(G_OBJECT(view), kFileDragKey));
      drag && drag->leave_pending) {
    drag->leave_pending = false;
    tell_page(*drag, {{"type", "leave"}});
  }
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& drag = *static_cast<FileDrag*>(data);
  if (!offers_uri_list(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (!drag.inside) return;
  drag.inside = false;
  drag.leave_pending = true;
  g_idle_add(send_pending_leave, g_object_ref(widget));
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& drag = *static_cast<FileDrag*>(data);
  if (!offers_uri_list(context)) return FALSE;
  drag.leave_pending = false;
  drag.inside = false;
  drag.dropped = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto& drag = *static_cast<FileDrag*>(data);
  if (!drag.dropped) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  drag.dropped = false;
  drag.inside = false;
  std::vector<std::string> paths;
  const gint length = gtk_selection_data_get_length(selection);
  if (const guchar* bytes = gtk_selection_data_get_data(selection); bytes != nullptr && length > 0)
    paths = file_paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  gtk_drag_finish(context, TRUE, FALSE, time);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : paths) list.push_back(text::path_text(p));  // the page's lossless form
  tell_page(drag, {{"type", "drop"}, {"paths", std::move(list)}});
}

void install_file_drop(WebKitWebView* view, WindowImpl& impl) {
  auto* drag = new FileDrag{&impl};
  g_object_set_data_full(G_OBJECT(view), kFileDragKey, drag, [](gpointer p) { delete static_cast<FileDrag*>(p); });
  g_signal_connect(view, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<FileDrag*>(data)->impl = nullptr; }), drag);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), drag);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), drag);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), drag);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), drag);
}

}  // namespace

WebKitWebView* create_web_view(AppCore& core, WindowImpl& impl) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::brisel", G_CALLBACK(on_script_message), &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);
  if (start_trace::enabled()) {
    g_signal_connect(content, "script-message-received::briselStartTrace", G_CALLBACK(on_trace_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "briselStartTrace");
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  if (impl.config.drag_drop_enabled) install_file_drop(view, impl);
  return view;
}

}  // namespace brisel::desktop::detail
