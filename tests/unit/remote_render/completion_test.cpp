/*
 * Runs the completion of a remote render against real files in a temporary folder: fetch the
 * encrypted output, verify and unpack it, deliver the WAV and clean up. The fixture builds a real
 * encrypted package, writes a journal with one requested operation, and connects the completion
 * context to a job service, a relay and a key source that live in the test. Tests then stop a
 * completion at a chosen stage, by withholding the key or the free space, and call it again to see
 * what is resumed, fetched again or refused. The journal on disk carries the state between calls,
 * so the tests read it back after each step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "core/text.hpp"
#include "encrypted_transfer/age.hpp"
#include "node_output/package.hpp"
#include "remote_render/cancel.hpp"
#include "remote_render/completion.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/runtime.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
namespace et = brisel::encrypted_transfer;
namespace no = brisel::node_output;
namespace age = brisel::encrypted_transfer::age;
namespace fs_seam = brisel::fs_seam;
namespace fs = std::filesystem;
using namespace rr::testing;
using Code = rr::RemoteRenderFailureCode;
using S = rr::RenderJobState;
using L = rr::RemoteRenderLocalState;

namespace {

// Makes a complete mono 16-bit PCM file with a 44-byte header. For 20000 frames the data takes
// 40000 bytes, the RIFF size field says 40036 and the whole file has 40044 bytes.
std::string wav_of(std::uint32_t frames) {
  std::string data(frames * 2, '\x01');
  // Writes a number with its lowest byte first, as WAV headers need: 44100 is 0xAC44 and becomes
  // 44 AC 00 00.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The explicit length of 4 matters: these literals contain zero bytes, and without it the string
  // would end at the first of them.
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a missing export shows up as a mismatch with the expected WAV.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers each request with the job in next, whatever was asked, so a test steers the completion
// by setting that one field. Only the read of a job can be made to fail.
class CompleteJobs final : public rr::RenderJobService {
 public:
  rr::RemoteRenderJob next;
  std::optional<rr::RemoteRenderFailure> refuse;  // every job read fails with this
  // Counts requests of every kind, which lets the replay test prove that the service was not asked
  // at all.
  int calls = 0;
  rr::RenderResult<rr::RemoteRenderJob> create_render_job(const rr::RenderJobCreateRequest&,
                                                          const std::string&) override {
    ++calls;
    return next;
  }
  rr::RenderResult<rr::RemoteRenderJob> get_render_job(const std::string&) override {
    ++calls;
    // Checked before next, so a set refusal hides the job until the test resets it.
    if (refuse) return std::unexpected(*refuse);
    return next;
  }
  rr::RenderResult<rr::RemoteRenderJob> cancel_render_job(const std::string&) override {
    ++calls;
    return next;
  }
};

// A node's real output package, served by a relay of the test's own.
class RemoteRenderComplete : public ::testing::Test {
 protected:
  // The order matters: the WAV must exist before the package, and the package before the committed
  // job, because the job's digest and commitment are taken from it. The context is connected last,
  // over members that live as long as the fixture.
  void SetUp() override {
    // Process ID and test name keep tests that run at the same time in separate folders. The
    // folder is cleared first in case an earlier run with the same ID left one behind.
    root_ = fs::temp_directory_path() / ("brisel-rr-complete-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    ws_ = *rr::remote_render_workspace(fs_seam::real(), root_ / "local");

    wav_ = wav_of(20000);
    const fs::path payload = root_ / "node" / "mix.wav";
    fs::create_directories(payload.parent_path());
    std::ofstream(payload, std::ios::binary) << wav_;
    // These IDs are repeated in the job, the relay's answer and the reconciliation. A value
    // changed here alone would make the completion see an output that belongs to something else.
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
    // The package is encrypted to the public half of identity_ under key version 4. The same
    // version must be declared by the relay and accepted by the key callback below, or the output
    // could not be opened.
    reservation.transport_key = {"age-x25519", "brisel-age-x25519-v1", 4,
                                 age::recipient_text(age::recipient_of(identity_))};
    fs::create_directories(root_ / "node" / "work");
    auto package = no::build_node_output_package({"job-1", "job-1", "project-1", "rev-1"}, payload,
                                                 no::NodeOutputKind::full_project_render, reservation,
                                                 root_ / "node" / "work", brisel::digest::sha256_hex(wav_));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a package
    // that was not built.
    ASSERT_TRUE(package);
    package_ = *package;
    ciphertext_ = read_all(package_.ciphertext_path);

    committed_ = job(S::committed);
    // The digest and the commitment come from the real package and replace the fixture's values,
    // so the job agrees with the bytes that the relay serves.
    committed_.output =
        rr::RemoteRenderOutputAuthority{"artifact-out", "brisel-age-x25519-v1", package_.ciphertext_sha256,
                                        package_.provenance.package_manifest_commitment};
    jobs_.next = committed_;
    // The journal still holds the job as output_packaging while the service already answers
    // committed. The completion therefore has to read the job again and record its progress before
    // there is an output to fetch.
    rr::PrivateRemoteRenderAuthority op = requested(S::output_packaging);
    ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({op}, 0)));
    fs::create_directories(folder());

    ctx_.files = &fs_seam::real();
    ctx_.local_data = root_ / "local";
    ctx_.runtime = &runtime_;
    ctx_.jobs = &jobs_;
    ctx_.session = [] { return rr::RenderResult<rr::SessionIds>(session()); };
    ctx_.reconciliation = [this](const std::string&) {
      return rr::RenderResult<et::ArtifactReconciliation>(reconciliation());
    };
    // Reports one byte free for the export folder when the flag is set and 2^44 bytes everywhere
    // else. Work in the local data folder thus still succeeds, and the completion stops only when
    // it is about to deliver.
    ctx_.available_space = [this](const fs::path& p) -> std::optional<std::uint64_t> {
      if (destination_full_ && p == root_ / "out") return 1;
      return 1ULL << 44;
    };
    // Plays the relay with two routes: the first describes the artifact and the second returns its
    // bytes. Any other request gets a 404, so an unexpected call makes the completion fail
    // visibly.
    ctx_.call = [this](const std::string& method, const std::string& path, const brisel::session_broker::Headers&,
                       std::optional<std::string>, std::optional<std::size_t>)
        -> brisel::session_broker::BrokerResult<brisel::session_broker::ServiceResponse> {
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
      if (method == "GET" && path == "/v1/artifacts/artifact-out/content") {
        // Counts fetches of the content only, not of the description, so an unchanged count means
        // that no ciphertext was downloaded again.
        ++downloads_;
        // An empty served_ stands for the genuine ciphertext; a test that wants other bytes
        // delivered fills it in.
        return brisel::session_broker::ServiceResponse{200, served_.empty() ? ciphertext_ : served_};
      }
      return brisel::session_broker::ServiceResponse{404, R"({"error":{"code":"artifact_not_found","message":"No."}})"};
    };
    ctx_.read_transport_identity = [this](std::uint32_t version) -> et::TResult<std::string> {
      // The private identity is handed out for version 4 alone, the version that the package was
      // encrypted for.
      if (version != 4) return std::unexpected(et::failures::transport_key_unavailable());
      return age::identity_text(identity_);
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Describes the transfer as committed through the relay, with the size, digest and provenance of
  // the package. It is built anew on each call from package_, so it is usable only after SetUp has
  // filled that in.
  et::ArtifactReconciliation reconciliation() const {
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
    return r;
  }
  fs::path folder() { return rr::remote_render_operation_dir(ws_, operation().operation_id); }
  // Opens the journal from disk each time, so a test sees what a restarted program would find and
  // not what the completion held in memory. An empty journal makes at(0) throw.
  rr::PrivateRemoteRenderAuthority stored() {
    return rr::open_remote_render_journal(fs_seam::real(), ws_)->operations.at(0);
  }
  std::string id() { return operation().operation_id; }
  // The capital extension is deliberate input: it counts as a WAV name, so the file is delivered
  // under exactly this name without a second extension.
  std::string target() { return (root_ / "out" / "Mix.WAV").string(); }

  fs::path root_, ws_;
  age::Identity identity_ = age::generate_identity();
  std::string wav_, ciphertext_, served_;
  no::NodeOutputPackage package_;
  rr::RemoteRenderJob committed_;
  CompleteJobs jobs_;
  rr::RemoteRenderRuntime runtime_;
  // Holds pointers to runtime_ and jobs_ and callbacks that capture the fixture. A test may swap
  // single parts, such as the files or the key source, before it calls the completion.
  rr::CompletionContext ctx_;
  // Set to stop a completion after the WAV was verified but before it is copied out; cleared
  // again, the next call can go through.
  bool destination_full_ = false;
  int downloads_ = 0;
};

TEST_F(RemoteRenderComplete, DeliversTheVerifiedWavAndReplaysWithoutTheService) {
  // The user's export gets the permissions that the user's umask gives new files.
  const mode_t umask_before = ::umask(022);
  // The umask belongs to the whole process, so it is put back directly after the call, before a
  // failed ASSERT could leave the test with it changed.
  auto got = rr::complete_remote_render(ctx_, id(), target());
  ::umask(umask_before);
  ASSERT_TRUE(got) << rr::describe(got.error());
  // New files start from 0666, and taking away the bits of 022 leaves 0644.
  EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0644));
  EXPECT_EQ(got->kind, rr::RemoteRenderConsumerIntent::remote_full_export);
  EXPECT_EQ(got->wav_bytes, wav_.size());
  EXPECT_EQ(read_all(target()), wav_);
  EXPECT_EQ(stored().local_state, L::completed);
  EXPECT_FALSE(stored().completion->cleanup_pending);
  EXPECT_FALSE(fs::exists(folder()));
  // Exactly one entry means that no temporary file was left next to the export.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "out"), fs::directory_iterator()), 1);
  const std::string written = brisel::json::write_compact(*got);
  EXPECT_TRUE(written.starts_with(R"({"kind":"remote_full_export","operation_id":")")) << written;

  // Taken after the first completion, so an equal count after the second call shows that the
  // result came from the journal and the delivered file.
  const int calls = jobs_.calls;
  auto again = rr::complete_remote_render(ctx_, id(), target());
  ASSERT_TRUE(again) << rr::describe(again.error());
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(jobs_.calls, calls);
  // A changed result is not replayed.
  std::ofstream(target(), std::ios::binary | std::ios::app) << "x";
  // One appended byte is enough for the file to stop matching the recorded result. The call then
  // reports a mismatch and does not return the old result.
  EXPECT_EQ(rr::complete_remote_render(ctx_, id(), target()).error(),
            rr::failure(Code::authority_mismatch, "completion_replay"));
}

// A save dialog's answer for a folder whose name is not UTF-8, in its lossless text: the WAV is
// put in that folder, the reply names it in the same text, and the completion replays from it.
TEST_F(RemoteRenderComplete, DeliversIntoAFolderWhoseNameIsNotUtf8) {
  // The name is split into two literals because a hex escape takes in all hex digits that follow:
  // the c and e of the second part would otherwise join the escape. The parent is made canonical
  // so that it equals the path named in the reply.
  const fs::path chosen = fs::canonical(root_) /
                          "R\xe9"
                          "ception";
  fs::create_directories(chosen);
  // No split is needed in this name, since neither t nor the dot is a hex digit.
  const fs::path wav = chosen / "Mix \xe9t\xe9.wav";
  const std::string text = brisel::text::path_text(wav);
  auto got = rr::complete_remote_render(ctx_, id(), text);
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(read_all(wav), wav_);
  // The reply must give back the same text that was passed in, because the caller uses it to find
  // the file and to ask again.
  EXPECT_EQ(got->wav_path, text);
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen), fs::directory_iterator()), 1);
  auto again = rr::complete_remote_render(ctx_, id(), text);
  ASSERT_TRUE(again) << rr::describe(again.error());
  EXPECT_EQ(*again, *got);
}

TEST_F(RemoteRenderComplete, ATamperedCiphertextEndsTheOperationWithNothingDelivered) {
  served_ = ciphertext_;
  // Flips a single bit in the middle and leaves the size as declared, so the damage has to be
  // found from the content and not from the length.
  served_[served_.size() / 2] ^= 0x20;
  auto got = rr::complete_remote_render(ctx_, id(), target());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), rr::failure(Code::contract_mismatch, "output_integrity"));
  // Failed integrity is final: the operation becomes terminal, its folder is removed and nothing
  // is delivered. The stopped completions in other tests stay at requested instead and can be
  // resumed.
  EXPECT_EQ(stored().local_state, L::terminal);
  EXPECT_EQ(stored().local_failure_code, "output_integrity_failed");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(RemoteRenderComplete, DestinationRulesAndAResumedCall) {
  // Each refusal says what to choose again: the name, the folder, or a name not taken.
  std::ofstream(root_ / "out" / "taken.wav") << "mine";
  // The last two rows meet the same file: taken gets the extension added first and only then is
  // found to exist as taken.wav.
  const std::pair<std::string, const char*> refused[] = {
      {"relative.wav", "destination_name_invalid"},
      {(root_ / "out" / "..").string(), "destination_name_invalid"},
      {"/nowhere/at/all/x.wav", "destination_folder_unavailable"},
      {(root_ / "out" / "taken.wav").string(), "destination_exists"},
      {(root_ / "out" / "taken").string(), "destination_exists"},
  };
  for (const auto& [bad, detail] : refused)
    EXPECT_EQ(rr::complete_remote_render(ctx_, id(), bad).error(),
              rr::failure(Code::invalid_request, "destination", detail))
        << bad;
  // A refused destination is not recorded, so the user is free to choose another. Once a
  // completion has been recorded, its destination is fixed, as the refusal of other.wav further
  // down shows.
  EXPECT_FALSE(stored().completion);
  // A WAV's name typed without its extension gets it; another extension is kept inside the name.
  const fs::path out = fs::canonical(root_ / "out");
  // The flag says whether the destination is a WAV file. If so, .wav is added unless the name
  // already ends in it in either case, so x.wave becomes x.wave.wav. Without the flag, Portable
  // stays as it is.
  const std::tuple<const char*, bool, fs::path> named[] = {
      {"Night Drive", true, out / "Night Drive.wav"},
      {"mix.WAV", true, out / "mix.WAV"},
      {"x.wave", true, out / "x.wave.wav"},
      {"Portable", false, out / "Portable"},
  };
  // A refusal is turned into an empty path, so it fails the comparison and prints the name instead
  // of reading a value that is not there.
  for (const auto& [name, wav_only, canonical] : named)
    EXPECT_EQ(rr::check_completion_destination((root_ / "out" / name).string(), wav_only).value_or(fs::path()),
              canonical)
        << name;

  // Stopped at the destination's free space, after the WAV was verified.
  destination_full_ = true;
  EXPECT_EQ(rr::complete_remote_render(ctx_, id(), target()).error(),
            rr::failure(Code::private_workspace_unavailable, "storage_capacity"));
  // The stage shows how far the work got: the output is verified and kept, and only the delivery
  // is missing.
  EXPECT_EQ(stored().completion->stage, rr::PrivateCompletionStage::wav_verified);
  destination_full_ = false;
  // Another path for the same operation is refused.
  EXPECT_EQ(rr::complete_remote_render(ctx_, id(), (root_ / "out" / "other.wav").string()).error(),
            rr::failure(Code::authority_mismatch, "completion_authority"));
  // Something of the user's appeared at the destination: refused, and the render stays resumable.
  std::ofstream(target()) << "someone else's";
  EXPECT_EQ(rr::complete_remote_render(ctx_, id(), target()).error(),
            rr::failure(Code::authority_mismatch, "completion_replay"));
  // The user's file blocks the delivery but does not end the operation. Once that file is gone,
  // the same call succeeds from the verified folder.
  EXPECT_EQ(stored().local_state, L::requested);
  EXPECT_TRUE(fs::is_directory(folder() / rr::verified_output_name));
  fs::remove(target());
  const int downloads = downloads_;
  auto got = rr::complete_remote_render(ctx_, id(), target());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(read_all(target()), wav_);
  EXPECT_EQ(downloads_, downloads);  // the verified output was not fetched again
}

// The relay copy reaches the disk before "ciphertext_ready" is written; one found short at that
// stage (the data of a download that a power cut caught) is fetched again, not taken for
// tampering.
TEST_F(RemoteRenderComplete, AShortRelayCopyIsFetchedAgain) {
  // Used here only as a recorder of file operations in their order. It is local to the test, so
  // ctx_ may point to it no longer than this body runs.
  fs_seam::FaultyFileSystem watched;
  ctx_.files = &watched;
  auto key = ctx_.read_transport_identity;
  // Without the key the completion can download but not decrypt, so it stops with ciphertext_ready
  // as the last stage written.
  ctx_.read_transport_identity = [](std::uint32_t) -> et::TResult<std::string> {
    return std::unexpected(et::failures::transport_key_unavailable());
  };
  EXPECT_EQ(rr::complete_remote_render(ctx_, id(), target()).error(),
            rr::failure(Code::outcome_unknown, "output_download"));
  ASSERT_EQ(stored().completion->stage, rr::PrivateCompletionStage::ciphertext_ready);
  const fs::path download = folder() / rr::output_download_name;
  const auto calls = watched.calls();
  auto first = [&](fs_seam::Op op, const fs::path& path) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.op == op && c.path == path; });
  };
  // Each journal write ends in a rename of its temporary file. The last such rename is therefore
  // the write that made ciphertext_ready visible.
  auto last_journal_rename = std::find_if(calls.rbegin(), calls.rend(), [&](const auto& c) {
    return c.op == fs_seam::Op::rename && c.path.filename() == fs::path(rr::journal_temporary_name);
  });
  ASSERT_NE(first(fs_seam::Op::sync, download), calls.end());
  ASSERT_NE(first(fs_seam::Op::sync_directory, folder()), calls.end());
  ASSERT_NE(last_journal_rename, calls.rend());
  // Turns a reverse position into a forward index. With 10 calls and the last rename at index 7,
  // rend minus the iterator is 8, and less 1 gives 7. The sync of the download must have a smaller
  // index.
  EXPECT_LT(first(fs_seam::Op::sync, download) - calls.begin(), calls.rend() - last_journal_rename - 1);

  // Half of the ciphertext stands for data that never reached the disk. A wrong size at this stage
  // leads to a new download, while the tampered copy of full size ended the operation.
  fs::resize_file(download, ciphertext_.size() / 2);
  ctx_.read_transport_identity = key;
  auto got = rr::complete_remote_render(ctx_, id(), target());
  ASSERT_TRUE(got) << rr::describe(got.error());
  // One fetch from the first call and one that replaced the short copy.
  EXPECT_EQ(downloads_, 2);
  EXPECT_EQ(read_all(target()), wav_);
  EXPECT_EQ(stored().local_state, L::completed);
}

// A job reply that does not read, or a job that fails its own checks, ends nothing: the verified
// output stays in the operation folder and the next call completes from it.
TEST_F(RemoteRenderComplete, AJobReplyThatDoesNotReadKeepsTheVerifiedOutput) {
  destination_full_ = true;  // stopped after the WAV was verified
  ASSERT_EQ(rr::complete_remote_render(ctx_, id(), target()).error(),
            rr::failure(Code::private_workspace_unavailable, "storage_capacity"));
  destination_full_ = false;
  // Committed and well formed, but meant for another device, so it fails the check against the
  // session and not the reading of the reply.
  rr::RemoteRenderJob elsewhere = committed_;
  elsewhere.output_recipient_device_id = "device-z";
  struct Case {
    const char* what;
    std::optional<rr::RemoteRenderFailure> refuse;
    rr::RemoteRenderJob reply;
  };
  for (const Case& c : std::vector<Case>{
           {"a reply that does not parse", rr::failure(Code::contract_mismatch, "server"), committed_},
           {"a job that fails its check", std::nullopt, elsewhere},
       }) {
    // In the second case this is empty, so the service answers normally and hands out the
    // unsuitable job.
    jobs_.refuse = c.refuse;
    jobs_.next = c.reply;
    EXPECT_FALSE(rr::complete_remote_render(ctx_, id(), target())) << c.what;
    // Checked after each bad reply: the recorded state, the stage and the verified folder are all
    // unchanged, so the second case starts from the same point as the first.
    EXPECT_EQ(stored().local_state, L::requested) << c.what;
    EXPECT_EQ(stored().completion->stage, rr::PrivateCompletionStage::wav_verified) << c.what;
    EXPECT_TRUE(fs::is_directory(folder() / rr::verified_output_name)) << c.what;
  }
  jobs_.refuse.reset();
  jobs_.next = committed_;
  const int downloads = downloads_;
  auto got = rr::complete_remote_render(ctx_, id(), target());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(read_all(target()), wav_);
  // The completion went on from the verified output, without another fetch from the relay.
  EXPECT_EQ(downloads_, downloads);
}

// The verified package reaches the disk, file and folders, before "wav_verified" names it.
TEST_F(RemoteRenderComplete, TheVerifiedOutputIsOnTheDiskBeforeItsStage) {
  fs_seam::FaultyFileSystem watched;
  ctx_.files = &watched;
  destination_full_ = true;  // the last journal write is the one of "wav_verified"
  ASSERT_EQ(rr::complete_remote_render(ctx_, id(), target()).error(),
            rr::failure(Code::private_workspace_unavailable, "storage_capacity"));
  ASSERT_EQ(stored().completion->stage, rr::PrivateCompletionStage::wav_verified);
  const fs::path verified = folder() / rr::verified_output_name;
  const auto calls = watched.calls();
  // Gives the index of the first matching call, or the number of calls when there is none.
  auto at = [&](fs_seam::Op op, const fs::path& path) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.op == op && c.path == path; }) -
           calls.begin();
  };
  const auto n = static_cast<std::ptrdiff_t>(calls.size());
  auto last_journal_rename = std::find_if(calls.rbegin(), calls.rend(), [&](const auto& c) {
    return c.op == fs_seam::Op::rename && c.path.filename() == fs::path(rr::journal_temporary_name);
  });
  ASSERT_NE(last_journal_rename, calls.rend());
  const auto stage_written = calls.rend() - last_journal_rename - 1;
  // The file's data needs its own sync, and each folder above it needs one for the new name in it
  // to last. Each must come before the stage is written, or after a power cut the journal could
  // name an output that is not there.
  for (const auto& [op, path] : std::vector<std::pair<fs_seam::Op, fs::path>>{
           {fs_seam::Op::sync, verified / "Output" / "result.wav"},
           {fs_seam::Op::sync_directory, verified / "Output"},
           {fs_seam::Op::sync_directory, verified},
           {fs_seam::Op::sync_directory, folder()},
       }) {
    const auto i = at(op, path);
    // Tells a sync that never happened from one that came too late, which the next line tests.
    ASSERT_LT(i, n) << path;
    EXPECT_LT(i, stage_written) << path;
  }
}

// The package's path is reported in the reply: a local data folder whose name is not UTF-8 is
// refused before anything is built or read.
TEST_F(RemoteRenderComplete, ALocalDataFolderThatIsNotUtf8GetsNoPackage) {
  // Split for the same reason as the folder name above: c and a are hex digits and would be drawn
  // into the escape.
  const fs::path data = root_ /
                        "lo\xff"
                        "cal";
  EXPECT_EQ(rr::prepare_remote_freeze_handoff_package(fs_seam::real(), data, session(), id()).error(),
            rr::failure(Code::private_workspace_unavailable, "package"));
  // The refusal has to come before any folder is created, so the path must still not exist
  // afterwards.
  EXPECT_FALSE(fs::exists(data));
}

// A completion stopped during the copy leaves a hidden temporary file as large as the export in
// the user's folder; cancelling the operation, or discarding it, removes it.
TEST_F(RemoteRenderComplete, CancelAndDiscardRemoveAStoppedExportsTemporaryFile) {
  // Shares the files, local data, runtime, jobs and session with the completion context, so that
  // cancelling acts on the same operation that the completion left behind.
  rr::CancelContext cancel;
  cancel.files = &fs_seam::real();
  cancel.local_data = root_ / "local";
  cancel.runtime = &runtime_;
  cancel.jobs = &jobs_;
  cancel.session = ctx_.session;
  // The name is derived from the operation ID, and the folder from the recorded destination, so a
  // later cancel can find the file without having seen the copy itself.
  const fs::path temporary = root_ / "out" / rr::remote_export_temporary_name(id());
  destination_full_ = true;  // stopped after the WAV was verified, as a kill during the copy would
  EXPECT_FALSE(rr::complete_remote_render(ctx_, id(), target()));
  ASSERT_EQ(stored().completion->stage, rr::PrivateCompletionStage::wav_verified);
  // Half of the WAV, 20022 of 40044 bytes, as an interrupted copy would leave it.
  std::ofstream(temporary, std::ios::binary) << wav_.substr(0, wav_.size() / 2);
  const fs::path mine = root_ / "out" / "mine.wav";
  std::ofstream(mine) << "the user's";

  auto cancelled = rr::cancel_remote_render(cancel, id());
  ASSERT_TRUE(cancelled) << rr::describe(cancelled.error());
  // The code records that the local completion was given up, which is separate from any failure
  // code of the job.
  EXPECT_EQ(stored().local_failure_code, "local_completion_abandoned");
  EXPECT_FALSE(fs::exists(temporary));
  // Left again (the cancel and the kill raced): the discard removes it too.
  std::ofstream(temporary, std::ios::binary) << "x";
  ASSERT_TRUE(rr::discard_remote_render(cancel, id()));
  EXPECT_FALSE(fs::exists(temporary));
  // The user's own file in the same folder must survive both steps: only the operation's temporary
  // file may be removed.
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(target()));
}

// Errors of the transfer fall into three groups. Bad content is reported as an integrity failure,
// which ends the operation, a cancelled transfer as cancelled, and an unknown outcome as a
// download failure that leaves the operation open for another try.
TEST(RemoteRenderCompletionChecks, OutputFailureStages) {
  struct Case {
    const char* code;
    rr::RemoteRenderFailure out;
  };
  const std::vector<Case> cases = {
      {"decryption_failed", rr::failure(Code::contract_mismatch, "output_integrity")},
      {"package_integrity_mismatch", rr::failure(Code::contract_mismatch, "output_integrity")},
      {"unsafe_archive_entry", rr::failure(Code::contract_mismatch, "output_integrity")},
      {"p2p_send_cancelled", rr::failure(Code::cancelled, "output_cancelled")},
      {"transfer_outcome_unknown", rr::failure(Code::outcome_unknown, "output_download")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rr::classify_output_failure_stage(et::TransferFailure{c.code, "m", std::nullopt}), c.out) << c.code;
}

}  // namespace
