// The transfer core against the production-service stand-in and a real gnome-keyring: relay
// parts with retries and faults, ranged downloads, the device transport key, node input
// receipt on both roads, and the verification of a render's output package.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/digest.hpp"
#include "transfer_flows/node_input.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "integration/session_broker/locked_keyring.hpp"
#include "session_broker/broker.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

namespace {

using namespace brisel::encrypted_transfer;
using namespace brisel::testing_support;
using brisel::fakes::ProductionService;
using nlohmann::json;
namespace sb = brisel::session_broker;

// Builds a reply body in the service's error form, an error object with a code and a message. The
// tests look at the code, so the message is filler.
std::string error_body(const std::string& code) { return json{{"error", {{"code", code}, {"message", "m"}}}}.dump(); }

// Sets a sender and a recipient, each with its own signed-in broker, against one running service
// and one credential store. Tests make service trouble with add_fault, then judge the result by
// the library's answer, the service's request log and what lies in the scratch folder.
class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    service = ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    // Both brokers and the tests share this store, so a test can read, spoil or delete the very
    // entry a broker's code uses.
    store = brisel::platform::make_secret_service_credential_store();
    sender = broker_for("usr_s", "dev_s");
    recipient = broker_for("usr_r", "dev_r");
  }
  void TearDown() override {
    // googletest calls TearDown even when an ASSERT ended SetUp early, so either broker may still
    // be null.
    for (auto* b : {sender.get(), recipient.get()})
      if (b) (void)b->clear_local_session();
  }

  std::shared_ptr<sb::SessionBroker> broker_for(const std::string& user, const std::string& device) {
    sb::BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.credential_store = store;
    options.limits.connect_timeout = std::chrono::milliseconds(2000);
    auto broker = sb::create_session_broker(std::move(options));
    json t = service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}});
    const auto r = brisel::fakes::stand_in_token_response(t);
    auto stored = broker->store_session(r);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().code);
    return broker;
  }

  // A relay artifact from the sender to the recipient for the file's bytes.
  std::string declare(const std::filesystem::path& file) {
    const std::string bytes = read_file(file);
    json a = service->control("/__control/artifacts", {{"sender_user_id", "usr_s"},
                                                       {"sender_device_id", "dev_s"},
                                                       {"recipient_user_id", "usr_r"},
                                                       {"recipient_device_id", "dev_r"},
                                                       {"ciphertext_bytes", bytes.size()},
                                                       {"ciphertext_sha256", brisel::digest::sha256_hex(bytes)},
                                                       {"envelope_version", "brisel-age-x25519-v1"},
                                                       {"recipient_key_version", 1}});
    return a["artifact_id"];
  }

  // The last argument lists the part numbers the service already holds; they are skipped. The
  // progress callback locks because parts are sent in parallel, and it refers to the fixture, so
  // the request must not outlive the test.
  UploadRequest upload_of(const std::string& artifact, const std::filesystem::path& file,
                          std::vector<std::uint32_t> stored = {}) {
    UploadRequest u;
    u.artifact_id = artifact;
    u.ciphertext_path = file;
    u.ciphertext_bytes = std::filesystem::file_size(file);
    u.part_count = part_count_for(u.ciphertext_bytes);
    u.uploaded_parts = std::move(stored);
    u.progress = [this](std::uint32_t done, std::uint32_t total, std::uint64_t bytes) {
      std::lock_guard lock(mutex);
      progress.push_back({done, total, bytes});
    };
    return u;
  }

  // Takes the place of sleeping: it notes the delay and returns at once. The full retry series
  // would otherwise take 500 + 1000 + 2000 + 4000 + 8000 + 16000 ms, 31.5 seconds in all.
  Wait recording_wait() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      waits.push_back(d.count());
    };
  }

  std::unique_ptr<ProductionService> service;
  std::shared_ptr<brisel::platform::CredentialStore> store;
  std::shared_ptr<sb::SessionBroker> sender, recipient;
  Scratch scratch;
  std::mutex mutex;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> progress;
  std::vector<long> waits;
};

TEST_F(RelayTest, PartsAreRetriedResumedAndCommitted) {
  const auto file = scratch / "cipher.age";
  // Parts are 8388608 bytes long, so this makes three: two full ones and a last one of 5 bytes.
  write_file(file, pattern_bytes(2 * 8388608 + 5));
  const std::string artifact = declare(file);
  const auto call = broker_service_call(sender);
  const std::string part = "/v1/artifacts/" + artifact + "/parts/";

  // A part refused for good ends the upload at once, without a wait, with the service's code.
  service->add_fault({{"method", "PUT"}, {"path", part + "0"}, {"status", 422}, {"body", error_body("part_rejected")}});
  auto refused = upload_ciphertext_parts(upload_of(artifact, file), call, recording_wait());
  ASSERT_FALSE(refused);
  // The service's refusal is wrapped in the general outcome-unknown failure, and its own code
  // stays readable in cause_code.
  EXPECT_EQ(refused.error(), wrap_transfer_outcome_unknown(transfer_failure("part_rejected", "")));
  EXPECT_EQ(refused.error().cause_code, "part_rejected");

  // The stored parts are learnt from the service; only the rest is sent.
  auto stored = read_upload_progress(call, artifact, std::filesystem::file_size(file), 3);
  // Parts 1 and 2 may have been under way beside the refused part 0, so either may have been
  // stored or not. The checks that follow therefore go by this list and assume no fixed number.
  ASSERT_TRUE(stored) << stored.error().code;
  std::sort(stored->begin(), stored->end());
  {
    std::lock_guard lock(mutex);
    // The first upload left its own entries here; without clearing, the comparisons below would
    // mix both runs.
    waits.clear();
    progress.clear();
  }
  // Temporary trouble is retried after 500 and 1000 ms.
  service->add_fault({{"method", "PUT"},
                      {"path", part + "0"},
                      {"status", 503},
                      {"times", 2},
                      {"body", error_body("server_unavailable")}});
  service->control("/__control/requests/clear", json::object());
  auto done = upload_ciphertext_parts(upload_of(artifact, file, *stored), call, recording_wait());
  ASSERT_TRUE(done) << done.error().code;
  // The faults are set on part 0, so the two waits are due just when that part still had to be
  // sent.
  if (std::find(stored->begin(), stored->end(), 0u) == stored->end()) {
    EXPECT_EQ(waits, (std::vector<long>{500, 1000}));
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(std::get<0>(progress.front()), stored->size());
  // 2 * 8388608 + 5 = 16777221 bytes, so the parts stored earlier count in the total as well as
  // those sent now.
  EXPECT_EQ(progress.back(), std::make_tuple(3u, 3u, std::uint64_t{2 * 8388608 + 5}));
  for (std::uint32_t i : *stored) EXPECT_TRUE(service->requests_to("PUT", part + std::to_string(i)).empty()) << i;

  auto again = read_upload_progress(call, artifact, std::filesystem::file_size(file), 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
  EXPECT_EQ(read_upload_progress(call, artifact, 5, 3).error(), failures::invalid_response());
  service->control("/__control/artifacts/" + artifact + "/commit", {{"committed_transport", "artifact_relay"}});

  // The part request as the service saw it.
  service->control("/__control/requests/clear", json::object());
  auto one = upload_ciphertext_parts(upload_of(artifact, file, {0, 2}), call, recording_wait());
  EXPECT_FALSE(one);  // committed artifacts take no parts
  auto logged = service->requests_to("PUT", part + "1");
  ASSERT_EQ(logged.size(), 1u);
  // The digest covers this part's bytes alone: 8388608 bytes from offset 8388608, not the whole
  // file.
  EXPECT_EQ(logged[0]["headers"]["X-Brisel-Part-SHA256"],
            brisel::digest::sha256_hex(read_file(file).substr(8388608, 8388608)));
  EXPECT_EQ(logged[0]["headers"]["Content-Type"], "application/octet-stream");
}

TEST_F(RelayTest, RetriesEndAfterSevenAttemptsAndTheFileMustNotChange) {
  const auto file = scratch / "cipher.age";
  write_file(file, pattern_bytes(1000));
  const std::string artifact = declare(file);
  service->add_fault({{"method", "PUT"},
                      {"path", "/v1/artifacts/" + artifact + "/parts/0"},
                      {"status", 503},
                      {"times", 7},
                      {"body", error_body("artifact_storage_unavailable")}});
  // Seven faults are used up by seven attempts; an eighth would get through to the service and
  // could turn this into a success.
  auto r = upload_ciphertext_parts(upload_of(artifact, file), broker_service_call(sender), recording_wait());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause_code, "artifact_storage_unavailable");
  // Seven attempts have six pauses between them, each after the first twice as long as the one
  // before it.
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 2000, 4000, 8000, 16000}));

  auto u = upload_of(artifact, file);
  u.ciphertext_bytes = 1001;  // the file is a byte shorter than declared
  EXPECT_EQ(upload_ciphertext_parts(u, broker_service_call(sender), recording_wait()).error().code,
            "ciphertext_changed");
  auto cancel = std::make_shared<CancelFlag>(true);
  u = upload_of(artifact, file);
  u.cancel = cancel;
  EXPECT_EQ(upload_ciphertext_parts(u, broker_service_call(sender), recording_wait()).error().code,
            "p2p_send_cancelled");
  // The stored list normally comes from the service, so a part number that appears twice is
  // treated as a bad reply.
  EXPECT_EQ(
      upload_ciphertext_parts(upload_of(artifact, file, {0, 0}), broker_service_call(sender), recording_wait()).error(),
      failures::invalid_response());
}

TEST_F(RelayTest, AFailedUploadWaitsForItsPartsInFlightAndStartsNoOther) {
  const auto file = scratch / "cipher.age";
  write_file(file, pattern_bytes(5 * 8388608 + 5));  // six parts: four in flight, two waiting
  const std::string artifact = declare(file);
  const auto inner = broker_service_call(sender);
  // State shared by the part threads and the test, all of it under mutex. in_call counts calls
  // that have entered and not yet left, and asked keeps the paths seen. The call closure holds its
  // own share of it, so a thread that outlived the upload would still find it valid.
  struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    int in_call = 0;
    bool part0_answered = false;
    bool returned = false;
    std::set<std::string> asked;
  };
  auto watch = std::make_shared<Watch>();
  const std::string part0 = "/v1/artifacts/" + artifact + "/parts/0";
  // Part 0 is refused once the other three are on their way; they go on only after part 0 was
  // answered and the upload has returned, or after a second when the upload waits for them.
  ServiceCall call = [watch, inner, part0](
                         const std::string& method, const std::string& path, const sb::Headers& headers,
                         std::optional<std::string> body,
                         std::optional<std::size_t> max_body) -> sb::BrokerResult<sb::ServiceResponse> {
    std::unique_lock lock(watch->mutex);
    watch->asked.insert(path);
    ++watch->in_call;
    watch->changed.notify_all();
    if (path == part0) {
      // Has no time limit: it relies on the upload having four parts in flight at once, and
      // holding part 0 until then ensures that the refusal meets three others under way.
      watch->changed.wait(lock, [&] { return watch->in_call == 4; });
      watch->part0_answered = true;
      --watch->in_call;
      watch->changed.notify_all();
      return brisel::fail(sb::SessionBrokerFailure("part_rejected", "refused"));
    }
    watch->changed.wait(lock, [&] { return watch->part0_answered; });
    // The test sets returned after the upload comes back. An upload that waits for its parts can't
    // come back yet, so the second runs out and the parts go on; one that doesn't wait is caught
    // with calls still open.
    watch->changed.wait_for(lock, std::chrono::seconds(1), [&] { return watch->returned; });
    // The real request runs unlocked, so the three remaining parts can overlap and enter or leave
    // the count freely.
    lock.unlock();
    auto reply = inner(method, path, headers, std::move(body), max_body);
    lock.lock();
    --watch->in_call;
    watch->changed.notify_all();
    return reply;
  };
  auto r = upload_ciphertext_parts(upload_of(artifact, file), call, recording_wait());
  int in_call_at_return = 0;
  {
    std::unique_lock lock(watch->mutex);
    // Taken before returned lets anything go on, so it shows how many calls the upload left
    // behind. The wait after it holds the test until they are done, as they still use the
    // fixture's service.
    in_call_at_return = watch->in_call;
    watch->returned = true;
    watch->changed.notify_all();
    watch->changed.wait(lock, [&] { return watch->in_call == 0; });
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause_code, "part_rejected");
  EXPECT_EQ(in_call_at_return, 0);
  std::lock_guard lock(watch->mutex);
  // Parts 0 to 3 were asked for; 4 and 5 were still queued at the refusal and must not be started.
  EXPECT_EQ(watch->asked.size(), 4u) << testing::PrintToString(watch->asked);
}

// A piece the device refuses to take (here past the file-size limit, on the helper thread that
// writes a large piece beside its hashing) is a storage failure with the system's reason, and
// the partial file goes.
TEST_F(RelayTest, ADownloadWriteTheDeviceRefusesIsAStorageFailureWithItsReason) {
  const auto file = scratch / "cipher.age";
  // The first piece is a full 8388608 bytes, twice the file-size limit set below, so its write
  // can't complete.
  const std::string bytes = pattern_bytes(8388608 + 3);
  write_file(file, bytes);
  const std::string artifact = declare(file);
  ASSERT_TRUE(upload_ciphertext_parts(upload_of(artifact, file), broker_service_call(sender), recording_wait()));
  service->control("/__control/artifacts/" + artifact + "/commit", {{"committed_transport", "artifact_relay"}});
  // Kept outside the block and judged after it, because an ASSERT in there would leave the
  // function with the limit and the signal setting still in force for the tests that follow.
  TStatus done;
  {
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with EFBIG, the reason expected in detail.
    auto* handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    // Lowers the soft limit to 4194304 bytes and leaves the hard one, so the old value can be put
    // back without privileges.
    limited.rlim_cur = 4 << 20;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    done = download_artifact_ciphertext(broker_service_call(recipient), artifact, bytes.size(),
                                        brisel::digest::sha256_hex(bytes), scratch / "down.age", nullptr, {});
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
  }
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "transfer_storage_unavailable");
  EXPECT_EQ(done.error().message, "The package could not be written to this device's storage.");
  EXPECT_EQ(done.error().detail, std::error_code(EFBIG, std::generic_category()).message());
  EXPECT_FALSE(std::filesystem::exists(scratch / "down.age"));
}

TEST_F(RelayTest, RangedDownloadChecksEveryPiece) {
  const auto file = scratch / "cipher.age";
  // Three pieces: two of 8388608 bytes and one of 3. The short last one matters below, where a
  // reply longer than the piece can be an error body or bad data.
  const std::string bytes = pattern_bytes(2 * 8388608 + 3);
  write_file(file, bytes);
  const std::string artifact = declare(file);
  ASSERT_TRUE(upload_ciphertext_parts(upload_of(artifact, file), broker_service_call(sender), recording_wait()));
  service->control("/__control/artifacts/" + artifact + "/commit", {{"committed_transport", "artifact_relay"}});
  const auto call = broker_service_call(recipient);
  const std::string sha = brisel::digest::sha256_hex(bytes);
  const std::string content = "/v1/artifacts/" + artifact + "/content";

  // Each piece is written before the next one is asked for: one piece in memory at a time.
  std::vector<std::uintmax_t> on_file_at_request;
  // Passes calls on unchanged after noting how long the partial file is when a piece is asked for.
  // file_size gets an error code so that a missing file gives a huge number and not an exception.
  const ServiceCall watching = [&](const std::string& method, const std::string& path,
                                   const brisel::session_broker::Headers& headers, std::optional<std::string> body,
                                   std::optional<std::size_t> max_body) {
    std::error_code ec;
    if (path == content) on_file_at_request.push_back(std::filesystem::file_size(scratch / "down.age", ec));
    return call(method, path, headers, std::move(body), max_body);
  };
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>> seen;
  service->control("/__control/requests/clear", json::object());
  auto ok = download_artifact_ciphertext(
      watching, artifact, bytes.size(), sha, scratch / "down.age", nullptr,
      [&](std::uint32_t a, std::uint32_t b, std::uint64_t c, std::uint64_t d) { seen.emplace_back(a, b, c, d); });
  ASSERT_TRUE(ok) << ok.error().code;
  EXPECT_EQ(read_file(scratch / "down.age"), bytes);
  const std::uint64_t T = bytes.size();
  // One report before the first piece and one after each: pieces done, pieces in all, bytes done,
  // bytes in all.
  EXPECT_EQ(seen, (decltype(seen){{0, 3, 0, T}, {1, 3, 8388608, T}, {2, 3, 16777216, T}, {3, 3, T, T}}));
  // The 0 shows that the file was already there, empty, at the first request; after that it has
  // grown by one full piece at each later request.
  EXPECT_EQ(on_file_at_request, (std::vector<std::uintmax_t>{0, 8388608, 16777216}));
  auto gets = service->requests_to("GET", content);
  ASSERT_EQ(gets.size(), 3u);
  // Both ends of a byte range are included, so 0-8388607 is 8388608 bytes and 16777216-16777218 is
  // the last 3.
  EXPECT_EQ(gets[0]["headers"]["Range"], "bytes=0-8388607");
  EXPECT_EQ(gets[2]["headers"]["Range"], "bytes=16777216-16777218");

  struct Case {
    const char* what;
    json fault;
    const char* code;
  };
  // skip lets that many matching requests through first: 1 strikes the second piece, 2 the last. A
  // wrong length or success status means bad content, package_integrity_mismatch, while an error
  // reply from the service leaves the outcome unknown and keeps the service's code as the cause.
  const std::vector<Case> cases = {
      {"200 for a later piece",
       {{"path", content}, {"skip", 1}, {"status", 200}, {"body", "x"}},
       "package_integrity_mismatch"},
      {"a piece a byte short",
       {{"path", content}, {"status", 206}, {"body", std::string(8388607, 'x')}},
       "package_integrity_mismatch"},
      {"a piece a byte long",
       {{"path", content}, {"status", 206}, {"body", std::string(8388609, 'x')}},
       "package_integrity_mismatch"},
      {"service failure",
       {{"path", content}, {"status", 503}, {"body", error_body("server_unavailable")}},
       "transfer_outcome_unknown"},
      // The last piece is 3 bytes, shorter than any error reply: the error is still read as one.
      {"service failure on the short last piece",
       {{"path", content}, {"skip", 2}, {"status", 503}, {"body", error_body("server_unavailable")}},
       "transfer_outcome_unknown"},
      {"a short last piece a byte long",
       {{"path", content}, {"skip", 2}, {"status", 206}, {"body", "xxxx"}},
       "package_integrity_mismatch"},
      {"wrong status", {{"path", content}, {"status", 204}}, "package_integrity_mismatch"},
  };
  for (const auto& c : cases) {
    service->add_fault(c.fault);
    // The cases share one destination, and an existing file is refused, so a partial file left by
    // one case would also spoil the next.
    const auto dest = scratch / "fail.age";
    auto r = download_artifact_ciphertext(call, artifact, bytes.size(), sha, dest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    if (r.error().code == "transfer_outcome_unknown") {
      EXPECT_EQ(r.error().cause_code, "server_unavailable") << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(dest)) << c.what;
    service->control("/__control/faults/clear", json::object());
  }
  // An access token that expires on the short last piece is renewed, and the download goes on.
  service->add_fault({{"path", content}, {"skip", 2}, {"status", 401}, {"body", error_body("access_expired")}});
  auto renewed = download_artifact_ciphertext(call, artifact, bytes.size(), sha, scratch / "renewed.age");
  ASSERT_TRUE(renewed) << renewed.error().code;
  EXPECT_EQ(read_file(scratch / "renewed.age"), bytes);
  service->control("/__control/faults/clear", json::object());
  // The pieces arrive sound here; the mismatch shows when the digest of the whole is compared, and
  // even the complete file must not remain.
  auto mismatch = download_artifact_ciphertext(call, artifact, bytes.size(), std::string(64, '0'), scratch / "m.age");
  EXPECT_EQ(mismatch.error().code, "package_integrity_mismatch");
  EXPECT_FALSE(std::filesystem::exists(scratch / "m.age"));
  write_file(scratch / "mine.age", "mine");
  EXPECT_EQ(download_artifact_ciphertext(call, artifact, bytes.size(), sha, scratch / "mine.age").error().code,
            "materialization_failed");
  EXPECT_EQ(read_file(scratch / "mine.age"), "mine");
  CancelFlag cancel{true};
  EXPECT_EQ(download_artifact_ciphertext(call, artifact, bytes.size(), sha, scratch / "c.age", &cancel).error().code,
            "p2p_send_cancelled");
  EXPECT_FALSE(std::filesystem::exists(scratch / "c.age"));
  // An empty artifact and one a single byte over 5 GiB (5 * 1073741824 = 5368709120) are both
  // refused for their size.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{5368709121}})
    EXPECT_EQ(download_artifact_ciphertext(call, artifact, size, sha, scratch / "z.age").error().code,
              "package_integrity_mismatch");
  // The sender is not the recipient.
  EXPECT_EQ(download_artifact_ciphertext(broker_service_call(sender), artifact, bytes.size(), sha, scratch / "s.age")
                .error()
                .cause_code,
            "artifact_forbidden");
}

TEST_F(RelayTest, SmallArtifactsComeWholeAndLongRepliesAreCutOff) {
  const auto file = scratch / "small.age";
  write_file(file, std::string(1000, 'q'));
  const std::string artifact = declare(file);
  ASSERT_TRUE(upload_ciphertext_parts(upload_of(artifact, file), broker_service_call(sender), recording_wait()));
  service->control("/__control/artifacts/" + artifact + "/commit", {{"committed_transport", "artifact_relay"}});
  const std::string content = "/v1/artifacts/" + artifact + "/content";
  const std::string sha = brisel::digest::sha256_hex(read_file(file));
  // A plain 200 is accepted because this one piece is the whole file. For a later piece of a
  // larger file the same status is refused, since it does not answer the range that was asked for.
  service->add_fault(
      {{"path", content}, {"status", 200}, {"body", read_file(file)}, {"content_type", "application/octet-stream"}});
  EXPECT_TRUE(download_artifact_ciphertext(broker_service_call(recipient), artifact, 1000, sha, scratch / "a.age"));
  // A reply far longer than the piece is refused while it arrives.
  service->add_fault({{"path", content}, {"status", 206}, {"body", std::string(20 << 20, 'x')}});
  EXPECT_EQ(
      download_artifact_ciphertext(broker_service_call(recipient), artifact, 1000, sha, scratch / "b.age").error().code,
      "package_integrity_mismatch");
  EXPECT_FALSE(std::filesystem::exists(scratch / "b.age"));
}

TEST_F(RelayTest, TransportKeyIsCreatedOnceAndRegistered) {
  const std::string name = "brisel/production/transport-key/dev_r/1";
  (void)store->delete_credential(name);
  // Two overlapping first calls store one key and register that same key.
  std::vector<brisel::Result<EnsureTransportKeyReply, TransferFailure>> replies(
      2, brisel::fail(failures::outcome_unknown()));
  // Each thread writes its own element of replies, which needs no lock. The elements start as
  // failures, so a call that left no answer couldn't pass for a success.
  std::thread a([&] { replies[0] = ensure_transport_key_command(*recipient, {}); });
  std::thread b([&] { replies[1] = ensure_transport_key_command(*recipient, {}); });
  a.join();
  b.join();
  for (auto& r : replies) {
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(*r, (TransportKeyRegistration{"dev_r", 1, "age-x25519", "brisel-age-x25519-v1"}));
  }
  auto stored = store->read_credential(name);
  ASSERT_TRUE(stored);
  // An age identity is AGE-SECRET-KEY-1 and 58 more characters, 74 in all, so the entry holds the
  // bare key with no newline or comment lines.
  EXPECT_EQ(stored->size(), 74u);
  json keys = service->control("/__control/transport-keys");
  const std::string registered = keys["dev_r"]["public_recipient"];
  // Works out the public half from the stored identity, which proves that the registered key
  // belongs to the one that was kept and not to one the other thread made.
  EXPECT_EQ(registered, age::recipient_text(age::recipient_of(*age::parse_identity(*stored))));
  EXPECT_EQ(registered.size(), 62u);
  // Comparing the whole body also shows that nothing beyond these four fields is sent, the
  // identity least of all.
  EXPECT_EQ(
      json::parse(service->requests_to("PUT", "/v1/devices/dev_r/transport-key").back()["body"].get<std::string>()),
      (json{{"algorithm", "age-x25519"},
            {"envelope_version", "brisel-age-x25519-v1"},
            {"key_version", 1},
            {"public_recipient", registered}}));

  // A failed registration keeps the key; the next call registers the same one.
  service->add_fault(
      {{"path", "/v1/devices/dev_r/transport-key"}, {"status", 503}, {"body", error_body("server_unavailable")}});
  auto failed = ensure_transport_key_command(*recipient, {});
  EXPECT_EQ(failed.error().cause_code, "server_unavailable");
  ASSERT_TRUE(ensure_transport_key_command(*recipient, {}));
  EXPECT_EQ(*store->read_credential(name), *stored);

  // Text that is not an identity is reported, never replaced.
  ASSERT_TRUE(store->write_credential(name, "not a key"));
  EXPECT_EQ(ensure_transport_key_command(*recipient, {}).error().code, "transport_key_unavailable");
  EXPECT_EQ(*store->read_credential(name), "not a key");
  (void)store->delete_credential(name);

  (void)recipient->clear_local_session();
  auto signed_out = ensure_transport_key_command(*recipient, {});
  EXPECT_EQ(signed_out.error().code, "transfer_outcome_unknown");
  EXPECT_EQ(signed_out.error().cause_code, "interactive_login_required");
}

// The desktop has locked the keyring and this device has no key yet: storing one would wait on
// the keyring's unlock prompt, with nobody there to answer it. The call says at once that the
// key is unavailable and registers nothing; the first call after the unlock creates the key.
TEST_F(RelayTest, NoTransportKeyIsCreatedWhileTheKeyringIsLocked) {
  const std::string name = "brisel/production/transport-key/dev_r/1";
  (void)store->delete_credential(name);
  // An optional, so that reset can end the lock in the middle of the test.
  std::optional<brisel::testing::LockedKeyring> locked(std::in_place);
  ASSERT_TRUE(locked->locked());
  const auto refused = ensure_transport_key_command(*recipient, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "transport_key_unavailable");
  EXPECT_TRUE(service->requests_to("PUT", "/v1/devices/dev_r/transport-key").empty());

  locked.reset();
  ASSERT_TRUE(ensure_transport_key_command(*recipient, {}));
  EXPECT_TRUE(store->read_credential(name));
  // The log was not cleared in between, so one request stands for the whole test: the refused call
  // sent none.
  EXPECT_EQ(service->requests_to("PUT", "/v1/devices/dev_r/transport-key").size(), 1u);
}

// Adds the recipient as a render node: its transport key is registered, and a job folder is laid
// out with places for the ciphertext and the decrypted project. seal_input makes what a requester
// would send, and receipt_for describes how the node expects to receive it.
class NodeInputTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    (void)store->delete_credential("brisel/production/transport-key/dev_r/1");
    // Registering comes before sealing, since the package is encrypted to the key the service
    // holds for dev_r, read back just below.
    auto key = ensure_transport_key_command(*recipient, {});
    ASSERT_TRUE(key);
    node_recipient = service->control("/__control/transport-keys")["dev_r"]["public_recipient"];
    job_dir = scratch / "job";
    std::filesystem::create_directories(job_dir / "encrypted-input");
    std::filesystem::create_directories(job_dir / "decrypted-input");
    std::filesystem::create_directories(scratch / "work");
  }

  // The requester's sealed input for the node: one project in a package.
  EncryptedPackage seal_input(const std::string& artifact, const std::string& device = "dev_r") {
    const auto zip = scratch / "input.zip";
    write_zip(zip,
              {ZipEntry::file("Song/Song.flp", pattern_bytes(90000)), ZipEntry::file("Song/Samples/kick.wav", "k")});
    // Artifact, project and revision are sealed in with the package, so a receipt for other ids
    // can be told apart after decryption. There is no parent revision.
    auto sealed =
        seal_outgoing_package(zip, {artifact, "prj_1", "rev_1"}, std::nullopt, "usr_r", device, std::string(64, 'a'),
                              {"age-x25519", "brisel-age-x25519-v1", 1, node_recipient}, scratch / "work");
    EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().code);
    return sealed->package;
  }

  // Size and digest in authority are those of the sealed package. custody is left unset, which
  // makes the receipt take the relay road; the peer-to-peer test fills it in.
  NodeInputReceipt receipt_for(const std::string& artifact, const EncryptedPackage& pkg) {
    NodeInputReceipt r;
    r.broker = recipient.get();
    r.call = broker_service_call(recipient);
    r.job = {artifact, "prj_1", "rev_1"};
    r.authority = {artifact, "brisel-age-x25519-v1", 1, pkg.ciphertext_bytes, pkg.ciphertext_sha256};
    r.ciphertext_path = job_dir / "encrypted-input/input.age";
    r.decrypted_input_folder = job_dir / "decrypted-input";
    r.custody_folder = scratch / "custody";
    return r;
  }

  std::string node_recipient;
  std::filesystem::path job_dir;
};

TEST_F(NodeInputTest, OverTheRelay) {
  auto pkg = seal_input("art_in");
  // The id is given here instead of taken from the service's reply, as in declare, because it was
  // already sealed into the package.
  json a = service->control("/__control/artifacts", {{"artifact_id", "art_in"},
                                                     {"sender_user_id", "usr_s"},
                                                     {"sender_device_id", "dev_s"},
                                                     {"recipient_user_id", "usr_r"},
                                                     {"recipient_device_id", "dev_r"},
                                                     {"ciphertext_bytes", pkg.ciphertext_bytes},
                                                     {"ciphertext_sha256", pkg.ciphertext_sha256}});
  ASSERT_TRUE(upload_ciphertext_parts(upload_of("art_in", pkg.path), broker_service_call(sender), recording_wait()));
  service->control("/__control/artifacts/art_in/commit", {{"committed_transport", "artifact_relay"}});

  auto receipt = receipt_for("art_in", pkg);
  // A stale input makes the receipt fail and is removed, so the next receipt starts clean.
  write_file(receipt.ciphertext_path, "stale");
  EXPECT_EQ(receive_node_input(receipt).error(), NodeFailureCode::input_receive_failed);
  EXPECT_FALSE(std::filesystem::exists(receipt.ciphertext_path));

  auto project = receive_node_input(receipt);
  ASSERT_TRUE(project) << node_failure_text(project.error());
  EXPECT_EQ(std::filesystem::path(*project), job_dir / "decrypted-input/project/Song/Song.flp");
  EXPECT_EQ(read_file(*project), pattern_bytes(90000));
  EXPECT_FALSE(std::filesystem::exists(job_dir / "encrypted-input/input.zip"));
  EXPECT_TRUE(std::filesystem::exists(receipt.ciphertext_path));

  // A receipt for another job's revision fails after decryption and materialises nothing.
  std::filesystem::remove_all(job_dir / "decrypted-input/project");
  // A ciphertext left in place would fail the receipt by itself, as the stale one did, and the
  // wrong revision would go untested.
  std::filesystem::remove(receipt.ciphertext_path);
  receipt.job.revision_id = "rev_other";
  EXPECT_EQ(receive_node_input(receipt).error(), NodeFailureCode::input_receive_failed);
  EXPECT_FALSE(std::filesystem::exists(job_dir / "decrypted-input/project"));
  EXPECT_FALSE(std::filesystem::exists(job_dir / "encrypted-input/input.zip"));

  auto cancel = std::make_shared<CancelFlag>(true);
  receipt.cancel = cancel;
  EXPECT_EQ(receive_node_input(receipt).error(), NodeFailureCode::cancelled);
}

TEST_F(NodeInputTest, FromPeerToPeerCustody) {
  auto pkg = seal_input("art_p2p");
  std::filesystem::create_directories(scratch / "custody");
  std::filesystem::copy_file(pkg.path, scratch / "custody/ciphertext.age");
  auto receipt = receipt_for("art_p2p", pkg);
  // The declaration repeats what the authority says, with the same size, digest and envelope
  // version, so the spoiled digest below is the one difference between them.
  receipt.custody = NodeInputCustody{"art_p2p",
                                     {"art_p2p", pkg.ciphertext_bytes, pkg.ciphertext_sha256, "brisel-age-x25519-v1"},
                                     scratch / "custody/ciphertext.age"};
  write_file(receipt.ciphertext_path, "stale input");

  // A declaration that differs from the authority ends the receipt before any copy.
  auto wrong = receipt;
  wrong.custody->declaration.ciphertext_sha256 = std::string(64, 'f');
  EXPECT_EQ(receive_node_input(wrong).error(), NodeFailureCode::input_receive_failed);
  // The leftover text is still there, which shows that the refusal came before the destination was
  // touched.
  EXPECT_EQ(read_file(receipt.ciphertext_path), "stale input");

  // A job cancelled while its input arrives is not rendered, on this road too.
  auto cancelled = receipt;
  cancelled.cancel = std::make_shared<CancelFlag>(true);
  EXPECT_EQ(receive_node_input(cancelled).error(), NodeFailureCode::cancelled);
  // Clears any project the cancelled receipt may have unpacked, so the good receipt does not meet
  // an existing folder.
  std::filesystem::remove_all(job_dir / "decrypted-input/project");

  auto project = receive_node_input(receipt);
  ASSERT_TRUE(project) << node_failure_text(project.error());
  EXPECT_EQ(read_file(*project), pattern_bytes(90000));
  // No download was asked of the service, so the input came from custody alone.
  EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/art_p2p/download").empty());

  std::filesystem::create_directories(scratch / "elsewhere");
  std::filesystem::copy_file(pkg.path, scratch / "elsewhere/c.age");
  // The link lies in the custody folder but leads out of it. Its target has the right bytes, so
  // the refusal rests on where the path leads, not on the content.
  std::filesystem::create_symlink(scratch / "elsewhere/c.age", scratch / "custody/link.age");
  auto outside = receipt;
  outside.custody->ciphertext_path = scratch / "custody/link.age";
  EXPECT_EQ(receive_node_input(outside).error(), NodeFailureCode::reservation_invalid);
}

// A WAV file of `frames` 16-bit mono samples.
std::string wav_bytes(std::uint32_t frames) {
  std::string data(frames * 2, '\x01');
  // WAV numbers are stored low byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // Sixteen bytes of format: PCM, one channel, 44100 samples and 88200 bytes a second, 2 bytes a
  // frame, 16 bits a sample. The literals contain zero bytes, so their length is given; without it
  // the string would end at the first zero.
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  // The RIFF size leaves out its own 8-byte header. For 4410 frames the data is 8820 bytes, the
  // body 4 + 24 + 8 + 8820 = 8856 and the file 8864.
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(PackageVerification, OutputPackagesAndFolders) {
  Scratch scratch;
  auto id = age::generate_identity();
  const std::string wav = wav_bytes(4410);
  const std::string wav_sha = brisel::digest::sha256_hex(wav);
  brisel::node_output::ExpectedOutput expected{"art_out", "",      "",       "rev_out", "job_1",
                                               "req_1",   "prj_1", "rev_in", "usr_q",   "dev_q"};
  // Makes a package with a node manifest, the WAV and any extra entries, and returns it with its
  // handoff manifest and a matching expectation. Digests and commitments are worked out from the
  // data passed in, so a spoiled WAV or another kind still agrees with them and has to be caught
  // by its own check.
  auto build = [&](const std::string& name, const std::string& wav_data, const std::string& kind,
                   std::vector<ZipEntry> extra = {}) {
    const std::string node_manifest = json{{"schema_version", 1},
                                           {"job_id", "job_1"},
                                           {"request_id", "req_1"},
                                           {"project_id", "prj_1"},
                                           {"source_revision_id", "rev_in"},
                                           {"output_revision_id", "rev_out"},
                                           {"output_kind", kind},
                                           {"payload",
                                            {{"path", "Output/result.wav"},
                                             {"bytes", wav_data.size()},
                                             {"sha256", brisel::digest::sha256_hex(wav_data)}}}}
                                          .dump();
    std::vector<ZipEntry> entries{ZipEntry::file("brisel-node-output.json", node_manifest),
                                  ZipEntry::file("Output/result.wav", wav_data)};
    for (auto& e : extra) entries.push_back(e);
    const auto zip = scratch / (name + ".zip");
    write_zip(zip, entries);
    auto manifest = build_handoff_manifest(zip, {"art_out", "prj_1", "rev_out"}, std::string("rev_in"), "usr_q",
                                           "dev_q", brisel::digest::sha256_hex(node_manifest));
    EXPECT_TRUE(manifest);
    // Each commitment ties the artifact id to the digest of one manifest, so they differ from
    // package to package and are set on a copy of expected.
    auto e = expected;
    e.package_manifest_commitment =
        artifact_commitment("art_out", brisel::digest::sha256(*handoff_manifest_to_json(*manifest)));
    e.node_output_manifest_commitment = artifact_commitment("art_out", brisel::digest::sha256(node_manifest));
    return std::tuple{zip, *manifest, e};
  };

  auto [zip, manifest, e] = build("good", wav, "full_project_render");
  // The out folder does not exist yet, so the check has to create the parent as well as the folder
  // itself.
  auto verified = verify_handoff_package_blocking(manifest, e, zip, scratch / "out/ok", nullptr);
  ASSERT_TRUE(verified) << verified.error().code;
  EXPECT_EQ(verified->wav_sha256, wav_sha);
  EXPECT_EQ(verified->wav_bytes, wav.size());
  // Repeats the check later from the unpacked folder and the recorded size and digest, with no zip
  // and no handoff manifest.
  auto replay = verify_node_output_package_blocking(e, scratch / "out/ok", wav.size(), wav_sha, nullptr);
  ASSERT_TRUE(replay) << replay.error().code;
  EXPECT_EQ(replay->output_revision_id, "rev_out");
  EXPECT_EQ(verify_node_output_package_blocking(e, scratch / "out/ok", wav.size() + 1, wav_sha, nullptr).error().code,
            "package_integrity_mismatch");
  // An existing destination is refused and left as it is.
  EXPECT_EQ(verify_handoff_package_blocking(manifest, e, zip, scratch / "out/ok", nullptr).error().code,
            "materialization_failed");
  EXPECT_TRUE(std::filesystem::exists(scratch / "out/ok/Output/result.wav"));
  CancelFlag cancel{true};
  EXPECT_EQ(verify_handoff_package_blocking(manifest, e, zip, scratch / "out/c", &cancel).error().code,
            "p2p_send_cancelled");

  // A WAV whose RIFF size is wrong fails after materialisation; the folder is removed again.
  std::string broken = wav;
  // The byte at 4 is the lowest of the RIFF size: 0x98 becomes 0x9A, so 8856 is stated as 8858
  // while the file keeps its length.
  broken[4] = static_cast<char>(broken[4] + 2);
  auto [zip2, manifest2, e2] = build("badwav", broken, "full_project_render");
  EXPECT_EQ(verify_handoff_package_blocking(manifest2, e2, zip2, scratch / "out/bad", nullptr).error().code,
            "package_integrity_mismatch");
  EXPECT_FALSE(std::filesystem::exists(scratch / "out/bad"));
  auto [zip3, manifest3, e3] = build("kind", wav, "verified_render");
  EXPECT_EQ(verify_handoff_package_blocking(manifest3, e3, zip3, scratch / "out/kind", nullptr).error().code,
            "package_integrity_mismatch");
  EXPECT_FALSE(std::filesystem::exists(scratch / "out/kind"));
  // An entry for a folder that the WAV's path already implies is still one entry too many.
  auto [zip4, manifest4, e4] = build("extra", wav, "full_project_render", {ZipEntry::folder("Output/")});
  EXPECT_EQ(verify_handoff_package_blocking(manifest4, e4, zip4, scratch / "out/extra", nullptr).error().code,
            "package_integrity_mismatch");
  // The zip and the expectation are the ones that passed above; a manifest that names no source
  // revision as its parent is refused with them.
  auto no_parent = manifest;
  no_parent.parent_revision_id.reset();
  EXPECT_EQ(verify_handoff_package_blocking(no_parent, e, zip, scratch / "out/np", nullptr).error().code,
            "package_integrity_mismatch");

  // The replay check refuses a folder with anything more or other.
  write_file(scratch / "out/ok/extra.txt", "x");
  EXPECT_EQ(verify_node_output_package_blocking(e, scratch / "out/ok", wav.size(), wav_sha, nullptr).error().code,
            "package_integrity_mismatch");

  write_file(scratch / "stale.zip", "old");
  // Clears the way for a new output: a file is deleted, a missing one counts as done, and a folder
  // is refused and stays.
  EXPECT_TRUE(remove_existing_output_file(scratch / "stale.zip"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "stale.zip"));
  EXPECT_TRUE(remove_existing_output_file(scratch / "missing.zip"));
  EXPECT_EQ(remove_existing_output_file(scratch / "out").error().code, "package_integrity_mismatch");
  EXPECT_TRUE(std::filesystem::exists(scratch / "out"));
}

}  // namespace
