#pragma once
// Receiving a remote render's output peer to peer: the ciphertext of the operation's current job
// and attempt taken into custody inside the operation folder, checked against its binding and
// recorded in the journal and the runtime's custody table; and the sweep that does the same in
// the background for one waiting operation per tick.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/runtime/cancellation.hpp"
#include "encrypted_transfer/records.hpp"
#include "node_failure/failure.hpp"
#include "p2p_transport/records.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

class RemoteRenderRuntime;

// A ciphertext a peer-to-peer session delivered into its folder ("p2p-<session id>", beside
// "binding.json").
struct ReceivedOutput {
  std::string artifact_id;
  encrypted_transfer::CiphertextDeclaration declaration;
  std::filesystem::path ciphertext_path;
  std::optional<p2p_transport::RenderJobReference> render_job;
  std::string transport;  // "p2p_direct" or "p2p_turn"
};
// No pending session names the job's attempt yet, or it ended without a ciphertext.
struct NothingReceived {};
using OutputReceiveOutcome = std::variant<ReceivedOutput, NothingReceived, node_runtime::NodeFailureCode>;

// The receive of the first pending session naming the job and attempt into the folder; it reads
// the cancel flag throughout.
using OutputReceive =
    std::function<OutputReceiveOutcome(const std::filesystem::path& operation_folder, const std::string& job_id,
                                       std::uint32_t attempt, const runtime::CancellationToken& cancel)>;

struct ReceiveContext {
  fs_seam::FileSystem* files = nullptr;
  std::filesystem::path local_data;
  RemoteRenderRuntime* runtime = nullptr;
  RenderJobService* jobs = nullptr;
  OutputReceive receive;
  // How long the background run waits for the job's read (the receive itself may take long).
  std::chrono::milliseconds sweep_job_read_limit{10000};
};

// A failed receive's node failure code as the operation's failure (phase "receive").
RemoteRenderFailure receive_failure_from_node(node_runtime::NodeFailureCode code);

// Reads the job again, retires an earlier attempt's custody, takes the admission and receives;
// the operation's summary as recorded.
RenderResult<RemoteRenderSummary> receive_operation_output(const ReceiveContext& ctx, const SessionIds& session,
                                                           std::string_view operation_id);

// waiting: the pace held the run back.
enum class SweepOutcome : std::uint8_t { done, nothing_to_do, waiting };

inline constexpr std::chrono::seconds sweep_tick{3};
inline constexpr std::chrono::seconds sweep_longest_wait{60};
inline constexpr std::chrono::seconds sweep_follow_period{15};

// What the background sweep keeps from one run to the next. A run that fails (the service
// unreachable, a reply that does not read) makes the next one wait twice as long as the last
// wait, from two ticks up to a minute; one that succeeds ends the wait. An operation that only
// waits for its job to reach the node, or to commit, is looked at every `sweep_follow_period`.
struct SweepPace {
  std::chrono::steady_clock::time_point not_before{};
  std::chrono::seconds failure_delay{0};
  std::chrono::steady_clock::time_point follow_not_before{};
  std::optional<RemoteRenderFailure> last_failure;
};

// One background pass. The first operation of this user and device, by ascending operation id,
// whose job the node renders and whose output is not in custody yet is received peer to peer
// (the flow of `receive_operation_output`); when there is none, the first one whose job waits
// for the owner, the node or its commit is brought up to date. A job that committed is recorded,
// one that ended ends the operation; a reply that does not read ends nothing. The journal is
// written only when the operation changed. No session: nothing to do.
RenderResult<SweepOutcome> sweep_remote_renders(const ReceiveContext& ctx,
                                                const std::function<RenderResult<SessionIds>()>& session,
                                                SweepPace& pace, std::chrono::steady_clock::time_point now);
// A run that fails for the service's or the transfer's sake (not a busy runtime) leaves its
// failure and operation in the runtime until a run succeeds: `show_sweep_failure` puts it on that
// operation's row while the operation still waits for its render.
void show_sweep_failure(std::vector<RemoteRenderSummary>& rows, RemoteRenderRuntime& runtime);

// The same with a pace of its own (no memory of earlier runs).
RenderResult<SweepOutcome> sweep_remote_renders(const ReceiveContext& ctx,
                                                const std::function<RenderResult<SessionIds>()>& session);

}  // namespace brisel::remote_render
