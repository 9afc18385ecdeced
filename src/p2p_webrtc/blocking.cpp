// The blocking entries of the drivers: each runs its driver as one task of the run time and
// waits for it. The caller's cancel flag is bridged to the driver's token by a watcher task.
// GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstddef>

#include "core/runtime/async.hpp"
#include "p2p_webrtc/transfer.hpp"

namespace brisel::p2p_webrtc {

namespace {

// Bounds how long a raised cancel flag goes unnoticed, and how long the watcher lingers after the
// driver has finished: about one pause in either case.
constexpr auto watch_pause = std::chrono::milliseconds(100);

// Shared by the watcher, the driver's task and the blocking entry. Each holds a shared pointer,
// because the watcher may still be asleep when the blocking call returns.
struct Watch {
  runtime::CancellationToken token;
  std::atomic<bool> done{false};
};

// Both pointers are taken by value so that the coroutine's frame keeps the flag and the watch
// alive. `done` is tested first on each round, so a flag raised after the driver has finished no
// longer cancels anything.
asio::awaitable<void> watch_flag(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<Watch> watch) {
  while (!watch->done.load()) {
    if (flag->load()) {
      watch->token.cancel();
      co_return;
    }
    co_await runtime::sleep_for(watch_pause);
  }
}

// Starts the watcher when there is a flag; the driver's token either way.
std::shared_ptr<Watch> start_watch(runtime::Runtime& rt, const std::shared_ptr<std::atomic<bool>>& flag) {
  auto watch = std::make_shared<Watch>();
  // Without a flag no watcher runs, and nothing here cancels the token. An error of the watcher
  // itself is dropped; the driver's result does not depend on it.
  if (flag) runtime::spawn_detached(rt, watch_flag(flag, watch), [](std::string_view) {});
  return watch;
}

// The context and request are copies held in the coroutine's frame, so they last for the whole run
// of the driver, which is handed parts of the request.
asio::awaitable<node_runtime::WorkspaceReceiveOutcome> receive_task(P2pDriverContext ctx,
                                                                    node_runtime::P2pReceiveRequest request,
                                                                    std::shared_ptr<Watch> watch) {
  auto outcome = co_await receive_p2p_ciphertext(ctx, request.pending, request.directory, request.root, watch->token);
  // Lets the watcher end at its next wake-up. An exception from the driver skips this line, which
  // is why the error handler passed to `block_on` sets the flag too.
  watch->done = true;
  co_return outcome;
}

// Every argument is taken by value; the frame owns them until they are moved into the driver. The
// watch is kept, as it is needed again after the driver returns.
asio::awaitable<P2pSendOutcome> send_task(P2pDriverContext ctx, p2p_transport::P2pSessionDescriptor descriptor,
                                          std::filesystem::path ciphertext,
                                          p2p_transport::CiphertextDeclaration declaration,
                                          std::optional<std::filesystem::path> progress, std::shared_ptr<Watch> watch) {
  auto outcome = co_await send_p2p_ciphertext(ctx, std::move(descriptor), std::move(ciphertext), std::move(declaration),
                                              std::move(progress), watch->token);
  watch->done = true;
  co_return outcome;
}

}  // namespace

node_runtime::WorkspaceReceiveOutcome WebRtcReceiveDriver::receive_p2p_ciphertext(
    const node_runtime::P2pReceiveRequest& request) {
  auto& rt = *context_.client.runtime;
  auto watch = start_watch(rt, request.cancel);
  return runtime::block_on(rt, receive_task(context_, request, watch),
                           [watch](std::string_view) -> node_runtime::WorkspaceReceiveOutcome {
                             // Without this the watcher would keep polling after a failed task for
                             // as long as the cancel flag stays unset.
                             watch->done = true;
                             return node_runtime::NodeFailureCode::input_receive_interrupted;
                           });
}

P2pSendOutcome send_p2p_ciphertext_blocking(const P2pDriverContext& context,
                                            const p2p_transport::P2pSessionDescriptor& descriptor,
                                            const std::filesystem::path& ciphertext,
                                            const p2p_transport::CiphertextDeclaration& declaration,
                                            const std::optional<std::filesystem::path>& progress,
                                            std::shared_ptr<std::atomic<bool>> cancel) {
  auto& rt = *context.client.runtime;
  auto watch = start_watch(rt, cancel);
  return runtime::block_on(
      rt, send_task(context, descriptor, ciphertext, declaration, progress, watch), [watch](std::string_view) {
        watch->done = true;
        // The `p2p_direct` here does not say that a direct connection was made: this handler does
        // not know how far the driver came, and only the failed kind and its `unavailable` reason
        // count.
        return P2pSendOutcome{P2pSendOutcome::Kind::failed, P2pTransport::p2p_direct, P2pSendFailure::unavailable};
      });
}

}  // namespace brisel::p2p_webrtc
