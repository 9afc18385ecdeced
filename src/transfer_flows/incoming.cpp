#include "transfer_flows/incoming.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "p2p_handoff/opening.hpp"
#include "p2p_handoff/runtime.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;

// Where the staging folder of an incoming operation lies, written before the folder is made.
struct IncomingStagingRecord {
  std::string staging;
  std::string destination;
};

// A name the destination's file system refused in a run: the entry, the entry of the package it
// clashes with (empty when the name itself is refused), and the failure's detail.
struct IncomingRefusalRecord {
  std::string destination;
  std::string entry;
  std::string beside;
  std::string detail;
};

}  // namespace brisel::encrypted_transfer

template <>
struct brisel::json::RecordTraits<brisel::encrypted_transfer::IncomingRefusalRecord> {
  using R = brisel::encrypted_transfer::IncomingRefusalRecord;
  static constexpr std::string_view name = "IncomingRefusalRecord";
  static constexpr auto fields = std::tuple{field("destination", &R::destination), field("entry", &R::entry),
                                            field("beside", &R::beside), field("detail", &R::detail)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::encrypted_transfer::IncomingStagingRecord> {
  using R = brisel::encrypted_transfer::IncomingStagingRecord;
  static constexpr std::string_view name = "IncomingStagingRecord";
  static constexpr auto fields = std::tuple{field("staging", &R::staging), field("destination", &R::destination)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

namespace brisel::encrypted_transfer {

namespace {

constexpr std::string_view staging_prefix = ".brisel-materializing-";
constexpr std::string_view refusal_record_name = "incoming-refusal.json";

struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

TransferFailure new_destination_required() {
  return transfer_failure("materialization_failed", "Choose a new destination folder.");
}

TStatus write_record(const JournalContext& ctx, const fs::path& path, const std::string& bytes) {
  state_file::ReplacePlan plan = state_file::ReplacePlan::from(state_file::side_files_appended(path));
  if (!state_file::replace(*ctx.fs, path, bytes, plan)) return fail(failures::materialization_failed());
  return {};
}

template <class T>
std::optional<T> read_record(const JournalContext& ctx, const fs::path& path) {
  auto bytes = ctx.fs->read_file(path, 1 << 20);
  if (!bytes) return std::nullopt;
  auto record = json::read<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

fs::path private_folder_path(const JournalContext& ctx, std::string_view operation_id) {
  return ctx.local_data / private_transfer_temp_name / std::string(operation_id);
}

// Work files of this operation's earlier runs.
void remove_stale_work_files(const JournalContext& ctx, const fs::path& folder) {
  auto entries = ctx.fs->list_directory(folder);
  if (!entries) return;
  for (const auto& entry : *entries)
    if (entry.type == fs_seam::EntryType::regular &&
        (entry.name.ends_with("-download.age") || entry.name.ends_with("-package.zip")))
      (void)ctx.fs->remove(folder / entry.name);
}

std::mutex& workspaces_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& workspaces() {
  static std::set<std::string> set;
  return set;
}

std::string rebase(const std::string& path, const fs::path& from, const fs::path& to) {
  const std::string prefix = from.string();
  if (path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
    return to.string() + path.substr(prefix.size());
  return path;
}

}  // namespace

void remember_received_workspace(const std::string& workspace_path) {
  const fs::path path = text::path_from_text(workspace_path);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  std::lock_guard lock(workspaces_mutex());
  workspaces().insert(ec ? path.native() : canonical.native());
}

bool is_received_workspace(const fs::path& workspace_path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(workspace_path, ec);
  if (ec) return false;
  std::lock_guard lock(workspaces_mutex());
  return workspaces().contains(canonical.string());
}

TResult<std::vector<IncomingHandoff>> list_incoming_handoffs(const FlowContext& ctx) {
  auto reply = ctx.call("GET", "/v1/incoming-handoffs", {}, std::nullopt, std::nullopt);
  if (!reply) return fail(wrap_transfer_outcome_unknown(reply.error().code));
  BRISEL_TRY(auto list, parse_incoming_list_response(reply->body));
  return std::move(list.data.handoffs);
}

std::string incoming_handoffs_to_json(const std::vector<IncomingHandoff>& handoffs) {
  return json::write_compact(handoffs);
}

json::Value incoming_handoff_to_json(const IncomingHandoff& handoff) { return json::to_value(handoff); }

json::Value build_incoming_journal_payload(const IncomingHandoff& handoff, const std::string& destination) {
  nlohmann::json payload = nlohmann::json::object();
  payload["destination"] = destination;
  payload["handoff"] = incoming_handoff_to_json(handoff).tree();
  return json::Value(std::move(payload));
}

namespace {

// The result recorded for an operation goes, and its going reaches the device: nothing later
// takes a folder at the destination for the one the result describes.
void forget_result(const JournalContext& ctx, const fs::path& folder) {
  if (ctx.fs->remove(folder / incoming_result_record_name)) (void)ctx.fs->sync_directory(folder);
}

// The staging folder recorded for the operation, while it is still there; only a folder this
// client named.
std::optional<fs::path> recorded_staging(const JournalContext& ctx, const fs::path& record) {
  auto staging = read_record<IncomingStagingRecord>(ctx, record);
  if (!staging) return std::nullopt;
  const fs::path path = text::path_from_text(staging->staging);
  if (!path.is_absolute() || !path.filename().string().starts_with(staging_prefix)) return std::nullopt;
  if (!ctx.fs->exists(path)) return std::nullopt;
  return path;
}

}  // namespace

void remove_recorded_staging(const JournalContext& ctx, std::string_view operation_id) {
  if (!valid_operation_folder_id(operation_id)) return;
  const fs::path folder = private_folder_path(ctx, operation_id);
  const fs::path record = folder / incoming_staging_record_name;
  if (auto staging = recorded_staging(ctx, record)) {
    // The folder never took the destination's name: a result recorded for it goes first.
    forget_result(ctx, folder);
    if (!platform::remove_tree(*staging)) return;
  }
  (void)ctx.fs->remove(record);
}

namespace {

// One download's fixed inputs and the folders it works in.
struct IncomingRun {
  const FlowContext& ctx;
  const IncomingHandoff& handoff;
  const std::string& destination;  // as given, and as recorded in the result
  fs::path dest;                   // the destination, normalised
  fs::path folder;                 // the operation's private folder
  std::string_view operation_id;

  fs::path result_record() const { return folder / incoming_result_record_name; }
};

// An absolute folder below some parent, with a name of its own.
bool usable_destination(const std::string& destination, const fs::path& dest) {
  return !destination.empty() && dest.is_absolute() && dest.has_parent_path() && dest.has_filename() &&
         dest != dest.root_path();
}

constexpr std::string_view probe_prefix = ".brisel-probe-";

// Held while a probe folder exists, so that no receive takes another's probe for a leftover.
std::mutex& probe_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The empty probe folders that runs cut off during their probe left in the folder.
void remove_leftover_probes(fs_seam::FileSystem& files, const fs::path& folder) {
  auto entries = files.list_directory(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.type != fs_seam::EntryType::directory || !entry.name.starts_with(probe_prefix)) continue;
    std::string_view id = std::string_view(entry.name).substr(probe_prefix.size());
    if (id.ends_with("-moved")) id.remove_suffix(6);
    // Only a name this client made, the prefix and a UUID, and only empty folders: a probe of
    // names holds empty folders of its own (rmdir leaves a folder that holds anything).
    if (id.size() != 36 || !ids::parse_uuid(id)) continue;
    const fs::path probe = folder / entry.name;
    if (files.remove_directory(probe)) continue;
    if (auto inside = files.list_directory(probe))
      for (const auto& made : *inside)
        if (made.type == fs_seam::EntryType::directory) (void)files.remove_directory(probe / made.name);
    (void)files.remove_directory(probe);
  }
}

// The outcome of a probe: an empty folder of this client's own made in `folder` and renamed to a
// new name there, by the no-replace rename or by the kernel's flag alone; both names go again.
struct Probe {
  fs_seam::FsStatus made;
  fs_seam::FsStatus renamed;
};
Probe probe_rename(fs_seam::FileSystem& files, const fs::path& folder, bool flag_only) {
  std::lock_guard lock(probe_mutex());
  remove_leftover_probes(files, folder);
  const std::string name = std::string(probe_prefix) + ids::uuid_v4();
  const fs::path probe = folder / name;
  const fs::path moved = folder / (name + "-moved");
  Probe out{files.create_directories(probe), {}};
  if (!out.made) return out;
  out.renamed = flag_only ? files.rename_no_replace_flag(probe, moved) : files.rename_no_replace(probe, moved);
  (void)files.remove_directory(out.renamed ? moved : probe);
  return out;
}

// Puts the recorded staging folder of a run cut off between the claim of the destination's name
// and the rename over it in place. A claim is made only where the file system refuses the
// no-replace flag, and is an empty folder: anywhere else, and over anything else, the folder at
// the destination is not this run's.
bool put_over_own_claim(fs_seam::FileSystem& files, const fs::path& staging, const fs::path& dest) {
  // The flag is tried on a probe: with the name taken, the kernel answers "exists" for any file
  // system before asking it.
  const Probe probe = probe_rename(files, dest.parent_path(), true);
  if (!probe.made || probe.renamed || (probe.renamed.error().error != EINVAL && probe.renamed.error().error != ENOSYS))
    return false;
  auto claim = files.status(dest);
  // A folder's rename replaces an empty folder only.
  if (!claim || claim->type != fs_seam::EntryType::directory || !files.rename(staging, dest)) return false;
  (void)files.sync_directory(dest.parent_path());
  return true;
}

// The destination exists already. A run cut off after its folder took the destination's name
// completes from its record; one cut off before the rename over its claim of the name first puts
// its folder in place. Any other folder there is refused, and a result recorded for a folder
// that did not take the name goes, so that no later run takes that folder for this one.
TResult<IncomingTransferResult> completed_from_record(const IncomingRun& run) {
  const JournalContext& journal = run.ctx.journal;
  auto recorded = read_record<IncomingTransferResult>(journal, run.result_record());
  if (!recorded || recorded->workspace.workspace_path != run.destination ||
      recorded->workspace.handoff_id != run.handoff.handoff_id)
    return fail(new_destination_required());
  if (auto staging = recorded_staging(journal, run.folder / incoming_staging_record_name)) {
    if (!put_over_own_claim(*journal.fs, *staging, run.dest)) {
      forget_result(journal, run.folder);
      return fail(new_destination_required());
    }
  } else if (auto status = journal.fs->status(run.dest); !status || status->type != fs_seam::EntryType::directory) {
    return fail(new_destination_required());
  }
  remove_recorded_staging(journal, run.operation_id);
  remember_received_workspace(run.destination);
  return std::move(*recorded);
}

// Where a probe for the destination is made: the destination's folder, or its nearest folder
// that exists; none when a file is on the way (the path's fault, which the extraction names).
std::optional<fs::path> probe_folder(fs_seam::FileSystem& files, const fs::path& dest) {
  fs::path folder = dest.parent_path();
  while (!files.exists(folder) && folder.has_parent_path() && folder != folder.parent_path())
    folder = folder.parent_path();
  if (auto kind = files.status(folder); !kind || kind->type != fs_seam::EntryType::directory) return std::nullopt;
  return folder;
}

// Whether the file system of `folder` still refuses the recorded name: tried with empty folders
// of the entries' names in a probe folder of this client's own, which all go again.
bool name_still_refused(fs_seam::FileSystem& files, const fs::path& folder, const IncomingRefusalRecord& refused) {
  std::lock_guard lock(probe_mutex());
  remove_leftover_probes(files, folder);
  const fs::path probe = folder / (std::string(probe_prefix) + ids::uuid_v4());
  if (!files.create_directories(probe)) return false;
  std::vector<fs::path> made;
  bool refused_again = false;
  const fs::path beside = probe / fs::path(refused.beside).filename();
  if (refused.beside.empty() || files.make_directory(beside)) {
    if (!refused.beside.empty()) made.push_back(beside);
    const fs::path entry = probe / fs::path(refused.entry).filename();
    if (auto tried = files.make_directory(entry))
      made.push_back(entry);
    else
      refused_again = refused.beside.empty() ? tried.error().error == EINVAL || tried.error().error == EILSEQ
                                             : tried.error().error == EEXIST;
  }
  for (const auto& path : made) (void)files.remove_directory(path);
  (void)files.remove_directory(probe);
  return refused_again;
}

// A run that met a name the destination's file system cannot hold recorded it: while that file
// system still refuses the name, a later run into the same destination fails the same way before
// anything is downloaded again.
TStatus check_recorded_refusal(const IncomingRun& run) {
  fs_seam::FileSystem& files = *run.ctx.journal.fs;
  const fs::path record = run.folder / refusal_record_name;
  auto refused = read_record<IncomingRefusalRecord>(run.ctx.journal, record);
  if (!refused) return {};
  if (refused->destination == run.destination)
    if (auto folder = probe_folder(files, run.dest); folder && name_still_refused(files, *folder, *refused)) {
      TransferFailure failure = failures::materialization_failed();
      failure.detail = refused->detail;
      return fail(std::move(failure));
    }
  (void)files.remove(record);
  return {};
}

// The destination's file system must put a received folder in place without replacing what is
// there: tried with an empty folder of this client's own where the destination's folder is (or
// its nearest folder that exists), before anything is downloaded. A folder the device refuses to
// make is a storage failure; a rename the file system cannot make without replacing is refused
// with the file system's name.
TStatus check_destination_file_system(const FlowContext& ctx, const fs::path& dest) {
  fs_seam::FileSystem& files = *ctx.journal.fs;
  const auto at = probe_folder(files, dest);
  if (!at) return {};
  const fs::path& folder = *at;
  const Probe probe = probe_rename(files, folder, false);
  if (!probe.made) return fail(failures::creation_failed(probe.made.error().error));
  if (probe.renamed) return {};
  const int error = probe.renamed.error().error;
  if (error == EROFS || error == EACCES || error == ENOSPC || error == EDQUOT || error == EIO)
    return fail(failures::storage_write_failed(error));
  TransferFailure refused = new_destination_required();
  refused.detail = fmt::format(
      "The file system of this folder ({}) cannot put a received folder in place without replacing what is there.",
      platform::file_system_type(folder));
  return fail(std::move(refused));
}

// The service's download metadata of the handoff's artifact, checked against the handoff.
TResult<DownloadMetadata> fetch_download_metadata(const FlowContext& ctx, const IncomingHandoff& handoff) {
  BRISEL_TRY(std::string artifact_id, parse_service_identifier(handoff.artifact.id));
  auto reply = ctx.call("POST", "/v1/artifacts/" + artifact_id + "/download", {}, std::nullopt, std::nullopt);
  if (!reply) return fail(wrap_transfer_outcome_unknown(reply.error().code));
  BRISEL_TRY(auto envelope, parse_download_metadata_response(reply->body));
  DownloadMetadata metadata = std::move(envelope.data);
  BRISEL_TRY_VOID(verify_download_metadata(metadata, handoff));
  return metadata;
}

// A handoff received peer to peer is opened from this device's custody: the retained
// ciphertext's path, once it is checked against the commit. One committed through the relay
// releases a retained copy of the same ciphertext and is downloaded: no path then.
TResult<std::optional<fs::path>> ciphertext_in_custody(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                                       const DownloadMetadata& metadata) {
  TransferActor actor;
  {
    auto current = ctx.current_actor();
    if (!current) return fail(wrap_transfer_outcome_unknown(current.error()));
    actor = std::move(*current);
  }
  p2p_handoff::CustodyOpening opening{metadata.artifact_id,
                                      metadata.ciphertext_bytes,
                                      metadata.ciphertext_sha256,
                                      metadata.envelope_version,
                                      std::nullopt,
                                      actor.user_id,
                                      actor.device_id};
  if (metadata.committed_transport == CommittedTransport::p2p_direct)
    opening.committed = p2p_transport::P2pTransport::p2p_direct;
  if (metadata.committed_transport == CommittedTransport::p2p_turn)
    opening.committed = p2p_transport::P2pTransport::p2p_turn;
  BRISEL_TRY(auto retained, p2p_handoff::checked_retained_custody(runtime.custody(), *ctx.journal.fs, opening));
  if (opening.committed) {
    if (!retained)
      return fail(
          transfer_failure("p2p_ciphertext_unavailable",
                           "This direct Handoff must be received on the authorized device before it can be opened."));
    if (!p2p_handoff::retained_matches_commit(*retained, opening))
      return fail(transfer_failure("package_integrity_mismatch",
                                   "The retained direct Handoff does not match the committed artifact."));
    return std::optional<fs::path>(retained->ciphertext_path);
  }
  if (retained) {
    if (!p2p_handoff::retained_matches_commit(*retained, opening))
      return fail(transfer_failure("package_integrity_mismatch",
                                   "The server relay artifact and retained P2P artifact disagree."));
    BRISEL_TRY_VOID(p2p_handoff::release_retained_custody(runtime.custody(), *ctx.journal.fs, metadata.artifact_id));
  }
  return std::optional<fs::path>();
}

DownloadProgress download_progress(const FlowContext& ctx, std::string_view operation_id) {
  if (!ctx.emit_progress) return {};
  const auto emit = ctx.emit_progress;
  const std::string id(operation_id);
  return [emit, id](std::uint32_t done, std::uint32_t total, std::uint64_t bytes, std::uint64_t all) {
    emit(TransferProgressEvent{id, done, total, bytes, all, TransferPhase::downloading});
  };
}

// Decrypts the ciphertext into the package archive with this device's transport key, and checks
// the manifest's binding to the handoff and the current actor, and the archive against it.
TResult<HandoffManifest> decrypt_package(const IncomingRun& run, const fs::path& download_path,
                                         const fs::path& zip_path) {
  const FlowContext& ctx = run.ctx;
  auto actor = ctx.current_actor();
  if (!actor) return fail(wrap_transfer_outcome_unknown(actor.error()));
  if (!ctx.read_transport_identity) return fail(failures::transport_key_unavailable());
  auto key = ctx.read_transport_identity(run.handoff.artifact.recipient_key_version);
  if (!key) return fail(failures::transport_key_unavailable());
  HandoffManifest manifest;
  {
    WipedText identity{std::move(*key)};
    BRISEL_TRY(manifest, decrypt_handoff_package(identity.text, download_path, zip_path, nullptr,
                                                 paced_progress(ctx, run.operation_id, TransferPhase::decrypting)));
  }
  auto again = ctx.current_actor();
  if (!again) return fail(wrap_transfer_outcome_unknown(again.error()));
  BRISEL_TRY_VOID(verify_manifest_binding(manifest, run.handoff, again->user_id, again->device_id));
  BRISEL_TRY_VOID(verify_archive_against_manifest(zip_path, manifest));
  return manifest;
}

// Builds the destination from the archive under a staging name recorded first; once the
// portable copies are made in the built folder, `result` is filled and recorded, before the
// folder is renamed into place. A folder that does not take the name takes its record back
// before it is removed.
TStatus materialize_staged(const IncomingRun& run, const DownloadMetadata& metadata, const HandoffManifest& manifest,
                           const fs::path& zip_path, IncomingTransferResult& result,
                           std::optional<IncomingRefusalRecord>& refusal) {
  const IncomingHandoff& handoff = run.handoff;
  const fs::path staging = run.dest.parent_path() / (std::string(staging_prefix) + ids::uuid_v4());
  BRISEL_TRY_VOID(write_record(run.ctx.journal, run.folder / incoming_staging_record_name,
                               json::write_compact(IncomingStagingRecord{text::path_text(staging), run.destination})));
  auto finish = [&](const fs::path& built) -> TStatus {
    BRISEL_TRY(auto projects, materialize_portable_project_copies(manifest, built, handoff.project.display_name));
    result.progress = {metadata.artifact_id, handoff.handoff_id, "materialized", 1, 1, metadata.ciphertext_bytes};
    result.workspace.handoff_id = handoff.handoff_id;
    result.workspace.artifact_id = metadata.artifact_id;
    result.workspace.project_id = handoff.project.id;
    result.workspace.revision_id = handoff.revision_id;
    result.workspace.parent_revision_id = handoff.parent_revision_id;
    result.workspace.project_display_name = handoff.project.display_name;
    result.workspace.workspace_path = run.destination;
    for (auto& p : projects) result.workspace.project_paths.push_back(text::path_text(rebase(p, built, run.dest)));
    result.workspace.source_fingerprint_sha256 = manifest.source_fingerprint_sha256;
    return write_record(run.ctx.journal, run.result_record(), json::write_compact(result));
  };
  StagedPlacement placement{
      finish, [&] { forget_result(run.ctx.journal, run.folder); }, run.ctx.journal.fs,
      [&](std::string_view entry, std::string_view beside) {
        refusal = IncomingRefusalRecord{run.destination, std::string(entry), std::string(beside), {}};
      }};
  return extract_package_archive_staged(zip_path, run.dest, staging, placement, nullptr,
                                        paced_progress(run.ctx, run.operation_id, TransferPhase::extracting));
}

}  // namespace

TResult<IncomingTransferResult> run_incoming_download(const FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime,
                                                      const IncomingHandoff& handoff, const std::string& destination,
                                                      std::string_view operation_id) {
  const fs::path dest = text::path_from_text(destination).lexically_normal();  // the dialog's lossless text
  if (!usable_destination(destination, dest)) return fail(new_destination_required());
  BRISEL_TRY(fs::path folder, private_transfer_dir(ctx.journal, operation_id));
  const IncomingRun run{ctx, handoff, destination, dest, folder, operation_id};
  if (ctx.journal.fs->exists(dest)) return completed_from_record(run);
  remove_recorded_staging(ctx.journal, operation_id);
  (void)ctx.journal.fs->remove(run.result_record());
  BRISEL_TRY_VOID(check_destination_file_system(ctx, dest));
  BRISEL_TRY_VOID(check_recorded_refusal(run));

  BRISEL_TRY(const DownloadMetadata metadata, fetch_download_metadata(ctx, handoff));
  remove_stale_work_files(ctx.journal, folder);
  BRISEL_TRY(fs::path download_path, unique_transfer_work_path(folder, metadata.artifact_id, "download.age"));
  BRISEL_TRY(fs::path zip_path, unique_transfer_work_path(folder, metadata.artifact_id, "package.zip"));
  BRISEL_TRY(const std::optional<fs::path> custody_path, ciphertext_in_custody(ctx, runtime, metadata));
  const bool from_custody = custody_path.has_value();
  const DownloadProgress progress = download_progress(ctx, operation_id);
  if (from_custody) {
    if (progress) progress(1, 1, metadata.ciphertext_bytes, metadata.ciphertext_bytes);
    download_path = *custody_path;
  } else {
    BRISEL_TRY_VOID(download_artifact_ciphertext(ctx.call, metadata.artifact_id, metadata.ciphertext_bytes,
                                                 metadata.ciphertext_sha256, download_path, nullptr, progress));
  }

  IncomingTransferResult result;
  std::optional<IncomingRefusalRecord> refusal;
  const TStatus opened = [&]() -> TStatus {
    BRISEL_TRY(const HandoffManifest manifest, decrypt_package(run, download_path, zip_path));
    return materialize_staged(run, metadata, manifest, zip_path, result, refusal);
  }();
  if (!from_custody) (void)ctx.journal.fs->remove(download_path);
  (void)ctx.journal.fs->remove(zip_path);
  if (!opened) {
    if (refusal) {
      refusal->detail = opened.error().detail.value_or("");
      (void)write_record(ctx.journal, folder / refusal_record_name, json::write_compact(*refusal));
    }
    return fail(opened.error());
  }
  // The project is out of custody: its folder goes (a failure leaves it for the next start).
  if (from_custody)
    (void)p2p_handoff::release_retained_custody(runtime.custody(), *ctx.journal.fs, metadata.artifact_id);
  remember_received_workspace(destination);
  return result;
}

}  // namespace brisel::encrypted_transfer
