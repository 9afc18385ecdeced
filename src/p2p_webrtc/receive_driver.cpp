// The receive of one pending session into its receive directory, and the link over a data
// channel. GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete (a false
// report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstddef>

#include "p2p_webrtc/transfer.hpp"

#include "core/runtime/async.hpp"
#include "custody_records/custody_records.hpp"
#include "p2p_signaling/operations.hpp"
#include "p2p_transport/file_steps.hpp"
#include "p2p_transport/resume_state.hpp"
#include "p2p_webrtc/receive_files.hpp"

namespace brisel::p2p_webrtc {

namespace fsys = std::filesystem;
using node_runtime::NodeFailureCode;
using node_runtime::WorkspaceReceiveOutcome;
using p2p_signaling::SignalingFailureKind;
using p2p_transport::P2pReceiptOutcome;
using p2p_transport::P2pTransferRole;
using p2p_transport::ReceivePartWriter;
using Code = P2pFrameRejectCode;

namespace {

inline constexpr std::chrono::seconds room_wait{15};

class DataChannelLink final : public P2pFrameLink {
 public:
  explicit DataChannelLink(P2pDataChannel channel) : channel_(std::move(channel)) {}
  asio::awaitable<Status<P2pFrameRejectCode>> send(P2pFrame frame) override {
    // A sender with several chunks in flight can find the channel's buffer full: it waits for
    // room for one more message, as long as it would wait for an answer.
    auto waiting = wait_p2p_channel_room(channel_, max_unsent_bytes - max_inbound_message, room_wait);
    const bool room = co_await std::move(waiting);
    if (!room) co_return fail(P2pFrameRejectCode::io);
    auto sending = send_p2p_frame(channel_, std::move(frame));
    co_return co_await std::move(sending);
  }
  asio::awaitable<Result<P2pFrame, P2pFrameRejectCode>> receive(std::chrono::milliseconds limit) override {
    co_return co_await receive_p2p_frame(channel_, limit);
  }

 private:
  P2pDataChannel channel_;
};

// A blocking step's value, or Io when the blocking task did not complete.
template <class T>
Result<T, Code> joined(runtime::TaskResult<Result<T, Code>> r) {
  if (!r) return fail(Code::io);
  return std::move(*r);
}

// The offset mismatches of one link, counted as the receive goes.
struct MismatchCount {
  unsigned counted = 0;
  std::size_t run = 0;  // consecutive mismatches since the last written chunk
};

struct BatchAnswers {
  ReceivePartWriter writer;
  std::vector<P2pFrame> answers;  // in the order of the chunks they answer
  MismatchCount mismatches;
  std::optional<Code> end;  // the code that ends the stream, its Reject the last answer
};

// One batch of chunks, in order: each checked and written; the written ones made durable
// together (one flush of the part file, one progress save) before their Acks, which therefore
// never run ahead of what a restart finds. A Reject after written chunks makes them durable
// first, so the answers keep the chunks' order.
BatchAnswers apply_chunk_batch(ReceivePartWriter writer, const std::vector<ChunkFrame>& batch, bool cancelled,
                               MismatchCount mismatches, const fsys::path& resume, const std::string& attempt_id,
                               const CiphertextDeclaration& x, fs_seam::FileSystem& fs) {
  BatchAnswers out{std::move(writer), {}, mismatches, std::nullopt};
  std::uint64_t durable = out.writer.verified_offset;
  std::vector<std::uint64_t> written;
  auto make_durable = [&]() -> bool {
    if (written.empty()) return true;
    if (!fs.sync(out.writer.file) ||
        !p2p_transport::save_p2p_progress_state(resume, attempt_id, x, P2pTransferRole::receiver,
                                                out.writer.verified_offset, fs)) {
      out.writer.verified_offset = durable;
      out.answers.emplace_back(RejectFrame{x.transfer_id, durable, Code::io});
      out.end = Code::io;
      return false;
    }
    for (std::uint64_t at : written) out.answers.emplace_back(AckFrame{x.transfer_id, at});
    durable = out.writer.verified_offset;
    written.clear();
    return true;
  };
  for (const auto& chunk : batch) {
    auto step = p2p_transport::write_p2p_chunk(std::move(out.writer), chunk, cancelled);
    out.writer = std::move(step.writer);
    if (std::holds_alternative<AckFrame>(step.answer)) {
      written.push_back(out.writer.verified_offset);
      out.mismatches.run = 0;
      continue;
    }
    if (!make_durable()) return out;
    const Code code = std::get<RejectFrame>(step.answer).code;
    if (code == Code::io) out.writer.verified_offset = durable;
    out.answers.push_back(std::move(step.answer));
    if (code == Code::offset_mismatch) {
      if (out.mismatches.run++ % max_send_window_chunks == 0) ++out.mismatches.counted;
      // A sender that keeps missing the verified offset holds the receive no longer.
      if (out.mismatches.counted <= max_offset_mismatches) continue;
    }
    out.end = code;
    return out;
  }
  make_durable();
  return out;
}

}  // namespace

std::unique_ptr<P2pFrameLink> data_channel_link(P2pDataChannel channel) {
  return std::make_unique<DataChannelLink>(std::move(channel));
}

asio::awaitable<Result<CiphertextDeclaration, P2pFrameRejectCode>> receive_p2p_stream(
    const P2pDriverContext& ctx, P2pFrameLink& link, const fsys::path& directory, CiphertextDeclaration x,
    std::string attempt_id, runtime::CancellationToken cancel, std::optional<std::int64_t> ends_at_unix_ms) {
  auto& rt = *ctx.client.runtime;
  fs_seam::FileSystem* fs = ctx.fs;
  const fsys::path resume = directory / receive_resume_file;
  std::uint64_t offset = 0;
  if (fs->status(resume)) {
    auto loaded = p2p_transport::load_p2p_resume_state(resume, x, attempt_id, P2pTransferRole::receiver, *fs);
    if (!loaded) co_return fail(loaded.error());
    offset = loaded->verified_offset;
  }
  auto open = [x, part = directory / receive_part_file, offset, fs] {
    return p2p_transport::open_ciphertext_part(x, part, offset, *fs);
  };
  auto opened = joined(co_await runtime::run_blocking(rt, std::move(open)));
  if (!opened) co_return fail(opened.error());
  ReceivePartWriter writer = std::move(*opened);

  // Offset mismatches: a run of them between two written chunks counts once for each
  // `max_send_window_chunks` (a sender's window answered by one correction).
  MismatchCount mismatches;
  while (writer.verified_offset < x.ciphertext_bytes) {
    std::chrono::milliseconds wait = ctx.timings.frame_wait;
    if (ends_at_unix_ms) {
      const std::int64_t left = *ends_at_unix_ms - ctx.clock->now().unix_ms();
      if (left <= 0) co_return fail(Code::io);
      wait = std::min(wait, std::chrono::milliseconds(left));
    }
    auto message = co_await link.receive(wait);
    if (!message) co_return fail(message.error() == Code::invalid_frame ? Code::invalid_frame : Code::io);
    // The batch: this Chunk and every Chunk already waiting behind it. A frame that ends the
    // stream ends it once the chunks before it are answered.
    std::vector<ChunkFrame> batch;
    std::optional<Code> after;
    auto take = [&batch, &after](Result<P2pFrame, Code>& m) {
      if (!m) {
        if (m.error() == Code::invalid_frame) after = Code::invalid_frame;
        return false;
      }
      auto* chunk = std::get_if<ChunkFrame>(&*m);
      if (chunk == nullptr) {
        after = Code::invalid_frame;
        return false;
      }
      batch.push_back(std::move(*chunk));
      return true;
    };
    if (take(message)) {
      while (batch.size() < max_receive_batch_chunks) {
        auto waiting = co_await link.receive(std::chrono::milliseconds(0));
        if (!take(waiting)) break;
      }
    }
    if (batch.empty()) co_return fail(after.value_or(Code::invalid_frame));
    const bool cancelled = cancel.is_cancelled();
    auto apply = [w = std::move(writer), b = std::move(batch), cancelled, mismatches, resume, attempt_id, x,
                  fs]() mutable {
      return apply_chunk_batch(std::move(w), b, cancelled, mismatches, resume, attempt_id, x, *fs);
    };
    auto applied = co_await runtime::run_blocking(rt, std::move(apply));
    if (!applied) co_return fail(Code::io);
    writer = std::move(applied->writer);
    mismatches = applied->mismatches;
    for (auto& answer : applied->answers) {
      const bool ack = std::holds_alternative<AckFrame>(answer);
      if (ack && ctx.hooks.chunk_written) ctx.hooks.chunk_written(std::get<AckFrame>(answer).offset);
      const bool last = &answer == &applied->answers.back();
      auto sending = link.send(std::move(answer));
      auto sent = co_await std::move(sending);
      // The final Reject of a stream that ends goes out without its result being looked at.
      if (!sent && !(last && applied->end)) co_return fail(sent.error());
    }
    if (applied->end) co_return fail(*applied->end);
    if (after) co_return fail(*after);
  }

  auto finish = [w = std::move(writer), final_path = directory / receive_final_file]() mutable {
    return p2p_transport::finalize_received_ciphertext(std::move(w), final_path);
  };
  auto finalised = joined(co_await runtime::run_blocking(rt, std::move(finish)));
  if (!finalised) {
    P2pFrame refusal = RejectFrame{x.transfer_id, x.ciphertext_bytes, finalised.error()};
    auto refusing = link.send(std::move(refusal));
    (void)co_await std::move(refusing);
    co_return fail(finalised.error());
  }
  // Frames are named before they are sent: GCC 12 may destroy a temporary of a co_await
  // expression twice.
  P2pFrame complete = CompleteFrame{x.transfer_id};
  auto completing = link.send(std::move(complete));
  auto sent = co_await std::move(completing);
  if (!sent) co_return fail(sent.error());
  co_return std::move(*finalised);
}

namespace {

node_runtime::WorkspaceReceived received(const std::string& transfer_id, const CiphertextDeclaration& declaration,
                                         const fsys::path& directory, const PendingP2pSession& pending,
                                         P2pTransport transport) {
  return {transfer_id, declaration, directory / receive_final_file, pending.render_job,
          std::string(p2p_transport::p2p_transport_name(transport))};
}

// A receipt's result: received, the relay won, or a failure.
WorkspaceReceiveOutcome receipt_outcome(const p2p_signaling::SignalingResult<P2pReceiptOutcome>& receipt,
                                        node_runtime::WorkspaceReceived done, bool unavailable_interrupts) {
  if (!receipt) {
    if (unavailable_interrupts && receipt.error() == SignalingFailureKind::unavailable)
      return NodeFailureCode::input_receive_interrupted;
    return NodeFailureCode::input_receive_failed;
  }
  switch (receipt->kind) {
    case P2pReceiptOutcome::Kind::recorded: return done;
    case P2pReceiptOutcome::Kind::relay_won: return node_runtime::WorkspaceRelayFallback{done.transfer_id};
    case P2pReceiptOutcome::Kind::invalid: break;
  }
  return NodeFailureCode::input_receive_failed;
}

// The listed session `p` read again in a later generation: the same session, peer, transfer
// and declaration, this device still its receiver.
bool moved_on_from(const PendingP2pSession& p, const P2pSessionDescriptor& now) {
  const auto& a = p.p2p_attempt;
  const auto& b = now.p2p_attempt;
  return now.session_id == p.session_id && now.peer_device_id == p.initiator_device_id &&
         now.fallback.artifact_id == p.artifact_id && now.signaling_role == p2p_transport::SignalingRole::responder &&
         b.role == P2pTransferRole::receiver && b.job_id == a.job_id && b.transfer_id == a.transfer_id &&
         b.declaration == a.declaration;
}

}  // namespace

asio::awaitable<WorkspaceReceiveOutcome> receive_p2p_ciphertext(const P2pDriverContext& ctx, PendingP2pSession p,
                                                                fsys::path d, fsys::path root,
                                                                runtime::CancellationToken cancel) {
  (void)root;  // the caller removes the directory when the relay won
  auto& rt = *ctx.client.runtime;
  fs_seam::FileSystem* fs = ctx.fs;
  const fsys::path binding_path = d / p2p_handoff::binding_file_name;
  const fsys::path transport_path = d / receive_transport_file;

  // The stack's one-time set-up runs while the join is answered and the offer awaited.
  prepare_p2p_stack(rt);
  auto join = co_await p2p_signaling::join_p2p_session(ctx.client, p.session_id, p.generation);
  if (!join && join.error() == SignalingFailureKind::failed) {
    // The join may have been refused because the sender moved the session on since it was listed
    // (a receive that comes to it late): the session is read again and its current generation
    // joined, or, when it went to the relay meanwhile, the relay has it.
    auto now = co_await p2p_signaling::get_p2p_session(ctx.client, p.session_id);
    if (now && now->generation > p.generation && moved_on_from(p, *now)) {
      using p2p_transport::P2pSessionState;
      if (now->state == P2pSessionState::fallback && !now->selected_transport)
        co_return node_runtime::WorkspaceRelayFallback{p.p2p_attempt.transfer_id};
      if (now->state == P2pSessionState::negotiating || now->state == P2pSessionState::connected) {
        p.generation = now->generation;
        p.state = now->state;
        p.p2p_attempt = now->p2p_attempt;
        join = co_await p2p_signaling::join_p2p_session(ctx.client, p.session_id, p.generation);
      }
    }
  }
  if (!join)
    co_return join.error() == SignalingFailureKind::unavailable ? NodeFailureCode::input_receive_interrupted
                                                                : NodeFailureCode::input_receive_failed;
  const P2pSessionDescriptor j = std::move(*join);
  if (!join_reply_matches_pending_session(j, p)) co_return NodeFailureCode::input_receive_failed;

  // A ciphertext finished in an earlier run: settle it without a connection.
  if (fs->status(d / receive_final_file)) {
    auto t = read_receipt_transport(transport_path, *fs);
    if (!t) co_return NodeFailureCode::input_receive_failed;
    auto check = [path = d / receive_final_file, x = j.p2p_attempt.declaration, fs] {
      return p2p_transport::check_ciphertext_against_declaration(path, x, *fs);
    };
    auto checked = joined(co_await runtime::run_blocking(rt, std::move(check)));
    if (!checked) co_return NodeFailureCode::input_receive_failed;
    auto ready = p2p_handoff::new_p2p_workspace_binding(p, j.generation, j.p2p_attempt.declaration, *t);
    if (auto stored = p2p_handoff::store_p2p_workspace_binding(*fs, binding_path, ready); !stored)
      co_return stored.error();
    auto receipt = co_await p2p_signaling::post_p2p_receipt(ctx.client, j, *checked, *t);
    co_return receipt_outcome(receipt, received(j.p2p_attempt.transfer_id, *checked, d, p, *t), false);
  }

  auto attempt = co_await run_p2p_attempt(ctx, j);
  switch (attempt.kind) {
    case P2pAttemptOutcome::Kind::failed:
      co_return (attempt.failure == P2pAttemptFailure::unavailable || attempt.failure == P2pAttemptFailure::timed_out ||
                 attempt.failure == P2pAttemptFailure::connection_lost)
          ? NodeFailureCode::input_receive_interrupted
          : NodeFailureCode::input_receive_failed;
    case P2pAttemptOutcome::Kind::completed: co_return NodeFailureCode::input_receive_failed;
    case P2pAttemptOutcome::Kind::fallback:
      co_return node_runtime::WorkspaceRelayFallback{attempt.descriptor.p2p_attempt.transfer_id};
    case P2pAttemptOutcome::Kind::connected: break;
  }
  const P2pPeerSession c = std::move(*attempt.connection);
  const P2pTransport t = attempt.transport;
  const P2pSessionDescriptor e = std::move(attempt.descriptor);
  const CiphertextDeclaration x = e.p2p_attempt.declaration;
  const std::string a = e.p2p_attempt.attempt_id;

  auto channel = co_await accept_p2p_data_channel(c, ctx.timings.channel_wait);
  if (!channel) {
    co_await close_peer_connection(c);
    co_return channel.error() == P2pAttemptFailure::channel_mismatch ? NodeFailureCode::input_receive_failed
                                                                     : NodeFailureCode::input_receive_interrupted;
  }

  if (ctx.hooks.selected_pair) {
    if (auto pair = co_await selected_candidate_pair(c)) ctx.hooks.selected_pair(*pair);
  }

  // Take the directory over for this attempt.
  std::optional<NodeFailureCode> taken;
  if (auto recorded = record_receipt_transport(transport_path, t, *fs); !recorded) {
    taken = recorded.error();
  } else if (auto stored = p2p_handoff::store_p2p_workspace_binding(
                 *fs, binding_path, p2p_handoff::new_p2p_workspace_binding(p, e.generation, x, std::nullopt));
             !stored) {
    taken = stored.error();
  } else if (!carry_receive_progress(d, x, a, *fs)) {
    taken = NodeFailureCode::input_receive_failed;
  }
  if (taken) {
    co_await close_peer_connection(c);
    co_return *taken;
  }

  auto link = data_channel_link(std::move(*channel));
  // The stream lasts no longer than the session: past its expiry no receipt can settle it.
  auto stream = co_await receive_p2p_stream(ctx, *link, d, x, a, cancel, p2p_transport::rfc3339_unix_ms(e.expires_at));
  if (!stream) {
    co_await close_peer_connection(c);
    switch (stream.error()) {
      case Code::cancelled: co_return NodeFailureCode::cancelled;
      case Code::io: co_return NodeFailureCode::input_receive_interrupted;
      default: co_return NodeFailureCode::input_receive_failed;
    }
  }
  auto ready = p2p_handoff::new_p2p_workspace_binding(p, e.generation, x, t);
  if (auto stored = p2p_handoff::store_p2p_workspace_binding(*fs, binding_path, ready); !stored) {
    co_await close_peer_connection(c);
    co_return stored.error();
  }
  auto receipt = co_await p2p_signaling::post_p2p_receipt(ctx.client, e, *stream, t);
  co_await close_peer_connection(c);
  co_return receipt_outcome(receipt, received(e.p2p_attempt.transfer_id, x, d, p, t), true);
}

}  // namespace brisel::p2p_webrtc
