// A remote freeze completed through the Engine stand-in: the node's verified WAV and the private
// source copy become a portable project built beside the destination and moved in, replayed,
// and packaged for a handoff; a build folder left by a stopped call is cleared first.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "encrypted_transfer/age.hpp"
#include "integration/local_freeze/support.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/remote_portable.hpp"
#include "node_output/package.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/prepare.hpp"
#include "remote_render/runtime.hpp"
#include "unit/remote_render/support.hpp"

namespace rr = brisel::remote_render;
namespace et = brisel::encrypted_transfer;
namespace no = brisel::node_output;
namespace lf = brisel::local_freeze;
namespace age = brisel::encrypted_transfer::age;
namespace fs_seam = brisel::fs_seam;
namespace fs = std::filesystem;
using namespace rr::testing;
using S = rr::RenderJobState;
using L = rr::RemoteRenderLocalState;

namespace remote_freeze_test {

// Builds a 16-bit mono PCM file at 44,100 Hz with a 44-byte header. For 12,000 frames the data is
// 24,000 bytes, the RIFF size field holds 24,036 (everything after the first 8 bytes) and the file
// is 24,044 bytes long.
std::string wav_of(std::uint32_t frames) {
  std::string data(frames * 2, '\x01');
  // WAV numbers are little-endian; each cast keeps the lowest byte of the shifted value, so 44100
  // (0xAC44) becomes 44 AC 00 00.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The explicit length of 4 is needed because these literals contain zero bytes, at which a plain
  // conversion to std::string would stop. 88200 is the byte rate: 44,100 frames of 2 bytes.
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// A file that cannot be opened reads as an empty string, so a missing result shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers each call with `next`, whatever the arguments; SetUp sets it to the committed job, so
// the completion finds the node's work already done.
class Jobs final : public rr::RenderJobService {
 public:
  rr::RemoteRenderJob next;
  rr::RenderResult<rr::RemoteRenderJob> create_render_job(const rr::RenderJobCreateRequest&,
                                                          const std::string&) override {
    return next;
  }
  rr::RenderResult<rr::RemoteRenderJob> get_render_job(const std::string&) override { return next; }
  rr::RenderResult<rr::RemoteRenderJob> cancel_render_job(const std::string&) override { return next; }
};

// SetUp lays down both halves of a finished remote freeze: on this device the source copy, the
// Engine's plan and a journal entry, on the service side a committed job and an encrypted output
// package. The context then answers from memory, so the tests call complete_remote_render directly
// and vary only the Engine, the destination or the session. Ids, digests and the key version have
// to agree between the reservation, the job's output, the reconciliation and the download reply,
// since all of them describe the same artifact.
class RemoteFreezeCompletion : public lf::testing::LocalFreezeStandIn {
 protected:
  void SetUp() override {
    LocalFreezeStandIn::SetUp();
    // Constructed here and not with the fixture, because it needs the host that the base class's
    // SetUp provides.
    engine_.emplace(freeze_host_->engine);
    local_ = work() / "local";
    ws_ = *rr::remote_render_workspace(fs_seam::real(), local_);
    fs::create_directories(work() / "out");

    // The operation folder as the request left it: the source copy and the Engine's plan of it.
    const fs::path folder = rr::remote_render_operation_dir(ws_, operation().operation_id);
    fs::create_directories(folder);
    std::ofstream(folder / "source.flp", std::ios::binary) << read_all(source_);
    const nlohmann::json capability = {{"plugins", nlohmann::json::array()},
                                       {"standin", {{"disposition", "executable_full_render"}}}};
    const brisel::json::Value value{capability};
    // The file is written from the same value that is fingerprinted, and the fingerprint goes both
    // into the plan request and into the check of the plan.
    const std::string fingerprint = lf::capability_fingerprint(value);
    ASSERT_TRUE(lf::write_recipient_capability_file(folder / "recipient-capability.json", value));
    auto planned =
        engine_->plan(lf::PlanRequest{folder / "source.flp", folder / "recipient-capability.json", fingerprint,
                                      folder / rr::private_freeze_plan_name, std::nullopt, std::nullopt},
                      lf::CancelFlag{});
    ASSERT_TRUE(planned);
    // Only a plan for a full project render is accepted here; its fingerprint, unit and output
    // path go into the journal's intent below.
    auto unit = lf::require_executable_full_render_plan(*planned, fingerprint);
    ASSERT_TRUE(unit);
    unit_ = *unit;

    // The node's output, encrypted to this device.
    wav_ = wav_of(12000);
    const fs::path payload = work() / "node" / "mix.wav";
    // Creates the payload's folder and the package's work folder in one call, since "work" lies
    // inside the former.
    fs::create_directories(payload.parent_path() / "work");
    std::ofstream(payload, std::ios::binary) << wav_;
    no::OutputReservation reservation;
    reservation.schema_version = 1;
    reservation.job_id = "job-1";
    reservation.attempt = 1;
    reservation.project_id = "project-1";
    reservation.source_revision_id = "rev-1";
    reservation.output_revision_id = "rev-out";
    reservation.handoff_id = "hand-1";
    reservation.artifact_id = "artifact-out";
    reservation.recipient = {"user-a", "device-a"};
    // Key version 4 comes back in the reconciliation's declaration and in the download reply. The
    // recipient text is the public half of identity_, whose private half read_transport_identity
    // hands out.
    reservation.transport_key = {"age-x25519", "brisel-age-x25519-v1", 4,
                                 age::recipient_text(age::recipient_of(identity_))};
    auto package = no::build_node_output_package({"job-1", "job-1", "project-1", "rev-1"}, payload,
                                                 no::NodeOutputKind::full_project_render, reservation,
                                                 payload.parent_path() / "work", brisel::digest::sha256_hex(wav_));
    ASSERT_TRUE(package);
    package_ = *package;
    // Read once into memory, from where the content request below is served.
    ciphertext_ = read_all(package_.ciphertext_path);

    jobs_.next = job(S::committed);
    // Both digests are taken from the package just built, so the job vouches for exactly the bytes
    // that the download returns.
    jobs_.next.output =
        rr::RemoteRenderOutputAuthority{"artifact-out", "brisel-age-x25519-v1", package_.ciphertext_sha256,
                                        package_.provenance.package_manifest_commitment};
    // The journal's operation is made for "output_packaging" while jobs_ already answers
    // "committed": the local record lags behind, and the completion has to learn of the commit
    // from the service.
    rr::PrivateRemoteRenderAuthority op = requested(S::output_packaging);
    // This intent makes the completion a remote freeze, which builds a portable project and does
    // not just place a WAV; the plan's fingerprint, unit and output path tie it to the plan made
    // above.
    op.local_intent = {rr::RemoteRenderConsumerIntent::remote_freeze, unit_.plan_fingerprint, unit_.unit_id,
                       unit_.output_relative_path};
    // The digest of the same bytes that were copied to source.flp in the operation's folder.
    op.source_sha256 = brisel::digest::sha256_hex(read_all(source_));
    ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({op}, 0)));

    ctx_.files = &fs_seam::real();
    ctx_.local_data = local_;
    ctx_.runtime = &runtime_;
    ctx_.jobs = &jobs_;
    ctx_.engine = &*engine_;
    ctx_.session = [] { return rr::RenderResult<rr::SessionIds>(session()); };
    // Rebuilt on each call from package_, so size, digest and provenance cannot drift from the
    // ciphertext that is served.
    ctx_.reconciliation = [this](const std::string&) {
      et::ArtifactReconciliation r;
      r.schema_version = 1;
      r.artifact_id = "artifact-out";
      r.handoff_id = "hand-1";
      r.revision_id = "rev-out";
      r.sender = {"user-b", "device-b"};
      r.recipient = {"user-a", "device-a"};
      r.artifact_state = et::ArtifactState::committed;
      r.committed_transport = et::CommittedTransport::artifact_relay;
      r.integrity_verified = true;
      r.declaration = {package_.ciphertext_bytes, package_.ciphertext_sha256, "brisel-age-x25519-v1", 4};
      r.provenance = package_.provenance;
      return rr::RenderResult<et::ArtifactReconciliation>(r);
    };
    // Reports 16 TiB free for any path, so the results do not depend on the disk the test runs on.
    ctx_.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 44); };
    ctx_.call = [this](const std::string& method, const std::string& path, const brisel::session_broker::Headers&,
                       std::optional<std::string>, std::optional<std::size_t>)
        -> brisel::session_broker::BrokerResult<brisel::session_broker::ServiceResponse> {
      // The download is two requests: this one describes the ciphertext, the next returns its
      // bytes. Any other method or path gets a 404, so an unexpected request surfaces as an error.
      if (method == "POST" && path == "/v1/artifacts/artifact-out/download") {
        nlohmann::json d = {{"artifact_id", "artifact-out"},
                            {"state", "available"},
                            {"ciphertext_bytes", package_.ciphertext_bytes},
                            {"ciphertext_sha256", package_.ciphertext_sha256},
                            {"envelope_version", "brisel-age-x25519-v1"},
                            {"recipient_key_version", 4},
                            {"committed_transport", "artifact_relay"}};
        return brisel::session_broker::ServiceResponse{200, nlohmann::json{{"data", d}}.dump()};
      }
      if (method == "GET" && path == "/v1/artifacts/artifact-out/content")
        return brisel::session_broker::ServiceResponse{200, ciphertext_};
      return brisel::session_broker::ServiceResponse{404, R"({"error":{"code":"artifact_not_found","message":"No."}})"};
    };
    // Hands out the one identity whatever version is asked for; the version itself is matched
    // through the 4 in the records above.
    ctx_.read_transport_identity = [this](std::uint32_t) -> et::TResult<std::string> {
      return age::identity_text(identity_);
    };
  }

  std::string id() const { return operation().operation_id; }
  fs::path destination() const { return work() / "out" / "Song portable"; }
  // Opens the journal on disk anew each time, so the tests see what was really written and would
  // survive a restart. at() throws if the journal holds no operation.
  rr::PrivateRemoteRenderAuthority stored() {
    return rr::open_remote_render_journal(fs_seam::real(), ws_)->operations.at(0);
  }

  std::optional<lf::EngineResolutionEngine> engine_;
  fs::path local_, ws_;
  lf::ExecutableFullRenderPlan unit_;
  age::Identity identity_ = age::generate_identity();
  std::string wav_, ciphertext_;
  no::NodeOutputPackage package_;
  Jobs jobs_;
  rr::RemoteRenderRuntime runtime_;
  // Holds raw pointers to runtime_, jobs_ and the Engine inside engine_, so it is declared after
  // them and destroyed before them.
  rr::CompletionContext ctx_;
};

TEST_F(RemoteFreezeCompletion, BuildsThePortableProjectBesideTheDestinationThenReplaysAndPackagesIt) {
  // A build of this operation that was stopped half way.
  const fs::path leftover = work() / "out" / (std::string(rr::remote_portable_building_prefix) + id());
  // Has the name that a build of this very operation uses, the prefix followed by its id. The
  // count of one entry in "out" further down fails if it is not cleared.
  fs::create_directories(leftover / "Portable");
  std::ofstream(leftover / "Portable" / "project.brisel.flp") << "half";

  auto got = rr::complete_remote_render(ctx_, id(), destination().string());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(got->kind, rr::RemoteRenderConsumerIntent::remote_freeze);
  EXPECT_EQ(got->destination, destination().string());
  EXPECT_EQ(read_all(got->open_project), read_all(source_));
  EXPECT_EQ(read_all(got->companion_audio), wav_);
  // The result is a separate project at the destination; the user's own project file is not
  // replaced by it.
  EXPECT_FALSE(got->live_project_rewritten);
  EXPECT_EQ(stored().local_state, L::completed);
  // Nothing but the result is left beside it, and the operation folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(work() / "out"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(rr::remote_render_operation_dir(ws_, id())));

  // The operation's folder was just seen to be gone, so this answer cannot come from a second
  // build there, and yet it must equal the first in every field.
  auto replayed = rr::complete_remote_render(ctx_, id(), destination().string());
  ASSERT_TRUE(replayed) << rr::describe(replayed.error());
  EXPECT_EQ(*replayed, *got);

  auto package = rr::prepare_remote_freeze_handoff_package(fs_seam::real(), local_, session(), id());
  ASSERT_TRUE(package) << rr::describe(package.error());
  EXPECT_TRUE(package->source_unchanged);
  EXPECT_GT(package->artifact_bytes, 0u);
  EXPECT_TRUE(fs::is_regular_file(package->destination));

  // A changed companion audio no longer replays, so it is not packaged either.
  std::ofstream(got->companion_audio, std::ios::binary | std::ios::app) << "x";
  // The one appended byte is enough: packaging goes through the same replay check as a repeated
  // completion, which is why the phase reads "completion_replay".
  EXPECT_EQ(rr::prepare_remote_freeze_handoff_package(fs_seam::real(), local_, session(), id()).error(),
            rr::failure(rr::RemoteRenderFailureCode::authority_mismatch, "completion_replay"));
}

// Something of the user's at the destination when a resumed call places the project: refused as
// the destination's problem, the verified output kept, and the render completes once it is gone.
TEST_F(RemoteFreezeCompletion, AnOccupiedDestinationKeepsTheRenderResumable) {
  // Kept so that the same Engine can be put back for the resumed calls.
  const lf::ResolutionEngine* engine = ctx_.engine;
  ctx_.engine = nullptr;  // stopped before the build: the completion stays at "wav_verified"
  EXPECT_EQ(rr::complete_remote_render(ctx_, id(), destination().string()).error(),
            rr::failure(rr::RemoteRenderFailureCode::outcome_unknown, "result_materialize"));
  // The download and its verification were recorded before the missing Engine stopped the call, so
  // the next call resumes at the build.
  EXPECT_EQ(stored().completion->stage, rr::PrivateCompletionStage::wav_verified);

  ctx_.engine = engine;
  fs::create_directories(destination());
  std::ofstream(destination() / "mine.txt") << "the user's";
  EXPECT_EQ(rr::complete_remote_render(ctx_, id(), destination().string()).error(),
            rr::failure(rr::RemoteRenderFailureCode::contract_mismatch, "portable_build"));
  // Still "requested" and not failed: the refusal concerns the destination, and the verified
  // output stays in the operation's folder for another try.
  EXPECT_EQ(stored().local_state, L::requested);
  EXPECT_TRUE(fs::is_directory(rr::remote_render_operation_dir(ws_, id()) / rr::verified_output_name));
  EXPECT_EQ(read_all(destination() / "mine.txt"), "the user's");

  // The same id and destination are used once more, now with nothing in the way, and the kept
  // output becomes the companion audio.
  fs::remove_all(destination());
  auto got = rr::complete_remote_render(ctx_, id(), destination().string());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(read_all(got->companion_audio), wav_);
}

// The Engine of this device that fails the portable build (a plan it cannot use, a changed
// install) says nothing about the node's output: the verified WAV is kept and the completion
// can be retried, and succeeds once the Engine builds again.
TEST_F(RemoteFreezeCompletion, ALocalBuildFailureKeepsTheVerifiedOutput) {
  // Forwards everything to the real Engine except the portable build, so that the build is the
  // only step that can fail in this test.
  struct FailingBuild final : lf::ResolutionEngine {
    const lf::ResolutionEngine& real;
    lf::LocalFreezeFailureCode code;
    FailingBuild(const lf::ResolutionEngine& r, lf::LocalFreezeFailureCode c) : real(r), code(c) {}
    brisel::Result<lf::PreparedMixerStemsEnvelope, lf::LocalFreezeFailure> capture_mixer_stems(
        const lf::MixerStemCaptureRequest& r, const lf::CancelFlag& c) const override {
      return real.capture_mixer_stems(r, c);
    }
    brisel::Result<lf::ResolutionOrchestration, lf::LocalFreezeFailure> plan(const lf::PlanRequest& r,
                                                                             const lf::CancelFlag& c) const override {
      return real.plan(r, c);
    }
    brisel::Result<lf::PortableBuildEnvelope, lf::LocalFreezeFailure> portable_build(
        const lf::PortableBuildRequest&, const lf::CancelFlag&) const override {
      return std::unexpected(lf::failure(code, "portable_build"));
    }
    brisel::Result<lf::PreparedProductionFreezeEnvelope, lf::LocalFreezeFailure> prepare_freeze(
        const lf::PrepareFreezeRequest& r, const lf::CancelFlag& c) const override {
      return real.prepare_freeze(r, c);
    }
    brisel::Result<lf::PortableBuildEnvelope, lf::LocalFreezeFailure> finalize_freeze(
        const lf::FinalizeFreezeRequest& r, const lf::CancelFlag& c) const override {
      return real.finalize_freeze(r, c);
    }
  };
  using LC = lf::LocalFreezeFailureCode;
  // All three codes must end alike for the caller. The rounds share one operation, so the second
  // and third also show that a retry after a failed build can fail again without losing anything.
  for (LC code : {LC::plan_unavailable, LC::source_changed, LC::output_mismatch}) {
    // Lives for one round only, so ctx_.engine must point elsewhere before it is used again; the
    // next round or the line after the loop sees to that.
    const FailingBuild failing(*engine_, code);
    ctx_.engine = &failing;
    EXPECT_EQ(rr::complete_remote_render(ctx_, id(), destination().string()).error(),
              rr::failure(rr::RemoteRenderFailureCode::contract_mismatch, "portable_build"))
        << lf::code_name(code);
    EXPECT_EQ(stored().local_state, L::requested) << lf::code_name(code);
    // No failure code may be stored, as the journal would otherwise record a problem of this
    // device as the outcome of the render.
    EXPECT_FALSE(stored().local_failure_code) << lf::code_name(code);
    EXPECT_EQ(stored().completion->stage, rr::PrivateCompletionStage::wav_verified) << lf::code_name(code);
    EXPECT_TRUE(fs::is_directory(rr::remote_render_operation_dir(ws_, id()) / rr::verified_output_name));
    // A failed build leaves nothing at the destination, so the retry does not meet an occupied
    // one.
    EXPECT_FALSE(fs::exists(destination()));
  }
  ctx_.engine = &*engine_;
  auto got = rr::complete_remote_render(ctx_, id(), destination().string());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(read_all(got->companion_audio), wav_);
}

TEST_F(RemoteFreezeCompletion, PackagingRefusesWhatIsNotACompletedRemoteFreeze) {
  // SetUp leaves the operation requested but not completed, so there is no result to package yet.
  EXPECT_EQ(rr::prepare_remote_freeze_handoff_package(fs_seam::real(), local_, session(), id()).error(),
            rr::failure(rr::RemoteRenderFailureCode::state_conflict, "package"));
  // The same user on another device. The operation is still not completed, so getting "actor" and
  // not "package" shows that the session is checked before the state.
  rr::SessionIds other_device{"user-a", "device-z"};
  EXPECT_EQ(rr::prepare_remote_freeze_handoff_package(fs_seam::real(), local_, other_device, id()).error().phase,
            "actor");
}

}  // namespace remote_freeze_test
