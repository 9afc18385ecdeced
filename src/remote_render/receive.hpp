#pragma once
// Receiving a remote render's output peer to peer: the ciphertext of the operation's current job
// and attempt taken into custody inside the operation folder, checked against its binding and
// recorded in the journal and the runtime's custody table; and the sweep that does the same in
// the background for one waiting operation per tick.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
using OutputReceive = std::function<OutputReceiveOutcome(const std::filesystem::path& operation_folder,
                                                         const std::string& job_id, std::uint32_t attempt,
                                                         const runtime::CancellationToken& cancel)>;

struct ReceiveContext {
  fs_seam::FileSystem* files = nullptr;
  std::filesystem::path local_data;
  RemoteRenderRuntime* runtime = nullptr;
  RenderJobService* jobs = nullptr;
  OutputReceive receive;
};

// A failed receive's node failure code as the operation's failure (phase "receive").
RemoteRenderFailure receive_failure_from_node(node_runtime::NodeFailureCode code);

// Reads the job again, retires an earlier attempt's custody, takes the admission and receives;
// the operation's summary as recorded.
RenderResult<RemoteRenderSummary> receive_operation_output(const ReceiveContext& ctx, const SessionIds& session,
                                                           std::string_view operation_id);

enum class SweepOutcome : std::uint8_t { done, nothing_to_do };

// One background pass: the first waiting operation of this user and device, by ascending
// operation id, goes through `receive_operation_output`. No session: nothing to do.
RenderResult<SweepOutcome> sweep_remote_renders(const ReceiveContext& ctx,
                                                const std::function<RenderResult<SessionIds>()>& session);

}  // namespace brisel::remote_render
