// Sends and receives of a project through the production-service stand-in, run as the page's
// commands run them, with a real gnome-keyring holding the recipient's transport key.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "encrypted_transfer/protocol.hpp"
#include "encrypted_transfer/transfer_commands.hpp"
#include "fakes/production_service/production_service.hpp"
#include "p2p_handoff/runtime.hpp"
#include "unit/p2p_custody/support.hpp"
#include "session_broker/broker.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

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
  // What the flows reported; shared, since uploads still in flight after a failure may report.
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
    sb::TokenResponse r;
    r.access_token = t["access_token"];
    r.refresh_token = t["refresh_token"];
    r.expires_in = t["expires_in"];
    r.session = {t["session"]["id"], t["session"]["absolute_expires_at"]};
    r.device = {t["device"]["id"], t["device"]["label"], "active"};
    r.user = {t["user"]["id"], t["user"]["display_name"], t["user"]["people_code"].get<std::string>()};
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
  EXPECT_EQ(recipient.events.back().completed_bytes, sent->ciphertext_bytes);
}

TEST_F(TransferFlowsTest, AnInterruptedSendIsListedAndRestartedWithoutASecondDraft) {
  // The second part is refused for good: the send stops after the first commit and one part.
  service->add_fault({{"method", "PUT"}, {"path", "/v1/artifacts/*"}, {"status", 422}, {"skip", 1},
                      {"body", error_body("part_rejected")}});
  auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, request());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().cause_code, "part_rejected");
  EXPECT_EQ(sender.runtime.active_send_count(), 0u);

  auto rows = list_interrupted_transfers(sender.ctx());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].can_restart);
  const std::string id = (*rows)[0].operation_id;
  // A second send waits for this one.
  EXPECT_EQ(ensure_outgoing_transfer_available(sender.ctx()).error().code, "outgoing_transfer_pending");

  // The reply of the commit that completes the send is lost; the next restart finds it committed.
  service->add_fault({{"method", "POST"}, {"path", "/v1/artifacts/*"}, {"drop_reply", true}, {"skip", 1}});
  auto restarted = restart_interrupted_transfer(sender.ctx(), sender.runtime, id);
  if (!restarted) {
    auto again = restart_interrupted_transfer(sender.ctx(), sender.runtime, id);
    ASSERT_TRUE(again) << again.error().code;
    restarted = std::move(again);
  }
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

TEST_F(TransferFlowsTest, CancelOfAnUncommittedSendRemovesItsRecord) {
  service->add_fault({{"method", "PUT"}, {"path", "/v1/artifacts/*"}, {"status", 422}, {"body", error_body("part_rejected")}});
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

TEST_F(TransferFlowsTest, ASendWhoseCommitRepliesAreLostIsReportedCommittedByCancel) {
  // Every reply to the completing commit is lost and the reconciliation is unreachable: the
  // send retries, reconnects and then gives up without knowing that it was committed.
  service->add_fault({{"method", "POST"}, {"path", "/v1/artifacts/*"}, {"drop_reply", true}, {"skip", 1},
                      {"times", 100}});
  // The first run's reconciliation and upload progress are answered; later reads are not.
  service->add_fault({{"method", "GET"}, {"path", "/v1/artifacts/*"}, {"status", 503}, {"times", 100}, {"skip", 2},
                      {"body", error_body("server_unavailable")}});
  auto sent = send_encrypted_revision(sender.ctx(), sender.runtime, request());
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

  service->control("/__control/faults/clear", json::object());
  auto cancelled = cancel_interrupted_transfer(sender.ctx(), ids[0]);
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  EXPECT_EQ(cancelled->state, "already_committed");
  EXPECT_EQ(cancelled->progress->state, "committed_artifact_relay");
  EXPECT_EQ(sender.journal_records(), ids);
  // The restart completes it without a second commit of the artifact's content.
  auto restarted = restart_interrupted_transfer(sender.ctx(), sender.runtime, ids[0]);
  ASSERT_TRUE(restarted) << restarted.error().code;
  EXPECT_TRUE(sender.journal_records().empty());
  EXPECT_EQ(service->control("/__control/transfers")["handoffs"].size(), 1u);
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
  const std::size_t downloads = service->requests_to("POST", "/v1/artifacts/" + handoff.artifact.id + "/download").size();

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
  service->add_fault({{"method", "GET"}, {"path", "/v1/artifacts/" + handoff.artifact.id + "/content"},
                      {"status", 404}, {"body", error_body("artifact_not_found")}});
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
    auto reply = recipient.ctx().call("POST", "/v1/artifacts/" + artifact.id + "/download", {}, std::nullopt,
                                      std::nullopt);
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
    EXPECT_TRUE(recipient.runtime.retained_custody(artifact.id));
    if (!committed_transport.empty())
      service->control("/__control/artifacts/" + artifact.id + "/commit", {{"committed_transport", committed_transport}});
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
  EXPECT_TRUE(recipient.runtime.retained_custody(r.handoff.artifact.id)->finalised);
  EXPECT_EQ(read_file(r.folder / "ciphertext.age"), r.ciphertext) << "the retained ciphertext stays for a later run";

  recipient.events.clear();
  const std::size_t requests_before = service->requests().size();
  const fs::path destination = scratch / "Received Night Drive";
  auto received = download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff, destination.string());
  ASSERT_TRUE(received) << received.error().code << " " << received.error().message;
  expect_received(destination);
  // One progress report for the retained ciphertext, nothing downloaded.
  const json requests = service->requests();
  for (std::size_t i = requests_before; i < requests.size(); ++i)
    EXPECT_FALSE(requests[i]["path"].get<std::string>().ends_with("/content")) << "no relay request";
  ASSERT_EQ(recipient.events.size(), 1u);
  EXPECT_EQ(recipient.events[0].completed_parts, 1u);
  EXPECT_EQ(recipient.events[0].completed_bytes, r.ciphertext.size());
  EXPECT_FALSE(fs::exists(r.folder));
  EXPECT_FALSE(recipient.runtime.retained_custody(r.handoff.artifact.id));
}

TEST_F(CustodyOpeningTest, TheRetainedCopyMustBeWhatTheServiceCommitted) {
  auto r = retain("p2p_direct");
  auto other = download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff,
                                         (scratch / "Received").string());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "package_integrity_mismatch") << "received over TURN, committed as direct";
  EXPECT_TRUE(fs::exists(r.folder / "ciphertext.age"));
  EXPECT_FALSE(fs::exists(scratch / "Received"));

  ASSERT_TRUE(ph::release_retained_custody(recipient.runtime.custody(), brisel::fs_seam::real(), r.handoff.artifact.id));
  auto unavailable = download_incoming_handoff(recipient.ctx(), recipient.runtime, r.handoff,
                                               (scratch / "Received").string());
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
  EXPECT_FALSE(recipient.runtime.retained_custody(r.handoff.artifact.id));
  EXPECT_GT(recipient.events.size(), 1u) << "the relay's download reports each piece";
}

}  // namespace
