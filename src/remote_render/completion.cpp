/*
 * Turns the committed output of a remote render into a file or project at the user's destination.
 * A completion moves through recorded stages (authorised, ciphertext ready, WAV verified, result
 * ready, completed), and each is written to the operation's authority only after its data is held,
 * so a repeated call resumes from the last one. Ciphertext comes from peer-to-peer custody or the
 * relay, is decrypted and checked, and is then placed without replacing anything. Failures that
 * rule the output out are recorded and end the operation; others leave it to be called again. A
 * completed operation is answered by checking its result again.
 */
#include "remote_render/completion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "transfer_flows/node_input.hpp"
#include "audio_sniffer/audio_sniffer.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/remote_portable.hpp"
#include "platform/safe_fs.hpp"
#include "remote_render/cleanup.hpp"
#include "remote_render/request.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/prepare.hpp"
#include "remote_render/runtime.hpp"

namespace brisel::remote_render {

namespace {

namespace et = encrypted_transfer;
namespace fs = std::filesystem;
using Code = RemoteRenderFailureCode;
using Stage = PrivateCompletionStage;

constexpr std::uint64_t GiB = 1073741824ULL;
constexpr std::uint64_t MiB = 1048576ULL;
// Equals 5368709120 bytes. The same bound is applied to the download descriptor and to the
// reconciled declaration, so neither can announce a larger file.
constexpr std::uint64_t max_output_ciphertext_bytes = 5 * GiB;

// Called before a changed authority is written. At the largest value the revision stays where it
// is, because wrapping round to 0 would make the newest record look like the oldest.
void raise_revision(PrivateRemoteRenderAuthority& a) {
  if (a.revision != std::numeric_limits<std::uint64_t>::max()) ++a.revision;
}

// One failure for every way a recorded result can disagree with what is on the disk, so the caller
// does not learn which check refused it.
RemoteRenderFailure replay_failure() { return failure(Code::authority_mismatch, "completion_replay"); }

// These texts are stored in the completion authority and compared with the transport text of a
// custody, so changing one would make operations already recorded stop matching.
std::string_view transport_text(et::CommittedTransport t) {
  switch (t) {
    case et::CommittedTransport::artifact_relay: return "artifact_relay";
    case et::CommittedTransport::p2p_direct: return "p2p_direct";
    case et::CommittedTransport::p2p_turn: return "p2p_turn";
  }
  return "";
}

// Uses lstat, so a symbolic link to a regular file is refused and not followed. The size is
// written only when the answer is true; callers must not read it otherwise.
bool lstat_regular(const fs::path& path, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Counts a dangling symbolic link as existing, since a name that is taken matters here and not
// what it points to. If lstat fails for any reason, the entry counts as absent.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Unknown free space counts as too little: without the callback, or when it gives no number, the
// answer is false. Exactly the needed amount is enough.
bool capacity_ok(const CompletionContext& ctx, const fs::path& where, std::uint64_t needed) {
  const auto available = ctx.available_space ? ctx.available_space(where) : std::nullopt;
  return available && *available >= needed;
}

RemoteRenderFailure storage_capacity() { return failure(Code::private_workspace_unavailable, "storage_capacity"); }

// The operation's cancel token as the flag the transfer core's loops read.
struct SharedFlag {
  // Held through a shared pointer because the cancel callback keeps a copy; the flag stays valid
  // even if the callback runs while this object is going away.
  std::shared_ptr<et::CancelFlag> flag = std::make_shared<et::CancelFlag>(false);
  // A member and not a temporary, so the callback stays registered as long as the flag is in use.
  runtime::CancelRegistration registration;
  explicit SharedFlag(const runtime::CancellationToken& token) {
    // The lambda captures this copy of the pointer and not the object itself, so it never reaches
    // into a SharedFlag that is gone.
    auto f = flag;
    registration = token.on_cancel([f] { f->store(true); });
  }
  // The pointer is good only while this object lives. complete_remote_render keeps it in scope for
  // the whole run.
  const et::CancelFlag* get() const { return flag.get(); }
};

// The file's bytes and its name in its folder flushed to the disk.
bool flush_file(fs_seam::FileSystem& files, const fs::path& path) {
  auto file = files.open(path, fs_seam::OpenMode::read_only);
  if (!file) return false;
  // Syncing and closing are both carried out before either result is looked at, so the file is
  // closed even when the sync failed. The folder is synced last, and only after both succeeded.
  const bool synced = files.sync(*file).has_value();
  const bool closed = files.close(*file).has_value();
  return synced && closed && files.sync_directory(path.parent_path());
}

// Every file and folder of an extracted package on the disk, then the package folder's name in
// its own folder.
bool flush_tree(fs_seam::FileSystem& files, const fs::path& root) {
  std::error_code ec;
  // The root itself comes first in the list, so its own entries are flushed even when it has no
  // subfolders.
  std::vector<fs::path> folders{root};
  // The loop ends either at the last entry or at the first error. Both look the same from here,
  // which is why the error code is tested again after it.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Reads the entry itself and not a link's target, so links are neither followed nor flushed.
    // Entries that are neither folder nor regular file are passed over.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(st))
      folders.push_back(it->path());
    else if (fs::is_regular_file(st) && !flush_file(files, it->path()))
      return false;
  }
  // Tells a complete walk from one that broke off. Without this test a partly flushed tree would
  // be reported as being on the disk.
  if (ec) return false;
  // The folders are flushed after the files, once the walk has found all of them.
  for (const fs::path& f : folders)
    if (!files.sync_directory(f)) return false;
  // The root's own name is an entry in its parent; without this sync a crash could lose the whole
  // folder although its contents had been flushed.
  return static_cast<bool>(files.sync_directory(root.parent_path()));
}

// Says where the ciphertext lies and what the service declared about it. It holds no open file, so
// the bytes can change after the check, and the decryption step hashes them again.
struct VerifiedCiphertext {
  fs::path path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint32_t key_version = 0;
  et::CommittedTransport transport = et::CommittedTransport::artifact_relay;
};

// The ciphertext file: a plain file of the expected size and digest.
et::TStatus check_ciphertext_file(const fs::path& path, std::uint64_t bytes, std::string_view sha256,
                                  const et::CancelFlag* cancel) {
  // Distinguishes a file that could not be hashed, whose own failure is passed on, from one that
  // was examined and does not fit, which becomes an integrity mismatch. acquire_output_ciphertext
  // relies on this difference when it decides whether to fetch again.
  auto checked = et::check_file_digest(path, bytes, sha256, cancel);
  if (checked.outcome == et::FileCheck::hash_failed) return std::unexpected(checked.hash_failure);
  if (checked.outcome != et::FileCheck::ok) return std::unexpected(et::failures::integrity_mismatch());
  return {};
}

// Asks the service for the artifact's descriptor, then finds bytes that match it: the custody file
// for a peer-to-peer output, or the relay copy at the download path, fetched if need be. The
// result describes the file by the descriptor; the caller still has to compare that with the job.
et::TResult<VerifiedCiphertext> acquire_output_ciphertext(const CompletionContext& ctx, const std::string& artifact_id,
                                                          const std::optional<fs::path>& custody_path,
                                                          const fs::path& download_path, const et::CancelFlag* cancel) {
  // The identifier is parsed before any request is made, so a malformed one never reaches the
  // service.
  auto id = et::parse_service_identifier(artifact_id);
  if (!id) return std::unexpected(id.error());
  auto descriptor = et::request_node_artifact_download(ctx.call, *id);
  if (!descriptor) return std::unexpected(descriptor.error());
  // The answer must concern the artifact asked for, use the one supported envelope and declare
  // between 1 byte and 5 GiB. This comes before the size is used as the limit of a download or a
  // file check.
  if (descriptor->artifact_id != artifact_id || descriptor->envelope_version != "brisel-age-x25519-v1" ||
      descriptor->ciphertext_bytes < 1 || descriptor->ciphertext_bytes > max_output_ciphertext_bytes)
    return std::unexpected(et::failures::integrity_mismatch());
  // Checks that the digest is well formed before any file is hashed and compared with it.
  if (auto hex = et::check_sha256_hex(descriptor->ciphertext_sha256); !hex) return std::unexpected(hex.error());
  fs::path path;
  // Anything but the relay means a peer-to-peer output, whose bytes this device must already hold.
  // There is nothing to download, so a missing custody is a failure here.
  if (descriptor->committed_transport != et::CommittedTransport::artifact_relay) {
    if (!custody_path) return std::unexpected(et::failures::integrity_mismatch());
    // The custody file is hashed in place against the service's descriptor, not against what the
    // custody recorded about itself.
    if (auto ok =
            check_ciphertext_file(*custody_path, descriptor->ciphertext_bytes, descriptor->ciphertext_sha256, cancel);
        !ok)
      return std::unexpected(ok.error());
    path = *custody_path;
  } else {
    // A copy already lying here is tried first, so a call that resumes after "ciphertext_ready"
    // need not download up to 5 GiB again.
    bool fetch = !entry_exists(download_path);
    if (!fetch) {
      auto ok =
          check_ciphertext_file(download_path, descriptor->ciphertext_bytes, descriptor->ciphertext_sha256, cancel);
      if (!ok) {
        // Only a copy that was read and found different is replaced. Any other failure, such as a
        // hash that could not be completed, is returned and the file is left alone.
        if (ok.error().code != et::failures::integrity_mismatch().code) return std::unexpected(ok.error());
        // A relay copy that a crash left short, or that is damaged, proves nothing against the
        // output: the relay still holds it, so it is fetched again (and checked as it arrives).
        if (!lstat_regular(download_path) || ::unlink(download_path.c_str()) != 0) return std::unexpected(ok.error());
        // From here the path is free again, and the download below takes the same route as a first
        // fetch.
        fetch = true;
      }
    }
    if (fetch)
      if (auto got = et::download_artifact_ciphertext(ctx.call, *id, descriptor->ciphertext_bytes,
                                                      descriptor->ciphertext_sha256, download_path, cancel);
          !got)
        return std::unexpected(got.error());
    // On the disk before "ciphertext_ready" says the ciphertext is held.
    if (!flush_file(*ctx.files, download_path)) return std::unexpected(et::failures::outcome_unknown());
    path = download_path;
  }
  // The key version and the transport come from the descriptor. acquire_checked_ciphertext
  // compares them with the reconciliation, so the different answers of the service have to agree.
  return VerifiedCiphertext{path, descriptor->ciphertext_bytes, descriptor->ciphertext_sha256,
                            descriptor->recipient_key_version, descriptor->committed_transport};
}

// Decrypts the package beside its ciphertext and unpacks it into the verified folder, checking it
// against the expected output on the way. Everything that can fail without the private key is done
// before the key is read.
et::TResult<node_output::VerifiedOutput> decrypt_and_verify_output_package(const CompletionContext& ctx,
                                                                           const VerifiedCiphertext& c,
                                                                           const node_output::ExpectedOutput& expected,
                                                                           const fs::path& verified_folder,
                                                                           const et::CancelFlag* cancel) {
  // Beside the ciphertext means the operation folder for a relay copy and the custody folder for a
  // peer-to-peer output.
  const fs::path zip = c.path.parent_path() / output_package_name;
  // An earlier call may have stopped in the middle of decrypting. Its package is removed first, so
  // the decryption does not start from a partial file.
  if (auto cleared = et::remove_existing_output_file(zip); !cleared) return std::unexpected(cleared.error());
  // Hashed again immediately before use, because the file has been lying on the disk since it was
  // acquired.
  if (auto ok = check_ciphertext_file(c.path, c.bytes, c.sha256, cancel); !ok) return std::unexpected(ok.error());
  // A missing reader and a key that cannot be read are the same to the caller: the transport key
  // is unavailable.
  if (!ctx.read_transport_identity) return std::unexpected(et::failures::transport_key_unavailable());
  // The version picks the key the package was encrypted to, so an output made for an older key of
  // this device needs that older key.
  auto identity = ctx.read_transport_identity(c.key_version);
  if (!identity) return std::unexpected(et::failures::transport_key_unavailable());
  auto manifest = et::decrypt_handoff_package(*identity, c.path, zip, cancel);
  // The key text is wiped as soon as the decryption is done with it.
  std::fill(identity->begin(), identity->end(), '\0');
  // Tested only after the key text has been overwritten, so a failed decryption wipes it as well.
  if (!manifest) return std::unexpected(manifest.error());
  // The manifest that came out of the decryption is checked against the expected identities, and
  // the package is unpacked into the verified folder in the same step.
  return et::verify_handoff_package_blocking(*manifest, expected, zip, verified_folder, cancel);
}

// The WAV at a destination that was free when the completion was authorised.
RenderResult<RemoteRenderCompletion> materialize_full_export(const PrivateRemoteRenderAuthority& a,
                                                             const PrivateCompletionAuthority& completion,
                                                             const node_output::VerifiedOutput& wav,
                                                             const fs::path& destination,
                                                             const runtime::CancellationToken& cancel) {
  // The last moment to stop with nothing yet written at the user's destination.
  if (cancel.is_cancelled()) return std::unexpected(failure(Code::cancelled, "result_materialize"));
  // The digest and size are those of the verified WAV. The path is filled in for now and replaced
  // by the resolved target once the file is in place.
  RemoteRenderCompletion reply{RemoteRenderConsumerIntent::remote_full_export,
                               a.operation_id,
                               "",
                               "",
                               "",
                               false,
                               text::path_text(destination),
                               wav.wav_bytes,
                               wav.wav_sha256};
  // A copy that finished before "result_ready" was recorded: accepted only as the verified WAV.
  if (entry_exists(destination)) return verify_completed_remote_result(a, completion);
  // Failures from here on concern the user's destination. complete_remote_render does not record
  // them, so the verified output stays and another call can be made.
  auto destination_failure = [](Code code) { return std::unexpected(failure(code, "destination")); };
  if (!destination.has_parent_path() || !destination.has_filename()) return destination_failure(Code::invalid_request);
  std::error_code ec;
  // The temporary copy and the target are both built on the resolved parent, so the final rename
  // stays within one folder and does not have to copy between file systems.
  const fs::path parent = fs::canonical(destination.parent_path(), ec);
  if (ec) return destination_failure(Code::invalid_request);
  const fs::path target = parent / destination.filename();
  // The name depends only on the operation, so a repeated call finds exactly its own leftover and
  // no other operation's.
  const fs::path temporary = parent / remote_export_temporary_name(a.operation_id);
  // A stopped earlier call of this operation may have left its temporary copy.
  if (lstat_regular(temporary)) ::unlink(temporary.c_str());
  // The user's export, made with the permissions the user's umask gives new files.
  if (auto copied = copy_remote_render_source(wav.wav_path, temporary, cancel, 0666); !copied) {
    ::unlink(temporary.c_str());
    return std::unexpected(copied.error());
  }
  // Hashes what was written at the destination and not the source again, so a copy that went wrong
  // on the way is noticed before it takes the final name.
  auto copy_digest = hash_remote_render_source(temporary, cancel);
  if (!copy_digest) {
    ::unlink(temporary.c_str());
    return std::unexpected(copy_digest.error());
  }
  // A copy that differs is deleted while it still has its temporary name; the user never sees it
  // under the chosen one.
  if (*copy_digest != wav.wav_sha256) {
    ::unlink(temporary.c_str());
    return destination_failure(Code::contract_mismatch);
  }
  // Fails if something has taken the name since the completion was authorised, so a file the user
  // put there meanwhile is not overwritten. The complete, checked copy appears under its name in
  // one step.
  if (!platform::rename_no_replace(temporary, target)) {
    ::unlink(temporary.c_str());
    return destination_failure(Code::private_workspace_unavailable);
  }
  // Flushes the new name to the disk. This is best effort: the file is already in place, so a
  // failure here does not turn the export into an error.
  if (const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // Reports the path actually used, with the parent resolved.
  reply.wav_path = text::path_text(target);
  return reply;
}

// The portable project of a remote freeze at a destination that was free when the completion
// was authorised: built in a private folder beside it, verified, moved in without replacing, the
// parent flushed, and verified again where it now lies. A destination present already is
// accepted only when it verifies.
RenderResult<RemoteRenderCompletion> materialize_remote_freeze(const CompletionContext& ctx,
                                                               const PrivateRemoteRenderAuthority& a,
                                                               const node_output::VerifiedOutput& wav,
                                                               const fs::path& folder, const fs::path& destination,
                                                               const runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(failure(Code::cancelled, "result_materialize"));
  const RemoteRenderLocalIntent& intent = a.local_intent;
  // The three plan facts were recorded when the render was requested, and the engine comes from
  // the context. Without any one of them the project cannot be built, and since nothing has been
  // written the operation is left as it is.
  if (!intent.plan_fingerprint || !intent.unit_id || !intent.unit_output_relative_path || ctx.engine == nullptr)
    return std::unexpected(failure(Code::outcome_unknown, "result_materialize"));
  local_freeze::RemotePortableBuildInput input;
  // The source copy in the operation folder is a zip when the request named a candidate inside it
  // and a project file otherwise. check_destination_room makes the same choice and must stay in
  // step.
  input.source_path = folder / (a.source_candidate_id ? "source.zip" : "source.flp");
  input.source_sha256 = a.source_sha256;
  input.source_candidate_id = a.source_candidate_id;
  input.private_plan_path = folder / private_freeze_plan_name;
  input.plan_fingerprint = *intent.plan_fingerprint;
  input.unit_id = *intent.unit_id;
  input.output_relative_path = *intent.unit_output_relative_path;
  input.wav_path = wav.wav_path;
  input.wav_bytes = wav.wav_bytes;
  input.wav_sha256 = wav.wav_sha256;
  // Private work happens in the operation's folder; only the build itself is placed beside the
  // user's destination.
  input.work_folder = folder;
  input.destination = destination;
  // The freeze code reports its own kind of failure; its code name is translated so that the
  // caller sees remote render codes only.
  auto portable_failure = [](const local_freeze::LocalFreezeFailure& f) {
    return std::unexpected(remote_render_failure_from_local_freeze(local_freeze::code_name(f.code)));
  };
  // The last three members belong to a full export and stay blank. Both the recovered and the
  // freshly placed project go through here, so the two replies have the same form.
  auto reply_of = [&](const local_freeze::RemotePortableResult& r) {
    return RemoteRenderCompletion{RemoteRenderConsumerIntent::remote_freeze,
                                  a.operation_id,
                                  text::path_text(destination),
                                  text::path_text(r.open_project),
                                  text::path_text(r.companion_audio),
                                  r.semantics.live_project_rewritten,
                                  "",
                                  0,
                                  ""};
  };
  // An earlier call may have moved the project into place and stopped before "result_ready" was
  // recorded. What lies here is then verified and returned without building again; anything that
  // does not verify is refused and left untouched.
  if (entry_exists(destination)) {
    auto recovered = local_freeze::recover_remote_portable_build(input, cancel);
    if (!recovered) return portable_failure(recovered.error());
    return reply_of(*recovered);
  }
  auto destination_failure = [](Code code) { return std::unexpected(failure(code, "destination")); };
  if (!destination.has_parent_path() || !destination.has_filename()) return destination_failure(Code::invalid_request);
  std::error_code ec;
  const fs::path parent = fs::canonical(destination.parent_path(), ec);
  if (ec) return destination_failure(Code::invalid_request);
  // Lies in the same folder as the destination, so the finished project can be moved in by a
  // single rename. The operation id keeps builds of different operations apart.
  const fs::path building = parent / (std::string(remote_portable_building_prefix) + a.operation_id);
  // A build of this operation that stopped half way left its folder: it goes first.
  struct stat st {};
  // Looks at the name without following a link. Only a real folder is removed; a file or link
  // under this name ends the call and is not deleted.
  if (::lstat(building.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || !platform::remove_directory_safely(parent, building))
      return destination_failure(Code::private_workspace_unavailable);
  }
  // A copy with only the destination changed. The original input keeps the final destination and
  // is needed again for the check after the move.
  local_freeze::RemotePortableBuildInput private_build = input;
  private_build.destination = building;
  // Runs this device's Engine, so a failure here says something about the build and not about the
  // received output.
  auto built = local_freeze::build_remote_portable_result(*ctx.engine, private_build, cancel);
  if (!built) {
    // The build may have failed before it created the folder, so its presence is tested first. The
    // removal's own failure is ignored, as the next call tries again above.
    if (::lstat(building.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      (void)platform::remove_directory_safely(parent, building);
    return portable_failure(built.error());
  }
  // Never replaces: if another entry took the name during the build, the build is removed. That
  // case is then reported as an authority mismatch, and other reasons as a workspace failure.
  if (!platform::rename_no_replace(building, parent / destination.filename())) {
    (void)platform::remove_directory_safely(parent, building);
    return destination_failure(entry_exists(destination) ? Code::authority_mismatch
                                                         : Code::private_workspace_unavailable);
  }
  // Best effort, like the flush after a full export: the check that follows decides whether the
  // project is accepted.
  if (const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // Checks the project under its final path, and the reply is made from this check and not from
  // the build. The input used is the one with the user's destination.
  auto placed = local_freeze::recover_remote_portable_build(input, cancel);
  if (!placed) return portable_failure(placed.error());
  return reply_of(*placed);
}

}  // namespace

// Answers a repeated call for a completed operation without contacting the service. The result is
// verified first, and only then is a removal that was left pending tried again. The authority is
// taken by value, so the caller's copy does not see the cleared flag.
RenderResult<RemoteRenderCompletion> replay_remote_render_completion(fs_seam::FileSystem& files,
                                                                     const fs::path& workspace,
                                                                     PrivateRemoteRenderAuthority a) {
  // Any earlier stage has no finished result to show, even if a completion authority is already
  // recorded.
  if (!a.completion || a.completion->stage != Stage::completed) return std::unexpected(replay_failure());
  // Hashes the files on every replay, so a result the user has since edited, moved or deleted
  // gives a failure and not the old reply.
  auto reply = verify_completed_remote_result(a, *a.completion);
  if (!reply) return reply;
  // A removal that fails again is not reported: the reply is still right, and the flag stays set
  // for the next attempt.
  if (a.completion->cleanup_pending && remove_remote_render_operation_dir(files, workspace, a.operation_id)) {
    // Raised only once the folder is gone, so a stopped call leaves the record saying that cleanup
    // is pending, which can be repeated without harm.
    raise_revision(a);
    a.completion->cleanup_pending = false;
    // Here the failure is reported, because the folder is gone but the record does not say so yet.
    // The next replay treats a missing folder as removed and writes the flag again.
    if (auto written = update_remote_render_authority(files, workspace, a); !written)
      return std::unexpected(written.error());
  }
  return reply;
}

// Packages the finished project by way of the replay, so a project changed since its completion is
// refused before any package is built from it.
RenderResult<local_freeze::FreezeHandoffPackageResult> package_completed_remote_freeze(
    fs_seam::FileSystem& files, const fs::path& local_data, const fs::path& workspace,
    const PrivateRemoteRenderAuthority& a) {
  BRISEL_TRY(const RemoteRenderCompletion replayed, replay_remote_render_completion(files, workspace, a));
  // Only a remote freeze leaves a project to hand on, and the plan fingerprint is needed to tie
  // the package to its plan.
  if (replayed.kind != RemoteRenderConsumerIntent::remote_freeze || !a.local_intent.plan_fingerprint)
    return std::unexpected(failure(Code::contract_mismatch, "package"));
  // Source digest and plan fingerprint come from the stored authority; the project folder is the
  // destination that has just been verified.
  auto package = local_freeze::build_portable_handoff_package(local_data, text::path_from_text(replayed.destination),
                                                              a.source_sha256, *a.local_intent.plan_fingerprint,
                                                              "full_render_companion", false);
  if (!package)
    return std::unexpected(remote_render_failure_from_local_freeze(local_freeze::code_name(package.error().code)));
  return std::move(*package);
}

RenderResult<local_freeze::FreezeHandoffPackageResult> prepare_remote_freeze_handoff_package(
    fs_seam::FileSystem& files, const fs::path& local_data, const SessionIds& session, std::string_view operation_id) {
  // The reply names the package under the local data folder: a folder whose name is not valid
  // UTF-8 could only be reported lossily, so nothing is built there.
  if (json::to_valid_utf8(local_data.native()) != local_data.native())
    return std::unexpected(failure(Code::private_workspace_unavailable, "package"));
  // The workspace is resolved before the operation is loaded, and the load checks that it belongs
  // to this user and device.
  BRISEL_TRY(const fs::path workspace, remote_render_workspace(files, local_data));
  BRISEL_TRY(const PrivateRemoteRenderAuthority a, load_operation_for_actor(files, workspace, operation_id, session));
  // Settled from the record alone, so a full export or an unfinished freeze is refused before any
  // file is hashed.
  if (a.local_intent.consumer_intent != RemoteRenderConsumerIntent::remote_freeze ||
      a.local_state != RemoteRenderLocalState::completed)
    return std::unexpected(failure(Code::state_conflict, "package"));
  return package_completed_remote_freeze(files, local_data, workspace, a);
}

// The leading dot keeps the copy out of ordinary listings. For the operation "op1" the name is
// ".brisel-remote-export-op1.tmp".
std::string remote_export_temporary_name(std::string_view operation_id) {
  return ".brisel-remote-export-" + std::string(operation_id) + ".tmp";
}

// Compares the service's account of the artifact with the job, the request and this session. All
// conditions have to hold together, because the completion authority recorded afterwards copies
// its values from here.
RenderStatus verify_output_reconciliation(const et::ArtifactReconciliation& r, const RemoteRenderJob& job,
                                          const RemoteRenderInputAuthority& input, const SessionIds& session,
                                          const RemoteRenderOutputAuthority& output) {
  // The sender must be the job's owner on the device the request was aimed at, and the recipient
  // this user on this device. Size, digest, envelope and manifest commitment must match the job's
  // output, and the artifact must be committed, active and have its integrity confirmed.
  const bool ok = r.schema_version == 1 && r.artifact_id == output.artifact_id && is_safe_id(r.handoff_id) &&
                  is_safe_id(r.revision_id) && r.sender.user_id == job.owner_user_id &&
                  r.sender.device_id == input.target_device_id && r.recipient.user_id == session.user_id &&
                  r.recipient.device_id == session.device_id && r.artifact_state == et::ArtifactState::committed &&
                  r.authorization_state == et::AuthorizationState::active && r.integrity_verified &&
                  r.committed_transport.has_value() && r.declaration.ciphertext_bytes >= 1 &&
                  r.declaration.ciphertext_bytes <= max_output_ciphertext_bytes &&
                  r.declaration.ciphertext_sha256 == output.ciphertext_sha256 &&
                  r.declaration.envelope_version == output.envelope_version &&
                  r.declaration.recipient_key_version != 0 &&
                  r.provenance.package_manifest_commitment == output.provenance_commitment &&
                  digest::is_sha256_hex(r.provenance.source_fingerprint_commitment);
  // One failure for all conditions. As an authority mismatch it is among those that
  // record_output_failure writes down, so it ends the operation.
  if (!ok) return std::unexpected(failure(Code::authority_mismatch, "output_reconciliation"));
  return {};
}

// Returns the resolved folder joined with the chosen name. It does not test whether the name is
// taken: on a resumed call the operation's own result may already lie there, so only a first
// authorisation asks that.
RenderResult<fs::path> check_completion_destination(std::string_view text, bool wav_only) {
  // The detail says which of the user's choices to change: the name or the folder.
  auto refused = [](const char* detail) {
    return std::unexpected(failure(Code::invalid_request, "destination", detail));
  };
  const fs::path path = text::path_from_text(text);  // a save dialog's answer, in its lossless text
  // Demands an absolute path that ends in a name. "/home/u/" has an empty last part and is
  // refused; "/home/u/Song" passes.
  if (text.empty() || text.front() != '/' || !path.has_parent_path() || !path.has_filename())
    return refused("destination_name_invalid");
  fs::path name = path.filename();
  // These name a folder relative to the parent and not a new entry, so joined to the resolved
  // parent they would point somewhere the user did not choose by name.
  if (name == "." || name == "..") return refused("destination_name_invalid");
  std::error_code ec;
  // Resolving requires that the folder exists. It also means that the same folder reached through
  // a link gives the same stored text, which same_completion compares on a later call.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec || !fs::is_directory(parent, ec)) return refused("destination_folder_unavailable");
  if (wav_only) {
    // Compared in lower case but kept as typed. "Mix.WAV" stays "Mix.WAV", "Mix" becomes
    // "Mix.wav", and "Mix.v2" becomes "Mix.v2.wav" because ".v2" is not the WAV extension.
    std::string ext = name.extension().string();
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A name typed without the extension names the WAV all the same, as a save dialog takes it.
    if (ext != ".wav") name += ".wav";
  }
  return parent / name;
}

// Decides whether an output is given up. Damaged or undecipherable content becomes a contract
// mismatch, which record_output_failure writes down. Cancellation and everything unrecognised,
// such as a broken connection, become codes it leaves unrecorded, so the call can be repeated.
RemoteRenderFailure classify_output_failure_stage(const et::TransferFailure& f) {
  if (f.code == "decryption_failed" || f.code == "ciphertext_changed" || f.code == "unsafe_archive_entry" ||
      f.code == "package_integrity_mismatch")
    return failure(Code::contract_mismatch, "output_integrity");
  if (f.code == "p2p_send_cancelled") return failure(Code::cancelled, "output_cancelled");
  return failure(Code::outcome_unknown, "output_download");
}

// Checks a recorded result where it lies, without network or Engine. It serves two callers: the
// replay of a completed operation, and a full export that finds its destination already present.
RenderResult<RemoteRenderCompletion> verify_completed_remote_result(const PrivateRemoteRenderAuthority& a,
                                                                    const PrivateCompletionAuthority& c) {
  // Size and digest are recorded together at "wav_verified"; without them there is nothing to
  // compare the file with.
  if (!c.wav_bytes || !c.wav_sha256 || !digest::is_sha256_hex(*c.wav_sha256)) return std::unexpected(replay_failure());
  // A token that nobody cancels, so the hashing below runs to its end.
  const runtime::CancellationToken never;
  // The size is compared first, when one is known, because it is cheap and spares hashing a file
  // that cannot match. An unreadable file returns the hash's own failure, a different one the
  // replay failure.
  auto same_file = [&](const fs::path& path, std::optional<std::uint64_t> bytes,
                       const std::string& sha256) -> RenderStatus {
    std::uint64_t size = 0;
    if (!lstat_regular(path, &size) || (bytes && size != *bytes)) return std::unexpected(replay_failure());
    auto digest = hash_remote_render_source(path, never);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != sha256) return std::unexpected(replay_failure());
    return {};
  };
  // The recorded result kind must agree with what was asked for. A WAV recorded for a freeze, or
  // the reverse, matches neither branch and falls through to the failure at the end.
  const bool freeze = a.local_intent.consumer_intent == RemoteRenderConsumerIntent::remote_freeze;
  // The authority keeps its paths in their lossless text, as the page is given them.
  const fs::path destination = text::path_from_text(c.destination);
  if (c.result_kind == "verified_wav" && !freeze) {
    // The digest proves it is the same file. Only then is it examined as audio.
    if (auto ok = same_file(destination, c.wav_bytes, *c.wav_sha256); !ok) return std::unexpected(ok.error());
    if (!local_freeze::is_valid_audio_output(destination, local_freeze::AudioFormat::wav))
      return std::unexpected(replay_failure());
    return RemoteRenderCompletion{RemoteRenderConsumerIntent::remote_full_export,
                                  a.operation_id,
                                  "",
                                  "",
                                  "",
                                  false,
                                  c.destination,
                                  *c.wav_bytes,
                                  *c.wav_sha256};
  }
  if (c.result_kind == "full_render_companion" && freeze) {
    // Both paths were recorded with the completion authority of a freeze, so a record without them
    // cannot be a finished one.
    if (!c.open_project || !c.companion_audio) return std::unexpected(replay_failure());
    std::error_code ec;
    // Resolved so that the comparison below works on real locations and not on links.
    const fs::path root = fs::canonical(destination, ec);
    if (ec || !fs::is_directory(root, ec)) return std::unexpected(replay_failure());
    const fs::path open_project = text::path_from_text(*c.open_project);
    const fs::path companion_audio = text::path_from_text(*c.companion_audio);
    // Each file must really lie under the project folder, even if a link stands somewhere on its
    // path.
    for (const fs::path& p : {open_project, companion_audio}) {
      const fs::path resolved = fs::canonical(p, ec);
      if (ec) return std::unexpected(replay_failure());
      auto [end, rest] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
      // The comparison goes part by part, so all of the root must have been matched. With the root
      // "/a/Song", "/a/Song/x.wav" passes, while "/a/Song2/x.wav" stops at "Song2", which a plain
      // text prefix would have let through.
      if (end != root.end()) return std::unexpected(replay_failure());
    }
    // The project to open must still be byte for byte the source that was sent. No size is
    // recorded for it, so the digest alone decides.
    if (auto ok = same_file(open_project, std::nullopt, a.source_sha256); !ok) return std::unexpected(ok.error());
    // The companion audio is the verified WAV under another name, so it is held to the recorded
    // size and digest.
    if (auto ok = same_file(companion_audio, c.wav_bytes, *c.wav_sha256); !ok) return std::unexpected(ok.error());
    if (!local_freeze::is_valid_audio_output(companion_audio, local_freeze::AudioFormat::wav))
      return std::unexpected(replay_failure());
    return RemoteRenderCompletion{RemoteRenderConsumerIntent::remote_freeze,
                                  a.operation_id,
                                  c.destination,
                                  *c.open_project,
                                  *c.companion_audio,
                                  false,
                                  "",
                                  0,
                                  ""};
  }
  // Reached when the kind is unknown or does not fit the intent.
  return std::unexpected(replay_failure());
}

namespace {

// The job as the service has it now, once it committed. A job reply that does not read or fails
// its own checks is the service's passing fault: the call fails and can be made again, and what
// was received or verified stays. Only a job that moved in a way its rules forbid ends the
// operation (recorded here), and a job that ended is recorded as such.
RenderResult<RemoteRenderJob> fetch_committed_job(const CompletionContext& ctx, const fs::path& workspace,
                                                  PrivateRemoteRenderAuthority& a, const SessionIds& session) {
  fs_seam::FileSystem& files = *ctx.files;
  auto fresh = ctx.jobs->get_render_job(a.job->job_id);
  if (!fresh) return std::unexpected(fresh.error());
  // These checks look at the reply by itself, against the stored input and the session. A failure
  // leaves the record as it is.
  if (auto valid = validate_remote_render_job(*fresh, a.input, session); !valid) return std::unexpected(valid.error());
  // Compares the stored job with the new one. Only this check can show a forbidden move, so only
  // its failure goes through record_job_contract_failure.
  if (auto progress = check_job_progress(*a.job, *fresh); !progress)
    return std::unexpected(record_job_contract_failure(files, workspace, a, std::move(progress.error())).failure);
  // A later attempt makes the earlier attempt's received output worthless.
  if (fresh->attempt > a.job->attempt)
    if (auto retired = retire_output_custody(files, workspace, a, ctx.runtime); !retired)
      return std::unexpected(retired.error());

  using S = RenderJobState;
  if (fresh->state == S::rejected || fresh->state == S::cancelled || fresh->state == S::failed ||
      fresh->state == S::expired) {
    // Terminal states are written down before the call returns. The authority is moved away here,
    // so it must not be used afterwards; both ways out of this block return at once.
    auto ended = record_terminal_job(files, workspace, std::move(a), *fresh);
    if (!ended) return std::unexpected(ended.error());
    return std::unexpected(failure(Code::outcome_unknown, "complete"));
  }
  // Still queued or running: nothing is recorded as ended, and the user can ask again later.
  if (fresh->state != S::committed) return std::unexpected(failure(Code::outcome_unknown, "complete"));
  return fresh;
}

// The completion authority this call would record for the committed output.
RenderResult<PrivateCompletionAuthority> completion_candidate(const PrivateRemoteRenderAuthority& a,
                                                              const RemoteRenderJob& fresh,
                                                              const et::ArtifactReconciliation& reconciliation,
                                                              et::CommittedTransport transport,
                                                              const fs::path& destination, bool full_export) {
  // Built afresh on every call from the service's answers and the destination given now. A first
  // call records it; a later one only compares it with what was recorded.
  PrivateCompletionAuthority candidate;
  candidate.stage = Stage::output_authorized;
  // The caller has already refused a committed job without an output, so the output can be read
  // here.
  candidate.artifact_id = fresh.output->artifact_id;
  candidate.attempt = fresh.attempt;
  candidate.output_revision_id = reconciliation.revision_id;
  candidate.ciphertext_bytes = reconciliation.declaration.ciphertext_bytes;
  candidate.ciphertext_sha256 = reconciliation.declaration.ciphertext_sha256;
  candidate.recipient_key_version = reconciliation.declaration.recipient_key_version;
  candidate.committed_transport = std::string(transport_text(transport));
  candidate.package_manifest_commitment = reconciliation.provenance.package_manifest_commitment;
  candidate.source_fingerprint_commitment = reconciliation.provenance.source_fingerprint_commitment;
  // The two kinds verify_completed_remote_result accepts. Both places must use the same words, or
  // a finished result could not be replayed.
  candidate.result_kind = full_export ? "verified_wav" : "full_render_companion";
  candidate.destination = text::path_text(destination);
  if (!full_export) {
    // A freeze needs the unit's output path to name its companion audio. Without it the record
    // could not say which file to verify later.
    if (!a.local_intent.unit_output_relative_path)
      return std::unexpected(failure(Code::authority_mismatch, "completion_authority"));
    // The project to open has a fixed place inside the built folder, so its path is known before
    // anything is built.
    candidate.open_project = text::path_text(destination / "Portable/project.brisel.flp");
    // Formed from the stored destination text and the unit's relative path, so a later call with
    // the same inputs gives the same text and compares equal.
    candidate.companion_audio =
        destination_child_text(candidate.destination, *a.local_intent.unit_output_relative_path);
  }
  return candidate;
}

// Whether a recorded completion authority names the same output, result and destination (its
// stage and what later stages recorded aside).
bool same_completion(const PrivateCompletionAuthority& s, const PrivateCompletionAuthority& candidate) {
  // The destination is part of the comparison: once authorised, a completion cannot be steered to
  // another place by a second call. The WAV's size and digest are left out, because a fresh
  // candidate does not have them yet.
  return s.artifact_id == candidate.artifact_id && s.attempt == candidate.attempt &&
         s.output_revision_id == candidate.output_revision_id && s.ciphertext_bytes == candidate.ciphertext_bytes &&
         s.ciphertext_sha256 == candidate.ciphertext_sha256 &&
         s.recipient_key_version == candidate.recipient_key_version &&
         s.committed_transport == candidate.committed_transport &&
         s.package_manifest_commitment == candidate.package_manifest_commitment &&
         s.source_fingerprint_commitment == candidate.source_fingerprint_commitment &&
         s.result_kind == candidate.result_kind && s.destination == candidate.destination &&
         s.open_project == candidate.open_project && s.companion_audio == candidate.companion_audio;
}

// Custody of a peer-to-peer output.
struct Custody {
  // The common form of the two sources, the runtime's entry and the custody recovered from disk,
  // so that the checks afterwards need not know which it was.
  fs::path path;
  std::string transport;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Takes the runtime's custody entry of the operation (it is dropped either way); for a
// peer-to-peer output, that entry, else the custody rebuilt from its folder after a restart.
// Failures are the output's: a custody of another attempt, or a folder that does not recover.
std::expected<std::optional<Custody>, RemoteRenderFailure> take_output_custody(const CompletionContext& ctx,
                                                                               const fs::path& workspace,
                                                                               const PrivateRemoteRenderAuthority& a,
                                                                               const RemoteRenderJob& fresh,
                                                                               et::CommittedTransport transport) {
  // Read first and dropped next, so the entry is used by one completion only. A later call finds
  // none and rebuilds the custody from its folder.
  auto entry = ctx.runtime->find_output_custody(a.operation_id);
  ctx.runtime->drop_output_custody(a.operation_id);
  std::optional<Custody> custody;
  // A relay output needs no custody, so any entry has been dropped and an empty answer is correct.
  if (transport == et::CommittedTransport::artifact_relay) return custody;
  if (entry) {
    // An entry that names no job, or another job or attempt, does not belong to this output, even
    // though it was stored under the same operation.
    if (!entry->job_id || *entry->job_id != fresh.job_id || entry->attempt != fresh.attempt)
      return std::unexpected(failure(Code::authority_mismatch, "output_custody_attempt"));
    custody = Custody{entry->ciphertext_path, entry->transport, entry->ciphertext_bytes, entry->ciphertext_sha256};
    return custody;
  }
  // After a restart the custody is rebuilt from its folder.
  auto recovered = recover_output_custody(*ctx.files, workspace, a, fresh);
  if (!recovered) return std::unexpected(recovered.error());
  // With no custody folder the answer stays empty and is not a failure here.
  // acquire_output_ciphertext then refuses a peer-to-peer output that has no file.
  if (*recovered) {
    const RecoveredCustody& r = **recovered;
    // The recovered custody is held to the same job and attempt as the entry kept in memory.
    if (!r.job_id || *r.job_id != fresh.job_id || r.attempt != fresh.attempt)
      return std::unexpected(failure(Code::authority_mismatch, "output_custody_attempt"));
    custody = Custody{r.ciphertext_path, r.transport, r.ciphertext_bytes, r.ciphertext_sha256};
  }
  return custody;
}

// An interrupted relay download is not resumed: it starts again from nothing. Failures are the
// output's.
RenderStatus remove_interrupted_download(const fs::path& download) {
  struct stat st {};
  // Nothing there is the usual case and counts as done. The link itself is examined, not its
  // target.
  if (::lstat(download.c_str(), &st) == 0) {
    // The download writes a plain file, so a folder or link under this name was not left by it. It
    // is refused and not removed.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
      return std::unexpected(failure(Code::authority_mismatch, "output_download"));
    if (::unlink(download.c_str()) != 0)
      return std::unexpected(failure(Code::private_workspace_unavailable, "output_download"));
  }
  return {};
}

// Room at the destination for the verified output, and for a portable project its source twice
// (the original and the project to open), with 64 MiB to spare.
RenderStatus check_destination_room(const CompletionContext& ctx, const PrivateRemoteRenderAuthority& a,
                                    const fs::path& folder, const fs::path& destination, bool full_export) {
  if (!destination.has_parent_path()) return std::unexpected(failure(Code::invalid_request, "destination"));
  // Set by the time this runs: verify_output either records the size or refuses a completion that
  // lacks it.
  std::uint64_t needed = *a.completion->wav_bytes;
  if (!full_export) {
    struct stat source_st {};
    // The project is built from this copy, so its size is read here, and a source that is missing
    // or not a plain file stops the completion before anything is built.
    const fs::path source = folder / (a.source_candidate_id ? "source.zip" : "source.flp");
    if (::lstat(source.c_str(), &source_st) != 0 || !S_ISREG(source_st.st_mode))
      return std::unexpected(storage_capacity());
    const auto source_bytes = static_cast<std::uint64_t>(source_st.st_size);
    // Tested before the sum is made, so that twice the source plus the WAV cannot wrap round to a
    // small number that would pass.
    if (source_bytes > (std::numeric_limits<std::uint64_t>::max() - needed) / 2)
      return std::unexpected(storage_capacity());
    // With a WAV of 50 MiB and a source of 20 MiB this gives 50 + 2 * 20 = 90 MiB, and the check
    // below asks for 154 MiB with the reserve.
    needed += 2 * source_bytes;
  }
  // Guards the addition of the reserve in the next line against the same wrap.
  if (needed > std::numeric_limits<std::uint64_t>::max() - 64 * MiB) return std::unexpected(storage_capacity());
  // Measured at the destination's parent, which exists already and may be on another disk than the
  // workspace.
  if (!capacity_ok(ctx, destination.parent_path(), needed + 64 * MiB)) return std::unexpected(storage_capacity());
  return {};
}

// What the stages after the completion authority share: the operation's folder, its authority
// (written again as each stage is reached), the committed job and its reconciled output.
struct CompletionRun {
  // Every member but the flag refers to a variable of complete_remote_render, so a run must not
  // outlive that call. The authority can be changed even through a const run, and all stages see
  // the change.
  const CompletionContext& ctx;
  const fs::path& workspace;
  const fs::path& folder;
  PrivateRemoteRenderAuthority& a;
  const RemoteRenderJob& fresh;
  const et::ArtifactReconciliation& reconciliation;
  const et::CancelFlag* cancel;

  // An output that fails its checks ends the operation, recorded.
  std::unexpected<RemoteRenderFailure> output_failure(RemoteRenderFailure f) const {
    // The ended authority that comes back is dropped and only the failure passed on, which is
    // enough because every caller returns at once.
    return std::unexpected(record_output_failure(*ctx.files, workspace, a, fresh, std::move(f)).failure);
  }
  RenderStatus write_stage() const {
    // Change the stage first, then call this: the revision is raised and the whole authority
    // written in one update.
    raise_revision(a);
    return update_remote_render_authority(*ctx.files, workspace, a);
  }
};

// The output's ciphertext from its peer-to-peer custody or the relay, checked against the
// committed output and the custody; stage "ciphertext_ready" once it is.
RenderResult<VerifiedCiphertext> acquire_checked_ciphertext(const CompletionRun& run, et::CommittedTransport transport,
                                                            const PrivateCompletionAuthority& candidate) {
  PrivateRemoteRenderAuthority& a = run.a;
  const RemoteRenderJob& fresh = run.fresh;
  const RemoteRenderOutputAuthority& output = *fresh.output;
  const std::uint64_t declared = run.reconciliation.declaration.ciphertext_bytes;
  // Done before anything is fetched, so a custody of the wrong attempt ends the call without a
  // download.
  auto taken = take_output_custody(run.ctx, run.workspace, a, fresh, transport);
  if (!taken) return run.output_failure(taken.error());
  const std::optional<Custody>& custody = *taken;
  std::optional<fs::path> custody_path;
  if (custody) custody_path = custody->path;
  // A custody recorded in the authority has to describe the committed output too: same artifact,
  // job, attempt, size and digest. The transport is compared only for a peer-to-peer output.
  if (a.output_custody) {
    const PrivateOutputCustody& c = *a.output_custody;
    if (c.artifact_id != output.artifact_id || c.job_id != fresh.job_id || c.attempt != fresh.attempt ||
        c.ciphertext_bytes != declared || c.ciphertext_sha256 != output.ciphertext_sha256 ||
        (transport != et::CommittedTransport::artifact_relay && c.transport != candidate.committed_transport))
      return run.output_failure(failure(Code::authority_mismatch, "output_custody"));
  }

  const fs::path download = run.folder / output_download_name;
  // Only at the first stage is a file here known to be unfinished. From "ciphertext_ready" on it
  // is the copy that was recorded as held, so it is kept and checked again instead.
  if (transport == et::CommittedTransport::artifact_relay && a.completion->stage == Stage::output_authorized) {
    if (auto removed = remove_interrupted_download(download); !removed) return run.output_failure(removed.error());
  }
  auto ciphertext = acquire_output_ciphertext(run.ctx, output.artifact_id, custody_path, download, run.cancel);
  if (!ciphertext) return run.output_failure(classify_output_failure_stage(ciphertext.error()));
  // The descriptor came from a separate request, so it is compared with the job's output and the
  // reconciliation. A digest, size, transport or key version that differs rules the output out.
  if (ciphertext->sha256 != output.ciphertext_sha256 || ciphertext->transport != transport ||
      ciphertext->bytes != declared || ciphertext->key_version != run.reconciliation.declaration.recipient_key_version)
    return run.output_failure(failure(Code::authority_mismatch, "output_transport"));
  // For a peer-to-peer output, what the receive noted about the file must agree as well.
  if (custody && (custody->transport != candidate.committed_transport || custody->bytes != ciphertext->bytes ||
                  custody->sha256 != ciphertext->sha256))
    return run.output_failure(failure(Code::authority_mismatch, "output_transport"));
  // The stage only moves forward: a call that resumes at a later one has checked the ciphertext
  // again but leaves the record as it is.
  if (a.completion->stage == Stage::output_authorized) {
    a.completion->stage = Stage::ciphertext_ready;
    if (auto written = run.write_stage(); !written) return std::unexpected(written.error());
  }
  return std::move(*ciphertext);
}

// The verified output: decrypted and checked into its folder the first time (stage
// "wav_verified" once it is on the disk), checked again in place on a later call.
RenderResult<node_output::VerifiedOutput> verify_output(const CompletionRun& run, const VerifiedCiphertext& ciphertext,
                                                        const SessionIds& session) {
  PrivateRemoteRenderAuthority& a = run.a;
  const RemoteRenderJob& fresh = run.fresh;
  const RemoteRenderOutputAuthority& output = *fresh.output;
  // Taken from the job, the reconciliation and the session, never from the package itself, so a
  // package cannot vouch for its own origin.
  const node_output::ExpectedOutput expected{output.artifact_id,
                                             output.provenance_commitment,
                                             run.reconciliation.provenance.source_fingerprint_commitment,
                                             run.reconciliation.revision_id,
                                             fresh.job_id,
                                             fresh.job_id,
                                             fresh.project_id,
                                             fresh.input_revision_id,
                                             session.user_id,
                                             session.device_id};
  const fs::path verified_folder = run.folder / verified_output_name;
  // True on the first pass and after a call that stopped while unpacking. Later stages already
  // have the folder and take the check further down.
  if (a.completion->stage == Stage::ciphertext_ready) {
    // A folder present at this stage comes from an unpacking that was never recorded as complete,
    // so it is removed and not reused.
    if (entry_exists(verified_folder) && !platform::remove_directory_safely(run.folder, verified_folder))
      return std::unexpected(failure(Code::private_workspace_unavailable, "output_verify"));
    auto verified = decrypt_and_verify_output_package(run.ctx, ciphertext, expected, verified_folder, run.cancel);
    // The classification decides what is recorded: a damaged package ends the operation, a
    // cancelled one can be tried again.
    if (!verified) return run.output_failure(classify_output_failure_stage(verified.error()));
    // On the disk before "wav_verified" says the verified output is held.
    if (!flush_tree(*run.ctx.files, verified_folder))
      return std::unexpected(failure(Code::outcome_unknown, "output_verify"));
    // Size and digest are written in the same update as the stage, so a record at "wav_verified"
    // has what a later call compares against.
    a.completion->wav_bytes = verified->wav_bytes;
    a.completion->wav_sha256 = verified->wav_sha256;
    a.completion->stage = Stage::wav_verified;
    if (auto written = run.write_stage(); !written) return std::unexpected(written.error());
    return std::move(*verified);
  }
  // Every stage after "ciphertext_ready" should have these two. A record without them cannot be
  // resumed, and nothing is written for it.
  if (!a.completion->wav_bytes || !a.completion->wav_sha256)
    return std::unexpected(failure(Code::authority_mismatch, "output_verify"));
  // Examines the unpacked output where it lies, so a resumed call needs neither the transport key
  // nor a second decryption.
  auto verified = et::verify_node_output_package_blocking(expected, verified_folder, *a.completion->wav_bytes,
                                                          *a.completion->wav_sha256, run.cancel);
  if (!verified) return run.output_failure(classify_output_failure_stage(verified.error()));
  return std::move(*verified);
}

// The result is in place: stage "result_ready", then the operation completed with its folder's
// removal pending, then that removal.
RenderStatus record_completed(const CompletionRun& run) {
  PrivateRemoteRenderAuthority& a = run.a;
  // Written as a step of its own. A call stopped after it finds the stage past "ciphertext_ready",
  // checks the output in place and accepts the destination that is already there.
  a.completion->stage = Stage::result_ready;
  if (auto written = run.write_stage(); !written) return std::unexpected(written.error());
  a.local_state = RemoteRenderLocalState::completed;
  // Stored together with the completed state, so the record shows the committed job and not the
  // one known when the call began.
  a.job = run.fresh;
  a.completion->stage = Stage::completed;
  // Set before the folder is removed: if the process stops in between, the record still says that
  // a removal is owed.
  a.completion->cleanup_pending = true;
  if (auto written = run.write_stage(); !written) return std::unexpected(written.error());
  // A folder that cannot be removed does not fail the completion, as the result is already in
  // place. The flag stays set and replay_remote_render_completion tries again.
  if (remove_remote_render_operation_dir(*run.ctx.files, run.workspace, a.operation_id)) {
    a.completion->cleanup_pending = false;
    if (auto written = run.write_stage(); !written) return std::unexpected(written.error());
  }
  return {};
}

}  // namespace

// Runs the completion from start to end: load and admit, fetch the committed job, reconcile its
// output, authorise the destination, then ciphertext, verified output, placing and recording.
// Calling it again with the same destination resumes at the recorded stage.
RenderResult<RemoteRenderCompletion> complete_remote_render(const CompletionContext& ctx, std::string_view operation_id,
                                                            std::string_view destination_text) {
  fs_seam::FileSystem& files = *ctx.files;
  auto session = ctx.session();
  if (!session) return std::unexpected(failure(Code::server_unavailable, "auth"));
  auto workspace_result = remote_render_workspace(files, ctx.local_data);
  if (!workspace_result) return std::unexpected(workspace_result.error());
  const fs::path workspace = *workspace_result;
  // Loads the record for this user and device, so an operation of another one does not get as far
  // as the admission.
  auto loaded = load_operation_for_actor(files, workspace, operation_id, *session);
  if (!loaded) return std::unexpected(loaded.error());
  runtime::CancellationToken cancel;
  // Ties the token to the admitted operation. The admission stays in scope to the end of the call,
  // covering every stage below.
  auto admission = admit_remote_render_operation(*ctx.runtime, operation_id, *session, cancel);
  if (!admission) return std::unexpected(admission.error());
  PrivateRemoteRenderAuthority a = std::move(*loaded);
  // A finished operation is answered from its record alone. The destination given with this call
  // is not looked at, and the reply names the recorded one.
  if (a.local_state == RemoteRenderLocalState::completed) return replay_remote_render_completion(files, workspace, a);
  // Without a recorded job there is no id to ask the service about.
  if (!a.job) return std::unexpected(failure(Code::outcome_unknown, "complete"));

  // The journal entry written before an earlier run could move its folder into place.
  (void)finish_prepared_move(files, workspace, a.operation_id);
  const fs::path folder = remote_render_operation_dir(workspace, a.operation_id);
  // Built from the admitted token, so cancelling the operation also stops the loops that hash,
  // download and decrypt.
  const SharedFlag flag(cancel);

  // From here on the job is known to be committed. If a later attempt was found, the earlier
  // completion has been cleared from the authority, so the run below starts as a first one.
  auto fresh = fetch_committed_job(ctx, workspace, a, *session);
  if (!fresh) return std::unexpected(fresh.error());

  auto output_failure = [&](RemoteRenderFailure f) {
    return std::unexpected(record_output_failure(files, workspace, a, *fresh, std::move(f)).failure);
  };
  // A committed job that names no output contradicts itself, so this ends the operation.
  if (!fresh->output) return output_failure(failure(Code::authority_mismatch, "output"));
  const RemoteRenderOutputAuthority output = *fresh->output;
  auto reconciliation = ctx.reconciliation(output.artifact_id);
  // Goes through the same recorder, which writes only the codes that rule the output out. An
  // unreachable service therefore changes nothing.
  if (!reconciliation) return output_failure(reconciliation.error());
  if (auto ok = verify_output_reconciliation(*reconciliation, *fresh, a.input, *session, output); !ok)
    return output_failure(ok.error());
  const std::uint64_t declared = reconciliation->declaration.ciphertext_bytes;
  // Room for the unpacked output, taken at its upper bound, and a reserve. Its real size is not
  // known until the package has been decrypted.
  const std::uint64_t extra = 5 * GiB + 64 * MiB;
  // Keeps the doubling below from wrapping round. The declared size was bounded to 5 GiB just
  // above, so this holds even if that bound is raised.
  if (declared > (std::numeric_limits<std::uint64_t>::max() - extra) / 2) return std::unexpected(storage_capacity());
  // Counts the declared size twice, on top of the fixed part. For an output of 100 MiB this asks
  // for 200 + 5120 + 64 = 5384 MiB in the workspace.
  if (!capacity_ok(ctx, workspace, 2 * declared + extra)) return std::unexpected(storage_capacity());

  const bool full_export = a.local_intent.consumer_intent == RemoteRenderConsumerIntent::remote_full_export;
  // A refused destination is returned without being recorded, so the user can choose another one
  // and call again.
  auto destination = check_completion_destination(destination_text, full_export);
  if (!destination) return std::unexpected(destination.error());
  if (!reconciliation->committed_transport)
    return output_failure(failure(Code::authority_mismatch, "output_transport"));
  const et::CommittedTransport transport = *reconciliation->committed_transport;

  auto made = completion_candidate(a, *fresh, *reconciliation, transport, *destination, full_export);
  if (!made) return std::unexpected(made.error());
  const PrivateCompletionAuthority& candidate = *made;
  // An authority already recorded means an earlier call got this far. It must describe the same
  // output and destination, and its stage then decides where the run picks up.
  if (a.completion) {
    if (!same_completion(*a.completion, candidate))
      return std::unexpected(failure(Code::authority_mismatch, "completion_authority"));
  } else {
    // Asked only before the first authorisation. Afterwards an entry here may be this operation's
    // own result, and the placing step verifies it.
    if (entry_exists(*destination))
      return std::unexpected(failure(Code::invalid_request, "destination", "destination_exists"));
    // The authority is on record before any byte is fetched, so a stopped call leaves behind what
    // it was working towards.
    raise_revision(a);
    a.job = *fresh;
    a.completion = candidate;
    if (auto written = update_remote_render_authority(files, workspace, a); !written)
      return std::unexpected(written.error());
  }
  const CompletionRun run{ctx, workspace, folder, a, *fresh, *reconciliation, flag.get()};
  auto ciphertext = acquire_checked_ciphertext(run, transport, candidate);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // The ciphertext is acquired and checked before this on every call, even when the output was
  // verified earlier and is only examined in place.
  auto wav = verify_output(run, *ciphertext, *session);
  if (!wav) return std::unexpected(wav.error());

  // Only now is the WAV's real size known, so the destination's space is checked here and not
  // together with the workspace's.
  if (auto room = check_destination_room(ctx, a, folder, *destination, full_export); !room)
    return std::unexpected(room.error());

  auto result = full_export ? materialize_full_export(a, *a.completion, *wav, *destination, cancel)
                            : materialize_remote_freeze(ctx, a, *wav, folder, *destination, cancel);
  // The output passed its own checks above. What fails here is the destination's (the user's to
  // fix) or this device's Engine building the portable project: neither rules the output out,
  // so the verified output stays and the completion can be called again.
  if (!result) return std::unexpected(result.error());
  // A result that was placed but could not be recorded is reported as a failure. The next call
  // finds it at the destination and verifies it.
  if (auto recorded = record_completed(run); !recorded) return std::unexpected(recorded.error());
  return result;
}

}  // namespace brisel::remote_render

namespace brisel::json {

using remote_render::RemoteRenderCompletion;
using remote_render::RemoteRenderConsumerIntent;

// Completions go from here to the page and never back, so reading one is always refused.
std::expected<RemoteRenderCompletion, std::string> CustomTraits<RemoteRenderCompletion>::read(const Value&) {
  return std::unexpected("a completion is only written");
}

// Writes the members of one form only, chosen by the kind, so the blank members of the other form
// never reach the page.
Value CustomTraits<RemoteRenderCompletion>::write(const RemoteRenderCompletion& c) {
  // The library's default object keeps its keys sorted by name, not in the order added here.
  // write_text exists for callers that need the order kept.
  nlohmann::json out = nlohmann::json::object();
  if (c.kind == RemoteRenderConsumerIntent::remote_freeze) {
    out["kind"] = "remote_freeze";
    out["operation_id"] = c.operation_id;
    out["destination"] = c.destination;
    out["open_project"] = c.open_project;
    out["companion_audio"] = c.companion_audio;
    out["live_project_rewritten"] = c.live_project_rewritten;
  } else {
    out["kind"] = "remote_full_export";
    out["operation_id"] = c.operation_id;
    out["wav_path"] = c.wav_path;
    out["wav_bytes"] = c.wav_bytes;
    out["wav_sha256"] = c.wav_sha256;
  }
  return Value(std::move(out));
}

// Builds the text directly so that the members come out in a fixed order. Both writers list the
// same members by hand, so a new one has to be added to each.
void CustomTraits<RemoteRenderCompletion>::write_text(const RemoteRenderCompletion& c, std::string& out) {
  // The tag first, then the form's members in their order.
  auto member = [&](std::string_view name, const auto& value) {
    // The comma comes first because the tag has already opened the object. For an export the text
    // begins {"kind":"remote_full_export","operation_id":"op1" and goes on from there.
    out += ',';
    out += write_compact(std::string(name));
    out += ':';
    // Values go through the JSON writer, so quotes and backslashes in a path are escaped.
    out += write_compact(value);
  };
  if (c.kind == RemoteRenderConsumerIntent::remote_freeze) {
    out += R"({"kind":"remote_freeze")";
    member("operation_id", c.operation_id);
    member("destination", c.destination);
    member("open_project", c.open_project);
    member("companion_audio", c.companion_audio);
    member("live_project_rewritten", c.live_project_rewritten);
  } else {
    out += R"({"kind":"remote_full_export")";
    member("operation_id", c.operation_id);
    member("wav_path", c.wav_path);
    member("wav_bytes", c.wav_bytes);
    member("wav_sha256", c.wav_sha256);
  }
  // Closes the object that the tag opened in either branch.
  out += '}';
}

}  // namespace brisel::json
