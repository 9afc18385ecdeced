// The relay road against curl on loopback, through the production-service stand-in:
//   - a send of a 256 MiB Collector ZIP, step by step, and the time of its part uploads against
//     curl sending the same part PUTs with the same headers (--parallel --parallel-max 4);
//   - the receive of that handoff, step by step, and the time of its ranged download against
//     curl fetching the same ranges in order on one connection, once into /dev/null (the network
//     alone) and once into files beside the download (the network and the same file writes).
// The goal is at least 90 % of curl's throughput for the upload, and for the download at least
// 95 % of curl writing the same files, at every size. Each run prints its figures and its
// ratios to the curl runs beside it; the summary gives the medians over the runs (the machine may
// be shared: a ratio is only read against the anchor of its own run). The steps are those of the
// last run.
// Each download also shows its own work: the time between its range requests, when the next
// request waits for the last piece's write and hash; the summary adds the process's peak memory
// while a download runs, above what it held before (the stand-in's own buffers included).
// --no-upload leaves out the upload's curl run and the restart that follows it (for large
// packages, where only the download is looked at).
//   relay_bench [--mib N] [--runs N] [--downloads N] [--no-upload]   (scratch in $TMPDIR; needs curl)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "p2p_handoff/runtime.hpp"
#include "platform/credential_store.hpp"
#include "session_broker/broker.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

namespace {

namespace et = brisel::encrypted_transfer;
namespace sb = brisel::session_broker;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The keyring of one side, in memory.
class MemoryStore final : public brisel::platform::CredentialStore {
 public:
  brisel::Status<brisel::Error> write_credential(std::string_view target, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    items_[std::string(target)] = std::string(secret);
    return {};
  }
  brisel::Result<std::string, brisel::Error> read_credential(std::string_view target) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(target));
    if (it == items_.end()) return brisel::fail(brisel::platform::credential_failures::not_found());
    return it->second;
  }
  brisel::Status<brisel::Error> delete_credential(std::string_view target) override {
    std::lock_guard lock(mutex_);
    items_.erase(std::string(target));
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// Every service request of a flow: what was asked and when it ran.
struct Request {
  std::string method, path;
  sb::Headers headers;
  Clock::time_point start, end;
};
struct RequestLog {
  std::mutex mutex;
  std::vector<Request> requests;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One side: its broker signed in with a token of the stand-in, its local data and runtime.
struct Side {
  std::string user, device, token;
  fs::path local;
  std::shared_ptr<sb::SessionBroker> broker;
  std::unique_ptr<et::JournalShared> shared = std::make_unique<et::JournalShared>();
  brisel::p2p_handoff::HandoffP2pRuntime runtime;

  void sign_in(brisel::fakes::ProductionService& service) {
    sb::BrokerOptions options;
    options.origin = service.origin();
    options.ca_file = service.ca_file();
    options.credential_store = std::make_shared<MemoryStore>();
    broker = sb::create_session_broker(std::move(options));
    json t = service.control("/__control/sessions", {{"user_id", user}, {"device_id", device}});
    token = t["access_token"];
    const auto r = brisel::fakes::stand_in_token_response(t);
    if (!broker->store_session(r)) throw std::runtime_error("the session could not be stored");
  }

  // The flow context with every request logged; `intercept` may answer a request itself.
  using Intercept = std::function<std::optional<sb::BrokerResult<sb::ServiceResponse>>(const std::string& method,
                                                                                       const std::string& path)>;
  et::FlowContext ctx(std::shared_ptr<RequestLog> log, Intercept intercept = {}) {
    et::JournalContext journal;
    journal.local_data = local;
    journal.shared = shared.get();
    et::FlowContext c = et::broker_flow_context(journal, broker);
    auto inner = c.call;
    c.call = [inner, log, intercept](const std::string& method, const std::string& path, const sb::Headers& headers,
                                     std::optional<std::string> body, std::optional<std::size_t> max_body) {
      Request r{method, path, headers, Clock::now(), {}};
      std::optional<sb::BrokerResult<sb::ServiceResponse>> reply;
      if (intercept) reply = intercept(method, path);
      if (!reply) reply = inner(method, path, headers, std::move(body), max_body);
      r.end = Clock::now();
      std::lock_guard lock(log->mutex);
      log->requests.push_back(std::move(r));
      return std::move(*reply);
    };
    c.remove_package = [](const std::string&) { return true; };
    return c;
  }
};

// The time from the first start to the last end of the requests that match.
double window(const RequestLog& log, const std::string& method, const std::string& contains) {
  std::optional<Clock::time_point> first, last;
  for (const auto& r : log.requests) {
    if (r.method != method || r.path.find(contains) == std::string::npos) continue;
    if (!first || r.start < *first) first = r.start;
    if (!last || r.end > *last) last = r.end;
  }
  return first ? seconds(*last - *first) : 0;
}

// The time between the requests that match, from the first start to the last end: the local
// work that held the next request back.
double between(const RequestLog& log, const std::string& method, const std::string& contains) {
  std::vector<const Request*> matching;
  for (const auto& r : log.requests)
    if (r.method == method && r.path.find(contains) != std::string::npos) matching.push_back(&r);
  std::sort(matching.begin(), matching.end(), [](const Request* a, const Request* b) { return a->start < b->start; });
  double gaps = 0;
  for (std::size_t i = 1; i < matching.size(); ++i)
    if (matching[i]->start > matching[i - 1]->end) gaps += seconds(matching[i]->start - matching[i - 1]->end);
  return gaps;
}

// The steps of a flow: each request's time, and the gaps between requests (local work).
void print_steps(const RequestLog& log, Clock::time_point begin, Clock::time_point end) {
  std::map<std::string, std::pair<int, double>> by_step;
  std::vector<std::string> order;
  double local = 0;
  Clock::time_point cursor = begin;
  auto sorted = log.requests;
  std::sort(sorted.begin(), sorted.end(), [](const Request& a, const Request& b) { return a.start < b.start; });
  for (const auto& r : sorted) {
    std::string step = r.method + " " + r.path;
    for (const char* tail : {"/parts/", "/content"})
      if (auto at = step.find(tail); at != std::string::npos)
        step = step.substr(0, at + std::string(tail).size()) + "*";
    if (auto at = step.find("/v1/artifacts/"); at != std::string::npos) {
      auto slash = step.find('/', at + 14);
      step = step.substr(0, at + 14) + "{id}" + (slash == std::string::npos ? "" : step.substr(slash));
    }
    if (!by_step.count(step)) order.push_back(step);
    by_step[step].first++;
    by_step[step].second += seconds(r.end - r.start);
    if (r.start > cursor) local += seconds(r.start - cursor);
    cursor = std::max(cursor, r.end);
  }
  if (end > cursor) local += seconds(end - cursor);
  for (const auto& s : order) std::printf("    %-52s %3d × %8.3f s\n", s.c_str(), by_step[s].first, by_step[s].second);
  std::printf("    %-52s       %8.3f s\n", "local work between requests (hashing, age, ZIP, files)", local);
  std::printf("    %-52s       %8.3f s\n", "total", seconds(end - begin));
}

// Runs curl and checks that each of its `transfers` got a 2xx status (its write-out lines).
double run_curl(const std::string& arguments, std::size_t transfers) {
  const auto start = Clock::now();
  FILE* pipe = popen(("curl --silent --no-progress-meter " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("curl could not be started");
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int rc = pclose(pipe);
  const double t = seconds(Clock::now() - start);
  if (rc != 0) throw std::runtime_error("curl failed: " + output);
  std::size_t good = 0;
  for (std::size_t at = 0; at < output.size();) {
    auto nl = output.find('\n', at);
    const std::string line = output.substr(at, nl - at);
    if (line.size() == 3 && line[0] == '2') ++good;
    at = nl == std::string::npos ? output.size() : nl + 1;
  }
  if (good != transfers) throw std::runtime_error("curl got a refusal: " + output);
  return t;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The machine's load averages (1, 5 and 15 minutes), for a figure's context.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The process's resident memory now, or the most since the last reset, in MiB (0 where the
// kernel does not tell).
double resident_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024;
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int runs = 3;
  int downloads = 3;
  bool upload = true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--no-upload") upload = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--downloads") downloads = std::max(1, std::stoi(argv[i + 1]));
    if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  }
  try {
    auto service = brisel::fakes::ProductionService::start();
    const fs::path work = fs::temp_directory_path() / ("brisel-relay-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    Side sender, recipient;
    sender.user = "usr_s", sender.device = "dev_s", sender.local = work / "sender";
    recipient.user = "usr_r", recipient.device = "dev_r", recipient.local = work / "recipient";
    sender.sign_in(*service);
    recipient.sign_in(*service);
    service->control("/__control/relationships", {{"requester_id", "usr_s"}, {"addressee_id", "usr_r"}});
    if (!et::ensure_transport_key(*recipient.broker, et::broker_service_call(recipient.broker)))
      throw std::runtime_error("the recipient's transport key could not be published");

    // The package: incompressible bytes, stored.
    const fs::path package = work / "package.zip";
    {
      std::string sample(mib << 20, '\0');
      std::mt19937_64 random(42);
      for (std::size_t i = 0; i + 8 <= sample.size(); i += 8) {
        const auto v = random();
        std::memcpy(sample.data() + i, &v, 8);
      }
      using brisel::testing_support::ZipEntry;
      brisel::testing_support::write_zip(
          package,
          {ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":")" + std::string(64, 'a') + R"("}})"),
           ZipEntry::file("Bench.flp", std::string(4096, 'f')), ZipEntry::file("Audio/long.wav", sample, 0)});
    }
    et::SendRevisionRequest request;
    request.collector_zip_path = package.string();
    request.source_fingerprint_sha256 = std::string(64, 'a');
    request.project_display_name = "Bench";
    request.authorization.variant = et::FriendAuthorization{"usr_r", "dev_r"};
    const std::string curl_tls = "--cacert " + quoted(service->ca_file());
    std::printf("relay benchmark: %zu MiB package, %d runs, stand-in at %s, load %s\n", mib, runs,
                service->origin().c_str(), load_average().c_str());

    // Seconds per run of each measured transfer.
    std::vector<double> brisel_up, curl_up, brisel_down, brisel_down_local, brisel_down_peak, curl_down,
        curl_down_files;
    std::uint64_t ciphertext_bytes = 0;
    for (int run = 0; run < runs; ++run) {
      // Brisel's send.
      auto send_log = std::make_shared<RequestLog>();
      const auto send_start = Clock::now();
      auto sent = et::send_encrypted_revision(sender.ctx(send_log), sender.runtime, request);
      const auto send_end = Clock::now();
      if (!sent) throw std::runtime_error("send failed: " + sent.error().code + " " + sent.error().message);
      ciphertext_bytes = sent->ciphertext_bytes;
      brisel_up.push_back(window(*send_log, "PUT", "/parts/"));
      if (run == runs - 1) {
        std::printf("  send, step by step (%u parts):\n", sent->total_parts);
        print_steps(*send_log, send_start, send_end);
      }

      // Brisel's receive of it.
      auto incoming = et::list_incoming_handoffs(recipient.ctx(std::make_shared<RequestLog>()));
      if (!incoming) throw std::runtime_error("list failed: " + incoming.error().code);
      auto handoff = std::find_if(incoming->begin(), incoming->end(),
                                  [&](const et::IncomingHandoff& h) { return h.handoff_id == sent->handoff_id; });
      if (handoff == incoming->end()) throw std::runtime_error("the handoff is not listed");
      auto receive_log = std::make_shared<RequestLog>();
      const fs::path destination = work / ("received-" + std::to_string(run));
      const auto receive_start = Clock::now();
      auto received =
          et::download_incoming_handoff(recipient.ctx(receive_log), recipient.runtime, *handoff, destination.string());
      const auto receive_end = Clock::now();
      if (!received)
        throw std::runtime_error("receive failed: " + received.error().code + " " + received.error().message);
      if (run == runs - 1) {
        std::printf("  receive, step by step:\n");
        print_steps(*receive_log, receive_start, receive_end);
      }
      fs::remove_all(destination);

      // Then rounds of three: the same download again (the flow's own call, on its own, timed
      // from its start to its return, so that the last piece's write and hash count as curl's
      // last write does), curl fetching the same ranges in order on one connection into
      // /dev/null, and the same into one new file per range in the folder of the download. Their
      // order turns from round to round, so that none always meets another's leftovers.
      const double run_mib = static_cast<double>(ciphertext_bytes) / (1 << 20);
      const fs::path curl_files = work / "curl-pieces";
      const std::string content = "/v1/artifacts/" + handoff->artifact.id + "/content";
      auto curl_download = [&](bool to_files) {
        fs::create_directories(curl_files);
        std::ofstream config(work / "download.curl");
        bool first = true;
        std::size_t piece = 0;
        for (const auto& r : receive_log->requests) {
          if (r.method != "GET" || r.path.find("/content") == std::string::npos) continue;
          if (!std::exchange(first, false)) config << "next\n";
          config << "url = " << quoted(service->origin() + r.path) << "\n";
          for (const auto& [name, value] : r.headers) config << "header = " << quoted(name + ": " + value) << "\n";
          config << "header = " << quoted("Authorization: Bearer " + recipient.token) << "\n";
          const std::string output =
              to_files ? (curl_files / ("piece-" + std::to_string(piece++))).string() : std::string("/dev/null");
          config << "output = " << quoted(output) << "\nwrite-out = \"%{http_code}\\n\"\nsilent\n"
                 << "cacert = " << quoted(service->ca_file()) << "\n";
        }
        config.close();
        const double t =
            run_curl("-K " + quoted((work / "download.curl").string()), et::part_count_for(ciphertext_bytes));
        fs::remove_all(curl_files);
        return t;
      };
      auto record =
          et::request_node_artifact_download(recipient.ctx(std::make_shared<RequestLog>()).call, handoff->artifact.id);
      if (!record) throw std::runtime_error("download record failed: " + record.error().code);
      const std::string sent_sha256 = record->ciphertext_sha256;
      auto brisel_download = [&] {
        auto log = std::make_shared<RequestLog>();
        const fs::path file = work / "again.age";
        reset_peak_resident();
        const double before = resident_mib("VmRSS:");
        const auto start = Clock::now();
        auto done = et::download_artifact_ciphertext(recipient.ctx(log).call, handoff->artifact.id, ciphertext_bytes,
                                                     sent_sha256, file);
        const double t = seconds(Clock::now() - start);
        if (!done) throw std::runtime_error("download failed: " + done.error().code);
        brisel_down_peak.push_back(resident_mib("VmHWM:") - before);
        fs::remove(file);
        brisel_down_local.push_back(between(*log, "GET", content));
        return t;
      };
      for (int round = 0; round < downloads; ++round) {
        double times[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
          const int which = (k + round + run) % 3;
          if (which == 0) times[0] = brisel_download();
          if (which == 1) times[1] = curl_download(false);
          if (which == 2) times[2] = curl_download(true);
        }
        brisel_down.push_back(times[0]);
        curl_down.push_back(times[1]);
        curl_down_files.push_back(times[2]);
        std::printf(
            "  run %d.%d download: Brisel %7.1f MiB/s (own work %6.3f s)   curl to /dev/null %7.1f MiB/s "
            "(%5.1f %%)   curl to files %7.1f MiB/s (%5.1f %%)\n",
            run + 1, round + 1, run_mib / times[0], brisel_down_local.back(), run_mib / times[1],
            100 * times[1] / times[0], run_mib / times[2], 100 * times[2] / times[0]);
      }

      // A second send stopped before its first part: curl uploads its parts, and the restart
      // then only commits.
      if (!upload) continue;
      auto stopped_log = std::make_shared<RequestLog>();
      auto refuse_parts = [](const std::string& method,
                             const std::string& path) -> std::optional<sb::BrokerResult<sb::ServiceResponse>> {
        if (method == "PUT" && path.find("/parts/") != std::string::npos)
          return sb::BrokerResult<sb::ServiceResponse>(
              brisel::fail(sb::SessionBrokerFailure{"part_rejected", "held back"}));
        return std::nullopt;
      };
      auto second = et::send_encrypted_revision(sender.ctx(stopped_log, refuse_parts), sender.runtime, request);
      if (second) throw std::runtime_error("the held-back send went through");
      auto rows = et::list_interrupted_transfers(sender.ctx(std::make_shared<RequestLog>()));
      if (!rows || rows->size() != 1) throw std::runtime_error("the held-back send is not interrupted");
      const std::string operation = (*rows)[0].operation_id;
      const fs::path ciphertext =
          *et::private_transfer_dir(sender.ctx(stopped_log).journal, operation) / "outgoing.age";
      std::string artifact;
      for (const auto& r : stopped_log->requests)
        if (r.method == "PUT" && r.path.find("/parts/") != std::string::npos)
          artifact = r.path.substr(14, r.path.find('/', 14) - 14);
      {
        std::ifstream in(ciphertext, std::ios::binary);
        std::ofstream config(work / "upload.curl");
        const auto size = fs::file_size(ciphertext);
        for (std::uint32_t i = 0; i < et::part_count_for(size); ++i) {
          std::string part(et::part_length(size, i), '\0');
          in.read(part.data(), static_cast<std::streamsize>(part.size()));
          const fs::path file = work / ("part-" + std::to_string(i));
          std::ofstream(file, std::ios::binary) << part;
          if (i > 0) config << "next\n";
          config << "url = " << quoted(service->origin() + "/v1/artifacts/" + artifact + "/parts/" + std::to_string(i))
                 << "\nupload-file = " << quoted(file.string()) << "\n"
                 << "header = \"Content-Type: application/octet-stream\"\n"
                 << "header = " << quoted("Content-Length: " + std::to_string(part.size())) << "\n"
                 << "header = " << quoted("X-Brisel-Part-SHA256: " + brisel::digest::sha256_hex(part)) << "\n"
                 << "header = " << quoted("Authorization: Bearer " + sender.token) << "\n"
                 << "header = \"Expect:\"\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\nsilent\n"
                 << "cacert = " << quoted(service->ca_file()) << "\n";
        }
      }
      curl_up.push_back(run_curl("--parallel --parallel-max 4 -K " + quoted((work / "upload.curl").string()),
                                 et::part_count_for(fs::file_size(ciphertext))));
      std::printf("  run %d upload:   Brisel %7.1f MiB/s   curl %7.1f MiB/s (%5.1f %%)\n", run + 1,
                  run_mib / brisel_up.back(), run_mib / curl_up.back(), 100 * curl_up.back() / brisel_up.back());
      auto completed_log = std::make_shared<RequestLog>();
      auto restarted = et::restart_interrupted_transfer(sender.ctx(completed_log), sender.runtime, operation);
      if (!restarted) throw std::runtime_error("the held-back send did not complete: " + restarted.error().code);
      for (const auto& r : completed_log->requests)
        if (r.method == "PUT" && r.path.find("/parts/") != std::string::npos)
          throw std::runtime_error("the restart uploaded a part curl had stored");
      for (std::uint32_t i = 0; i < et::part_count_for(ciphertext_bytes); ++i)
        fs::remove(work / ("part-" + std::to_string(i)));
    }

    const double mibs = static_cast<double>(ciphertext_bytes) / (1 << 20);
    auto ratios = [](const std::vector<double>& anchor, const std::vector<double>& ours) {
      std::vector<double> r;
      for (std::size_t i = 0; i < ours.size(); ++i) r.push_back(100 * anchor[i] / ours[i]);
      return median(r);
    };
    std::printf("  medians of %d runs (downloads: %zu rounds):\n", runs, brisel_down.size());
    if (upload)
      std::printf("  relay upload:   Brisel %7.1f MiB/s (%.3f s)   curl %7.1f MiB/s (%.3f s)   %5.1f %% of curl\n",
                  mibs / median(brisel_up), median(brisel_up), mibs / median(curl_up), median(curl_up),
                  ratios(curl_up, brisel_up));
    std::printf(
        "  ranged download: Brisel %7.1f MiB/s (%.3f s)   curl to /dev/null %7.1f MiB/s (%.3f s)   %5.1f %% of curl\n",
        mibs / median(brisel_down), median(brisel_down), mibs / median(curl_down), median(curl_down),
        ratios(curl_down, brisel_down));
    std::printf("                   curl to files %7.1f MiB/s (%.3f s)   %5.1f %% of curl to files\n",
                mibs / median(curl_down_files), median(curl_down_files), ratios(curl_down_files, brisel_down));
    std::printf("                   the download's own work between its requests: %.3f s\n", median(brisel_down_local));
    if (!brisel_down_peak.empty())
      std::printf("                   the process's peak memory during a download (with the stand-in's): +%.1f MiB\n",
                  median(brisel_down_peak));
    std::printf("  goal: at least 90 %% of curl up, 95 %% of curl to files down (load at the end %s)\n",
                load_average().c_str());
    fs::remove_all(work);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    return 1;
  }
}
