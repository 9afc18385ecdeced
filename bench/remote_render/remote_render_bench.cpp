// Remote render outputs on loopback through the production-service stand-in:
//   - a node's relay delivery of a WAV (package, encryption, reservation, declaration, session,
//     8 MiB part uploads, commit) against `gzip -6` + `age -e` + curl sending the same part PUTs
//     with the same headers, one after another on one connection;
//   - the requester's completion of that output (descriptor, ranged download, decryption,
//     package checks, WAV placed) against curl fetching the same ranges + `age -d` + `unzip` +
//     `sha256sum` + `cp`;
//   - the peak resident memory of this process over each flow, above what it held before;
//   - a background sweep tick over 16 renders waiting on their node (mean, max).
// The goal is at most 1.5 × the tools' time each way, and at most 32 MiB more resident memory.
//   remote_render_bench [--mib N] [--ticks N]      (scratch in $TMPDIR; needs curl, gzip, age, unzip)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "encrypted_transfer/age.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "node_output/delivery.hpp"
#include "platform/credential_store.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/input.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/receive.hpp"
#include "remote_render/runtime.hpp"
#include "remote_render/service.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace {

namespace rr = brisel::remote_render;
namespace no = brisel::node_output;
namespace et = brisel::encrypted_transfer;
namespace age = brisel::encrypted_transfer::age;
namespace sb = brisel::session_broker;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peak resident memory of this process since the last reset, in MiB (VmHWM).
double peak_rss_mib() {
  // The kernel gives this value in kB, so "VmHWM:   204800 kB" becomes 204800 / 1024 = 200 MiB.
  // `std::stod` skips the padding after the label and stops at the unit.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  // Reached only when the status file has no VmHWM line; `ru_maxrss` is in KiB on Linux, so the
  // same division gives MiB.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// Resident memory now, in MiB; the peak starts again from here.
double rss_mib() {
  // Writing 5 to clear_refs sets the kernel's peak counter back to the current resident size. The
  // stream is a temporary, so it is flushed and closed at the end of this statement, before statm
  // is read. Call this directly before a flow: a later `peak_rss_mib()` then covers that flow
  // alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/statm");
  // statm starts with the total program size and then the resident size, both in pages, so `pages`
  // is read only to reach the second field. With 4096-byte pages, 25600 resident pages are 25600 ×
  // 4096 / 2^20 = 100 MiB.
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Keeps credentials in a map for the life of the process, so a run leaves nothing in the
// platform's own store. One instance serves both brokers of `Bench`, and each operation takes the
// mutex for its whole body.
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
    // A missing target is a typed not-found failure, which callers can tell apart from a stored
    // empty secret.
    if (it == items_.end()) return brisel::fail(brisel::platform::credential_failures::not_found());
    return it->second;
  }
  brisel::Status<brisel::Error> delete_credential(std::string_view target) override {
    std::lock_guard lock(mutex_);
    // Erasing an absent target does nothing and still succeeds.
    items_.erase(std::string(target));
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// One call as the flow made it. The headers are those handed to the callable, before the broker
// sends the request; `start` and `end` are steady-clock times and stay default in the requests
// that `keep_parts` holds.
struct Request {
  std::string method, path;
  sb::Headers headers;
  Clock::time_point start, end;
};
// `logged_call` appends under the mutex. The readers, `print_steps` and `main`, do not take it, so
// they may run only once the flow has returned.
struct RequestLog {
  std::mutex mutex;
  std::vector<Request> requests;
};

// The broker's authorized requests, each logged; `intercept` may answer one itself (given its body).
using Intercept = std::function<std::optional<sb::BrokerResult<sb::ServiceResponse>>(
    const std::string& method, const std::string& path, const sb::Headers& headers,
    const std::optional<std::string>& body)>;
// The returned callable holds the broker and the log by shared pointer, so it may outlive the
// caller's own handles. An empty `intercept` sends each request through the broker; one that
// returns nullopt does the same for that request.
et::ServiceCall logged_call(std::shared_ptr<sb::SessionBroker> broker, std::shared_ptr<RequestLog> log,
                            Intercept intercept = {}) {
  return [broker, log, intercept](const std::string& method, const std::string& path, const sb::Headers& headers,
                                  std::optional<std::string> body, std::optional<std::size_t> max_body) {
    Request r{method, path, headers, Clock::now(), {}};
    std::optional<sb::BrokerResult<sb::ServiceResponse>> reply;
    // The interceptor sees the body by reference, because the body is moved away only if the
    // request goes on to the broker.
    if (intercept) reply = intercept(method, path, headers, body);
    if (!reply) reply = sb::authorized_request(*broker, method, path, headers, std::move(body), max_body);
    r.end = Clock::now();
    // The lock covers the append alone, so requests made from several threads would not wait for
    // each other's network time. Entries therefore stand in the order the requests ended, not the
    // order they started.
    std::lock_guard lock(log->mutex);
    log->requests.push_back(std::move(r));
    return std::move(*reply);
  };
}

// Sums the time per kind of request and takes as local work the spans in which no request was
// open. With begin 0, requests at 1–3, 2–5 and 7–8, and end 10, the gaps are 1 + 2 + 2 = 5 s.
// Overlapping requests each count in full in their own step, so the step times can add up to more
// than the total.
void print_steps(const RequestLog& log, Clock::time_point begin, Clock::time_point end) {
  std::map<std::string, std::pair<int, double>> by_step;
  std::vector<std::string> order;
  double local = 0;
  Clock::time_point cursor = begin;
  auto sorted = log.requests;
  // The gap calculation below needs ascending start times, and the log is in order of completion.
  // Sorting a copy leaves the log as it was.
  std::sort(sorted.begin(), sorted.end(), [](const Request& a, const Request& b) { return a.start < b.start; });
  for (const auto& r : sorted) {
    std::string step = r.method + " " + r.path;
    // Everything after the marker becomes "*", so "PUT …/parts/1" and "PUT …/parts/2" count as one
    // step, as do content requests that differ only in what follows "/content".
    for (const char* tail : {"/parts/", "/content"})
      if (auto at = step.find(tail); at != std::string::npos)
        step = step.substr(0, at + std::string(tail).size()) + "*";
    // The id after the prefix is folded too: "GET /v1/artifacts/art_7/content*" becomes "GET
    // /v1/artifacts/{id}/content*". Without a further slash, all that follows the prefix is
    // dropped.
    for (const char* prefix : {"/v1/artifacts/", "/v1/render-jobs/", "/v1/artifact-drafts/"})
      if (auto at = step.find(prefix); at != std::string::npos) {
        const std::size_t from = at + std::strlen(prefix);
        auto slash = step.find('/', from);
        step = step.substr(0, from) + "{id}" + (slash == std::string::npos ? "" : step.substr(slash));
      }
    // The map sorts by name, so the order of first appearance is kept separately for printing.
    if (!by_step.count(step)) order.push_back(step);
    by_step[step].first++;
    by_step[step].second += seconds(r.end - r.start);
    if (r.start > cursor) local += seconds(r.start - cursor);
    // A request can end before one that started earlier, so the cursor moves only forward;
    // otherwise time already covered would be counted as local work.
    cursor = std::max(cursor, r.end);
  }
  if (end > cursor) local += seconds(end - cursor);
  for (const auto& s : order) std::printf("    %-56s %3d × %8.3f s\n", s.c_str(), by_step[s].first, by_step[s].second);
  std::printf("    %-56s       %8.3f s\n", "local work between requests (hashing, ZIP, age, files)", local);
  std::printf("    %-56s       %8.3f s\n", "total", seconds(end - begin));
}

// Adds the quotes and escapes nothing. It serves both shell commands and curl config values, so
// the text must hold no character that is special inside double quotes in either.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Runs a shell command; its time. `allowed` is the highest exit status taken as success.
double timed(const std::string& command, int allowed = 0) {
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double t = seconds(Clock::now() - start);
  // `WEXITSTATUS` means something only after a normal exit, so a failure to start the shell (-1)
  // and a death by signal are ruled out first. With `allowed` 1, statuses 0 and 1 pass and 2
  // throws.
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > allowed) throw std::runtime_error("failed: " + command);
  return t;
}

// Runs curl with a config file and checks that each of its `transfers` got a 2xx status.
double run_curl(const fs::path& config, std::size_t transfers) {
  const auto start = Clock::now();
  // stderr joins stdout in the pipe, so a failed run can put curl's own message in the exception.
  // The measured time includes curl's start.
  FILE* pipe = popen(("curl --silent --no-progress-meter -K " + quoted(config.string()) + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("curl could not be started");
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int rc = pclose(pipe);
  const double t = seconds(Clock::now() - start);
  if (rc != 0) throw std::runtime_error("curl failed: " + output);
  // curl exits with 0 even when a server answers 4xx or 5xx, so the exit status alone does not
  // show that the transfers worked. The config has each transfer write its status on a line of its
  // own, and only lines such as "200" or "204" count.
  std::size_t good = 0;
  for (std::size_t at = 0; at < output.size();) {
    auto nl = output.find('\n', at);
    const std::string line = output.substr(at, nl - at);
    if (line.size() == 3 && line[0] == '2') ++good;
    // A last line without a newline is still examined, and then the position jumps to the end so
    // that the loop stops.
    at = nl == std::string::npos ? output.size() : nl + 1;
  }
  if (good != transfers) throw std::runtime_error("curl got a refusal: " + output.substr(0, 400));
  return t;
}

// Puts the lowest byte first, as RIFF requires, whatever the host's byte order: 48000 is
// 0x0000BB80 and gives 80 BB 00 00.
std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// A 16-bit stereo WAV of about `bytes` bytes of quiet noise, written in 1 MiB blocks.
void write_wav(const fs::path& path, std::uint64_t bytes) {
  // The 44 header bytes come off and the rest is rounded down to whole 4-byte stereo frames. For 1
  // MiB that is 1048576 − 44 = 1048532, already a multiple of 4, so the file is exactly 1 MiB.
  // `bytes` must be at least 44, and the sizes must fit RIFF's 32-bit fields, which holds for 1 to
  // 4096 MiB.
  const std::uint32_t data = static_cast<std::uint32_t>((bytes - 44) & ~std::uint64_t{3});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The explicit length 4 keeps the zero bytes in these literals, where a plain C string would end
  // early. The fields are PCM, 2 channels, 48000 Hz, 192000 bytes per second (48000 × 2 channels ×
  // 2 bytes), 4 bytes per frame and 16 bits per sample.
  const std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(48000) + le32(192000) +
                          std::string("\x04\x00\x10\x00", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk, 8 for the
  // data chunk's header, then the samples. That is `data` + 36, the file size less 8.
  out << "RIFF" << le32(4 + static_cast<std::uint32_t>(fmt.size()) + 8 + data) << "WAVE" << fmt << "data" << le32(data);
  // The fixed seed gives the same samples in each run, so the compressors have the same work from
  // one run to the next.
  std::mt19937 random(7);
  std::vector<std::int16_t> block(1 << 19);
  for (std::uint64_t left = data; left > 0;) {
    // Samples lie between −2048 and 2047, about 12 bits of noise in each 16-bit value, so
    // compression has something to gain but not much.
    for (auto& s : block) s = static_cast<std::int16_t>(static_cast<int>(random() % 4096) - 2048);
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 2);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The service, both signed-in devices and the ids that the flows share. `set_up()` must run before
// the other methods, which read the brokers and ids it fills. `service` is declared first and so
// is destroyed after the brokers held here.
struct Bench {
  std::unique_ptr<brisel::fakes::ProductionService> service;
  std::shared_ptr<brisel::platform::CredentialStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<sb::SessionBroker> requester, owner;
  std::string requester_token, owner_token, node_id, input_artifact;
  // One key pair for the run: `set_up()` publishes its public half, and the completion and the
  // `age -d` comparison decrypt with the private half.
  age::Identity identity = age::generate_identity();
  fs::path work;
  // Used both to register the render input and in each job's input authority, so the two agree.
  const std::string input_digest = std::string(64, 'a');

  // The service must already run, because its origin and CA file go into the broker's options. The
  // access token is also handed back through `token`, since curl bypasses the broker and needs its
  // own Authorization header.
  std::shared_ptr<sb::SessionBroker> sign_in(const std::string& user, const std::string& device, std::string& token) {
    sb::BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.credential_store = store;
    auto broker = sb::create_session_broker(std::move(options));
    json t = service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}});
    token = t["access_token"];
    const auto r = brisel::fakes::stand_in_token_response(t);
    if (!broker->store_session(r)) throw std::runtime_error("the session could not be stored");
    return broker;
  }

  void set_up() {
    service = brisel::fakes::ProductionService::start();
    requester = sign_in("usr_req", "dev_req", requester_token);
    owner = sign_in("usr_own", "dev_own", owner_token);
    // The authority built by `input()` rests on friendship as its ground, so the two users are
    // related before a job is created.
    service->control("/__control/relationships", {{"requester_id", "usr_req"}, {"addressee_id", "usr_own"}});
    node_id = service->control("/__control/execution-nodes",
                               {{"owner_user_id", "usr_own"}, {"device_id", "dev_own"}})["node_id"];
    // The two commitments, the 4096 bytes and the key version 1 come back in `operation()` as the
    // input's provenance; change them in both places.
    input_artifact = service->control("/__control/render-inputs",
                                      {{"sender_user_id", "usr_req"},
                                       {"sender_device_id", "dev_req"},
                                       {"recipient_user_id", "usr_own"},
                                       {"recipient_device_id", "dev_own"},
                                       {"project_id", "prj_1"},
                                       {"revision_id", "rev_1"},
                                       {"ciphertext_bytes", 4096},
                                       {"ciphertext_sha256", input_digest},
                                       {"recipient_key_version", 1},
                                       {"source_fingerprint_commitment", std::string(64, 'd')},
                                       {"package_manifest_commitment", std::string(64, 'e')}})["artifact_id"];
    // Registers the age recipient under key version 1 for the requester's device, before any
    // output is delivered to it.
    auto key = sb::authorized_request(*requester, "PUT", "/v1/devices/dev_req/transport-key",
                                      {{"Content-Type", "application/json"}},
                                      json{{"algorithm", "age-x25519"},
                                           {"envelope_version", "brisel-age-x25519-v1"},
                                           {"key_version", 1},
                                           {"public_recipient", age::recipient_text(age::recipient_of(identity))}}
                                          .dump());
    if (!key) throw std::runtime_error("the requester's transport key could not be published");
  }

  // The fields are set by position, so their order must follow the struct's declaration. `node_id`
  // and `input_artifact` are empty until `set_up()` has run.
  rr::RemoteRenderInputAuthority input() const {
    return {node_id, "usr_own", "dev_own",      rr::RemoteRenderAuthorization::friend_ground(),
            "prj_1", "rev_1",   input_artifact, input_digest};
  }

  // The node is seen again (a long flow outlasts its presence).
  void node_seen() {
    // The answer is not read: `node_id` stays the one that `set_up()` stored.
    service->control("/__control/execution-nodes", {{"owner_user_id", "usr_own"}, {"device_id", "dev_own"}});
  }

  // A job created for `operation_id`, approved, claimed and run up to packaging; its claim.
  std::pair<rr::RemoteRenderJob, json> job_ready_for_output(const std::string& operation_id) {
    // Presence is renewed first because the flow before this one may have lasted long enough for
    // the node to count as gone.
    node_seen();
    auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input()),
                                         rr::render_job_idempotency_key(operation_id));
    if (!created) throw std::runtime_error("the job could not be created: " + rr::describe(created.error()));
    const std::string base = "/__control/render-jobs/" + created->job_id;
    service->control(base + "/approve", json::object());
    json claim = service->control(base + "/claim", json::object());
    // The states are walked one at a time in this order, under the attempt number from the claim,
    // and end at output_packaging, where `deliver_node_output` takes over.
    for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
      service->control(base + "/transition", {{"attempt", claim["attempt"]}, {"state", state}});
    // The job is the snapshot from its creation, before approval; the lease token, attempt and
    // reservation path are in the claim.
    return {*created, claim};
  }

  static brisel::node_runtime::NodeJobRequest job_request(const json& claim) {
    brisel::node_runtime::NodeJobRequest r;
    r.schema_version = 1;
    r.job_id = claim["job_id"];
    r.request_id = claim["request_id"];
    r.project_id = claim["project_id"];
    r.revision_id = claim["revision_id"];
    r.requested_by_user_id = claim["requested_by_user_id"];
    return r;
  }
  static no::LeaseContext lease(const json& claim) {
    return {claim["job_id"], claim["reservation_path"], claim["approved_at"], claim["lease_token"],
            claim["attempt"].get<std::uint32_t>()};
  }

  // One journaled operation of this device for the job, as the request leaves it.
  rr::PrivateRemoteRenderAuthority operation(const std::string& operation_id, const rr::RemoteRenderJob& job) const {
    rr::PrivateRemoteRenderAuthority op;
    op.operation_id = operation_id;
    op.actor_user_id = "usr_req";
    op.actor_device_id = "dev_req";
    op.local_state = rr::RemoteRenderLocalState::requested;
    op.input = input();
    op.input_provenance = {std::string(64, 'd'), std::string(64, 'e'), 4096, 1};
    op.source_sha256 = std::string(64, 'f');
    op.revision = 2;
    op.job = job;
    return op;
  }
};

// Only the first group varies: 0 gives 3f1c2b00 and 100 gives 3f1c2b64. `main` uses 0 and 1 for
// the deliveries and 100 to 115 for the sweep, so no two jobs share an idempotency key. The text
// is 36 characters and fits the buffer with its terminator.
std::string operation_id_of(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-8d4a-4c1b-9e2f-0a1b2c3d4e5f", 0x3f1c2b00 + n);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int ticks = 50;
  // Arguments are read in pairs; unknown names are skipped with their value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--ticks") ticks = std::stoi(argv[i + 1]);
  }
  // Declared outside the try block, so the service and the scratch path still exist while the
  // handler cleans up.
  Bench b;
  b.work = fs::temp_directory_path() / ("brisel-remote-render-bench-" + std::to_string(getpid()));
  try {
    fs::create_directories(b.work);
    b.set_up();
    const fs::path payload = b.work / "node" / "render" / "mix.wav";
    fs::create_directories(payload.parent_path());
    write_wav(payload, static_cast<std::uint64_t>(mib) << 20);
    std::printf("remote render benchmark: %zu MiB WAV, stand-in at %s\n", mib, b.service->origin().c_str());

    // ---- the node's delivery by relay ----
    const std::string op = operation_id_of(0);
    auto [job, claim] = b.job_ready_for_output(op);
    // The delivery gets this slot's address and the commit below reads it, so it is declared
    // before the context and outlives the call.
    brisel::runtime::PoisonableMutex<std::optional<std::string>> slot;
    auto delivery_log = std::make_shared<RequestLog>();
    no::DeliveryContext delivery;
    delivery.call = logged_call(b.owner, delivery_log);
    delivery.output_commitment = &slot;
    // Resets the peak as late as possible, so that writing the WAV and preparing the job do not
    // count towards the delivery.
    double rss_before = rss_mib();
    const auto deliver_start = Clock::now();
    auto output = no::deliver_node_output(delivery, Bench::lease(claim), Bench::job_request(claim), {payload}, {});
    const auto deliver_end = Clock::now();
    const double deliver_peak = peak_rss_mib() - rss_before;
    if (!output)
      throw std::runtime_error("the delivery failed: " +
                               std::string(brisel::node_runtime::node_failure_code_name(output.error())));
    const double brisel_deliver = seconds(deliver_end - deliver_start);
    std::printf("  delivery, step by step:\n");
    print_steps(*delivery_log, deliver_start, deliver_end);
    // The job is moved to committed with the node's output and the commitment from the slot, so
    // that the completion measured later has a finished output to fetch.
    const json committed = b.service->control("/__control/render-jobs/" + job.job_id + "/transition",
                                              {{"attempt", claim["attempt"]},
                                               {"state", "committed"},
                                               {"output",
                                                {{"node_job_output", json::parse(brisel::json::write_compact(*output))},
                                                 {"provenance_commitment", slot.lock()->value_or("")}}}});
    if (committed.value("state", "") != "committed") throw std::runtime_error("commit refused: " + committed.dump());

    // The tools: gzip -6, age -e, and the part PUTs of a second delivery that curl sends. That
    // delivery's parts are kept here instead of sent, so that its declaration stands for them.
    const std::string recipient = age::recipient_text(age::recipient_of(b.identity));
    const fs::path gz = b.work / "mix.wav.gz", encrypted = b.work / "mix.wav.gz.age";
    const double gzip_time = timed("gzip -6 -c " + quoted(payload.string()) + " > " + quoted(gz.string()));
    const double age_e_time =
        timed("age -e -r " + recipient + " -o " + quoted(encrypted.string()) + " " + quoted(gz.string()));
    // Both files go once they are timed, since each can be nearly as large as the WAV.
    fs::remove(gz);
    fs::remove(encrypted);
    // The first job is already committed, so the second delivery needs a job and a claim of its
    // own.
    auto [job2, claim2] = b.job_ready_for_output(operation_id_of(1));
    std::vector<Request> held;
    auto keep_parts =
        [&](const std::string& method, const std::string& path, const sb::Headers& headers,
            const std::optional<std::string>& body) -> std::optional<sb::BrokerResult<sb::ServiceResponse>> {
      // Only part uploads are held back; the other requests reach the service, so this delivery's
      // reservation and declaration are real and curl's PUTs have something to match.
      if (method != "PUT" || path.find("/parts/") == std::string::npos) return std::nullopt;
      // The file number is the index the request is about to take in `held`, and the config loop
      // below relies on up-i belonging to held[i]. Bodies go to disk, so memory does not grow with
      // the size of the output.
      const fs::path file = b.work / ("up-" + std::to_string(held.size()));
      std::ofstream(file, std::ios::binary) << body.value_or("");
      held.push_back({method, path, headers, {}, {}});
      // Answers as if the part had been stored, so the delivery goes on to the next one.
      return sb::BrokerResult<sb::ServiceResponse>(sb::ServiceResponse{204, ""});
    };
    brisel::runtime::PoisonableMutex<std::optional<std::string>> slot2;
    no::DeliveryContext held_delivery;
    held_delivery.call = logged_call(b.owner, std::make_shared<RequestLog>(), keep_parts);
    held_delivery.output_commitment = &slot2;
    (void)no::deliver_node_output(held_delivery, Bench::lease(claim2), Bench::job_request(claim2), {payload}, {});
    {
      // The braces around this block close the stream, so the config is complete on disk before
      // `run_curl` reads it.
      std::ofstream config(b.work / "upload.curl");
      for (std::size_t i = 0; i < held.size(); ++i) {
        // "next" resets curl's options for the following transfer, which is why the token,
        // certificate and output settings are repeated for each. The connection can still be
        // reused across it.
        if (i > 0) config << "next\n";
        config << "url = " << quoted(b.service->origin() + held[i].path) << "\n"
               << "upload-file = " << quoted((b.work / ("up-" + std::to_string(i))).string()) << "\n";
        for (const auto& [name, value] : held[i].headers) config << "header = " << quoted(name + ": " + value) << "\n";
        // The broker normally adds the authorization, so the held headers do not bring it. The
        // empty Expect header stops curl from waiting for a 100 Continue before a body, and
        // discarding the response leaves only status lines for `run_curl` to count.
        config << "header = " << quoted("Authorization: Bearer " + b.owner_token) << "\n"
               << "header = \"Expect:\"\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\nsilent\n"
               << "cacert = " << quoted(b.service->ca_file()) << "\n";
      }
    }
    const double curl_put_time = run_curl(b.work / "upload.curl", held.size());
    for (std::size_t i = 0; i < held.size(); ++i) fs::remove(b.work / ("up-" + std::to_string(i)));
    const double tools_deliver = gzip_time + age_e_time + curl_put_time;

    // ---- the requester's completion ----
    const fs::path local = b.work / "local";
    auto workspace = rr::remote_render_workspace(brisel::fs_seam::real(), local);
    if (!workspace) throw std::runtime_error("no workspace");
    // The journal holds this one operation, with the job as it was created, so the completion
    // starts from a request and learns the rest from the service.
    if (!rr::write_remote_render_journal(brisel::fs_seam::real(), *workspace, {1, 0, {b.operation(op, job)}}))
      throw std::runtime_error("the journal could not be written");
    fs::create_directories(rr::remote_render_operation_dir(*workspace, op));
    // The runtime and the job service are declared before the context, which keeps only their
    // addresses.
    rr::RemoteRenderRuntime runtime;
    rr::BrokerRenderJobService jobs(*b.requester);
    auto completion_log = std::make_shared<RequestLog>();
    rr::CompletionContext ctx;
    ctx.files = &brisel::fs_seam::real();
    ctx.local_data = local;
    ctx.runtime = &runtime;
    ctx.jobs = &jobs;
    ctx.session = [] { return rr::RenderResult<rr::SessionIds>(rr::SessionIds{"usr_req", "dev_req"}); };
    ctx.reconciliation = [&b](const std::string& id) { return rr::fetch_artifact_reconciliation(*b.requester, id); };
    // Reports 2^44 bytes (16 TiB) free for whatever path is asked, so the result does not depend
    // on the disk in use.
    ctx.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 44); };
    ctx.call = logged_call(b.requester, completion_log);
    // The key version is ignored, since the run has a single identity.
    ctx.read_transport_identity = [&b](std::uint32_t) {
      return et::TResult<std::string>(age::identity_text(b.identity));
    };
    const fs::path target = b.work / "out" / "render.wav";
    fs::create_directories(target.parent_path());
    // The peak is reset again here, so the delivery's and curl's phases do not count towards the
    // completion.
    rss_before = rss_mib();
    const auto complete_start = Clock::now();
    auto done = rr::complete_remote_render(ctx, op, target.string());
    const auto complete_end = Clock::now();
    const double complete_peak = peak_rss_mib() - rss_before;
    if (!done) throw std::runtime_error("the completion failed: " + rr::describe(done.error()));
    const double brisel_complete = seconds(complete_end - complete_start);
    std::printf("  completion, step by step:\n");
    print_steps(*completion_log, complete_start, complete_end);
    // Removes the placed WAV before the tools need room for their own copies.
    fs::remove(target);

    // The tools: curl fetching the same ranges in order on one connection, then age -d, unzip,
    // sha256sum and cp.
    std::size_t ranges = 0;
    {
      std::ofstream config(b.work / "download.curl");
      for (const auto& r : completion_log->requests) {
        // Keeps only the content downloads; the descriptor and other requests have no counterpart
        // among the tools.
        if (r.method != "GET" || r.path.find("/content") == std::string::npos) continue;
        if (ranges > 0) config << "next\n";
        char name[32];
        // The zero padding makes the shell's sorted glob follow the numbering: down-000010 comes
        // after down-000009, whereas down-10 would come before down-9. The `cat` below depends on
        // it to join the ciphertext.
        std::snprintf(name, sizeof name, "down-%06zu", ranges++);
        config << "url = " << quoted(b.service->origin() + r.path) << "\n";
        // The logged headers are sent again, so curl asks for just what the completion asked for.
        for (const auto& [n, v] : r.headers) config << "header = " << quoted(n + ": " + v) << "\n";
        config << "header = " << quoted("Authorization: Bearer " + b.requester_token) << "\n"
               << "output = " << quoted((b.work / name).string()) << "\nwrite-out = \"%{http_code}\\n\"\nsilent\n"
               << "cacert = " << quoted(b.service->ca_file()) << "\n";
      }
    }
    const fs::path key = b.work / "identity.txt";
    std::ofstream(key) << age::identity_text(b.identity) << "\n";
    const fs::path package = b.work / "package.zip", unpacked = b.work / "unpacked", copy = b.work / "copy.wav";
    const double curl_get_time = run_curl(b.work / "download.curl", ranges);
    const double age_d_time = timed("cat " + quoted(b.work.string()) + "/down-* | age -d -i " + quoted(key.string()) +
                                    " -o " + quoted(package.string()));
    // The ciphertext pieces are no longer needed once decrypted and would otherwise stay on disk
    // beside the package and the unpacked WAV.
    for (const auto& e : fs::directory_iterator(b.work))
      if (e.path().filename().string().starts_with("down-")) fs::remove(e.path());
    // The package is framed: unzip skips the frame before the archive and says so (status 1).
    const double unzip_time =
        timed("unzip -q -o " + quoted(package.string()) + " -d " + quoted(unpacked.string()) + " 2>/dev/null", 1);
    fs::remove(package);
    // The entry has this name in the package although the payload was mix.wav; if the package
    // layout changes, the next two commands fail here.
    const fs::path unpacked_wav = unpacked / "Output" / "result.wav";
    const double sha_time = timed("sha256sum " + quoted(unpacked_wav.string()) + " > /dev/null");
    const double cp_time = timed("cp " + quoted(unpacked_wav.string()) + " " + quoted(copy.string()));
    fs::remove_all(unpacked);
    fs::remove(copy);
    // The tools run one after another, so their times add up; cleaning up between them is not
    // counted.
    const double tools_complete = curl_get_time + age_d_time + unzip_time + sha_time + cp_time;

    // ---- the sweep ----
    fs::remove_all(local);
    workspace = rr::remote_render_workspace(brisel::fs_seam::real(), local);
    rr::PrivateRemoteRenderJournal waiting{1, 0, {}};
    b.node_seen();
    for (int i = 0; i < 16; ++i) {
      // These jobs are created but neither approved nor claimed, so they stay waiting through each
      // tick.
      const std::string id = operation_id_of(100 + i);
      auto created = rr::create_render_job(*b.requester, rr::build_render_job_create_request(b.input()),
                                           rr::render_job_idempotency_key(id));
      if (!created) throw std::runtime_error("a waiting job could not be created");
      waiting.operations.push_back(b.operation(id, *created));
      fs::create_directories(rr::remote_render_operation_dir(*workspace, id));
    }
    if (!rr::write_remote_render_journal(brisel::fs_seam::real(), *workspace, waiting))
      throw std::runtime_error("the journal could not be written");
    // A fresh runtime, so that no state from the completion affects the sweep; the job service is
    // reused.
    rr::RemoteRenderRuntime sweep_runtime;
    rr::ReceiveContext receive;
    receive.files = &brisel::fs_seam::real();
    receive.local_data = local;
    receive.runtime = &sweep_runtime;
    receive.jobs = &jobs;
    // Returns at once with nothing received, so a tick measures the sweep itself and no transfer.
    receive.receive = [](const fs::path&, const std::string&, std::uint32_t,
                         const brisel::runtime::CancellationToken&) {
      return rr::OutputReceiveOutcome(rr::NothingReceived{});
    };
    double total = 0, worst = 0;
    for (int i = 0; i < ticks; ++i) {
      const auto start = Clock::now();
      auto swept = rr::sweep_remote_renders(receive, [] {
        return rr::RenderResult<rr::SessionIds>(rr::SessionIds{"usr_req", "dev_req"});
      });
      const double t = seconds(Clock::now() - start);
      if (!swept) throw std::runtime_error("the sweep failed: " + rr::describe(swept.error()));
      total += t;
      // The mean can hide one slow tick, so the longest is kept beside the total.
      worst = std::max(worst, t);
    }

    std::printf("  tools, delivery:   gzip -6 %.3f s + age -e %.3f s + curl %zu PUTs %.3f s\n", gzip_time, age_e_time,
                held.size(), curl_put_time);
    std::printf(
        "  tools, completion: curl %zu ranges %.3f s + age -d %.3f s + unzip %.3f s + sha256sum %.3f s + cp %.3f s\n",
        ranges, curl_get_time, age_d_time, unzip_time, sha_time, cp_time);
    // A ratio of 1.20 means 12 s here against 10 s for the tools; above 1.50 the goal is missed.
    std::printf("  relay delivery:   Brisel %8.3f s   tools %8.3f s   %.2f × (goal ≤ 1.5 ×)\n", brisel_deliver,
                tools_deliver, brisel_deliver / tools_deliver);
    std::printf("  relay completion: Brisel %8.3f s   tools %8.3f s   %.2f × (goal ≤ 1.5 ×)\n", brisel_complete,
                tools_complete, brisel_complete / tools_complete);
    // The two readings come from different kernel files, so a small negative difference is shown
    // as 0.
    std::printf(
        "  peak resident memory above the start of the flow: delivery %.1f MiB, completion %.1f MiB "
        "(goal ≤ 32 MiB)\n",
        std::max(0.0, deliver_peak), std::max(0.0, complete_peak));
    // Times are kept in seconds and printed in milliseconds. The mean divides by `ticks`, so
    // `--ticks` must be at least 1.
    std::printf("  sweep tick over 16 waiting renders: mean %.2f ms, max %.2f ms (%d ticks)\n", 1000 * total / ticks,
                1000 * worst, ticks);
    fs::remove_all(b.work);
    // The goals are printed, not enforced: status 0 means that the flows ran, whatever the ratios
    // were.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remote_render_bench: %s\n", e.what());
    std::error_code ec;
    // The error-code form keeps a failed removal from throwing inside the handler, so the first
    // error is still the one reported.
    fs::remove_all(b.work, ec);
    return 1;
  }
}
