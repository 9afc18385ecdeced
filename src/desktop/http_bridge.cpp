// Test support only (built with test hooks): serves the embedded page on 127.0.0.1 and routes
// the page's calls and the program's events over HTTP, so that a browser driven by a test can
// use the real page against the real program.

#ifdef BRISEL_TEST_HOOKS

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "desktop/command_binding.hpp"
#include "desktop/detail/app_core.hpp"
#include "desktop/tray.hpp"

namespace brisel::desktop::detail {

namespace {

struct Outcome {
  bool ok;
  std::string json;
};

class PromiseSink final : public ReplySink {
 public:
  std::future<Outcome> future() { return promise_.get_future(); }
  void resolve(std::string json_text) override { set({true, std::move(json_text)}); }
  void reject(std::string json_text) override { set({false, std::move(json_text)}); }

 private:
  void set(Outcome o) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(o));
  }
  std::mutex mutex_;
  bool done_ = false;
  std::promise<Outcome> promise_;
};

struct Subscriber {
  std::deque<std::string> queue;
};

// The user that owns the loopback TCP connection from 127.0.0.1:`peer_port` to our
// 127.0.0.1:`our_port`, read from the kernel's tables of sockets: the IPv4 one, and the IPv6 one,
// where a dual-stack socket connected to 127.0.0.1 is listed with the IPv4-mapped address
// (::ffff:127.0.0.1). Nothing when no such connection is listed.
std::optional<uid_t> loopback_peer_uid(int peer_port, int our_port) {
  struct Table {
    const char* path;
    const char* address;
  };
  for (const Table table :
       {Table{"/proc/net/tcp", "0100007F"}, Table{"/proc/net/tcp6", "0000000000000000FFFF00000100007F"}}) {
    std::ifstream rows(table.path);
    std::string line;
    std::getline(rows, line);  // the header
    char wanted_local[64], wanted_remote[64];
    std::snprintf(wanted_local, sizeof wanted_local, "%s:%04X", table.address, static_cast<unsigned>(peer_port));
    std::snprintf(wanted_remote, sizeof wanted_remote, "%s:%04X", table.address, static_cast<unsigned>(our_port));
    while (std::getline(rows, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (local == wanted_local && remote == wanted_remote) return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

class LoopbackBridge final : public HttpBridge {
 public:
  explicit LoopbackBridge(AppCore& core) : core_(core) {}

  ~LoopbackBridge() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool start(const std::string& url_file) {
    // Test builds only, but the bridge runs every page command: it answers this user's own
    // connections only, never another local user's.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const auto peer = loopback_peer_uid(req.remote_port, port_);
      if (peer && *peer == ::geteuid()) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    route_page_calls();
    route_tray_menu();
    route_events();
    route_files();

    int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    port_ = port;
    base_url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Only this user reads where the bridge listens.
    std::string tmp = url_file + ".tmp";
    (void)::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string line = base_url_ + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written && std::rename(tmp.c_str(), url_file.c_str()) == 0;
  }

  void broadcast(const std::string& event, const std::string& payload) override {
    std::string frame =
        nlohmann::json{{"event", event}, {"payload", nlohmann::json::parse(payload, nullptr, false)}}.dump();
    {
      std::lock_guard lock(mutex_);
      for (auto& s : subscribers_) s->queue.push_back(frame);
    }
    cv_.notify_all();
  }

 private:
  // The page's calls, {"cmd": ..., "args": ...}: answered once the command replied, or not at
  // all when the bridge stops first.
  void route_page_calls() {
    std::weak_ptr<AppCore> weak = core_.self;
    server_.Post("/__brisel/invoke", [weak, this](const httplib::Request& req, httplib::Response& res) {
      auto message = commands::read_page_message(req.body);
      auto sink = std::make_shared<PromiseSink>();
      auto future = sink->future();
      if (!message) {
        sink->reject(nlohmann::json(message.error()).dump());
      } else {
        PageCall call{std::move(message->command), std::move(message->args_json), "main", CallOrigin{true, base_url_},
                      sink};
        AppCore::post([weak, call = std::move(call)]() mutable {
          if (auto core = weak.lock()) core->handle_page_call(std::move(call));
        });
      }
      while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      Outcome o = future.get();
      res.set_content(std::string(o.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + o.json + "}",
                      "application/json");
    });
  }

  // What a tray host does when the user picks a menu item: {"item": "<id>"}; 404 when no
  // tray menu has it. Answered once the item's handler ran on the main thread.
  void route_tray_menu() {
    server_.Post("/__brisel/tray-menu", [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json message = nlohmann::json::parse(req.body, nullptr, false);
      if (!message.is_object() || !message.contains("item") || !message["item"].is_string()) {
        res.status = 400;
        return;
      }
      auto done = std::make_shared<std::promise<bool>>();
      auto future = done->get_future();
      AppCore::post(
          [done, item = message["item"].get<std::string>()] { done->set_value(activate_tray_menu_item(item)); });
      bool activated = false;
      try {
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
          throw std::future_error(std::future_errc::broken_promise);
        activated = future.get();
      } catch (const std::future_error&) {  // the event loop ended first
        res.status = 503;
        return;
      }
      res.status = activated ? 204 : 404;
    });
  }

  // The program's events as a stream of server-sent events, one subscriber per request.
  void route_events() {
    server_.Get("/__brisel/events", [this](const httplib::Request&, httplib::Response& res) {
      auto subscriber = std::make_shared<Subscriber>();
      {
        std::lock_guard lock(mutex_);
        subscribers_.push_back(subscriber);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, subscriber](size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_ || !subscriber->queue.empty(); });
            if (stopping_) return false;
            while (!subscriber->queue.empty()) {
              std::string frame = "data: " + subscriber->queue.front() + "\n\n";
              subscriber->queue.pop_front();
              lock.unlock();
              if (!sink.write(frame.data(), frame.size())) return false;
              lock.lock();
            }
            return true;
          },
          [this, subscriber](bool) {
            std::lock_guard lock(mutex_);
            std::erase(subscribers_, subscriber);
          });
    });
  }

  // Files the asset scope allows, then the embedded page's assets with its security policy.
  void route_files() {
    auto assets = core_.context.assets;
    std::string csp = core_.context.csp;
    bool add_hashes = core_.context.add_csp_hashes;
    std::weak_ptr<AppCore> weak = core_.self;

    server_.Get("/__brisel/asset/(.*)", [weak](const httplib::Request& req, httplib::Response& res) {
      auto core = weak.lock();
      // httplib has already percent-decoded the path.
      std::string path = req.matches[1];
      if (!core || !core->asset_scope.is_allowed(path)) {
        res.status = 403;
        return;
      }
      std::ifstream in(text::path_from_text(path), std::ios::binary);
      if (!in) {
        res.status = 404;
        return;
      }
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string type = content_type_for(path, std::string_view(body).substr(0, 16));
      res.set_content(std::move(body), type.c_str());
    });

    server_.Get("/(.*)", [assets, csp, add_hashes](const httplib::Request& req, httplib::Response& res) {
      auto reply = resolve_asset_request(*assets, req.path);
      if (!reply) {
        std::fprintf(stderr, "asset not found: %s\n", req.path.c_str());
        res.status = 404;
        return;
      }
      if (reply->is_html) {
        auto hashes = add_hashes ? assets->csp_hashes(reply->key) : std::vector<CspHash>{};
        res.set_header("Content-Security-Policy", merge_csp(csp, hashes));
      }
      res.set_content(std::move(reply->body), reply->content_type.c_str());
    });
  }

  AppCore& core_;
  httplib::Server server_;
  std::thread thread_;
  std::string base_url_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace

std::unique_ptr<HttpBridge> start_http_bridge(AppCore& core, const std::string& url_file) {
  auto bridge = std::make_unique<LoopbackBridge>(core);
  if (!bridge->start(url_file)) {
    std::fprintf(stderr, "the loopback page bridge could not start\n");
    return nullptr;
  }
  return bridge;
}

}  // namespace brisel::desktop::detail

#endif  // BRISEL_TEST_HOOKS
