#pragma once
// The node runtime's part of the client's start: the node runtime folder, the settlement of the
// job journal and its folders, the sorting of the peer-to-peer receive folders into kept and
// removed ones (the kept receipt-ready ones become retained inputs), and the presence task.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "node_runtime/recovery.hpp"
#include "workspace_receive/workspace_receive.hpp"

namespace brisel::desktop {
class App;
}
namespace brisel::runtime {
class Runtime;
}

namespace brisel::node_runtime {

struct NodeRuntimePaths {
  std::filesystem::path root;
  std::filesystem::path journal;
};

// "node-runtime-v1" in the roaming data folder, created and canonical; reservation_invalid.
Result<NodeRuntimePaths, NodeFailureCode> node_runtime_paths(const std::filesystem::path& roaming_folder);
Result<NodeRuntimePaths, NodeFailureCode> node_runtime_paths(desktop::App& app);

// The receive folders of the canonical root sorted against the journal: the kept receipt-ready
// folders as inputs, in listing order; every other folder judged stale or inconsistent removed.
Result<std::vector<ReceivedNodeInput>, NodeFailureCode> sort_receive_folders(const std::filesystem::path& root,
                                                                             const std::filesystem::path& journal,
                                                                             time::UtcTime now,
                                                                             const RecoveryReport& report,
                                                                             JournalSeams seams = {});

// Recovery's disk steps and the retained inputs: settle the journal, sort the receive folders
// and enter the kept inputs under their (job id, attempt); input_receive_failed for two folders
// of one attempt.
// The lease end the service holds for a journal record's attempt while that attempt is still
// at work there (GET of the job); none when the service cannot be asked, names another attempt
// or holds no lease. Start-up recovery settles records left running with it.
std::optional<time::UtcTime> service_lease_end(session_broker::SessionBroker& broker, const NodeJobRecord& record);

// How long start-up recovery waits for the service's answers, all of them together.
inline constexpr std::chrono::milliseconds startup_service_limit{4000};
// `ask` on the blocking pool, each answer awaited until `limit` after this call at the latest:
// what has not come by then is no answer (the request ends on its own, its answer unused), so
// a service that does not answer holds the start no longer.
using LeaseEndAsk = std::function<std::optional<time::UtcTime>(const NodeJobRecord&)>;
LeaseEndAsk within_limit(runtime::Runtime& rt, LeaseEndAsk ask, std::chrono::milliseconds limit);

Status<NodeFailureCode> recover_node_runtime_disk(NodeRuntimeService& runtime, const NodeRuntimePaths& paths,
                                                  time::UtcTime now, const RecoveryReport& report = report_to_stderr,
                                                  JournalSeams seams = {});

// The setup step: recovery, then the presence task; the failure's text is the code in CamelCase.
Status<std::string> recover_node_runtime(desktop::App& app);

// "cleanup_failed" -> "CleanupFailed"
std::string startup_error_text(NodeFailureCode code);
// The setup step's failure: the code in CamelCase; a journal failure names the journal after
// it ("JournalUnavailable: <path>").
std::string startup_failure_text(NodeFailureCode code, const NodeRuntimePaths& paths);

}  // namespace brisel::node_runtime
