/*
 * Runs the service program as a child process, talks to it over HTTPS, and plays the browser's
 * part in a redirect login. start() gives the child a CA path in a temporary folder, waits for its
 * READY line and takes the port from it; control() and call() then open a new client per request
 * that trusts that CA. The destructor closes the child's stdin, waits for it and removes the
 * folder. FakeBrowser follows each URL on its own thread and records a visit once it is over, so
 * wait() has to come before reading the results.
 */
#include "production_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace brisel::fakes {

namespace {

std::unique_ptr<httplib::SSLClient> client_for(int port, const std::string& ca_file) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path(ca_file.c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(5);
  client->set_read_timeout(30);
  return client;
}

}  // namespace

std::unique_ptr<ProductionService> ProductionService::start() {
  std::unique_ptr<ProductionService> s(new ProductionService());
  char dir_template[] = "/tmp/brisel-service.XXXXXX";
  if (!mkdtemp(dir_template)) ADD_FAILURE() << "no temporary folder";
  s->dir_ = dir_template;
  s->ca_file_ = s->dir_ + "/ca.pem";
  const std::string program = std::string(BRISEL_TEST_BIN_DIR) + "/brisel-production-service";

  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the copies made by dup2 onto 0
  // and 1 stay open. If the child inherited in_pipe[1], closing stdin_fd_ would never give it end
  // of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipes";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> args{program, "--ca-out", s->ca_file_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&s->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // The parent must drop its write end, or the read loop below would block forever if the child
  // died before printing a line.
  close(out_pipe[1]);
  s->stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << program;
    close(out_pipe[0]);
    return s;
  }
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  close(out_pipe[0]);
  if (line.rfind("READY ", 0) != 0) {
    ADD_FAILURE() << "the stand-in service did not start: " << line;
    return s;
  }
  // "READY 43210" has its number at offset 6, so port_ becomes 43210.
  s->port_ = std::atoi(line.c_str() + 6);
  s->origin_ = "https://127.0.0.1:" + std::to_string(s->port_);
  return s;
}

ProductionService::~ProductionService() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // A pid of 0 or below would make waitpid and kill act on other processes.
  if (pid_ > 0) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // WNOHANG returns 0 while the child still runs. It gets 5 seconds to exit by itself before
    // SIGKILL, and the waitpid after that reaps it so no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

nlohmann::json ProductionService::control(const std::string& path, const nlohmann::json& body) {
  auto client = client_for(port_, ca_file_);
  auto res = body.is_null() ? client->Get(path) : client->Post(path, body.dump(), "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "control call " << path << " failed";
    return nullptr;
  }
  return nlohmann::json::parse(res->body);
}

std::vector<nlohmann::json> ProductionService::requests_to(const std::string& method, const std::string& path) {
  std::vector<nlohmann::json> out;
  for (auto& r : requests())
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  return out;
}

bool ProductionService::wait_for_p2p_join(const std::string& session_id, const std::string& device_id,
                                          const std::function<bool()>& ended) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    // The join is checked before ended(), so one already recorded counts even if the other side
    // has finished by then. A failed control call returns null, which loops zero times.
    for (const auto& s : control("/__control/p2p/sessions"))
      if (s["session_id"] == session_id && s["joined"].contains(device_id)) return true;
    if (ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

nlohmann::json ProductionService::call(const std::string& method, const std::string& path, const std::string& bearer,
                                       const nlohmann::json& body, int* status) {
  auto client = client_for(port_, ca_file_);
  httplib::Headers headers;
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result res = method == "GET"      ? client->Get(path, headers)
                        : method == "DELETE" ? client->Delete(path, headers, text, "application/json")
                        : method == "PUT"    ? client->Put(path, headers, text, "application/json")
                                             : client->Post(path, headers, text, "application/json");
  // Set before the early return, so a reply without a body still reports its code; 0 means no
  // reply came at all.
  if (status) *status = res ? res->status : 0;
  if (!res || res->body.empty()) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

FakeBrowser::~FakeBrowser() { wait(); }

void FakeBrowser::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, url] {
    Visit visit{url, "", 0, ""};
    // https://127.0.0.1:<port>/authorize/<id>
    const std::string rest = url.substr(std::string("https://127.0.0.1:").size());
    const int port = std::atoi(rest.c_str());
    const std::string target = rest.substr(rest.find('/'));
    auto client = client_for(port, ca_file_);
    auto res = client->Get(target);
    if (res && res->status == 302) {
      // Copied under the lock and called outside it, so a slow hook doesn't hold up other visits.
      std::function<std::string(const std::string&)> rewrite;
      {
        std::lock_guard l(mutex_);
        rewrite = rewrite_;
      }
      visit.callback = rewrite ? rewrite(res->get_header_value("Location")) : res->get_header_value("Location");
      // http://127.0.0.1:<port>/oauth/callback?...
      const std::string cb = visit.callback.substr(std::string("http://127.0.0.1:").size());
      httplib::Client loopback("127.0.0.1", std::atoi(cb.c_str()));
      // The Location value is already encoded; encoding it again could alter the callback's query.
      loopback.set_url_encode(false);
      loopback.set_read_timeout(30);
      if (auto page = loopback.Get(cb.substr(cb.find('/')))) {
        visit.callback_status = page->status;
        visit.page = page->body;
      }
    }
    std::lock_guard l(mutex_);
    visits_.push_back(std::move(visit));
  });
}

void FakeBrowser::wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined outside the lock, because each visit needs mutex_ to store its result and would
  // otherwise deadlock with this call.
  for (auto& t : threads) t.join();
}

std::vector<FakeBrowser::Visit> FakeBrowser::visits() {
  std::lock_guard lock(mutex_);
  return visits_;
}

void FakeBrowser::set_rewrite(std::function<std::string(const std::string&)> rewrite) {
  std::lock_guard lock(mutex_);
  rewrite_ = std::move(rewrite);
}

}  // namespace brisel::fakes
