// Sends and receives of a project through the production-service stand-in, run as the page's
// commands run them, with a real gnome-keyring holding the recipient's transport key.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "encrypted_transfer/protocol.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "fakes/production_service/production_service.hpp"
#include "core/runtime/runtime.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "p2p_handoff/app_service.hpp"
#include "transfer_flows/outgoing_send.hpp"
#include "p2p_handoff/pass.hpp"
#include "p2p_handoff/runtime.hpp"
#include "p2p_handoff/signaling_service.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_webrtc/transfer_values.hpp"
#include "unit/p2p_handoff/support.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"
#include "ntfs_mount.hpp"
#include "core/fs_seam.hpp"
#include "core/text.hpp"
#include "platform/safe_fs.hpp"

namespace {

using namespace brisel::encrypted_transfer;
using namespace brisel::testing_support;
using brisel::fakes::ProductionService;
using nlohmann::json;
namespace sb = brisel::session_broker;
namespace fs = std::filesystem;

std::string error_body(const std::string& code) { return json{{"error", {{"code", code}, {"message", "m"}}}}.dump(); }

// One side of a transfer: its own local data (journal and private folders), its broker and its
// peer-to-peer runtime.
struct Side {
  Scratch local;
  std::unique_ptr<JournalShared> shared = std::make_unique<JournalShared>();
  std::shared_ptr<sb::SessionBroker> broker;
  brisel::p2p_handoff::HandoffP2pRuntime runtime;
  // What the flows reported; shared with the contexts made from this side.
  struct Log {
    std::mutex mutex;
    std::vector<TransferProgressEvent> events;
    std::vector<long> waits;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::vector<TransferProgressEvent>& events = log->events;
  std::vector<long>& waits = log->waits;

  FlowContext ctx() {
    JournalContext journal;
    journal.local_data = local.path();
    journal.shared = shared.get();
    FlowContext c = broker_flow_context(journal, broker);
    c.wait = [log = log](std::chrono::milliseconds d) {
      std::lock_guard lock(log->mutex);
      log->waits.push_back(d.count());
    };
    c.emit_progress = [log = log](const TransferProgressEvent& e) {
      std::lock_guard lock(log->mutex);
      log->events.push_back(e);
    };
    c.remove_package = [](const std::string&) { return true; };
    return c;
  }
  fs::path private_root() const { return local.path() / "private-transfer-temp"; }
  std::vector<std::string> journal_records() {
    auto c = ctx();
    auto journal = load_transfer_journal(c.journal);
    std::vector<std::string> out;
    if (journal)
      for (const auto& r : journal->operations) out.push_back(r.operation_id);
    return out;
  }
};

// The byte counts of one phase's events, in order, checked: from 0 to the phase's total, rising,
// one total throughout, and at a bounded pace (far fewer events than 32 or 64 KiB chunks).
std::vector<std::uint64_t> checked_phase(const std::vector<TransferProgressEvent>& events, TransferPhase phase,
                                         std::uint64_t total) {
  std::vector<std::uint64_t> counts;
  for (const auto& e : events)
    if (e.phase == phase) {
      EXPECT_EQ(e.ciphertext_bytes, total);
      counts.push_back(e.completed_bytes);
    }
  EXPECT_GE(counts.size(), 3u) << "progress shown while the phase runs, not only at its ends";
  EXPECT_LE(counts.size(), 2 + total / (1 << 20)) << "one event in each MiB at most";
  if (counts.empty()) return counts;
  EXPECT_EQ(counts.front(), 0u);
  EXPECT_EQ(counts.back(), total);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i - 1], counts[i]) << i;
  return counts;
}

struct StoppedSendWithSession;

class TransferFlowsTest : public testing::Test {
 protected:
  void SetUp() override {
    service = ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    store = brisel::platform::make_secret_service_credential_store();
    sender.broker = broker_for("usr_s", "dev_s");
    recipient.broker = broker_for("usr_r", "dev_r");
    service->control("/__control/relationships", {{"requester_id", "usr_s"}, {"addressee_id", "usr_r"}});
    auto key = ensure_transport_key(*recipient.broker, broker_service_call(recipient.broker));
    ASSERT_TRUE(key) << key.error().code;

    package = scratch / "project-handoff.zip";
    // A prepared package names its source's fingerprint, which a restarted send reads from it.
    entries = {ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":")" + std::string(64, 'a') + R"("}})"),
               ZipEntry::file("Night Drive.flp", pattern_bytes(4096, 1)),
               ZipEntry::file("Audio/kick.wav", pattern_bytes(9 * 1024 * 1024, 2), 0),
               ZipEntry::file("Portable/Night Drive.brisel.flp", pattern_bytes(2048, 3))};
    write_zip(package, entries);
  }
  void TearDown() override {
    for (auto* b : {sender.broker.get(), recipient.broker.get()})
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

  SendRevisionRequest request() const {
    SendRevisionRequest r;
    r.collector_zip_path = package.string();
    r.source_fingerprint_sha256 = std::string(64, 'a');
    r.project_display_name = "Night Drive";
    r.authorization.variant = FriendAuthorization{"usr_r", "dev_r"};
    return r;
  }

  // A send stopped by a refused part, with a session opened for its artifact (empty session id
  // on failure).
  StoppedSendWithSession stop_send_with_session();

  // The received folder holds exactly the package's files.
  void expect_received(const fs::path& folder) {
    for (const auto& e : entries) EXPECT_EQ(read_file(folder / e.name), e.data) << e.name;
  }

  std::unique_ptr<ProductionService> service;
  std::shared_ptr<brisel::platform::CredentialStore> store;
  Side sender, recipient;
  Scratch scratch;
  fs::path package;
  std::vector<ZipEntry> entries;
};

TEST_F(TransferFlowsTest, ARevisionIsSentAndReceivedThroughTheRelay) {
  auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, request());
  ASSERT_TRUE(sent) << sent.error().code << " " << sent.error().message;
  EXPECT_EQ(sent->state, "committed_artifact_relay");
  EXPECT_EQ(sent->total_parts, 2u);
  EXPECT_EQ(sent->completed_parts, 2u);
  EXPECT_TRUE(sender.journal_records().empty());
  EXPECT_TRUE(names_in(sender.private_root()).empty());
  EXPECT_EQ(sender.runtime.active_send_count(), 0u);
  ASSERT_FALSE(sender.events.empty());
  EXPECT_EQ(sender.events.back().completed_parts, 2u);
  EXPECT_EQ(sender.events.back().completed_bytes, sent->ciphertext_bytes);
  // The package's bytes while it is hashed for its manifest and encrypted, the ciphertext's while
  // it is hashed, then the parts as they go up.
  checked_phase(sender.events, TransferPhase::hashing_package, fs::file_size(package));
  checked_phase(sender.events, TransferPhase::encrypting, fs::file_size(package));
  checked_phase(sender.events, TransferPhase::hashing_ciphertext, sent->ciphertext_bytes);
  EXPECT_EQ(sender.events.front().phase, TransferPhase::hashing_package);
  EXPECT_EQ(sender.events.back().phase, TransferPhase::uploading);
  for (const auto& e : sender.events) EXPECT_EQ(e.operation_id, sender.events.front().operation_id);
  // The event's form: the counts as before, the phase beside them.
  EXPECT_EQ(json::parse(brisel::json::write_compact(sender.events.back())),
            (json{{"operation_id", sender.events.back().operation_id},
                  {"completed_parts", 2},
                  {"total_parts", 2},
                  {"completed_bytes", sent->ciphertext_bytes},
                  {"ciphertext_bytes", sent->ciphertext_bytes},
                  {"phase", "uploading"}}));

  json transfers = service->control("/__control/transfers");
  ASSERT_EQ(transfers["drafts"].size(), 1u);
  ASSERT_EQ(transfers["handoffs"].size(), 1u);
  EXPECT_EQ(transfers["artifacts"][0]["state"], "committed");

  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed) << listed.error().code;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].handoff_id, sent->handoff_id);
  EXPECT_EQ((*listed)[0].project.display_name, "Night Drive");
  // The sender has nothing to receive.
  EXPECT_TRUE(list_incoming_handoffs(sender.ctx())->empty());

  const fs::path destination = scratch / "Received Night Drive";
  auto received = download_incoming_handoff(recipient.ctx(), recipient.runtime, (*listed)[0], destination.string());
  ASSERT_TRUE(received) << received.error().code << " " << received.error().message;
  EXPECT_EQ(received->progress.state, "materialized");
  EXPECT_EQ(received->workspace.workspace_path, destination.string());
  EXPECT_EQ(received->workspace.source_fingerprint_sha256, std::string(64, 'a'));
  expect_received(destination);
  ASSERT_FALSE(received->workspace.project_paths.empty());
  for (const auto& p : received->workspace.project_paths) {
    EXPECT_TRUE(p.starts_with(destination.string() + "/")) << p;
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
  }
  EXPECT_TRUE(is_received_workspace(destination));
  EXPECT_FALSE(is_received_workspace(scratch.path()));
  EXPECT_TRUE(recipient.journal_records().empty());
  EXPECT_TRUE(names_in(recipient.private_root()).empty());
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"Received Night Drive", "project-handoff.zip"}));
  ASSERT_FALSE(recipient.events.empty());
  EXPECT_EQ(recipient.events.front().completed_parts, 0u);
  EXPECT_EQ(checked_phase(recipient.events, TransferPhase::downloading, sent->ciphertext_bytes).back(),
            sent->ciphertext_bytes);
  // The ciphertext downloaded, then read while it is decrypted, then the files written.
  std::uint64_t entry_bytes = 0;
  for (const auto& e : entries) entry_bytes += e.data.size();
  EXPECT_EQ(recipient.events.front().phase, TransferPhase::downloading);
  checked_phase(recipient.events, TransferPhase::decrypting, sent->ciphertext_bytes);
  checked_phase(recipient.events, TransferPhase::extracting, entry_bytes);
  EXPECT_EQ(recipient.events.back().phase, TransferPhase::extracting);
  for (const auto& e : recipient.events) EXPECT_EQ(e.operation_id, recipient.events.front().operation_id);
}

// Names that are not UTF-8 at both ends, in the lossless text the page holds them in: a package
// in a data folder so named is sent, and received into a folder so named, at their bytes.
TEST_F(TransferFlowsTest, ARevisionIsSentFromAndReceivedIntoFoldersWhoseNamesAreNotUtf8) {
  using brisel::text::path_from_text;
  using brisel::text::path_text;
  const fs::path data = scratch /
                        "Donn\xe9"
                        "es";
  fs::create_directories(data);
  fs::rename(package, data / "project-handoff.zip");
  auto r = request();
  r.collector_zip_path = path_text(data / "project-handoff.zip");
  auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, r);
  ASSERT_TRUE(sent) << sent.error().code << " " << sent.error().message;
  EXPECT_EQ(sent->state, "committed_artifact_relay");
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed) << listed.error().code;
  ASSERT_EQ(listed->size(), 1u);

  const fs::path chosen = scratch /
                          "R\xe9"
                          "ception";
  fs::create_directories(chosen);
  const fs::path destination = chosen / "Night Drive";
  const std::string text = path_text(destination);  // as the save dialog answers
  ASSERT_NE(text, destination.string());
  auto received = download_incoming_handoff(recipient.ctx(), recipient.runtime, (*listed)[0], text);
  ASSERT_TRUE(received) << received.error().code << " " << received.error().message;
  expect_received(destination);
  EXPECT_EQ(received->workspace.workspace_path, text);
  ASSERT_FALSE(received->workspace.project_paths.empty());
  for (const auto& p : received->workspace.project_paths) {
    EXPECT_TRUE(p.starts_with(text + "/")) << p;
    EXPECT_TRUE(fs::is_regular_file(path_from_text(p))) << p;
  }
  EXPECT_TRUE(is_received_workspace(destination));
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"Donn\xe9"
                                                                "es",
                                                                "R\xe9"
                                                                "ception"}))
      << "nothing was made beside the chosen folder";
  EXPECT_EQ(names_in(chosen), (std::vector<std::string>{"Night Drive"}));
}

TEST_F(TransferFlowsTest, AnInterruptedSendIsListedAndRestartedWithoutASecondDraft) {
  // The second part is refused for good: the send stops after the first commit and one part.
  service->add_fault({{"method", "PUT"},
                      {"path", "/v1/artifacts/*"},
                      {"status", 422},
                      {"skip", 1},
                      {"body", error_body("part_rejected")}});
  auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, request());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().cause_code, "part_rejected");
  EXPECT_EQ(sender.runtime.active_send_count(), 0u);

  auto rows = list_interrupted_transfers(sender.ctx());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].can_restart);
  // The row names the recipient that a restart sends to.
  EXPECT_EQ((*rows)[0].recipient_user_id, "usr_r");
  EXPECT_EQ((*rows)[0].recipient_device_id, "dev_r");
  EXPECT_EQ((*rows)[0].authorization_kind, "friend");
  EXPECT_FALSE((*rows)[0].invite_id);
  // And the source that the retained package was made from, which the page compares with the
  // version it reviews.
  EXPECT_EQ((*rows)[0].source_fingerprint_sha256, std::string(64, 'a'));
  const std::string id = (*rows)[0].operation_id;
  // A second send waits for this one.
  EXPECT_EQ(ensure_outgoing_transfer_available(sender.ctx()).error().code, "outgoing_transfer_pending");

  // The reply of the commit that completes the send is lost; the next restart finds it committed.
  service->add_fault({{"method", "POST"}, {"path", "/v1/artifacts/*"}, {"drop_reply", true}, {"skip", 1}});
  auto restarted = restart_interrupted_transfer(sender.ctx(), sender.runtime, id);
  ASSERT_TRUE(restarted) << restarted.error().code << " " << restarted.error().cause_code.value_or("");
  ASSERT_EQ(restarted->direction, "outgoing");
  EXPECT_EQ(restarted->progress->state, "committed_artifact_relay");
  EXPECT_TRUE(sender.journal_records().empty());

  json transfers = service->control("/__control/transfers");
  EXPECT_EQ(transfers["drafts"].size(), 1u);
  ASSERT_EQ(transfers["handoffs"].size(), 1u);
  // Each part went up once: the first run's part was not sent again.
  std::size_t part_puts = 0;
  for (const auto& r : service->requests())
    if (r["method"] == "PUT" && r["path"].get<std::string>().find("/parts/") != std::string::npos &&
        r["body_bytes"].get<std::uint64_t>() > 0)
      ++part_puts;
  EXPECT_EQ(part_puts, 3u);  // part 0, the refused part 1, part 1 again
}

// A link made with the default limit of one claim is exhausted by its claim; the claimant can
// still be sent to, and a send stopped on its way is listed with the invite and claim it goes with.
TEST_F(TransferFlowsTest, TheClaimOfAnExhaustedLinkIsSentToAndItsStoppedSendNamesTheClaim) {
  auto token = [&](const char* user, const char* device) {
    return service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}})["access_token"]
        .get<std::string>();
  };
  int status = 0;
  json created = service->call("POST", "/v1/handoff-invites", token("usr_s", "dev_s"),
                               {{"ttl", "10m"}, {"max_claims", 1}}, &status)["data"];
  ASSERT_EQ(status, 201) << created;
  json claim = service->call("POST", "/v1/handoff-claims", token("usr_r", "dev_r"), {{"code", created["code"]}},
                             &status)["data"];
  ASSERT_EQ(status, 201) << claim;
  ASSERT_EQ(service->call("GET", "/v1/handoff-invites", token("usr_s", "dev_s"))["data"]["invites"][0]["status"],
            "exhausted");

  service->add_fault({{"method", "PUT"},
                      {"path", "/v1/artifacts/*"},
                      {"status", 422},
                      {"skip", 1},
                      {"body", error_body("part_rejected")}});
  SendRevisionRequest r = request();
  r.authorization.variant = QuickHandoffAuthorization{created["invite"]["id"], claim["claim_id"], "usr_r", "dev_r"};
  auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, r);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().cause_code, "part_rejected") << "the preflight and draft were accepted";

  auto rows = list_interrupted_transfers(sender.ctx());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].authorization_kind, "quick_handoff");
  EXPECT_EQ((*rows)[0].invite_id, created["invite"]["id"].get<std::string>());
  EXPECT_EQ((*rows)[0].claim_id, claim["claim_id"].get<std::string>());
  EXPECT_EQ((*rows)[0].recipient_user_id, "usr_r");
  EXPECT_FALSE((*rows)[0].project_id) << "a first send names no project";
}

TEST_F(TransferFlowsTest, CancelOfAnUncommittedSendRemovesItsRecord) {
  service->add_fault(
      {{"method", "PUT"}, {"path", "/v1/artifacts/*"}, {"status", 422}, {"body", error_body("part_rejected")}});
  ASSERT_FALSE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  const auto ids = sender.journal_records();
  ASSERT_EQ(ids.size(), 1u);
  auto cancelled = cancel_interrupted_transfer(sender.ctx(), ids[0]);
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_TRUE(sender.journal_records().empty());
  EXPECT_TRUE(names_in(sender.private_root()).empty());
  EXPECT_TRUE(ensure_outgoing_transfer_available(sender.ctx()));
}

TEST_F(TransferFlowsTest, ASendRefusedAtItsStartRemovesOnlyAPackageThatNoRecordHolds) {
  auto ctx = sender.ctx();
  ctx.remove_package = [](const std::string& p) { return fs::remove(p); };
  service->add_fault(
      {{"method", "PUT"}, {"path", "/v1/artifacts/*"}, {"status", 422}, {"body", error_body("part_rejected")}});
  ASSERT_FALSE(send_encrypted_revision(ctx, sender.runtime, request()));
  // A second send is refused while the first one waits; its package has no record to keep it.
  const fs::path second = scratch / "second-handoff.zip";
  fs::copy_file(package, second);
  SendRevisionRequest r = request();
  r.collector_zip_path = second.string();
  auto refused = send_encrypted_revision(ctx, sender.runtime, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "outgoing_transfer_pending");
  EXPECT_FALSE(fs::exists(second));
  // The package of the waiting send is kept for it, whoever asks to send it again.
  EXPECT_EQ(send_encrypted_revision(ctx, sender.runtime, request()).error().code, "outgoing_transfer_pending");
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(sender.journal_records().size(), 1u);
}

TEST_F(TransferFlowsTest, APackageWhoseManifestCannotFitIsRefusedBeforeTheService) {
  // Legal for the scan, but each entry is a line of the manifest: about 1.2 MB of them.
  std::vector<ZipEntry> many = entries;
  for (int i = 0; i < 7000; ++i)
    many.push_back(
        ZipEntry::file("Samples/" + std::string(90, 'a' + i % 26) + "-" + std::to_string(i) + ".wav", "", 0));
  write_zip(package, many);
  service->control("/__control/requests/clear", json::object());
  auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, request());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), failures::manifest_too_large());
  EXPECT_EQ(sent.error().cause_code, "handoff_manifest_over_1_mib");
  EXPECT_TRUE(service->requests().empty()) << service->requests().dump();
}

TEST_F(TransferFlowsTest, CancelRefusesARunningTransferAndTouchesNothingOfIt) {
  auto ctx = sender.ctx();
  ctx.remove_package = [](const std::string& p) { return fs::remove(p); };
  for (const auto direction : {TransferDirection::outgoing, TransferDirection::incoming}) {
    SCOPED_TRACE(direction == TransferDirection::outgoing ? "outgoing" : "incoming");
    // What a running send or receive holds: its package and the flushed temporary of an
    // authority being written, or its recorded staging folder.
    const fs::path zip = scratch / "running.zip";
    fs::copy_file(package, zip, fs::copy_options::overwrite_existing);
    SendRevisionRequest r = request();
    r.collector_zip_path = zip.string();
    const fs::path staging = scratch / ".brisel-materializing-running";
    const auto payload = direction == TransferDirection::outgoing
                             ? build_outgoing_journal_payload(r)
                             : build_incoming_journal_payload(IncomingHandoff{}, (scratch / "Running").string());
    auto id = begin_transfer_operation(ctx.journal, direction, "usr_s", "dev_s", "Night Drive", payload);
    ASSERT_TRUE(id);
    const fs::path folder = *private_transfer_dir(ctx.journal, *id);
    const fs::path held = direction == TransferDirection::outgoing ? folder / "outgoing-authority.tmp-running"
                                                                   : staging / "Night Drive.flp";
    write_file(held, "in use");
    if (direction == TransferDirection::incoming)
      write_file(folder / "incoming-staging.json",
                 json{{"staging", staging.string()}, {"destination", (scratch / "Running").string()}}.dump());
    const std::size_t requests = service->requests().size();

    auto refused = cancel_interrupted_transfer(ctx, *id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "transfer_operation_not_restartable");
    EXPECT_TRUE(fs::exists(zip));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(service->requests().size(), requests);
    EXPECT_EQ(find_transfer_operation(ctx.journal, *id)->state, TransferState::in_progress);

    // Once interrupted, the same cancel clears it.
    ASSERT_EQ(*mark_transfers_interrupted(ctx.journal), 1u);
    auto cancelled = cancel_interrupted_transfer(ctx, *id);
    ASSERT_TRUE(cancelled) << cancelled.error().code;
    EXPECT_EQ(cancelled->state, "cancelled");
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(fs::exists(zip), direction == TransferDirection::incoming);
    EXPECT_TRUE(sender.journal_records().empty());
  }
}

TEST_F(TransferFlowsTest, AFlowThatThrowsLeavesItsRecordInterrupted) {
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  auto throwing = [](FlowContext c) {
    c.call = [](const std::string&, const std::string&, const sb::Headers&, std::optional<std::string>,
                std::optional<std::size_t>) -> sb::BrokerResult<sb::ServiceResponse> {
      throw std::runtime_error("the connection broke");
    };
    return c;
  };
  struct Case {
    const char* name;
    Side* side;
    std::function<void(const FlowContext&)> flow;
  };
  const std::vector<Case> cases = {
      {"send", &sender, [&](const FlowContext& c) { (void)send_encrypted_revision(c, sender.runtime, request()); }},
      {"receive", &recipient,
       [&](const FlowContext& c) {
         (void)download_incoming_handoff(c, recipient.runtime, (*listed)[0], (scratch / "Received").string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.flow(throwing(c.side->ctx())), std::runtime_error);
    auto rows = list_interrupted_transfers(c.side->ctx());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const std::string id = (*rows)[0].operation_id;
    // A restart that throws is settled the same way.
    EXPECT_THROW((void)restart_interrupted_transfer(throwing(c.side->ctx()), c.side->runtime, id), std::runtime_error);
    EXPECT_EQ(find_transfer_operation(c.side->ctx().journal, id)->state, TransferState::interrupted);
    ASSERT_TRUE(cancel_interrupted_transfer(c.side->ctx(), id));
    EXPECT_TRUE(c.side->journal_records().empty());
  }
  EXPECT_TRUE(ensure_outgoing_transfer_available(sender.ctx()));
}

TEST_F(TransferFlowsTest, ASendWhoseCommitRepliesAreLostIsReportedCommittedByCancel) {
  // A plain send, and a remote render's input (its record names the render's operation): once
  // committed, either is settled by the cancel as a completed send, its package with it.
  for (const bool render_input : {false, true}) {
    SCOPED_TRACE(render_input ? "render input" : "plain send");
    sender.waits.clear();
    const std::size_t handoffs = service->control("/__control/transfers")["handoffs"].size();
    // Every reply to the completing commit is lost and the reconciliation is unreachable: the
    // send retries, reconnects and then gives up without knowing that it was committed.
    service->add_fault(
        {{"method", "POST"}, {"path", "/v1/artifacts/*"}, {"drop_reply", true}, {"skip", 1}, {"times", 100}});
    // The first run's reconciliation and upload progress are answered; later reads are not.
    service->add_fault({{"method", "GET"},
                        {"path", "/v1/artifacts/*"},
                        {"status", 503},
                        {"times", 100},
                        {"skip", 2},
                        {"body", error_body("server_unavailable")}});
    const fs::path zip = scratch / "sent.zip";
    fs::copy_file(package, zip, fs::copy_options::overwrite_existing);
    SendRevisionRequest r = request();
    r.collector_zip_path = zip.string();
    auto ctx = sender.ctx();
    ctx.remove_package = [](const std::string& p) { return fs::remove(p); };
    auto sent = send_encrypted_revision(ctx, sender.runtime, r);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, "transfer_outcome_unknown");
    // The commit's retries, then the seven reconnect rounds, then the second run's commit retries.
    const std::vector<long> schedule = {500, 1000, 2000, 4000, 8000, 16000};
    ASSERT_EQ(sender.waits.size(), 12u) << testing::PrintToString(sender.waits);
    EXPECT_EQ(std::vector<long>(sender.waits.begin(), sender.waits.begin() + 6), schedule);
    EXPECT_EQ(std::vector<long>(sender.waits.begin() + 6, sender.waits.begin() + 12), schedule);
    EXPECT_EQ(sender.runtime.active_send_count(), 0u);
    const auto ids = sender.journal_records();
    ASSERT_EQ(ids.size(), 1u);
    if (render_input) {
      auto guard = lock_transfer_journal(ctx.journal);
      ASSERT_TRUE(guard);
      auto journal = load_transfer_journal(ctx.journal);
      ASSERT_TRUE(journal);
      journal->operations[0].payload.tree()["remote_render_operation_id"] = "3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f";
      ASSERT_TRUE(save_transfer_journal(ctx.journal, *journal));
    }

    service->control("/__control/faults/clear", json::object());
    auto cancelled = cancel_interrupted_transfer(ctx, ids[0]);
    ASSERT_TRUE(cancelled) << cancelled.error().code;
    EXPECT_EQ(cancelled->state, "already_committed");
    EXPECT_EQ(cancelled->progress->state, "committed_artifact_relay");
    // The committed send is settled as a completed one: its record, folder and package go, and
    // the next send may start.
    EXPECT_TRUE(sender.journal_records().empty());
    EXPECT_TRUE(names_in(sender.private_root()).empty());
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_TRUE(ensure_outgoing_transfer_available(ctx));
    EXPECT_EQ(service->control("/__control/transfers")["handoffs"].size(), handoffs + 1);
  }
}

// A send stopped by a refused part after it had opened a peer-to-peer session for its artifact:
// its operation id and its authority's path and record (the session not yet recorded in it).
struct StoppedSendWithSession {
  std::string operation_id;
  fs::path authority_path;
  OutgoingAuthority authority;
  std::string session_id;
  // Records the given session in the authority, as the send's session step does.
  void record(const std::string& id, std::uint32_t generation) const {
    OutgoingAuthority a = authority;
    a.session_id = id;
    a.generation = generation;
    a.phase = OutgoingPhase::p2p_pending;
    ASSERT_TRUE(write_outgoing_authority(authority_path, a));
  }
};

StoppedSendWithSession TransferFlowsTest::stop_send_with_session() {
  StoppedSendWithSession out;
  service->add_fault(
      {{"method", "PUT"}, {"path", "/v1/artifacts/*"}, {"status", 422}, {"body", error_body("part_rejected")}});
  if (send_encrypted_revision(sender.ctx(), sender.runtime, request())) return out;
  const auto ids = sender.journal_records();
  if (ids.size() != 1) return out;
  out.operation_id = ids[0];
  out.authority_path = *private_transfer_dir(sender.ctx().journal, ids[0]) / outgoing_authority_file_name;
  auto loaded = load_outgoing_authority_with_recovery(out.authority_path);
  if (!loaded || !*loaded) return out;
  out.authority = **loaded;
  auto opened = sb::authorized_request(
      *sender.broker, "POST", "/v1/p2p/sessions",
      {{"Content-Type", "application/json"}, {"Idempotency-Key", "handoff-p2p-" + out.authority.artifact_id}},
      json{{"artifact_id", out.authority.artifact_id}, {"target_device_id", "dev_r"}, {"render_job", nullptr}}.dump(),
      std::nullopt);
  if (opened && opened->status == 201) out.session_id = json::parse(opened->body)["data"]["session_id"];
  return out;
}

TEST_F(TransferFlowsTest, CancelOfASendWithASessionWithdrawsTheSessionFirst) {
  auto stopped = stop_send_with_session();
  ASSERT_FALSE(stopped.session_id.empty());
  const std::vector<std::string> ids{stopped.operation_id};
  auto session_state = [&] {
    for (const auto& s : service->control("/__control/p2p/sessions"))
      if (s["session_id"] == stopped.session_id) return s["state"].get<std::string>();
    return std::string("missing");
  };
  struct Step {
    std::string recorded_session;
    std::uint32_t generation;
    std::string code;
    std::string message;
  };
  const std::vector<Step> refused = {
      // The service knows no such session: its outcome is still open.
      {"p2p_unknown", 1, "transfer_outcome_unknown",
       "The Handoff artifact outcome must be reconciled before cancellation."},
      // The service's session is older than the one recorded: not this send's.
      {stopped.session_id, 5, "package_integrity_mismatch",
       "The encrypted package did not pass integrity verification."},
  };
  for (const auto& step : refused) {
    stopped.record(step.recorded_session, step.generation);
    auto cancelled = cancel_interrupted_transfer(sender.ctx(), stopped.operation_id);
    ASSERT_FALSE(cancelled) << step.recorded_session;
    EXPECT_EQ(cancelled.error().code, step.code);
    EXPECT_EQ(cancelled.error().message, step.message);
    EXPECT_EQ(sender.journal_records(), ids);
  }
  // The refused read withdrew the running session all the same; a withdrawn session may be
  // cancelled, and the record goes with it.
  EXPECT_EQ(session_state(), "revoked");
  stopped.record(stopped.session_id, 1);
  auto cancelled = cancel_interrupted_transfer(sender.ctx(), stopped.operation_id);
  ASSERT_TRUE(cancelled) << cancelled.error().code << " " << cancelled.error().message;
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_TRUE(sender.journal_records().empty());
  EXPECT_TRUE(names_in(sender.private_root()).empty());
}

TEST_F(TransferFlowsTest, CancelOfASendWhoseSessionFellBackWaitsForTheRelayOutcome) {
  auto stopped = stop_send_with_session();
  ASSERT_FALSE(stopped.session_id.empty());
  stopped.record(stopped.session_id, 1);
  ASSERT_TRUE(service->control("/__control/p2p/relay-commit", {{"session_id", stopped.session_id}})["found"]);
  auto cancelled = cancel_interrupted_transfer(sender.ctx(), stopped.operation_id);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "transfer_outcome_unknown");
  EXPECT_EQ(cancelled.error().message, "The relay Handoff outcome must be reconciled before cancellation.");
  EXPECT_EQ(sender.journal_records(), std::vector<std::string>{stopped.operation_id});
}

TEST_F(TransferFlowsTest, AReceiveIntoAnExistingFolderWaitsForANewDestination) {
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  const fs::path destination = scratch / "Taken";
  fs::create_directories(destination);
  auto received = download_incoming_handoff(recipient.ctx(), recipient.runtime, (*listed)[0], destination.string());
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message, "Choose a new destination folder.");
  auto relative = download_incoming_handoff(recipient.ctx(), recipient.runtime, (*listed)[0], "Relative/Folder");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Choose a new destination folder.");

  auto rows = list_interrupted_transfers(recipient.ctx());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  fs::remove(destination);
  auto restarted = restart_interrupted_transfer(recipient.ctx(), recipient.runtime, (*rows)[0].operation_id);
  ASSERT_TRUE(restarted) << restarted.error().code << " " << restarted.error().message;
  EXPECT_EQ(restarted->direction, "incoming");
  expect_received(destination);
  auto dropped = cancel_interrupted_transfer(recipient.ctx(), (*rows)[1].operation_id);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(recipient.journal_records().empty());
}

TEST_F(TransferFlowsTest, AReceiveCutOffAfterItsFolderWasInPlaceCompletesFromItsRecord) {
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  const IncomingHandoff handoff = (*listed)[0];
  const fs::path destination = scratch / "Received";
  auto ctx = recipient.ctx();

  // The download runs as the command runs it, and the client goes before it settles.
  auto id = begin_transfer_operation(ctx.journal, TransferDirection::incoming, "usr_r", "dev_r", "Night Drive",
                                     build_incoming_journal_payload(handoff, destination.string()));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_incoming_download(ctx, recipient.runtime, handoff, destination.string(), *id));
  ASSERT_EQ(*mark_transfers_interrupted(ctx.journal), 1u);
  const std::size_t downloads =
      service->requests_to("POST", "/v1/artifacts/" + handoff.artifact.id + "/download").size();

  auto restarted = restart_interrupted_transfer(ctx, recipient.runtime, *id);
  ASSERT_TRUE(restarted) << restarted.error().code << " " << restarted.error().message;
  EXPECT_EQ(restarted->result->workspace.workspace_path, destination.string());
  expect_received(destination);
  EXPECT_TRUE(recipient.journal_records().empty());
  // Nothing was fetched again.
  EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + handoff.artifact.id + "/download").size(), downloads);
}

TEST_F(TransferFlowsTest, LeftoversOfAKilledReceiveAreRemovedByRestartAndCancel) {
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  const IncomingHandoff handoff = (*listed)[0];
  auto ctx = recipient.ctx();

  // Two killed receives: each left a staging folder beside its destination and a work file.
  std::vector<std::string> ids;
  for (const char* name : {"First", "Second"}) {
    auto id = begin_transfer_operation(ctx.journal, TransferDirection::incoming, "usr_r", "dev_r", "Night Drive",
                                       build_incoming_journal_payload(handoff, (scratch / name).string()));
    ASSERT_TRUE(id);
    const fs::path folder = *private_transfer_dir(ctx.journal, *id);
    const fs::path staging = scratch / (std::string(".brisel-materializing-") + name);
    write_file(staging / "Night Drive.flp", "partial");
    write_file(folder / "incoming-staging.json",
               json{{"staging", staging.string()}, {"destination", (scratch / name).string()}}.dump());
    write_file(folder / (handoff.artifact.id + "-0000-download.age"), std::string(1000, 'x'));
    ids.push_back(*id);
  }
  ASSERT_EQ(*mark_transfers_interrupted(ctx.journal), 2u);

  // A restart whose download fails still removed the earlier run's staging folder and work file.
  service->add_fault({{"method", "GET"},
                      {"path", "/v1/artifacts/" + handoff.artifact.id + "/content"},
                      {"status", 404},
                      {"body", error_body("artifact_not_found")}});
  ASSERT_FALSE(restart_interrupted_transfer(ctx, recipient.runtime, ids[0]));
  EXPECT_FALSE(fs::exists(scratch / ".brisel-materializing-First"));
  EXPECT_TRUE(names_in(*private_transfer_dir(ctx.journal, ids[0])).empty());
  ASSERT_TRUE(restart_interrupted_transfer(ctx, recipient.runtime, ids[0]));
  expect_received(scratch / "First");

  ASSERT_TRUE(cancel_interrupted_transfer(ctx, ids[1]));
  EXPECT_FALSE(fs::exists(scratch / ".brisel-materializing-Second"));
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"First", "project-handoff.zip"}));
  EXPECT_TRUE(recipient.journal_records().empty());
}

// A folder of the user's that takes the destination's name while the package is put together is
// left as it is, and is never taken for the received folder: the receive fails, its Restart fails
// the same way until that folder is moved away, and the Restart after that receives the package.
TEST_F(TransferFlowsTest, AFolderThatTakesTheNameBeforeTheRenameIsNeverReportedAsReceived) {
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  const fs::path destination = scratch / "Received";
  auto ctx = recipient.ctx();
  // The last extraction event comes once every entry is written, before the rename.
  ctx.emit_progress = [&](const TransferProgressEvent& e) {
    if (e.phase == TransferPhase::extracting && e.completed_bytes == e.ciphertext_bytes)
      write_file(destination / "mine.txt", "mine");
  };
  auto received = download_incoming_handoff(ctx, recipient.runtime, (*listed)[0], destination.string());
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().code, "materialization_failed");
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"mine.txt"});
  auto rows = list_interrupted_transfers(recipient.ctx());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);

  for (int again = 0; again < 2; ++again) {
    auto restarted = restart_interrupted_transfer(recipient.ctx(), recipient.runtime, (*rows)[0].operation_id);
    ASSERT_FALSE(restarted) << "the user's folder reported as the received one";
    EXPECT_EQ(restarted.error().code, "materialization_failed");
    EXPECT_EQ(restarted.error().message, "Choose a new destination folder.");
    EXPECT_EQ(names_in(destination), std::vector<std::string>{"mine.txt"});
  }
  fs::remove_all(destination);
  auto restarted = restart_interrupted_transfer(recipient.ctx(), recipient.runtime, (*rows)[0].operation_id);
  ASSERT_TRUE(restarted) << restarted.error().code << " " << restarted.error().message;
  expect_received(destination);
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"Received", "project-handoff.zip"}));
  EXPECT_TRUE(recipient.journal_records().empty());
}

// A package name that the destination's file system cannot hold (NTFS that folds letter case)
// fails the receive with the entries named; a Restart into the same folder fails the same way
// without downloading the package again, until the folder's file system can hold the names.
TEST_F(TransferFlowsTest, ANameTheDestinationCannotHoldIsNamedAndNotDownloadedAgain) {
  std::string why;
  auto ntfs = NtfsMount::make(why, "ignore_case");
  if (!ntfs) GTEST_SKIP() << why;
  entries.push_back(ZipEntry::file("Audio/Kick.wav", pattern_bytes(1024, 5)));
  write_zip(package, entries);
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  const IncomingHandoff handoff = (*listed)[0];
  auto downloads = [&] {
    return service->requests_to("POST", "/v1/artifacts/" + handoff.artifact.id + "/download").size();
  };
  const fs::path projects = ntfs->path() / "Projects";
  fs::create_directories(projects);
  const std::string detail = "The file system of this folder (" + brisel::platform::file_system_type(projects) +
                             ") cannot hold the entry \"Audio/Kick.wav\" beside \"Audio/kick.wav\": it does not "
                             "tell their names apart.";

  auto received =
      download_incoming_handoff(recipient.ctx(), recipient.runtime, handoff, (projects / "Night Drive").string());
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().code, "materialization_failed");
  EXPECT_EQ(received.error().detail, detail);
  EXPECT_EQ(downloads(), 1u);
  auto rows = list_interrupted_transfers(recipient.ctx());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto restarted = restart_interrupted_transfer(recipient.ctx(), recipient.runtime, (*rows)[0].operation_id);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().code, "materialization_failed");
  EXPECT_EQ(restarted.error().detail, detail);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(names_in(projects).empty());

  // The same path on a file system that holds both names (the volume gone, a folder of the local
  // disk in its place): the Restart downloads the package and receives it.
  const fs::path volume = ntfs->path();
  ntfs.reset();
  fs::create_directories(projects);
  restarted = restart_interrupted_transfer(recipient.ctx(), recipient.runtime, (*rows)[0].operation_id);
  ASSERT_TRUE(restarted) << restarted.error().code << " " << restarted.error().detail.value_or("");
  expect_received(projects / "Night Drive");
  EXPECT_EQ(downloads(), 2u);
  EXPECT_TRUE(recipient.journal_records().empty());
  fs::remove_all(volume.parent_path());
}

// A producer's Windows partition (NTFS through FUSE) as the destination and as the client's own
// data folder (journal, records, state files): received at the first try with one download, and
// through a Restart; a damaged journal there is set aside as on any disk.
TEST_F(TransferFlowsTest, AReceiveLandsOnAnNtfsPartitionAtTheFirstTryAndThroughARestart) {
  std::string why;
  auto ntfs = NtfsMount::make(why);
  if (!ntfs) GTEST_SKIP() << why;
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  const IncomingHandoff handoff = (*listed)[0];
  auto ctx = recipient.ctx();
  ctx.journal.local_data = ntfs->path() / "Brisel";
  fs::create_directories(ctx.journal.local_data);
  const fs::path projects = ntfs->path() / "Projects";
  auto downloads = [&] {
    return service->requests_to("POST", "/v1/artifacts/" + handoff.artifact.id + "/download").size();
  };

  auto received = download_incoming_handoff(ctx, recipient.runtime, handoff, (projects / "Night Drive").string());
  ASSERT_TRUE(received) << received.error().code << " " << received.error().message << " "
                        << received.error().detail.value_or("");
  expect_received(projects / "Night Drive");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(names_in(projects), (std::vector<std::string>{"Night Drive"}));

  // A receive the client left before it ran: its Restart receives it with one download more.
  auto id = begin_transfer_operation(ctx.journal, TransferDirection::incoming, "usr_r", "dev_r", "Night Drive",
                                     build_incoming_journal_payload(handoff, (projects / "Again").string()));
  ASSERT_TRUE(id);
  ASSERT_EQ(*mark_transfers_interrupted(ctx.journal), 1u);
  auto restarted = restart_interrupted_transfer(ctx, recipient.runtime, *id);
  ASSERT_TRUE(restarted) << restarted.error().code << " " << restarted.error().message << " "
                         << restarted.error().detail.value_or("");
  expect_received(projects / "Again");
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(names_in(projects), (std::vector<std::string>{"Again", "Night Drive"}));
  auto journal = load_transfer_journal(ctx.journal);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->operations.empty());
  EXPECT_TRUE(names_in(ctx.journal.local_data / "private-transfer-temp").empty());

  // A damaged journal found at the start is moved aside with the private folders, under new names
  // (renames that must not replace), and the client goes on with an empty one.
  write_file(transfer_journal_path(ctx.journal), "{");
  auto recovered = recover_transfer_journal(ctx.journal);
  ASSERT_TRUE(recovered) << recovered.error().code << " " << recovered.error().message;
  EXPECT_FALSE(ctx.journal.shared->disabled.load());
  // The journal file and the folder of private work files, each under a name of its own.
  std::vector<std::string> set_aside;
  for (const auto& name : names_in(ctx.journal.local_data))
    if (name.find("corrupt-") != std::string::npos) set_aside.push_back(name.substr(0, name.find("corrupt-")));
  EXPECT_EQ(set_aside, (std::vector<std::string>{"private-transfer-temp.", "transfer-journal.json."}));
}

// A destination whose file system cannot put a folder in place without replacing what is there
// is refused before anything is downloaded, with the file system named.
TEST_F(TransferFlowsTest, ADestinationThatCannotTakeTheReceivedFolderIsRefusedBeforeTheDownload) {
  ASSERT_TRUE(send_encrypted_revision(sender.ctx(), sender.runtime, request()));
  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  brisel::fs_seam::FaultyFileSystem refusing;
  refusing.fail_every(brisel::fs_seam::Op::rename_no_replace, EINVAL);
  auto ctx = recipient.ctx();
  ctx.journal.fs = &refusing;
  const fs::path destination = scratch / "Share" / "Night Drive";
  auto received = download_incoming_handoff(ctx, recipient.runtime, (*listed)[0], destination.string());
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().code, "materialization_failed");
  EXPECT_EQ(received.error().message, "Choose a new destination folder.");
  EXPECT_EQ(received.error().detail, "The file system of this folder (" +
                                         brisel::platform::file_system_type(scratch.path()) +
                                         ") cannot put a received folder in place without replacing what is there.");
  EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/" + (*listed)[0].artifact.id + "/download").empty());
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"project-handoff.zip"}));
}

}  // namespace

namespace {

namespace ph = brisel::p2p_handoff;

// A handoff committed peer to peer is opened from the recipient's custody: the test sends the
// revision through the relay, keeps the relay's ciphertext as what a peer-to-peer receive would
// have left in custody (binding receipt-ready, authority not yet), restores custody as at a start
// and then marks the artifact committed over TURN.
class CustodyOpeningTest : public TransferFlowsTest {
 protected:
  struct Retained {
    IncomingHandoff handoff;
    fs::path folder;
    std::string ciphertext;
  };
  Retained retain(const std::string& committed_transport) {
    auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, request());
    EXPECT_TRUE(sent);
    auto listed = list_incoming_handoffs(recipient.ctx());
    EXPECT_TRUE(listed && listed->size() == 1u);
    Retained r{(*listed)[0], {}, {}};
    const auto& artifact = r.handoff.artifact;
    auto reply =
        recipient.ctx().call("POST", "/v1/artifacts/" + artifact.id + "/download", {}, std::nullopt, std::nullopt);
    EXPECT_TRUE(reply);
    json metadata = json::parse(reply->body)["data"];
    const fs::path fetched = scratch / "fetched.age";
    auto got = download_artifact_ciphertext(recipient.ctx().call, artifact.id, artifact.ciphertext_bytes,
                                            metadata["ciphertext_sha256"].get<std::string>(), fetched);
    EXPECT_TRUE(got);
    r.ciphertext = read_file(fetched);

    auto a = brisel::custody_testing::authority("s_p2p", artifact.id, r.ciphertext.size(), false);
    a.recipient_user_id = "usr_r";
    a.recipient_device_id = "dev_r";
    a.declaration = {artifact.id, r.ciphertext.size(), metadata["ciphertext_sha256"].get<std::string>(),
                     "brisel-age-x25519-v1"};
    ph::CustodyDisk disk = ph::CustodyDisk::real(recipient.local.path());
    disk.report = [](std::string_view) {};
    const fs::path root = *ph::p2p_custody_root(disk);
    r.folder = brisel::custody_testing::build_folder(
        root, {"p2p-s_p2p", a, brisel::custody_testing::binding_for(a, true), r.ciphertext, std::nullopt});
    EXPECT_TRUE(ph::recover_p2p_handoff_custody(recipient.runtime.custody(), disk));
    EXPECT_TRUE(*recipient.runtime.retained_custody(artifact.id));
    if (!committed_transport.empty())
      service->control("/__control/artifacts/" + artifact.id + "/commit",
                       {{"committed_transport", committed_transport}});
    return r;
  }
  std::optional<ph::HandoffCustodyBinding> authority_of(const Retained& r) {
    return ph::read_handoff_authority_file(brisel::fs_seam::real(), r.folder / ph::authority_file_name);
  }
};

TEST_F(CustodyOpeningTest, APeerToPeerHandoffOpensFromCustodyAndItsFolderGoes) {
  auto r = retain("p2p_turn");
  ASSERT_FALSE(authority_of(r)->receipt_ready);

  // A run that fails after the checks keeps the entry, with its authority now final.
  const fs::path unusable = scratch / "missing-parent" / "deeper" / "Night Drive";
  ASSERT_TRUE(fs::create_directories(scratch / "missing-parent"));
  write_file(scratch / "missing-parent" / "deeper", "a file where the folder's parent should be");
  auto failed = download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff, unusable.string());
  ASSERT_FALSE(failed);
  auto final_authority = authority_of(r);
  ASSERT_TRUE(final_authority);
  EXPECT_TRUE(final_authority->receipt_ready);
  EXPECT_EQ(final_authority->selected_transport, brisel::p2p_transport::P2pTransport::p2p_turn);
  EXPECT_TRUE((*recipient.runtime.retained_custody(r.handoff.artifact.id))->finalised);
  EXPECT_EQ(read_file(r.folder / "ciphertext.age"), r.ciphertext) << "the retained ciphertext stays for a later run";

  recipient.events.clear();
  const std::size_t requests_before = service->requests().size();
  const fs::path destination = scratch / "Received Night Drive";
  auto received = download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff, destination.string());
  ASSERT_TRUE(received) << received.error().code << " " << received.error().message;
  expect_received(destination);
  // One download report for the retained ciphertext, nothing downloaded; then its decryption and
  // the files written.
  const json requests = service->requests();
  for (std::size_t i = requests_before; i < requests.size(); ++i)
    EXPECT_FALSE(requests[i]["path"].get<std::string>().ends_with("/content")) << "no relay request";
  std::vector<TransferProgressEvent> downloads;
  for (const auto& e : recipient.events)
    if (e.phase == TransferPhase::downloading) downloads.push_back(e);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].completed_parts, 1u);
  EXPECT_EQ(downloads[0].completed_bytes, r.ciphertext.size());
  EXPECT_EQ(recipient.events.front(), downloads[0]);
  EXPECT_EQ(recipient.events.back().phase, TransferPhase::extracting);
  EXPECT_FALSE(fs::exists(r.folder));
  EXPECT_FALSE(*recipient.runtime.retained_custody(r.handoff.artifact.id));
}

TEST_F(CustodyOpeningTest, TheRetainedCopyMustBeWhatTheServiceCommitted) {
  auto r = retain("p2p_direct");
  auto other =
      download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff, (scratch / "Received").string());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "package_integrity_mismatch") << "received over TURN, committed as direct";
  EXPECT_TRUE(fs::exists(r.folder / "ciphertext.age"));
  EXPECT_FALSE(fs::exists(scratch / "Received"));

  ASSERT_TRUE(
      ph::release_retained_custody(recipient.runtime.custody(), brisel::fs_seam::real(), r.handoff.artifact.id));
  auto unavailable =
      download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff, (scratch / "Received").string());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, "p2p_ciphertext_unavailable");
}

TEST_F(CustodyOpeningTest, ARelayCommitReleasesAMatchingRetainedCopyAndDownloads) {
  auto r = retain("");
  const fs::path destination = scratch / "Received Night Drive";
  auto received = download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff, destination.string());
  ASSERT_TRUE(received) << received.error().code << " " << received.error().message;
  expect_received(destination);
  EXPECT_FALSE(fs::exists(r.folder));
  EXPECT_FALSE(*recipient.runtime.retained_custody(r.handoff.artifact.id));
  EXPECT_GT(recipient.events.size(), 1u) << "the relay's download reports each piece";
}

}  // namespace

namespace {

namespace ph = brisel::p2p_handoff;
using brisel::p2p_transport::P2pSessionDescriptor;

// The send's peer-to-peer road: a scripted road that records the sessions it is handed (and the
// authority on disk at that moment), or the real data channel to a recipient whose custody pass
// receives on a thread of its own.
class P2pRoadTest : public TransferFlowsTest {
 protected:
  struct Handed {
    P2pSessionDescriptor session;
    std::optional<OutgoingAuthority> authority;
    std::optional<brisel::p2p_handoff::ActiveP2pSend> registered;
    bool cancel_shared = false;  // the road watches the flag that the page's cancel sets
  };
  std::vector<Handed> handed;
  std::vector<std::size_t> prepared_with_sessions;  // the service's session count at each preparation

  // A road that answers `outcome` for every session it is handed.
  FlowContext scripted(TResult<std::optional<CommittedTransport>> outcome) {
    FlowContext c = sender.ctx();
    c.prepare_outgoing_p2p = [this] { prepared_with_sessions.push_back(sessions().size()); };
    c.send_outgoing_p2p = [this, outcome](const P2pSessionDescriptor& session, const fs::path& ciphertext,
                                          const CiphertextDeclaration& declaration, const fs::path& folder,
                                          const std::shared_ptr<CancelFlag>& cancel, const BytesDone&) {
      auto loaded =
          load_outgoing_authority_with_recovery(folder / outgoing_authority_file_name, brisel::fs_seam::real());
      Handed h{session, loaded && *loaded ? std::optional<OutgoingAuthority>(**loaded) : std::nullopt, std::nullopt};
      EXPECT_EQ(ciphertext, folder / outgoing_ciphertext_name);
      if (h.authority) {
        EXPECT_EQ(declaration, h.authority->declaration);
        h.registered = sender.runtime.active_send(h.authority->operation_id);
        h.cancel_shared = h.registered && cancel && h.registered->cancel.get() == cancel.get();
      }
      handed.push_back(std::move(h));
      return outcome;
    };
    return c;
  }
  static TResult<std::optional<CommittedTransport>> relay() { return std::optional<CommittedTransport>{}; }
  static TResult<std::optional<CommittedTransport>> over(CommittedTransport t) {
    return std::optional<CommittedTransport>{t};
  }
  static TResult<std::optional<CommittedTransport>> failing(const char* code) {
    return std::unexpected(transfer_failure(code, "m"));
  }

  json sessions() { return service->control("/__control/p2p/sessions"); }
  json session_row(const std::string& id) {
    for (const auto& row : sessions())
      if (row["session_id"] == id) return row;
    return json();
  }
  json artifact_row(const std::string& id) {
    const json transfers = service->control("/__control/transfers");
    for (const auto& row : transfers["artifacts"])
      if (row["id"] == id) return row;
    return json();
  }
  std::optional<OutgoingAuthority> authority_of(const std::string& operation_id) {
    auto folder = private_transfer_dir(sender.ctx().journal, operation_id);
    if (!folder) return std::nullopt;
    auto loaded =
        load_outgoing_authority_with_recovery(*folder / outgoing_authority_file_name, brisel::fs_seam::real());
    return loaded && *loaded ? std::optional<OutgoingAuthority>(**loaded) : std::nullopt;
  }
  // A send stopped on the road with an unverified outcome: its operation id.
  std::string interrupted_on_the_road() {
    auto sent = send_encrypted_revision(scripted(failing("transfer_outcome_unknown")), sender.runtime, request());
    EXPECT_FALSE(sent);
    auto records = sender.journal_records();
    EXPECT_EQ(records.size(), 1u);
    handed.clear();
    return records.empty() ? std::string() : records[0];
  }
  sb::BrokerResult<sb::ServiceResponse> as_recipient(const std::string& method, const std::string& path, json body) {
    return recipient.ctx().call(method, path, {{"Content-Type", "application/json"}}, body.dump(), std::nullopt);
  }
};

TEST_F(P2pRoadTest, ANewSendOffersASessionAndCommitsWhatTheRoadGives) {
  struct Case {
    const char* name;
    TResult<std::optional<CommittedTransport>> road;
    std::string state;  // the send's committed state, or its failure code
    unsigned commits;   // the sender's commits on the service
  };
  const std::vector<Case> cases = {
      {"delivered directly", over(CommittedTransport::p2p_direct), "committed_p2p_direct", 0},
      {"delivered over TURN", over(CommittedTransport::p2p_turn), "committed_p2p_turn", 0},
      {"the session fell back", relay(), "committed_artifact_relay", 1},
      {"cancelled on the road", failing("p2p_send_cancelled"), "p2p_send_cancelled", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    prepared_with_sessions.clear();
    const std::size_t sessions_before = sessions().size();
    auto sent = send_encrypted_revision(scripted(c.road), sender.runtime, request());
    EXPECT_EQ(sent ? sent->state : sent.error().code, c.state);
    EXPECT_EQ(prepared_with_sessions, std::vector<std::size_t>{sessions_before})
        << "the road's set-up starts once, before the session is asked for";
    ASSERT_EQ(handed.size(), 1u);
    const Handed& h = handed[0];
    // The road got the session just created, already recorded in the authority and the registration.
    EXPECT_EQ(sessions().size(), sessions_before + 1);
    json row = session_row(h.session.session_id);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(h.session.generation, 1u);
    EXPECT_EQ(h.session.p2p_attempt.role, brisel::p2p_transport::P2pTransferRole::sender);
    ASSERT_TRUE(h.authority);
    EXPECT_EQ(h.authority->phase, OutgoingPhase::p2p_pending);
    EXPECT_EQ(h.authority->session_id, h.session.session_id);
    EXPECT_EQ(h.authority->generation, 1u);
    EXPECT_EQ(row["artifact_id"], h.authority->artifact_id);
    EXPECT_EQ(row["target_device_id"], "dev_r");
    ASSERT_TRUE(h.registered && h.registered->session);
    EXPECT_EQ(h.registered->session->session_id, h.session.session_id);
    EXPECT_TRUE(h.cancel_shared);
    json a = artifact_row(h.authority->artifact_id);
    EXPECT_EQ(a["commits"], c.commits);
    EXPECT_EQ(a["parts"].size(), c.commits == 0 ? 0u : 2u) << "the relay carries nothing of a peer-to-peer send";
    // A cancelled send ends its operation; nothing is left to restart.
    EXPECT_TRUE(sender.journal_records().empty());
    EXPECT_EQ(sender.runtime.active_send_count(), 0u);
  }
}

TEST_F(P2pRoadTest, ASessionThatCannotBeCreatedSendsThroughTheRelayOnlyWhenTheServiceIsAway) {
  struct Case {
    const char* name;
    json fault;
    std::string state;
    std::string message;
  };
  const json other_declaration = json::array({{{"op", "replace"},
                                               {"path", "/data/p2p_attempt/declaration/ciphertext_sha256"},
                                               {"value", std::string(64, 'b')}}});
  const std::vector<Case> cases = {
      {"service unavailable",
       {{"status", 503}, {"body", error_body("server_unavailable")}},
       "committed_artifact_relay",
       ""},
      {"TURN unavailable", {{"status", 503}, {"body", error_body("turn_unavailable")}}, "committed_artifact_relay", ""},
      {"refused",
       {{"status", 409}, {"body", error_body("signaling_target_mismatch")}},
       "transfer_outcome_unknown",
       "The transfer service returned an invalid response."},
      {"a session for another ciphertext",
       {{"patch", other_declaration}},
       "package_integrity_mismatch",
       "The encrypted package did not pass integrity verification."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/v1/p2p/sessions";
    service->add_fault(fault);
    auto sent = send_encrypted_revision(scripted(over(CommittedTransport::p2p_direct)), sender.runtime, request());
    EXPECT_EQ(sent ? sent->state : sent.error().code, c.state);
    if (!sent) {
      EXPECT_EQ(sent.error().message, c.message);
    }
    EXPECT_TRUE(handed.empty()) << "nothing goes peer to peer without a session";
    if (!sent) {
      // The send stays declared, with no session recorded: a restart asks for one again.
      auto authority = authority_of(sender.journal_records().at(0));
      EXPECT_EQ(authority->phase, OutgoingPhase::declared);
      EXPECT_FALSE(authority->session_id);
      for (const auto& op : sender.journal_records()) (void)cancel_interrupted_transfer(sender.ctx(), op);
    }
  }
}

TEST_F(P2pRoadTest, ARestartResumesTheRecordedSessionByItsState) {
  struct Case {
    const char* name;
    std::function<void(const std::string& session_id)> settle;  // what became of the session meanwhile
    std::string state;
    std::size_t handed;
    std::uint32_t generation;  // the generation the authority ends with
  };
  const std::vector<Case> cases = {
      {"still negotiating: the next generation is sent on", [](const std::string&) {}, "committed_p2p_direct", 1, 2},
      {"revoked by the recipient",
       [this](const std::string& id) { (void)as_recipient("DELETE", "/v1/p2p/sessions/" + id, nullptr); },
       "p2p_session_revoked", 0, 1},
      {"the relay commit won",
       [this](const std::string& id) {
         service->control("/__control/p2p/relay-commit", {{"session_id", id}});
       },
       "committed_artifact_relay", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sessions_before = sessions().size();
    const std::string op = interrupted_on_the_road();
    auto stopped = authority_of(op);
    ASSERT_TRUE(stopped && stopped->session_id);
    EXPECT_EQ(stopped->phase, OutgoingPhase::p2p_pending);
    const std::string session_id = *stopped->session_id;
    c.settle(session_id);
    auto restarted = restart_interrupted_transfer(scripted(over(CommittedTransport::p2p_direct)), sender.runtime, op);
    ASSERT_EQ(restarted.has_value(), c.state.starts_with("committed")) << (restarted ? "" : restarted.error().code);
    EXPECT_EQ(restarted ? restarted->progress->state : restarted.error().code, c.state);
    ASSERT_EQ(handed.size(), c.handed);
    if (!handed.empty()) {
      EXPECT_EQ(handed[0].session.session_id, session_id);
      EXPECT_EQ(handed[0].session.generation, c.generation);
      EXPECT_EQ(handed[0].authority->generation, c.generation) << "the new generation is written before sending";
      EXPECT_EQ(handed[0].registered->session->generation, c.generation);
    }
    EXPECT_EQ(sessions().size(), sessions_before + 1) << "a resumed send makes no second session";
    if (!restarted) {
      EXPECT_EQ(authority_of(op)->generation, c.generation);
      (void)cancel_interrupted_transfer(sender.ctx(), op);
    }
  }
}

TEST_F(P2pRoadTest, ARevisionGoesPeerToPeerIntoTheRecipientsCustodyAndOpensFromThere) {
  brisel::p2p_webrtc::set_p2p_layer_options({.loopback_only = true});
  brisel::runtime::Runtime rt;
  FlowContext ctx = sender.ctx();
  ctx.send_outgoing_p2p = ph::outgoing_p2p_road(
      brisel::p2p_webrtc::P2pDriverContext{brisel::p2p_signaling::broker_signaling_client(rt, sender.broker)});

  // The recipient's coordinator pass, every 100 ms until its custody holds a handoff.
  ph::CustodyDisk disk = ph::CustodyDisk::real(recipient.local.path());
  disk.report = [](std::string_view) {};
  auto custody_service = ph::broker_custody_service(*recipient.broker);
  brisel::p2p_webrtc::WebRtcReceiveDriver driver(
      brisel::p2p_webrtc::P2pDriverContext{brisel::p2p_signaling::broker_signaling_client(rt, recipient.broker)});
  auto receive =
      ph::custody_receive_on(*custody_service, &driver, recipient.runtime.node_service(), brisel::fs_seam::real());
  std::atomic<bool> stop{false};
  std::thread pass([&] {
    while (!stop.load() && recipient.runtime.custody().retained_custody.lock()->empty()) {
      (void)ph::resume_pending_p2p_receives(recipient.runtime.custody(), disk, *custody_service, receive);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto sent = send_encrypted_revision(ctx, sender.runtime, request());
  stop = true;
  pass.join();
  brisel::p2p_webrtc::set_p2p_layer_options({});
  ASSERT_TRUE(sent) << sent.error().code << " " << sent.error().message;
  EXPECT_EQ(sent->state, "committed_p2p_direct");
  // The bytes the recipient acknowledged while the ciphertext went peer to peer, after the
  // package's bytes while it was encrypted.
  checked_phase(sender.events, TransferPhase::encrypting, fs::file_size(package));
  checked_phase(sender.events, TransferPhase::sending_p2p, sent->ciphertext_bytes);
  ASSERT_FALSE(sender.events.empty());
  EXPECT_EQ(sender.events.back().phase, TransferPhase::sending_p2p);
  EXPECT_TRUE(sender.journal_records().empty());
  EXPECT_TRUE(names_in(sender.private_root()).empty()) << "the sender's progress file went with its folder";
  json a = artifact_row(sent->artifact_id);
  EXPECT_EQ(a["state"], "committed");
  EXPECT_EQ(a["commits"], 0u);
  EXPECT_TRUE(a["parts"].empty());
  json rows = sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "completed");
  EXPECT_EQ(rows[0]["selected_transport"], "p2p_direct");

  auto listed = list_incoming_handoffs(recipient.ctx());
  ASSERT_TRUE(listed && listed->size() == 1u);
  ASSERT_TRUE(*recipient.runtime.retained_custody((*listed)[0].artifact.id));
  const std::size_t requests_before = service->requests().size();
  const fs::path destination = scratch / "Received Night Drive";
  auto received = download_incoming_handoff(recipient.ctx(), recipient.runtime, (*listed)[0], destination.string());
  ASSERT_TRUE(received) << received.error().code << " " << received.error().message;
  expect_received(destination);
  const json requests = service->requests();
  for (std::size_t i = requests_before; i < requests.size(); ++i)
    EXPECT_FALSE(requests[i]["path"].get<std::string>().ends_with("/content")) << "no relay request";
  EXPECT_FALSE(*recipient.runtime.retained_custody((*listed)[0].artifact.id));
  const fs::path root = *ph::p2p_custody_root(disk);
  EXPECT_TRUE(names_in(root).empty()) << "the custody folder is gone once opened";
}

}  // namespace
