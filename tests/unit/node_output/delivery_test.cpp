/*
 * Drives a whole node output delivery against an in-memory service and checks the requests made,
 * the result and the failure code. A delivery reserves an artifact, builds the encrypted package,
 * declares its size and digest and asks for a peer session; it then hands over to a peer sender or
 * uploads parts and commits. The fake service carries state from one request to the next: the
 * session reply echoes the declaration and the commit reply is computed from the uploaded bytes,
 * so the calls must come in that order. The remaining tests run the part upload alone on prepared
 * files and map peer send outcomes to node failure codes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "node_output/delivery.hpp"
#include "node_output/p2p_sender.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/p2p_transport/fixtures.hpp"

namespace no = brisel::node_output;
namespace et = brisel::encrypted_transfer;
namespace age = brisel::encrypted_transfer::age;
namespace sb = brisel::session_broker;
namespace nr = brisel::node_runtime;
namespace fs = std::filesystem;
using brisel::testing_support::Scratch;
using brisel::testing_support::write_file;
using nlohmann::json;

namespace {

// Builds a mono 16-bit PCM file at 44100 Hz, two bytes a frame. With 30000 frames the data is
// 60000 bytes, the RIFF size field is 60000 + 36 = 60036 and the whole file is 60044 bytes.
std::string wav_of(std::uint32_t frames) {
  std::string data(frames * 2, '\x01');
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The literals holding zero bytes are given their length of 4; without it std::string would stop
  // at the first zero and shift every later field of the header.
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// The reservation's times are set around this instant: approved an hour before, the lease ending
// five minutes after and the draft an hour after. Moving it means moving those texts too.
const auto kNow = brisel::time::UtcTime::from_unix_seconds(1800000000);  // 2027-01-15T08:00:00Z

// The service's side of a delivery, one status per call, recording what it was sent.
struct FakeService {
  age::Identity identity = age::generate_identity();
  no::OutputReservation reservation;
  // These are the statuses of an accepted delivery, and each step has its own. A test changes one
  // of them to stop the delivery at that step.
  int reserve_status = 201, declare_status = 204, session_status = 201, part_status = 200, commit_status = 200;
  std::optional<std::string> commit_failure;  // a broker failure code
  std::string commit_revision = "rev-out";
  std::vector<std::string> calls;
  std::string uploaded;
  std::string declared_sha;
  std::uint64_t declared_bytes = 0;
  std::vector<sb::Headers> headers;

  FakeService() {
    reservation.schema_version = 1;
    reservation.job_id = "job-1";
    reservation.attempt = 2;
    reservation.project_id = "proj-1";
    reservation.source_revision_id = "rev-in";
    reservation.output_revision_id = "rev-out";
    reservation.handoff_id = "hand-1";
    reservation.artifact_id = "art-1";
    reservation.recipient = {"user-r", "dev-r"};
    // The recipient text comes from a freshly generated identity, so encryption runs with a real
    // key, and the key is a new one for each service.
    reservation.transport_key = {"age-x25519", "brisel-age-x25519-v1", 3,
                                 age::recipient_text(age::recipient_of(identity))};
    reservation.approved_at = "2027-01-15T07:00:00Z";
    reservation.lease_expires_at = "2027-01-15T08:05:00Z";
    reservation.draft_expires_at = "2027-01-15T09:00:00Z";
  }

  // Records the call before it looks at the path, so refused and unknown requests count too. The
  // entries of calls and headers share an index: headers[4] belongs to the fifth call.
  sb::BrokerResult<sb::ServiceResponse> operator()(const std::string& method, const std::string& path,
                                                   const sb::Headers& h, std::optional<std::string> body) {
    calls.push_back(method + " " + path);
    headers.push_back(h);
    if (path == "/v1/render-jobs/job-1/output-artifact")
      return sb::ServiceResponse{static_cast<std::uint16_t>(reserve_status),
                                 json{{"data", json::parse(brisel::json::write_compact(reservation))}}.dump()};
    if (path == "/v1/artifact-drafts/art-1/declaration") {
      // Keeps the declared digest and size for the session reply. A session asked for before the
      // declaration would be answered with an empty digest and 0 bytes.
      auto d = json::parse(*body);
      declared_sha = d["artifact"]["ciphertext_sha256"];
      declared_bytes = d["artifact"]["ciphertext_bytes"];
      return sb::ServiceResponse{static_cast<std::uint16_t>(declare_status), R"({"data":null})"};
    }
    if (path == "/v1/p2p/sessions") {
      // Starts from the shared descriptor and overwrites what ties the session to this delivery:
      // peer device, job, transfer and declaration, which have to agree with the reservation and
      // the package.
      json s = brisel::p2p_fixtures::descriptor("s1", 1, "initiator", "sender");
      s["peer_device_id"] = "dev-r";
      s["p2p_attempt"]["job_id"] = "job-1";
      s["p2p_attempt"]["transfer_id"] = "art-1";
      s["p2p_attempt"]["declaration"] = {{"transfer_id", "art-1"},
                                         {"ciphertext_bytes", declared_bytes},
                                         {"ciphertext_sha256", declared_sha},
                                         {"envelope_version", "brisel-age-x25519-v1"}};
      s["fallback"]["artifact_id"] = "art-1";
      return sb::ServiceResponse{static_cast<std::uint16_t>(session_status), json{{"data", s}}.dump()};
    }
    if (path.starts_with("/v1/artifacts/art-1/parts/")) {
      // Appends in the order of arrival and ignores the part number in the path, so the joined
      // bytes equal the ciphertext only if the parts come in order. The bytes are kept even when
      // part_status makes the answer a refusal.
      uploaded += *body;
      return sb::ServiceResponse{static_cast<std::uint16_t>(part_status), ""};
    }
    if (path == "/v1/artifacts/art-1/commit") {
      // Returns a failure in place of a response, which is a different route through the caller
      // than an unexpected status. It is taken before commit_status is looked at.
      if (commit_failure) return std::unexpected(sb::SessionBrokerFailure(*commit_failure, "No."));
      // Size and digest are worked out from the bytes received, not copied from the declaration,
      // so the reply describes what was really uploaded.
      json c = {{"artifact_id", "art-1"},
                {"handoff_id", "hand-1"},
                {"revision_id", commit_revision},
                {"state", "committed"},
                {"ciphertext_bytes", uploaded.size()},
                {"ciphertext_sha256", brisel::digest::sha256_hex(uploaded)},
                {"envelope_version", "brisel-age-x25519-v1"},
                {"committed_transport", "artifact_relay"},
                {"committed_at", "2027-01-15T08:01:00Z"}};
      return sb::ServiceResponse{static_cast<std::uint16_t>(commit_status), json{{"data", c}}.dump()};
    }
    // A path that matches none of the routes gets a 404, so a wrongly built path fails the
    // delivery instead of passing unseen.
    return sb::ServiceResponse{404, ""};
  }
};

// Reports success at once without sending anything; it only keeps the state path it was given, so
// a test can look at the file name chosen by the delivery.
class DeliveredSender final : public no::NodeOutputP2pSender {
 public:
  brisel::Result<no::P2pSendOutcome, no::NodeOutputFailure> send(const brisel::p2p_transport::P2pSessionDescriptor&,
                                                                 const no::NodeOutputPackage&, const fs::path& state,
                                                                 const brisel::runtime::CancellationToken&) override {
    state_file = state;
    return no::P2pSendOutcome::delivered;
  }
  fs::path state_file;
};

// One delivery with matching lease, request and reservation, which succeeds as it stands. The
// scratch folder is declared before payload because payload's initializer uses it, and members are
// initialized in the order of declaration.
struct Delivery {
  Scratch scratch;
  FakeService service;
  brisel::time::ManualClock clock{kNow};
  brisel::runtime::PoisonableMutex<std::optional<std::string>> slot;
  // The approval time is the same text as in the reservation and the attempt is the same number,
  // 2. Both sides have to be kept equal when one is edited.
  no::LeaseContext lease{"job-1", "/v1/render-jobs/job-1/output-artifact", "2027-01-15T07:00:00Z", "lease-token-1", 2};
  nr::NodeJobRequest request;
  fs::path payload = scratch / "render" / "mix.wav";
  std::string wav = wav_of(30000);
  no::NodeOutputP2pSender* sender = nullptr;

  Delivery() {
    request.schema_version = 1;
    request.job_id = "job-1";
    request.request_id = "req-1";
    request.project_id = "proj-1";
    request.revision_id = "rev-in";
    request.requested_by_user_id = "user-r";
    write_file(payload, wav);
  }
  // Builds the context anew from the members, so changes made to sender, slot or service before
  // the call take effect. A successful run fills the slot, and a filled slot makes a delivery
  // fail, so use a fresh Delivery for another one.
  auto run(brisel::runtime::CancellationToken cancel = {}) {
    no::DeliveryContext ctx;
    // The last argument of the call is dropped, since the fake service has no use for it.
    ctx.call = [this](const std::string& m, const std::string& p, const sb::Headers& h, std::optional<std::string> b,
                      std::optional<std::size_t>) { return service(m, p, h, std::move(b)); };
    ctx.sender = sender;
    ctx.clock = &clock;
    ctx.output_commitment = &slot;
    return no::deliver_node_output(ctx, lease, request, {payload, no::NodeOutputKind::full_project_render}, cancel);
  }
};

TEST(NodeOutputDelivery, RelayFallbackUploadsCommitsAndLeavesNothingBehind) {
  Delivery d;
  auto out = d.run();
  ASSERT_TRUE(out) << brisel::node_runtime::node_failure_code_name(out.error());
  // Compares the full list, so an extra, absent or reordered request fails. With no sender set the
  // session is still asked for before the relay is used, and the small package fits into part 0.
  EXPECT_EQ(d.service.calls,
            (std::vector<std::string>{"POST /v1/render-jobs/job-1/output-artifact",
                                      "PUT /v1/artifact-drafts/art-1/declaration", "POST /v1/p2p/sessions",
                                      "PUT /v1/artifacts/art-1/parts/0", "POST /v1/artifacts/art-1/commit"}));
  EXPECT_EQ(out->artifact_id, "art-1");
  EXPECT_EQ(out->source_revision_id, "rev-in");
  EXPECT_EQ(out->artifact_bytes, d.service.uploaded.size());
  EXPECT_EQ(out->artifact_sha256, brisel::digest::sha256_hex(d.service.uploaded));
  EXPECT_TRUE(d.slot.lock()->has_value());
  // The work folder sits beside the payload and is named after the request id, here req-1; it has
  // to be gone after a delivery that succeeded.
  EXPECT_FALSE(fs::exists(d.scratch / "render" / ".brisel-node-output-req-1"));
  // The lease travels in its header only, the attempt beside it where the body lacks it.
  const sb::Headers& reserve = d.service.headers[0];
  EXPECT_NE(std::ranges::find(reserve, std::pair<std::string, std::string>{"X-Brisel-Render-Lease", "lease-token-1"}),
            reserve.end());
  const sb::Headers& commit = d.service.headers[4];
  EXPECT_NE(std::ranges::find(commit, std::pair<std::string, std::string>{"X-Brisel-Render-Attempt", "2"}),
            commit.end());

  // A repeated delivery sends the same keys.
  auto key_of = [](const sb::Headers& h) {
    for (const auto& [k, v] : h)
      if (k == "Idempotency-Key") return v;
    return std::string();
  };
  // Reservation and commit share one key while the session has its own, built from the job id and
  // the attempt: job-1 and 2 give the ending job-1-2.
  EXPECT_EQ(key_of(reserve), key_of(commit));
  EXPECT_EQ(key_of(d.service.headers[2]), "node-output-p2p-job-1-2");
}

TEST(NodeOutputDelivery, APeerToPeerDeliveryMakesNoRelayCalls) {
  Delivery d;
  DeliveredSender sender;
  d.sender = &sender;
  ASSERT_TRUE(d.run());
  // The three calls are reservation, declaration and session. Once the sender reports the package
  // delivered, no part and no commit may follow.
  EXPECT_EQ(d.service.calls.size(), 3u);
  EXPECT_EQ(sender.state_file.filename(), "p2p-state.json");
}

TEST(NodeOutputDelivery, FailuresMapToTheNodeCodes) {
  using N = nr::NodeFailureCode;
  // The calls field tells how far the delivery got before it stopped: 0 is before any request, 1
  // after the reservation, 5 after the commit. It catches a check that moves to a later step
  // although the code stays the same.
  struct Case {
    const char* name;
    std::function<void(Delivery&)> change;
    N code;
    std::size_t calls;
  };
  // Some rows mark a boundary. A lease ending at exactly the clock's time counts as over, and an
  // approval with .000 is the same instant but not the same text, so it is refused. The filled
  // slot is noticed only after the commit, hence 5 calls.
  const std::vector<Case> cases = {
      {"other job's reservation path",
       [](Delivery& d) { d.lease.reservation_path = "/v1/render-jobs/job-2/output-artifact"; }, N::output_send_failed,
       0},
      {"reservation answered 200", [](Delivery& d) { d.service.reserve_status = 200; }, N::output_send_failed, 1},
      {"lease ends now", [](Delivery& d) { d.service.reservation.lease_expires_at = "2027-01-15T08:00:00Z"; },
       N::output_send_failed, 1},
      {"approval written differently",
       [](Delivery& d) { d.service.reservation.approved_at = "2027-01-15T07:00:00.000Z"; }, N::output_send_failed, 1},
      {"declaration answered 201", [](Delivery& d) { d.service.declare_status = 201; }, N::output_send_failed, 2},
      {"session refused", [](Delivery& d) { d.service.session_status = 409; }, N::output_send_failed, 3},
      {"part answered 201", [](Delivery& d) { d.service.part_status = 201; }, N::output_send_failed, 4},
      {"commit names the source revision", [](Delivery& d) { d.service.commit_revision = "rev-in"; }, N::output_invalid,
       5},
      {"commit lease stale", [](Delivery& d) { d.service.commit_failure = "render_attempt_stale"; },
       N::output_send_failed, 5},
      {"slot already filled", [](Delivery& d) { *d.slot.lock() = "earlier"; }, N::output_invalid, 5},
      {"request id too long", [](Delivery& d) { d.request.request_id = std::string(129, 'r'); }, N::output_invalid, 1},
  };
  for (const Case& c : cases) {
    Delivery d;
    c.change(d);
    auto out = d.run();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.code) << c.name;
    EXPECT_EQ(d.service.calls.size(), c.calls) << c.name;
  }
  Delivery cancelled;
  brisel::runtime::CancellationToken flag;
  // Cancelled before the start, the delivery must not even reserve, so the service sees no call.
  flag.cancel();
  EXPECT_EQ(cancelled.run(flag).error(), N::cancelled);
  EXPECT_TRUE(cancelled.service.calls.empty());
}

TEST(NodeOutputDelivery, PartsCoverTheCiphertextInOrder) {
  Scratch scratch;
  FakeService service;
  const fs::path file = scratch / "cipher.age";
  // Two full parts of 8388608 bytes and one byte more: 2 * 8388608 + 1 = 16777217, which gives
  // three parts.
  std::string bytes(16777217, 'c');
  // Marks the first byte of the second part. With equal bytes throughout, swapped parts would join
  // to the same text and the comparison below would not notice.
  bytes[8388608] = 'd';
  write_file(file, bytes);
  no::NodeOutputPackage package;
  package.ciphertext_path = file;
  package.ciphertext_bytes = bytes.size();
  package.ciphertext_sha256 = brisel::digest::sha256_hex(bytes);
  package.part_count = no::output_part_count(bytes.size());
  std::vector<std::string> sizes;
  // Wraps the service to check each part's digest header against its own body and to note number
  // and size, as in 2:1 for the last part.
  et::ServiceCall call = [&](const std::string& m, const std::string& p, const sb::Headers& h,
                             std::optional<std::string> b,
                             std::optional<std::size_t>) -> sb::BrokerResult<sb::ServiceResponse> {
    for (const auto& [k, v] : h) {
      if (k == "X-Brisel-Part-SHA256") {
        EXPECT_EQ(v, brisel::digest::sha256_hex(*b));
      }
    }
    sizes.push_back(p.substr(p.rfind('/') + 1) + ":" + std::to_string(b->size()));
    return service(m, p, h, std::move(b));
  };
  no::LeaseContext lease{"job-1", "", "", "t", 1};
  ASSERT_TRUE(no::upload_output_parts(call, lease, service.reservation, package, {}));
  EXPECT_EQ(sizes, (std::vector<std::string>{"0:8388608", "1:8388608", "2:1"}));
  EXPECT_EQ(service.uploaded, bytes);
  // A file changed after its parts were read is caught by the final check.
  package.ciphertext_sha256 = std::string(64, '0');
  // The file itself stays as it is; a different expected digest has the same effect, because the
  // check compares the two after the parts have gone out.
  EXPECT_EQ(no::upload_output_parts(call, lease, service.reservation, package, {}).error(),
            no::NodeOutputFailure::output_changed);
}

TEST(NodeOutputDelivery, TheFinalCheckTakesACiphertextAboveFourGiB) {
  // A package may be larger than the 4 GiB a payload is held to. A sparse file of 4 GiB and one
  // byte of zeros: only its first part is sent (the parts' layout has its own test), then the
  // final check hashes the whole file.
  Scratch scratch;
  FakeService service;
  const fs::path file = scratch / "cipher.age";
  // One more than 2^32, so a size cut to 32 bits would become 1.
  constexpr std::uint64_t size = 4294967297ull;
  // The empty file has to exist first, as resize_file changes an existing file and does not create
  // one.
  write_file(file, "");
  fs::resize_file(file, size);
  no::NodeOutputPackage package;
  package.ciphertext_path = file;
  package.ciphertext_bytes = size;
  // SHA-256 of 4294967297 zero bytes.
  package.ciphertext_sha256 = "fbb82f7b353676bb562eb82157fcf0ea42c36492ca13ee56dbf82c08b6802c5c";
  package.part_count = 1;
  et::ServiceCall call = [&](const std::string& m, const std::string& p, const sb::Headers& h,
                             std::optional<std::string> b,
                             std::optional<std::size_t>) { return service(m, p, h, std::move(b)); };
  no::LeaseContext lease{"job-1", "", "", "t", 1};
  auto uploaded = no::upload_output_parts(call, lease, service.reservation, package, {});
  ASSERT_TRUE(uploaded) << nr::node_failure_code_name(no::node_failure_code(uploaded.error()));
  // One part of 8388608 bytes went out although the file is far larger: the number of parts
  // follows part_count, while the final check still covers the whole file.
  EXPECT_EQ(service.uploaded.size(), no::output_part_size);
}

TEST(NodeOutputP2pSend, AnIntegrityFailureOfTheSenderIsAnInvalidOutput) {
  namespace w = brisel::p2p_webrtc;
  using Code = w::P2pFrameRejectCode;
  // The peer refused the bytes or the declaration: an integrity failure; anything else is not.
  for (Code c : {Code::invalid_declaration, Code::transfer_id_mismatch, Code::chunk_digest_mismatch,
                 Code::size_mismatch, Code::final_digest_mismatch})
    EXPECT_EQ(w::send_failure_of_stream(c), w::P2pSendFailure::integrity) << static_cast<int>(c);
  for (Code c : {Code::invalid_length, Code::invalid_frame})
    EXPECT_EQ(w::send_failure_of_stream(c), w::P2pSendFailure::invalid) << static_cast<int>(c);

  struct Case {
    w::P2pSendFailure failure;
    bool cancelled;
    nr::NodeFailureCode code;
  };
  // The first and last rows differ only in the cancelled flag: cancellation wins over the
  // integrity failure, so a cancelled job is not reported as having an invalid output.
  const Case cases[] = {
      {w::P2pSendFailure::integrity, false, nr::NodeFailureCode::output_invalid},
      {w::P2pSendFailure::invalid, false, nr::NodeFailureCode::output_send_failed},
      {w::P2pSendFailure::unavailable, false, nr::NodeFailureCode::output_send_failed},
      {w::P2pSendFailure::revoked, false, nr::NodeFailureCode::output_send_failed},
      {w::P2pSendFailure::integrity, true, nr::NodeFailureCode::cancelled},
  };
  for (const auto& c : cases) {
    const w::P2pSendOutcome outcome{w::P2pSendOutcome::Kind::failed, brisel::p2p_transport::P2pTransport::p2p_direct,
                                    c.failure};
    auto result = no::node_output_send_result(outcome, c.cancelled);
    ASSERT_FALSE(result);
    EXPECT_EQ(no::node_failure_code(result.error()), c.code) << w::p2p_send_failure_name(c.failure);
  }
}

}  // namespace
