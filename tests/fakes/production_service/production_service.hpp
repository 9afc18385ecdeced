#pragma once
// For tests: starts the production-service stand-in with one call, talks to its control
// routes, and plays the system browser of a sign-in.
//
//   auto service = brisel::fakes::ProductionService::start();
//   service->origin();   // "https://127.0.0.1:<port>"
//   service->ca_file();  // the per-run certificate authority to trust
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace brisel::fakes {

class ProductionService {
 public:
  // Starts the program and waits until it listens; ends the test on failure.
  static std::unique_ptr<ProductionService> start();
  ~ProductionService();
  ProductionService(const ProductionService&) = delete;
  ProductionService& operator=(const ProductionService&) = delete;

  const std::string& origin() const { return origin_; }
  const std::string& ca_file() const { return ca_file_; }
  int port() const { return port_; }

  // A control call (POST with a JSON body, or GET when the body is null).
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr);
  // Scripts one fault, e.g. {"path":"/v1/auth/token","status":503,"body":"<html>","content_type":"text/html"}.
  void add_fault(const nlohmann::json& fault) { control("/__control/faults", fault); }
  // The requests the service received (method, path, authorization, headers, body), oldest first.
  nlohmann::json requests() { return control("/__control/requests"); }
  // Requests for one method and path.
  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path);
  nlohmann::json state() { return control("/__control/state"); }
  // Waits until `device_id` has joined the peer-to-peer session (true), or `ended` says the
  // receive that would join it is over, or a minute passed (false).
  bool wait_for_p2p_join(const std::string& session_id, const std::string& device_id,
                         const std::function<bool()>& ended);
  // A request as the client of another user would make it, outside the broker.
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& bearer,
                      const nlohmann::json& body = nullptr, int* status = nullptr);

 private:
  ProductionService() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string origin_;
  std::string dir_;
  std::string ca_file_;
};

// The system browser in tests: follows an authorization address of the stand-in on a thread
// of its own and delivers the redirect to the loopback callback, keeping what it saw.
class FakeBrowser {
 public:
  explicit FakeBrowser(std::string ca_file) : ca_file_(std::move(ca_file)) {}
  ~FakeBrowser();
  // Use as the broker's opener: returns at once, the visit runs in the background.
  void open(const std::string& url);
  void wait();  // until every visit has finished

  struct Visit {
    std::string url;
    std::string callback;  // the loopback address the service redirected to
    int callback_status = 0;
    std::string page;  // the callback's reply body
  };
  std::vector<Visit> visits();
  // Rewrites the redirect before delivering it (for callbacks with a bad state, say).
  void set_rewrite(std::function<std::string(const std::string&)> rewrite);

 private:
  std::string ca_file_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<Visit> visits_;
  std::function<std::string(const std::string&)> rewrite_;
};

}  // namespace brisel::fakes
