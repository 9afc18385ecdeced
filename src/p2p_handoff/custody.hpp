#pragma once
// Private custody of received peer-to-peer handoffs on this device: the custody root
// "p2p-handoff-custody" in the client's local data folder with one "p2p-<session id>" folder per
// received session, the usage scan and the admission of a new receive within the limits (16
// entries, 10 GiB, one partly received handoff, one receive at a time, enough free space), the
// recovery at start that rebuilds the retained table from the folders, and the release of a
// retained handoff.
//
// Every file-system call goes through the fs seam, so that a test can fail or cut off any one of
// them. Nothing here follows a link: a custody folder is one only when lstat shows a plain
// folder directly in the root, records are read without following a final link, and folders
// are removed by a walk that removes every link as a link.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "custody_records/custody_records.hpp"

namespace brisel::p2p_handoff {

inline constexpr std::string_view custody_root_name = "p2p-handoff-custody";
inline constexpr std::string_view custody_folder_prefix = "p2p-";
inline constexpr std::string_view ciphertext_final_name = "ciphertext.age";
inline constexpr std::string_view ciphertext_part_name = "ciphertext.part";
inline constexpr std::uint64_t max_custody_entries = 16;
inline constexpr std::uint64_t max_custody_bytes = 10737418240ull;

struct RetainedP2pCustody {
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::string session_id;
  std::string created_at;
  std::string artifact_id;
  CiphertextDeclaration declaration;
  std::filesystem::path ciphertext_path;
  std::optional<RenderJobReference> render_job;
  P2pTransport transport = P2pTransport::p2p_direct;
  bool authority_receipt_ready = false;
  friend bool operator==(const RetainedP2pCustody&, const RetainedP2pCustody&) = default;
};

struct ActiveP2pReceive {
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::string artifact_id;
  std::string initiator_device_id;
  CiphertextDeclaration declaration;
  std::uint32_t generation = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct CustodyUsage {
  std::uint64_t in_progress_count = 0;
  std::uint64_t in_progress_bytes = 0;
  std::uint64_t unreconciled_count = 0;
  std::uint64_t unreconciled_bytes = 0;
  std::uint64_t existing_bytes = 0;
  bool found = false;
  friend bool operator==(const CustodyUsage&, const CustodyUsage&) = default;
};

using RetainedTable = std::map<std::string, RetainedP2pCustody>;

// The custody tables of the runtime (the retained table and the receives under way). Kept as
// one member of the client's peer-to-peer handoff runtime.
struct CustodyTables {
  runtime::PoisonableMutex<RetainedTable> retained_custody;
  std::mutex active_receives_mutex;
  std::map<std::string, ActiveP2pReceive> active_receives;

  // A retained ciphertext as it was when last found whole, so that answering further sessions
  // from it does not read the whole file again while it stays unchanged. Keyed by artifact id.
  struct VerifiedCopy {
    std::filesystem::path ciphertext_path;
    std::string ciphertext_sha256;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  // A pending session that the coordinator's pass refused for a cause no retry changes (a
  // retained copy of its artifact that cannot answer it): it is passed over while it stays in
  // that generation and the artifact stays retained, so that it never holds up the others.
  struct SetAside {
    std::uint32_t generation = 0;
    std::string artifact_id;
  };
  std::mutex memo_mutex;
  std::map<std::string, VerifiedCopy> verified_copies;
  std::map<std::string, SetAside> set_aside;  // by session id
};

// What custody works against: the file system, the free-space query, the local data folder
// (for the report lines) and where the report lines go.
struct CustodyDisk {
  fs_seam::FileSystem* fs = &fs_seam::real();
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;  // nothing: failed
  std::function<void(std::string_view line)> report;  // one line without its line break
  std::filesystem::path local_data_dir;
  // What a failed recovery could not do: the path and the system's reason. The start-up error
  // carries it, so that the user can mend what keeps the client from starting.
  std::string failure_detail;

  // The real file system, statvfs, standard error.
  static CustodyDisk real(std::filesystem::path local_data_dir);
};

// ---- layout ----

// Creates the root (0700) in the local data folder when missing and gives its canonical path. A
// root that is a link is moved aside as a link ("moved-<hex>") and replaced by a new folder;
// anything else that is not a folder fails.
TResult<std::filesystem::path> p2p_custody_root(CustodyDisk& disk);
// root / ("p2p-" + session id).
std::filesystem::path custody_folder_path(const std::filesystem::path& root, std::string_view session_id);
// A plain folder (lstat: a directory, not a link) directly in the root.
bool is_plain_custody_folder(fs_seam::FileSystem& fs, const std::filesystem::path& root,
                             const std::filesystem::path& folder);

// ---- scan and admission ----

// Read-only: nothing on disk changes. The authority of a folder counts only when the folder is
// named after the authority's session.
TResult<CustodyUsage> scan_custody_usage(fs_seam::FileSystem& fs, const std::filesystem::path& root,
                                         std::string_view session_id);

// The partly received handoffs on disk, as the scan counts them: each folder with its authority.
struct PartialHandoff {
  std::filesystem::path folder;
  HandoffCustodyBinding authority;
};
std::vector<PartialHandoff> partial_handoffs(fs_seam::FileSystem& fs, const std::filesystem::path& root);

TResult<bool> has_private_storage(CustodyDisk& disk, const std::filesystem::path& root, std::uint64_t required);

struct AdmissionRequest {
  std::string session_id;
  std::string artifact_id;
  std::uint32_t generation = 0;
  std::string initiator_device_id;
  CiphertextDeclaration declaration;
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Whether a receive is registered (tested before the scan, so that a second caller never scans
// the folder of a running receive).
TStatus refuse_when_receiving(CustodyTables& tables);
TStatus admit_p2p_receive(CustodyTables& tables, CustodyDisk& disk, const std::filesystem::path& root,
                          const AdmissionRequest& request, const CustodyUsage& usage);
void end_p2p_receive(CustodyTables& tables, const std::string& session_id);

// ---- removal ----

// Removes a custody folder directly in the root: "ciphertext.age" first, then the authority and
// its side files, then everything else by file descriptors (links as links, never their
// targets, even one swapped in during the walk), then the folder.
TStatus remove_custody_folder(fs_seam::FileSystem& fs, const std::filesystem::path& root,
                              const std::filesystem::path& folder);
// The same, with what failed, where and why.
Status<std::string> remove_custody_folder_or_reason(fs_seam::FileSystem& fs, const std::filesystem::path& root,
                                                    const std::filesystem::path& folder);

// ---- recovery at start ----

// Rebuilds the retained table from the root's folders (in byte order of their names), removes
// what cannot be vouched for and keeps at most one partly received handoff.
TStatus recover_p2p_handoff_custody(CustodyTables& tables, CustodyDisk& disk);
// The recovery on a root already resolved.
TStatus recover_custody_root(CustodyTables& tables, CustodyDisk& disk, const std::filesystem::path& root);

// ---- retained custody ----

// Removes the retained handoff's folder, then its entry. No entry: success, nothing touched.
TStatus release_retained_custody(CustodyTables& tables, fs_seam::FileSystem& fs, const std::string& artifact_id);
// The entries of one user and device, by artifact id in byte order.
TResult<std::vector<RetainedP2pCustody>> retained_custody_of(CustodyTables& tables, std::string_view user_id,
                                                             std::string_view device_id);
// false when nothing of that user and device is retained under the id.
TResult<bool> discard_retained_custody(CustodyTables& tables, fs_seam::FileSystem& fs, const std::string& artifact_id,
                                       std::string_view user_id, std::string_view device_id);

// "direct_web_rtc" or "turn_web_rtc".
std::string_view committed_transport_name(P2pTransport transport);
// The list reply: [{"session_id","artifact_id","transport","ciphertext_bytes","created_at","state"}].
std::string write_retained_custody_summaries(const std::vector<RetainedP2pCustody>& entries);

}  // namespace brisel::p2p_handoff
