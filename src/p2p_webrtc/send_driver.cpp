// The send of one ciphertext file over the data channel: two passes, the receipt wait.
// GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstddef>

#include <algorithm>
#include <deque>

#include "p2p_webrtc/transfer.hpp"

#include "core/runtime/async.hpp"
#include "p2p_signaling/operations.hpp"
#include "p2p_transport/file_steps.hpp"
#include "p2p_transport/resume_state.hpp"

namespace brisel::p2p_webrtc {

namespace fsys = std::filesystem;
using p2p_signaling::SignalingFailureKind;
using p2p_transport::P2pSessionProgress;
using p2p_transport::P2pSessionState;
using p2p_transport::P2pTransferRole;
using Code = P2pFrameRejectCode;
using Kind = P2pSendOutcome::Kind;

std::string_view p2p_send_failure_name(P2pSendFailure failure) {
  switch (failure) {
    case P2pSendFailure::revoked: return "Revoked";
    case P2pSendFailure::invalid: return "Invalid";
    case P2pSendFailure::unavailable: return "Unavailable";
    case P2pSendFailure::integrity: return "Integrity";
  }
  return "Invalid";
}

P2pSendFailure send_failure_of_stream(P2pFrameRejectCode code) {
  switch (code) {
    case Code::invalid_declaration:
    case Code::transfer_id_mismatch:
    case Code::chunk_digest_mismatch:
    case Code::size_mismatch:
    case Code::final_digest_mismatch: return P2pSendFailure::integrity;
    default: return P2pSendFailure::invalid;
  }
}

P2pSendFailure send_failure_of(P2pAttemptFailure failure) {
  switch (failure) {
    case P2pAttemptFailure::session_ended:
    case P2pAttemptFailure::unavailable:
    case P2pAttemptFailure::timed_out:
    case P2pAttemptFailure::connection_lost: return P2pSendFailure::unavailable;
    default: return P2pSendFailure::invalid;
  }
}

namespace {

P2pSendOutcome failed(P2pSendFailure f) { return {Kind::failed, P2pTransport::p2p_direct, f}; }
P2pSendOutcome delivered(P2pTransport t) { return {Kind::delivered, t, P2pSendFailure::invalid}; }
P2pSendOutcome relay() { return {Kind::relay_fallback, P2pTransport::p2p_direct, P2pSendFailure::invalid}; }
P2pSendFailure of_signaling(SignalingFailureKind k) {
  return k == SignalingFailureKind::invalid ? P2pSendFailure::invalid : P2pSendFailure::unavailable;
}

bool progress_exists(const P2pDriverContext& ctx, const std::optional<fsys::path>& p) {
  return p && static_cast<bool>(ctx.fs->status(*p));
}
void remove_progress(const P2pDriverContext& ctx, const std::optional<fsys::path>& p) {
  if (p) p2p_transport::remove_file_if_present(*p, *ctx.fs);
}

// One answer frame: the code for a missing or undecodable one.
Code missing_frame(Code received) { return received == Code::invalid_frame ? Code::invalid_frame : Code::io; }

}  // namespace

asio::awaitable<Status<P2pFrameRejectCode>> persist_p2p_progress(runtime::Runtime& rt,
                                                                 std::optional<fsys::path> path,
                                                                 std::string attempt_id,
                                                                 CiphertextDeclaration declaration,
                                                                 std::uint64_t offset) {
  if (!path) co_return Status<Code>{};
  auto save = [path, attempt_id, declaration, offset] {
    return p2p_transport::save_p2p_progress_state(path, attempt_id, declaration, P2pTransferRole::sender, offset);
  };
  auto saved = co_await runtime::run_blocking(rt, std::move(save));
  if (!saved) co_return fail(Code::io);
  co_return *saved;
}

std::optional<std::int64_t> receipt_wait_deadline(const P2pSessionDescriptor& d, std::int64_t now_unix_ms,
                                                  std::chrono::milliseconds wait) {
  auto expires = p2p_transport::rfc3339_unix_ms(d.expires_at);
  if (!expires) return std::nullopt;
  return std::min(*expires, now_unix_ms + static_cast<std::int64_t>(wait.count()));
}

asio::awaitable<SendStreamEnd> send_p2p_stream(const P2pDriverContext& ctx, P2pFrameLink& link,
                                               const fsys::path& ciphertext, CiphertextDeclaration x,
                                               std::optional<fsys::path> progress, std::string attempt_id,
                                               std::uint64_t offset, runtime::CancellationToken cancel,
                                               const std::function<asio::awaitable<void>()>& cut) {
  auto& rt = *ctx.client.runtime;
  fs_seam::FileSystem* fs = ctx.fs;
  const P2pTimings& timings = ctx.timings;
  // The window: at least one chunk, at most `max_send_window_chunks`, by bytes in between.
  const std::uint64_t window_bytes = std::max<std::uint64_t>(timings.send_window_bytes, 1);
  struct Sent {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
  };
  std::deque<Sent> flight;         // sent and not yet answered, in offset order
  std::uint64_t flight_bytes = 0;
  std::uint64_t next = offset;     // where the next Chunk starts
  // After a correction the chunks already sent behind the corrected one are answered (each
  // with the same correction, or acknowledged where they happen to fit); nothing new is sent
  // until they all are, then the stream goes on from the receiver's offset.
  bool draining = false;
  unsigned corrections = 0;
  std::uint64_t acks = 0;
  std::uint64_t saved_offset = offset;
  std::int64_t saved_at_ms = ctx.clock->now().unix_ms();
  auto end = [&offset](std::optional<Code> code) { return SendStreamEnd{code, offset}; };
  auto report = [&ctx, &offset, &x] {
    if (ctx.sent_bytes) ctx.sent_bytes(offset, x.ciphertext_bytes);
  };
  auto save = [&]() -> asio::awaitable<Status<Code>> {
    auto persisting = persist_p2p_progress(rt, progress, attempt_id, x, offset);
    auto saved = co_await std::move(persisting);
    if (saved) {
      saved_offset = offset;
      saved_at_ms = ctx.clock->now().unix_ms();
    }
    co_return saved;
  };
  // The progress is saved once it moved far enough or long enough ago; a resume from an older
  // saved offset is corrected by the receiver.
  auto save_due = [&] {
    return offset != saved_offset && (offset - std::min(offset, saved_offset) >= timings.progress_save_bytes ||
                                      ctx.clock->now().unix_ms() - saved_at_ms >= timings.progress_save_interval.count());
  };
  // A stream that breaks keeps what was acknowledged for the next connection.
  auto stop = [&](Code code) -> asio::awaitable<SendStreamEnd> {
    if (offset != saved_offset) {
      auto saving = save();
      (void)co_await std::move(saving);
    }
    co_return end(code);
  };
  // Takes the chunks that an Ack or a Reject answered off the window; with nothing left in
  // flight, the stream goes on from the receiver's offset.
  // An Ack answers every chunk that starts before its offset, a Reject the first one waiting.
  auto answered = [&](std::uint64_t acknowledged, bool rejected) {
    while (!flight.empty() && (rejected || flight.front().offset < acknowledged)) {
      flight_bytes -= flight.front().end - flight.front().offset;
      flight.pop_front();
      if (rejected) break;
    }
    if (flight.empty()) {
      draining = false;
      next = offset;
    }
  };
  report();
  for (;;) {
    // The chunks that fit into the window, read together once a quarter of it is free (or
    // nothing is in flight): one trip to the blocking pool for many chunks.
    std::size_t room = 0;
    {
      std::uint64_t bytes = flight_bytes;
      for (std::uint64_t at = next; !draining && at < x.ciphertext_bytes; ++room) {
        const std::uint64_t n = std::min<std::uint64_t>(x.ciphertext_bytes - at, max_chunk_payload);
        if (!(flight.empty() && room == 0) &&
            (flight.size() + room >= max_send_window_chunks || bytes + n > window_bytes))
          break;
        bytes += n;
        at += n;
      }
      const std::size_t window_chunks = std::min<std::uint64_t>(
          max_send_window_chunks, std::max<std::uint64_t>(1, window_bytes / max_chunk_payload));
      if (!flight.empty() && room < std::max<std::size_t>(1, window_chunks / 4) &&
          next + room * max_chunk_payload < x.ciphertext_bytes)
        room = 0;
    }
    if (room > 0) {
      if (cancel.is_cancelled()) {
        auto stopping = stop(Code::cancelled);
        co_return co_await std::move(stopping);
      }
      auto read = [ciphertext, x, from = next, room, fs] {
        return p2p_transport::read_next_p2p_chunks(ciphertext, x, from, room, *fs);
      };
      auto chunks = co_await runtime::run_blocking(rt, std::move(read));
      if (!chunks || !*chunks) {
        auto stopping = stop(!chunks ? Code::io : chunks->error());
        co_return co_await std::move(stopping);
      }
      for (auto& chunk : **chunks) {
        // The cancel flag is looked at before each chunk goes out.
        if (cancel.is_cancelled()) {
          auto stopping = stop(Code::cancelled);
          co_return co_await std::move(stopping);
        }
        const std::uint64_t at = chunk.offset;
        const std::uint64_t chunk_end = at + chunk.length;
        P2pFrame frame_out = std::move(chunk);
        auto sending = link.send(std::move(frame_out));
        auto sent = co_await std::move(sending);
        if (!sent) {
          auto stopping = stop(sent.error());
          co_return co_await std::move(stopping);
        }
        flight.push_back({at, chunk_end});
        flight_bytes += chunk_end - at;
        next = chunk_end;
        if (ctx.hooks.chunk_sent) ctx.hooks.chunk_sent(at);
      }
    }
    if (flight.empty() && offset == x.ciphertext_bytes) {
      if (offset != saved_offset) {
        auto saving = save();
        auto saved = co_await std::move(saving);
        if (!saved) co_return end(saved.error());
      }
      if (cancel.is_cancelled()) co_return end(Code::cancelled);
      auto frame = co_await link.receive(timings.frame_wait);
      if (!frame) co_return end(missing_frame(frame.error()));
      if (auto* c = std::get_if<CompleteFrame>(&*frame); c && c->transfer_id == x.transfer_id) co_return end(std::nullopt);
      if (auto* r = std::get_if<RejectFrame>(&*frame); r && r->transfer_id == x.transfer_id) co_return end(r->code);
      co_return end(Code::invalid_frame);
    }
    // No Ack, Reject or Complete within the frame wait: the connection is lost.
    auto frame = co_await link.receive(timings.frame_wait);
    if (!frame) {
        auto stopping = stop(missing_frame(frame.error()));
        co_return co_await std::move(stopping);
      }
    if (auto* ack = std::get_if<AckFrame>(&*frame); ack && ack->transfer_id == x.transfer_id) {
      // An Ack moves the offset forward, never past what was sent.
      if (!(offset < ack->offset && ack->offset <= next)) {
        auto stopping = stop(Code::invalid_frame);
        co_return co_await std::move(stopping);
      }
      offset = ack->offset;
      answered(offset, false);
      if (save_due()) {
        auto saving = save();
        auto saved = co_await std::move(saving);
        if (!saved) co_return end(saved.error());
      }
      report();
      ++acks;
      if (ctx.hooks.cut_after_ack && ctx.hooks.cut_after_ack(acks) && cut) {
        auto closing = cut();
        co_await std::move(closing);
      }
      continue;
    }
    if (auto* r = std::get_if<RejectFrame>(&*frame); r && r->transfer_id == x.transfer_id) {
      if (r->code != Code::offset_mismatch || r->offset > x.ciphertext_bytes) {
        auto stopping = stop(r->code);
        co_return co_await std::move(stopping);
      }
      // The Rejects of the chunks sent behind the corrected one belong to the same correction.
      if (!draining) {
        if (corrections >= max_send_corrections) {
        auto stopping = stop(Code::offset_mismatch);
        co_return co_await std::move(stopping);
      }
        ++corrections;
        draining = true;
      }
      offset = r->offset;
      answered(offset, true);
      if (!draining) {
        auto saving = save();
        auto saved = co_await std::move(saving);
        if (!saved) co_return end(saved.error());
      }
      report();
      continue;
    }
    {
        auto stopping = stop(Code::invalid_frame);
        co_return co_await std::move(stopping);
      }
  }
}

namespace {

// After a stop: what the service settled.
asio::awaitable<P2pSendOutcome> settle_after_stop(const P2pDriverContext& ctx, const P2pSessionDescriptor& d,
                                                  P2pTransport t, const std::optional<fsys::path>& progress,
                                                  bool remove_when_revoked) {
  auto settled = co_await p2p_signaling::read_settled_p2p_session(ctx.client, d);
  if (!settled) co_return failed(of_signaling(settled.error()));
  if (settled->state == P2pSessionState::revoked) {
    if (settled->selected_transport) co_return failed(P2pSendFailure::unavailable);
    if (remove_when_revoked) remove_progress(ctx, progress);
    co_return failed(P2pSendFailure::revoked);
  }
  if (settled->state == P2pSessionState::completed && settled->selected_transport == t) {
    remove_progress(ctx, progress);
    co_return delivered(t);
  }
  co_return failed(P2pSendFailure::unavailable);
}

}  // namespace

asio::awaitable<P2pSendOutcome> wait_for_p2p_receipt(const P2pDriverContext& ctx, P2pSessionDescriptor d,
                                                     P2pTransport t, CiphertextDeclaration declaration,
                                                     runtime::CancellationToken cancel) {
  const std::optional<fsys::path> progress;  // a stop here keeps the progress file
  auto deadline = receipt_wait_deadline(d, ctx.clock->now().unix_ms(), ctx.timings.receipt_wait);
  if (!deadline) co_return failed(P2pSendFailure::invalid);
  for (;;) {
    if (cancel.is_cancelled()) co_return co_await settle_after_stop(ctx, d, t, progress, false);
    const bool late = ctx.clock->now().unix_ms() >= *deadline;
    auto read = co_await p2p_signaling::get_p2p_session(ctx.client, d.session_id);
    if (!read) {
      if (read.error() == SignalingFailureKind::unavailable && !late) {
        co_await runtime::sleep_for(ctx.timings.session_pause);
        continue;
      }
      co_return failed(of_signaling(read.error()));
    }
    if (read->generation != d.generation || !p2p_signaling::same_p2p_session(d, *read, false))
      co_return failed(P2pSendFailure::invalid);
    switch (read->state) {
      case P2pSessionState::revoked:
      case P2pSessionState::expired: co_return failed(P2pSendFailure::unavailable);
      case P2pSessionState::fallback: co_return relay();
      case P2pSessionState::completed:
        if (read->p2p_attempt.declaration == declaration && read->selected_transport == t) co_return delivered(t);
        co_return failed(read->p2p_attempt.declaration == declaration ? P2pSendFailure::invalid
                                                                      : P2pSendFailure::integrity);
      case P2pSessionState::negotiating:
      case P2pSessionState::connected:
        if (late) co_return failed(P2pSendFailure::unavailable);
        co_await runtime::sleep_for(ctx.timings.session_pause);
        break;
    }
  }
}

asio::awaitable<P2pSendOutcome> send_p2p_ciphertext(const P2pDriverContext& ctx, P2pSessionDescriptor descriptor,
                                                    fsys::path ciphertext, CiphertextDeclaration declaration,
                                                    std::optional<fsys::path> progress,
                                                    runtime::CancellationToken cancel) {
  if (descriptor.p2p_attempt.role != P2pTransferRole::sender) co_return failed(P2pSendFailure::invalid);
  if (descriptor.p2p_attempt.declaration != declaration) co_return failed(P2pSendFailure::integrity);
  P2pSessionDescriptor c = std::move(descriptor);
  for (int pass = 0; pass < 2; ++pass) {
    auto attempt = co_await run_p2p_attempt(ctx, c);
    switch (attempt.kind) {
      case P2pAttemptOutcome::Kind::failed: co_return failed(send_failure_of(attempt.failure));
      case P2pAttemptOutcome::Kind::fallback: remove_progress(ctx, progress); co_return relay();
      case P2pAttemptOutcome::Kind::completed:
        if (attempt.descriptor.p2p_attempt.declaration != declaration) co_return failed(P2pSendFailure::integrity);
        remove_progress(ctx, progress);
        co_return delivered(attempt.transport);
      case P2pAttemptOutcome::Kind::connected: break;
    }
    const P2pPeerSession connection = std::move(*attempt.connection);
    const P2pTransport t = attempt.transport;
    const P2pSessionDescriptor d = std::move(attempt.descriptor);
    const std::string& attempt_id = d.p2p_attempt.attempt_id;

    if (progress_exists(ctx, progress) &&
        !p2p_transport::store_p2p_resume_state(*progress, declaration, attempt_id, P2pTransferRole::sender, *ctx.fs)) {
      co_await close_peer_connection(connection);
      co_return failed(P2pSendFailure::invalid);
    }

    std::optional<Code> stream_code;
    bool retryable = false;
    auto channel = co_await accept_p2p_data_channel(connection, ctx.timings.channel_wait);
    if (!channel) {
      if (channel.error() == P2pAttemptFailure::channel_mismatch) {
        co_await close_peer_connection(connection);
        remove_progress(ctx, progress);
        co_return failed(P2pSendFailure::invalid);
      }
      retryable = true;
    } else {
      if (ctx.hooks.selected_pair) {
        if (auto pair = co_await selected_candidate_pair(connection)) ctx.hooks.selected_pair(*pair);
      }
      std::uint64_t offset = 0;
      std::optional<Code> load_failure;
      if (progress_exists(ctx, progress)) {
        auto loaded =
            p2p_transport::load_p2p_resume_state(*progress, declaration, attempt_id, P2pTransferRole::sender, *ctx.fs);
        if (loaded) offset = loaded->verified_offset;
        else load_failure = loaded.error();
      }
      if (load_failure) {
        stream_code = load_failure;
      } else {
        auto link = data_channel_link(*channel);
        // The test hook's cut: the connection is torn down on the layer's thread, so the next
        // send finds it closed.
        std::function<asio::awaitable<void>()> cut = [connection] { return close_peer_connection(connection); };
        auto end = co_await send_p2p_stream(ctx, *link, ciphertext, declaration, progress, attempt_id, offset, cancel,
                                            cut);
        if (!end.code) {
          auto result = co_await wait_for_p2p_receipt(ctx, d, t, declaration, cancel);
          co_await close_peer_connection(connection);
          if (result.kind != Kind::failed) remove_progress(ctx, progress);
          co_return result;
        }
        stream_code = end.code;
      }
      if (stream_code == Code::cancelled) {
        co_await close_peer_connection(connection);
        co_return co_await settle_after_stop(ctx, d, t, progress, true);
      }
      if (stream_code == Code::offset_mismatch || stream_code == Code::io) {
        retryable = true;
      } else {
        co_await close_peer_connection(connection);
        remove_progress(ctx, progress);
        co_return failed(send_failure_of_stream(*stream_code));
      }
    }
    // A retryable break: the progress file stays for the next pass.
    co_await close_peer_connection(connection);
    if (!retryable) co_return failed(P2pSendFailure::invalid);
    if (pass == 0) {
      auto advanced = co_await p2p_signaling::advance_p2p_generation(ctx.client, d);
      if (!advanced) co_return failed(of_signaling(advanced.error()));
      c = std::move(*advanced);
      continue;
    }
    // The declaration names the generation the pass ended in: its attempt may have moved on
    // to a TURN generation after the pass began.
    auto reply = co_await p2p_signaling::report_p2p_transport(ctx.client, d, p2p_transport::TransportReportState::fallback,
                                                              std::string("p2p_unavailable"));
    if (!reply) co_return failed(of_signaling(reply.error()));
    auto settled = p2p_transport::classify_p2p_session_state(*reply);
    switch (settled.kind) {
      case P2pSessionProgress::Kind::fallback: remove_progress(ctx, progress); co_return relay();
      case P2pSessionProgress::Kind::completed:
        remove_progress(ctx, progress);
        co_return delivered(settled.transport.value_or(t));
      case P2pSessionProgress::Kind::in_progress: co_return failed(P2pSendFailure::unavailable);
      default: co_return failed(P2pSendFailure::invalid);
    }
  }
  co_return failed(P2pSendFailure::invalid);
}

}  // namespace brisel::p2p_webrtc
