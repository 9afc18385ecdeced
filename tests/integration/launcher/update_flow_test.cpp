// The update task end to end against the stand-in service: signed releases, the envelope and
// the offer, the caps, the download's progress and failures, and the wait for a running client.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "e2e/launcher/minisign_tool.hpp"
#include "fakes/production_service/production_service.hpp"
#include "launcher/update.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the launcher's update task against a local HTTPS service and judges it by the statuses
// and hook calls it leaves behind. A test publishes signed installer bytes, sets the offer and the
// way the download behaves, then calls run(), which blocks until the task has finished. Offer and
// download settings outlast a run, so a test that changes one has to reset it before the next.
// Signatures and public keys travel as base64 text, made here. The last two tests need no service
// and check the configuration and percentage rules directly.
std::string base64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Goes through uint8_t because char may be signed: a byte of 0x80 or above would otherwise
    // extend its sign over the upper bits of n.
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    // Missing input bytes become "=" padding. The single byte "x" (0x78) gives n = 0x780000, so
    // the first two indexes are 30 and 0 and the result is "eA==".
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

// What the hooks of one run recorded. An empty `installed` means that the install hook was never
// called, which is how the tests tell that no installer was started.
struct Outcome {
  std::vector<StatusChange> statuses;
  std::optional<std::string> installed;
  int client_starts = 0;
  int exit_requests = 0;
  // Needs at least one recorded status, since back() on an empty vector is undefined.
  const StatusChange& last() const { return statuses.back(); }
  bool has_phase(LauncherPhase p) const {
    return std::any_of(statuses.begin(), statuses.end(), [p](const StatusChange& s) { return s.phase == p; });
  }
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and gtest then doesn't run the test body, so the service and
    // key pointers that are still null are never used.
    if (!testing::MinisignTool::available()) GTEST_SKIP() << "minisign is not installed";
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "launcher-update-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<platform::TempDir>(std::move(*dir));
    service_ = fakes::ProductionService::start();
    keys_ = std::make_unique<testing::MinisignTool>(dir_->path() / "keys");
    ASSERT_TRUE(keys_->ok());
    // 300026 bytes in all: above the 200000-byte cap that a later test sets, and enough for five
    // chunks of 65536 bytes.
    installer_ = "#!/bin/sh\necho installing\n" + std::string(300000, 'x');
  }

  std::string artifact_url(const std::string& version) const {
    return service_->origin() + "/v1/updates/desktop/windows/x86_64/nsis/" + version + "/download";
  }
  // Publishes `bytes` as `version`, signed with the run's key, and returns the signature (base64).
  std::string publish(const std::string& version, const std::string& bytes, bool legacy = false,
                      std::optional<std::string> signed_bytes = std::nullopt) {
    // The file is written twice. It first holds the bytes to sign, then the bytes to serve, so
    // passing `signed_bytes` gives a genuine signature over other content, which is a tampered
    // download. Without that argument both contents are the same.
    const fs::path file = dir_->path() / ("installer-" + version);
    std::ofstream(file, std::ios::binary) << signed_bytes.value_or(bytes);
    auto sig = keys_->sign(file, legacy);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a string. If signing fails, the result is the base64 of nothing.
    EXPECT_TRUE(sig);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    service_->control("/__control/updates/installer", {{"version", version}, {"file", file.string()}});
    return base64(sig.value_or(""));
  }
  // A complete envelope that agrees with itself. Failure cases change a single field of it, so
  // that only the rule under test can refuse the offer.
  json offer(const std::string& version, const std::string& signature) const {
    return {{"version", version},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"url", artifact_url(version)},
            {"signature", signature},
            {"schema_version", 1},
            {"channel", "production"},
            {"package", {{"kind", "nsis"}, {"target", "windows"}, {"arch", "x86_64"}}}};
  }
  // A null offer stands for "no update".
  void set_offer(const json& o) { service_->control("/__control/updates/offer", {{"offer", o}}); }
  void set_download(const json& d) { service_->control("/__control/updates/download", d); }
  // Counts since the service started and only for version 1.5.0, so tests compare the number
  // before and after a run.
  std::size_t downloads() {
    return service_->requests_to("GET", "/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download").size();
  }

  // Every argument has a default: the standard limits, no running client, and the public key that
  // matches publish(). The hooks refer to local variables, so this function must not return before
  // the task is done.
  Outcome run(UpdateLimits limits = {}, std::function<bool(int)> running = {}, std::optional<std::string> key = {}) {
    Outcome out;
    std::mutex m;
    UpdateRun r;
    // The result may be empty, for instance with a blank key. It is handed on as it is, so that
    // the task itself reports the incomplete configuration.
    r.configuration = update_configuration(service_->origin(), key.value_or(base64(keys_->public_key_file())));
    // The baseline for the version cases: 0.1.7 is the same version, 0.1.6 a downgrade and 1.5.0
    // an update.
    r.current_version = "0.1.7";
    r.ca_file = service_->ca_file();
    r.limits = limits;
    // Numbers the calls to `running` from 0 in each run. It is shared, so copies of the hook keep
    // counting together.
    auto probes = std::make_shared<int>(0);
    r.hooks.set_status = [&](const StatusChange& s) {
      std::lock_guard lock(m);
      out.statuses.push_back(s);
    };
    r.hooks.launch_client = [&] { ++out.client_starts; };
    r.hooks.client_running = [&, probes] { return running ? running((*probes)++) : false; };
    r.hooks.request_client_exit = [&]() -> Status<std::string> {
      ++out.exit_requests;
      return {};
    };
    r.hooks.install = [&](std::string_view bytes) -> Status<std::string> {
      // Copies the bytes, because the view only borrows them and the outcome is read after the
      // task has ended.
      out.installed = std::string(bytes);
      return {};
    };
    std::promise<void> done;
    spawn_run_update(runtime_, std::move(r), [&done] { done.set_value(); });
    // Waits without a time limit. Once the promise is set, the outcome can be read without the
    // lock.
    done.get_future().wait();
    return out;
  }

  std::unique_ptr<platform::TempDir> dir_;
  std::unique_ptr<fakes::ProductionService> service_;
  std::unique_ptr<testing::MinisignTool> keys_;
  std::string installer_;
  // Declared last and so destroyed first, while the service, the keys and the folder still exist.
  runtime::Runtime runtime_;
};

TEST_F(UpdateFlow, ASignedReleaseIsDownloadedWithProgressVerifiedAndInstalled) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    set_offer(offer("1.5.0", publish("1.5.0", installer_, legacy)));
    set_download({{"chunk_bytes", 65536}});
    auto out = run();
    ASSERT_TRUE(out.installed) << out.last().message;
    EXPECT_EQ(*out.installed, installer_);
    // Guards the fixed index below and expects at least the check, the download at 0, one later
    // step and the installation.
    ASSERT_GE(out.statuses.size(), 4u);
    EXPECT_EQ(out.statuses.front().message, "Contacting the signed update channel\u2026");
    EXPECT_FALSE(out.has_phase(LauncherPhase::waiting_for_client));
    EXPECT_EQ(out.statuses[1].phase, LauncherPhase::downloading);
    EXPECT_EQ(out.statuses[1].progress, std::optional<std::uint8_t>(0));
    // Progress never goes back and reaches 100 before the installer starts.
    std::uint8_t last = 0;
    for (const auto& s : out.statuses)
      if (s.phase == LauncherPhase::downloading) {
        // Equal values are allowed, since several statuses may round to the same percentage. The
        // dereference relies on each downloading status carrying a progress value.
        EXPECT_GE(*s.progress, last);
        last = *s.progress;
      }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(out.last().phase, LauncherPhase::installing);
    EXPECT_EQ(out.last().progress, std::optional<std::uint8_t>(100));
  }
  // The check names the running version and asks for JSON, the download for bytes.
  auto checks = service_->requests_to("GET", "/v1/updates/desktop/windows/x86_64/nsis/0.1.7");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0]["headers"]["Accept"], "application/json") << checks[0].dump();
  EXPECT_TRUE(checks[0]["headers"]["User-Agent"].get<std::string>().starts_with("brisel-launcher/"));
  // The check goes out without credentials.
  EXPECT_TRUE(checks[0]["authorization"].get<std::string>().empty());
  auto fetched = service_->requests_to("GET", "/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download");
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched[0]["headers"]["Accept"], "application/octet-stream");
}

// At the debug level the log follows the run step by step: each request with its status and
// time, the offer, the verified download.
TEST_F(UpdateFlow, TheDebugLogFollowsEachStep) {
  auto logs = brisel::platform::TempDir::create(std::filesystem::temp_directory_path(), "brisel-update-log-");
  ASSERT_TRUE(logs);
  auto file = brisel::log::open(
      {.program = "launcher", .folder = logs->path(), .level = brisel::log::Level::debug, .capture_stderr = false});
  ASSERT_TRUE(file);
  set_offer(offer("1.5.0", publish("1.5.0", installer_, false)));
  set_download({{"chunk_bytes", 65536}});
  auto out = run();
  // Closed before the file is read, so that the log is complete, and before the assertion below,
  // which could leave the test with the log still open.
  brisel::log::close();
  ASSERT_TRUE(out.installed) << out.last().message;
  std::ifstream in(*file);
  // Reads to the end of the file: the empty braces make the default iterator, which marks the end
  // of the stream.
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The port and the elapsed times differ between runs, so the expected text is cut around them.
  // Each piece is searched for on its own, and their order is not checked.
  for (const char* step :
       {"DEBUG http: GET https://127.0.0.1:", "/v1/updates/desktop/windows/x86_64/nsis/0.1.7 answered 200 OK after ",
        "DEBUG update: version 1.5.0 is offered, its envelope checked",
        "/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download answered 200 OK after ",
        "DEBUG update: the installer was downloaded ("})
    EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;
}

TEST_F(UpdateFlow, FailuresEndInTheFailedStatusAndNothingIsInstalled) {
  const std::string prefix = "The update download or signature verification failed: ";
  struct Case {
    const char* what;
    // A closure, so that a row publishes and sets its offer only when its turn comes. Doing this
    // while the table is built would leave just the last offer in place.
    std::function<void()> arrange;
    std::string message;  // the failed status's message, or its beginning when it ends in "*"
    // Whether the download was requested at all. Offers that are refused must stop before that
    // request, while a bad signature can only show after it.
    bool downloaded;
  };
  // The second key pair's tool lives only in the block below. The public key is kept as text for
  // the run after the table.
  std::string other_key;
  {
    testing::MinisignTool other(dir_->path() / "other");
    other_key = base64(other.public_key_file());
  }
  const Case cases[] = {
      {"tampered installer", [&] { set_offer(offer("1.5.0", publish("1.5.0", installer_ + "!", false, installer_))); },
       prefix + "the signature does not match the data", true},
      {"same version", [&] { set_offer(offer("0.1.7", publish("0.1.7", installer_))); },
       "The update manifest was rejected (same_version).", false},
      {"downgrade", [&] { set_offer(offer("0.1.6", publish("0.1.6", installer_))); },
       "The update manifest was rejected (downgrade_rejected).", false},
      {"foreign origin",
       [&] {
         json o = offer("1.5.0", publish("1.5.0", installer_));
         // Signature, version and path stay valid, so the host is the only thing left to object
         // to.
         o["url"] = "https://elsewhere.example/v1/updates/desktop/windows/x86_64/nsis/1.5.0/download";
         set_offer(o);
       },
       "The update manifest was rejected (artifact_origin_mismatch).", false},
      {"offer and envelope disagree",
       [&] {
         json o = offer("1.5.0", publish("1.5.0", installer_));
         // One trailing space is enough: the signature in the platform entry must equal the one in
         // the envelope exactly.
         o["platforms"] = {
             {"windows-x86_64-nsis", {{"url", o["url"]}, {"signature", o["signature"].get<std::string>() + " "}}}};
         set_offer(o);
       },
       "The parsed updater response does not match its security envelope.", false},
      {"no envelope",
       [&] {
         // Version, URL and signature are present, but the schema version, channel and package are
         // not.
         set_offer({{"version", "1.5.0"}, {"url", artifact_url("1.5.0")}, {"signature", "eA=="}});
       },
       "The update manifest was rejected (manifest_invalid).", false},
      {"bad publication date",
       [&] {
         json o = offer("1.5.0", publish("1.5.0", installer_));
         o["pub_date"] = "yesterday";
         set_offer(o);
       },
       "The update check failed: the update response's `pub_date` is not an RFC 3339 date and time", false},
      {"check answers 500",
       [&] {
         // Bypasses set_offer(), which would wrap the status in an "offer" field.
         service_->control("/__control/updates/offer", {{"status", 500}});
       },
       "The update check failed: the update service answered with status `500 Internal Server Error`", false},
      {"download answers 500",
       [&] {
         set_offer(offer("1.5.0", publish("1.5.0", installer_)));
         set_download({{"status", 500}});
       },
       prefix + "Download request failed with status: `500 Internal Server Error`", true},
      {"check reply above 1 MiB",
       [&] {
         json o = offer("1.5.0", publish("1.5.0", installer_));
         // 1100000 characters in one field take the reply over the limit of 1048576 bytes,
         // although the offer is otherwise valid.
         o["notes"] = std::string(1100000, 'n');
         set_offer(o);
       },
       "The update check failed: the reply is larger than 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what an earlier row set, such as the download that answers 500.
    set_download(json::object());
    c.arrange();
    const std::size_t before = downloads();
    auto out = run();
    EXPECT_FALSE(out.installed);
    ASSERT_FALSE(out.statuses.empty());
    EXPECT_EQ(out.last().phase, LauncherPhase::failed);
    EXPECT_EQ(out.last().title, "Update could not be completed");
    EXPECT_EQ(out.last().message, c.message);
    // After a failure the user may retry or go on with the installed version. The client is not
    // started unasked, as the zero count below shows.
    EXPECT_TRUE(out.last().can_retry && out.last().can_launch_current);
    EXPECT_EQ(downloads() > before, c.downloaded);
    EXPECT_EQ(out.client_starts, 0);
  }

  // A key that is not the release key.
  set_download(json::object());
  // The release is correctly signed, so the failure comes from the key alone and its message
  // differs from the one for altered data.
  set_offer(offer("1.5.0", publish("1.5.0", installer_)));
  auto wrong = run({}, {}, other_key);
  EXPECT_FALSE(wrong.installed);
  EXPECT_EQ(wrong.last().message, prefix + "the signature was made with another key than the trusted one");
  // No key at all fails before anything is sent; a key that is no minisign key at set-up.
  auto none = run({}, {}, std::string(" \t\n"));
  EXPECT_EQ(none.last().message,
            "Update configuration is incomplete. This build will not contact an untrusted endpoint.");
  // Only a blank key is refused as incomplete configuration. Any other text gets past that test
  // and fails later, when it is read as a minisign key.
  auto bad = run({}, {}, std::string("bm90IGEga2V5"));
  EXPECT_TRUE(bad.last().message.starts_with("Secure updater setup failed: invalid minisign public key"))
      << bad.last().message;
}

TEST_F(UpdateFlow, OfferAndEnvelopeAgreeWhenTheirURLsSerialiseAlike) {
  json o = offer("1.5.0", publish("1.5.0", installer_));
  std::string shouting = o["url"].get<std::string>();
  // Puts the first five characters in capitals. A URL's scheme ignores case, so the two strings
  // differ but name the same address, and the offer must still be accepted.
  shouting.replace(0, 5, "HTTPS");
  o["platforms"] = {{"windows-x86_64-nsis", {{"url", shouting}, {"signature", o["signature"]}}}};
  set_offer(o);
  set_download(json::object());
  auto out = run();
  EXPECT_TRUE(out.installed) << out.last().message;
}

TEST_F(UpdateFlow, NoUpdateStartsTheClient) {
  set_offer(nullptr);
  auto out = run();
  EXPECT_EQ(out.client_starts, 1);
  // A single status means that the task went from the check straight to starting the client, with
  // no download or failure in between.
  ASSERT_EQ(out.statuses.size(), 1u);
  EXPECT_EQ(out.statuses[0].phase, LauncherPhase::checking);
}

TEST_F(UpdateFlow, DownloadSizesCapsAndStalls) {
  set_offer(offer("1.5.0", publish("1.5.0", installer_)));
  // Without a Content-Length the percentage stays 0 until the installer starts.
  set_download({{"content_length", "omit"}, {"chunk_bytes", 4096}});
  auto unknown = run();
  ASSERT_TRUE(unknown.installed);
  for (const auto& s : unknown.statuses)
    if (s.phase == LauncherPhase::downloading) {
      // With no total there is nothing to divide by, so the status shows 0 rather than a guess.
      EXPECT_EQ(s.progress, std::optional<std::uint8_t>(0));
    }

  UpdateLimits small;
  // Below the installer's 300026 bytes, so both runs with these limits must fail.
  small.max_installer = 200000;
  const std::string prefix = "The update download or signature verification failed: ";
  // A declared size above the cap is refused before the body; a longer body is cut off.
  set_download(json::object());
  auto declared = run(small);
  EXPECT_FALSE(declared.installed);
  EXPECT_EQ(declared.last().message, prefix + "the reply is larger than 200000 bytes");
  // No downloading status above 0 shows that the declared size alone ended the run, before any
  // progress was made.
  EXPECT_FALSE(std::any_of(declared.statuses.begin(), declared.statuses.end(), [](const StatusChange& s) {
    return s.phase == LauncherPhase::downloading && s.progress.value_or(0) > 0;
  }));
  // With no declared size the cap can only act on the bytes as they arrive. The message is the
  // same as for a declared size.
  set_download({{"content_length", "omit"}});
  auto longer = run(small);
  EXPECT_FALSE(longer.installed);
  EXPECT_EQ(longer.last().message, prefix + "the reply is larger than 200000 bytes");

  // A declared size larger than the body: the service closes the connection after its last
  // byte. Nothing is installed, and the service goes on serving the next download.
  set_download({{"content_length", "99999999"}});
  auto lying = run();
  EXPECT_FALSE(lying.installed);
  // Only the prefix is compared, which leaves the wording of the connection error open.
  EXPECT_TRUE(lying.last().message.starts_with(prefix)) << lying.last().message;
  EXPECT_EQ(lying.last().phase, LauncherPhase::failed);
  set_download(json::object());
  auto after = run();
  EXPECT_TRUE(after.installed) << after.last().message;

  // A download that stops sending is given up after the stall time.
  UpdateLimits impatient;
  impatient.stall_timeout = std::chrono::seconds(2);
  // The transfer stops after two chunks, far short of the whole installer, so only the two-second
  // stall limit can end the run.
  set_download({{"stall_after_bytes", 20000}, {"chunk_bytes", 10000}});
  auto stalled = run(impatient);
  EXPECT_FALSE(stalled.installed);
  EXPECT_TRUE(stalled.last().message.starts_with(prefix)) << stalled.last().message;
}

TEST_F(UpdateFlow, ARunningClientIsAskedToQuitAndWaitedFor) {
  set_offer(offer("1.5.0", publish("1.5.0", installer_)));
  set_download(json::object());
  UpdateLimits fast;
  // Room for about twelve probes at 50 ms each, so a client that is gone after three probes stays
  // well inside the deadline.
  fast.exit_wait = std::chrono::milliseconds(600);
  fast.probe_period = std::chrono::milliseconds(50);

  // Gone after three probes: the installer runs.
  auto quits = run(fast, [](int probe) { return probe < 3; });
  // The probe is repeated while waiting, but the request to quit is sent just once.
  EXPECT_EQ(quits.exit_requests, 1);
  EXPECT_TRUE(quits.has_phase(LauncherPhase::waiting_for_client));
  EXPECT_TRUE(quits.installed);

  // Still there at the deadline: nothing is downloaded or started.
  const std::size_t before = downloads();
  auto stays = run(fast, [](int) { return true; });
  EXPECT_FALSE(stays.installed);
  EXPECT_EQ(stays.last().message, "Brisel could not close safely: normal shutdown timed out; no installer was started");
  // An unchanged count shows that the wait comes before the download, so a client that stays open
  // costs no transfer.
  EXPECT_EQ(downloads(), before);
}

TEST(UpdateConfiguration, OnlyAnHttpsOriginAndAKey) {
  struct Case {
    const char* origin;
    const char* key;
    bool ok;
  };
  // The scheme and host may be in capitals and the default port may be written out. A path, or
  // even a bare "?" or "#", makes the address more than an origin. A key of whitespace counts as
  // missing, the wide space U+3000 included, while "k" passes because the key isn't parsed here.
  const Case cases[] = {
      {"https://updates.example", "k", true},
      {"https://updates.example/", "k", true},
      {"HTTPS://Updates.Example:443/", "k", true},
      {"http://updates.example/", "k", false},
      {"https://updates.example/v1/", "k", false},
      {"https://updates.example/?", "k", false},
      {"https://updates.example/#", "k", false},
      {"not a url", "k", false},
      {"https://updates.example/", " \t\n\u3000", false},
      {"https://updates.example/", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_configuration(c.origin, c.key).has_value(), c.ok) << c.origin;
  auto config = update_configuration("https://updates.example:8443", "k");
  ASSERT_TRUE(config);
  auto endpoint = resolve_endpoint(config->base_url);
  ASSERT_TRUE(endpoint);
  // The port that isn't the default is kept, and the path is added although the origin had no
  // closing slash. The version placeholder is still unfilled, with its braces percent-encoded as
  // %7B and %7D.
  EXPECT_EQ(endpoint->href(),
            "https://updates.example:8443/v1/updates/desktop/windows/x86_64/nsis/%7B%7Bcurrent_version%7D%7D");
}

TEST(UpdateProgress, Percentages) {
  // The largest 64-bit value makes the multiplication by 100 saturate. For max / 50 of max / 40
  // the product stops at max, and max divided by max / 40 gives 40, where exact arithmetic would
  // give 80.
  const std::uint64_t max = UINT64_MAX;
  EXPECT_EQ(progress_percent(50, 200), std::optional<std::uint8_t>(25));
  EXPECT_EQ(progress_percent(300, 200), std::optional<std::uint8_t>(100));  // a short Content-Length
  // The product saturates: the percentage stays within 0 to 100 even past the 64-bit range.
  EXPECT_EQ(progress_percent(max / 50, max / 40), std::optional<std::uint8_t>(40));
  EXPECT_EQ(progress_percent(max / 2, 1000), std::optional<std::uint8_t>(100));
  // The product saturates at max, and max / max is 1, so even a finished download of this size
  // reads 1 percent.
  EXPECT_EQ(progress_percent(max, max), std::optional<std::uint8_t>(1));
  // A total of 0 gives no percentage, just like an unknown total, so nothing is ever divided by
  // zero.
  EXPECT_EQ(progress_percent(5, 0), std::nullopt);
  EXPECT_EQ(progress_percent(5, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brisel::launcher
