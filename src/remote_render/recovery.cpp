/*
 * Decides at start-up whether the remote render journal and the operation folders on disk still
 * agree, and returns the decision as an outcome. An existing marker settles it first. Otherwise
 * the folders are listed, the journal is opened, and the folders are listed again and held against
 * it. A journal that cannot be opened, or a folder entry it does not account for, leaves a marker
 * on disk that stops the check at its first step on later starts. The application-level step
 * settles earlier render inputs only after an outcome that vouches for the journal.
 */
#include "remote_render/recovery.hpp"

#include "core/json/json.hpp"
#include "desktop/application.hpp"
#include "platform/known_folders.hpp"
#include "remote_render/input.hpp"
#include "remote_render/journal.hpp"
#include "session_broker/broker.hpp"
#include "transfer_flows/outgoing.hpp"
#include "transfer_flows/recovery.hpp"
#include "transfer_flows/transfer_commands.hpp"

namespace brisel::remote_render {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> io_error(std::string_view what, const fs_seam::Failure& cause) {
  return std::unexpected("the remote render workspace is unavailable: " + std::string(what) + ": " + cause.message());
}

// Creates the marker new, flushed, and flushes the folder that now holds it.
Result<RecoveryOutcome, std::string> create_marker(fs_seam::FileSystem& files, const fs::path& workspace) {
  const fs::path marker = workspace / recovery_marker_name;
  // The folder is flushed last, once the marker's content has been flushed and the file closed. A
  // failure part-way is returned as an error, but a file left behind still counts as a marker
  // later, because the check looks at its existence and not its content.
  auto opened = files.open(marker, fs_seam::OpenMode::create_new);
  if (!opened) return io_error("creating the recovery marker", opened.error());
  fs_seam::File file = std::move(*opened);
  if (auto w = files.write(file, recovery_marker_content); !w)
    return io_error("writing the recovery marker", w.error());
  if (auto s = files.sync(file); !s) return io_error("flushing the recovery marker", s.error());
  if (auto c = files.close(file); !c) return io_error("closing the recovery marker", c.error());
  if (auto d = files.sync_directory(workspace); !d) return io_error("flushing the remote render workspace", d.error());
  return RecoveryOutcome::marker_created;
}

}  // namespace

std::string_view outcome_name(RecoveryOutcome outcome) {
  switch (outcome) {
    case RecoveryOutcome::marker_present: return "marker_present";
    case RecoveryOutcome::marker_created: return "marker_created";
    case RecoveryOutcome::written_back: return "written_back";
    case RecoveryOutcome::unchanged: return "unchanged";
  }
  return "unknown";
}

std::unordered_set<std::string> known_operation_folder_names(
    const std::vector<PrivateRemoteRenderAuthority>& operations) {
  std::unordered_set<std::string> names;
  // The prefix has to match the names the operation folders carry on disk: id "abc" gives
  // "remote-render-abc".
  for (const auto& op : operations) names.insert("remote-render-" + op.operation_id);
  return names;
}

bool has_unknown_operation_entries(const std::vector<fs_seam::DirectoryEntry>& listing,
                                   const std::unordered_set<std::string>& known) {
  for (const auto& entry : listing) {
    if (entry.type != fs_seam::EntryType::directory) return true;
    // A name that conversion to valid UTF-8 would alter is a stranger, whatever the journal says.
    if (json::to_valid_utf8(entry.name) != entry.name) return true;
    if (!known.contains(entry.name)) return true;
  }
  return false;
}

Result<RecoveryOutcome, std::string> recover_remote_render_journal(fs_seam::FileSystem& files,
                                                                   const fs::path& local_data_folder) {
  const fs::path workspace = local_data_folder / workspace_folder_name;
  const fs::path operations = workspace / operations_folder_name;
  if (auto made = files.create_directories(operations); !made) return io_error("creating its folders", made.error());

  // The marker is looked for before the journal is opened, so while it exists the journal is
  // neither read nor rewritten here.
  if (auto marker = files.status(workspace / recovery_marker_name); marker) {
    return RecoveryOutcome::marker_present;
  } else if (!marker.error().not_found()) {
    return io_error("examining the recovery marker", marker.error());
  }

  // Only "not found" is absence: a copy that cannot be examined is there, and unusable.
  bool absent = true;
  for (std::string_view name : {journal_file_name, journal_backup_name, journal_temporary_name}) {
    auto status = files.status(workspace / name);
    if (status || !status.error().not_found()) absent = false;
  }

  auto listing = files.list_directory(operations);
  if (!listing) return io_error("listing the operations folder", listing.error());
  // With no copy of the journal at all, anything in the operations folder is unaccounted for. An
  // empty folder is an ordinary first start and goes on.
  if (absent && !listing->empty()) return create_marker(files, workspace);

  auto journal = open_remote_render_journal(files, workspace);
  // Any failure to open the journal ends in the marker, not in an error that stops the start-up.
  if (!journal) return create_marker(files, workspace);

  auto again = files.list_directory(operations);
  if (!again) return io_error("listing the operations folder", again.error());
  // The comparison runs one way: a folder without a journal entry brings the marker, while an
  // entry without a folder passes.
  if (has_unknown_operation_entries(*again, known_operation_folder_names(journal->operations)))
    return create_marker(files, workspace);

  // The journal may have been opened without its main file being there. Only then is it written,
  // so an existing main file is left as it is.
  auto main = files.status(workspace / journal_file_name);
  if (main) return RecoveryOutcome::unchanged;
  if (!main.error().not_found()) return io_error("examining the journal", main.error());
  if (auto written = write_remote_render_journal(files, workspace, std::move(*journal)); !written)
    return std::unexpected("the remote render journal could not be written back: " + describe(written.error()));
  return RecoveryOutcome::written_back;
}

Status<std::string> recover_remote_render_journal(desktop::App& app) {
  auto local = platform::local_data_dir(app.context().identifier);
  if (!local)
    return std::unexpected("the client's local application-data folder is unavailable: " + local.error().message);
  auto recovered = recover_remote_render_journal(fs_seam::real(), *local);
  if (!recovered) return std::unexpected(recovered.error());
  // The transfer journal's own recovery ran first: the input records of operations journaled
  // before the client ended (a request stopped while its job was created) are settled now, so
  // that neither the interrupted list nor the next send meets them.
  if (*recovered == RecoveryOutcome::unchanged || *recovered == RecoveryOutcome::written_back) {
    if (auto journal = encrypted_transfer::journal_context(app)) {
      const encrypted_transfer::FlowContext flow =
          encrypted_transfer::broker_flow_context(*journal, app.state<session_broker::SessionBroker>());
      settle_journaled_render_inputs(flow, fs_seam::real(), *local / workspace_folder_name);
    }
  }
  return {};
}

}  // namespace brisel::remote_render
