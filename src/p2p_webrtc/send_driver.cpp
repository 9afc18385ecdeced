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
  if (p) p2p_transport::remove_p2p_resume_state(*p, *ctx.fs);
}

// One answer frame: the code for a missing or undecodable one.
Code missing_frame(Code received) { return received == Code::invalid_frame ? Code::invalid_frame : Code::io; }

}  // namespace

asio::awaitable<Status<P2pFrameRejectCode>> persist_p2p_progress(runtime::Runtime& rt, fs_seam::FileSystem& fs,
                                                                 std::optional<fsys::path> path, std::string attempt_id,
                                                                 CiphertextDeclaration declaration,
                                                                 std::uint64_t offset) {
  if (!path) co_return Status<Code>{};
  auto save = [path, attempt_id, declaration, offset, fs = &fs] {
    return p2p_transport::save_p2p_progress_state(path, attempt_id, declaration, P2pTransferRole::sender, offset, *fs);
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

namespace {

// The sender's side of one stream: the window of chunks sent and not yet answered, the offset
// the receiver acknowledged, and where and when the progress was last saved.
class SendStream {
 public:
  SendStream(const P2pDriverContext& ctx, P2pFrameLink& link, const fsys::path& ciphertext, CiphertextDeclaration x,
             std::optional<fsys::path> progress, std::string attempt_id, std::uint64_t offset,
             runtime::CancellationToken cancel, const std::function<asio::awaitable<void>()>& cut)
      : ctx_(ctx),
        timings_(ctx.timings),
        window_bytes_(std::max<std::uint64_t>(ctx.timings.send_window_bytes, 1)),
        link_(link),
        ciphertext_(ciphertext),
        x_(std::move(x)),
        progress_(std::move(progress)),
        attempt_id_(std::move(attempt_id)),
        cancel_(std::move(cancel)),
        cut_(cut),
        offset_(offset),
        next_(offset),
        saved_offset_(offset),
        saved_at_ms_(ctx.clock->now().unix_ms()) {}

  asio::awaitable<SendStreamEnd> run() {
    report();
    for (;;) {
      if (const std::size_t room = window_room(); room > 0) {
        auto sending = send_chunks(room);
        auto stopped = co_await std::move(sending);
        if (stopped) co_return *stopped;
      }
      if (flight_.empty() && offset_ == x_.ciphertext_bytes) {
        auto finishing = finish();
        co_return co_await std::move(finishing);
      }
      // No Ack, Reject or Complete within the frame wait: the connection is lost.
      auto frame = co_await link_.receive(timings_.frame_wait);
      if (!frame) {
        auto stopping = stop(missing_frame(frame.error()));
        co_return co_await std::move(stopping);
      }
      std::optional<SendStreamEnd> stopped;
      if (auto* ack = std::get_if<AckFrame>(&*frame); ack && ack->transfer_id == x_.transfer_id) {
        auto acking = on_ack(*ack);
        stopped = co_await std::move(acking);
      } else if (auto* r = std::get_if<RejectFrame>(&*frame); r && r->transfer_id == x_.transfer_id) {
        auto rejecting = on_reject(*r);
        stopped = co_await std::move(rejecting);
      } else {
        auto stopping = stop(Code::invalid_frame);
        co_return co_await std::move(stopping);
      }
      if (stopped) co_return *stopped;
    }
  }

 private:
  struct Sent {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
  };

  SendStreamEnd end(std::optional<Code> code) const { return SendStreamEnd{code, offset_}; }
  void report() const {
    if (ctx_.sent_bytes) ctx_.sent_bytes(offset_, x_.ciphertext_bytes);
  }

  // How many chunks go out now: those that fit into the window (at least one chunk, at most
  // `max_send_window_chunks`, by bytes in between), read together once a quarter of it is free
  // (or nothing is in flight): one trip to the blocking pool for many chunks. None while draining.
  std::size_t window_room() const {
    std::size_t room = 0;
    std::uint64_t bytes = flight_bytes_;
    for (std::uint64_t at = next_; !draining_ && at < x_.ciphertext_bytes; ++room) {
      const std::uint64_t n = std::min<std::uint64_t>(x_.ciphertext_bytes - at, max_chunk_payload);
      if (!(flight_.empty() && room == 0) &&
          (flight_.size() + room >= max_send_window_chunks || bytes + n > window_bytes_))
        break;
      bytes += n;
      at += n;
    }
    const std::size_t window_chunks =
        std::min<std::uint64_t>(max_send_window_chunks, std::max<std::uint64_t>(1, window_bytes_ / max_chunk_payload));
    if (!flight_.empty() && room < std::max<std::size_t>(1, window_chunks / 4) &&
        next_ + room * max_chunk_payload < x_.ciphertext_bytes)
      room = 0;
    return room;
  }

  // Reads `room` chunks from the next offset and sends them; the stream's end when it stops.
  asio::awaitable<std::optional<SendStreamEnd>> send_chunks(std::size_t room) {
    if (cancel_.is_cancelled()) {
      auto stopping = stop(Code::cancelled);
      co_return co_await std::move(stopping);
    }
    auto read = [ciphertext = ciphertext_, x = x_, from = next_, room, fs = ctx_.fs] {
      return p2p_transport::read_next_p2p_chunks(ciphertext, x, from, room, *fs);
    };
    auto chunks = co_await runtime::run_blocking(*ctx_.client.runtime, std::move(read));
    if (!chunks || !*chunks) {
      auto stopping = stop(!chunks ? Code::io : chunks->error());
      co_return co_await std::move(stopping);
    }
    for (auto& chunk : **chunks) {
      // The cancel flag is looked at before each chunk goes out.
      if (cancel_.is_cancelled()) {
        auto stopping = stop(Code::cancelled);
        co_return co_await std::move(stopping);
      }
      const std::uint64_t at = chunk.offset;
      const std::uint64_t chunk_end = at + chunk.length;
      P2pFrame frame_out = std::move(chunk);
      auto sending = link_.send(std::move(frame_out));
      auto sent = co_await std::move(sending);
      if (!sent) {
        auto stopping = stop(sent.error());
        co_return co_await std::move(stopping);
      }
      flight_.push_back({at, chunk_end});
      flight_bytes_ += chunk_end - at;
      next_ = chunk_end;
      if (ctx_.hooks.chunk_sent) ctx_.hooks.chunk_sent(at);
    }
    co_return std::nullopt;
  }

  // Everything was acknowledged: the progress is saved, then the receiver's Complete ends the
  // stream.
  asio::awaitable<SendStreamEnd> finish() {
    if (offset_ != saved_offset_) {
      auto saving = save();
      auto saved = co_await std::move(saving);
      if (!saved) co_return end(saved.error());
    }
    if (cancel_.is_cancelled()) co_return end(Code::cancelled);
    auto frame = co_await link_.receive(timings_.frame_wait);
    if (!frame) co_return end(missing_frame(frame.error()));
    if (auto* c = std::get_if<CompleteFrame>(&*frame); c && c->transfer_id == x_.transfer_id)
      co_return end(std::nullopt);
    if (auto* r = std::get_if<RejectFrame>(&*frame); r && r->transfer_id == x_.transfer_id) co_return end(r->code);
    co_return end(Code::invalid_frame);
  }

  asio::awaitable<std::optional<SendStreamEnd>> on_ack(const AckFrame& ack) {
    // An Ack moves the offset forward, never past what was sent.
    if (!(offset_ < ack.offset && ack.offset <= next_)) {
      auto stopping = stop(Code::invalid_frame);
      co_return co_await std::move(stopping);
    }
    offset_ = ack.offset;
    answered(offset_, false);
    if (save_due()) {
      auto saving = save();
      auto saved = co_await std::move(saving);
      if (!saved) co_return end(saved.error());
    }
    report();
    ++acks_;
    if (ctx_.hooks.cut_after_ack && ctx_.hooks.cut_after_ack(acks_) && cut_) {
      auto closing = cut_();
      co_await std::move(closing);
    }
    co_return std::nullopt;
  }

  // After a correction the chunks already sent behind the corrected one are answered (each
  // with the same correction, or acknowledged where they happen to fit); nothing new is sent
  // until they all are, then the stream goes on from the receiver's offset.
  asio::awaitable<std::optional<SendStreamEnd>> on_reject(const RejectFrame& r) {
    if (r.code != Code::offset_mismatch || r.offset > x_.ciphertext_bytes) {
      auto stopping = stop(r.code);
      co_return co_await std::move(stopping);
    }
    // The Rejects of the chunks sent behind the corrected one belong to the same correction.
    if (!draining_) {
      if (corrections_ >= max_send_corrections) {
        auto stopping = stop(Code::offset_mismatch);
        co_return co_await std::move(stopping);
      }
      ++corrections_;
      draining_ = true;
    }
    offset_ = r.offset;
    answered(offset_, true);
    if (!draining_) {
      auto saving = save();
      auto saved = co_await std::move(saving);
      if (!saved) co_return end(saved.error());
    }
    report();
    co_return std::nullopt;
  }

  // Takes the chunks that an Ack or a Reject answered off the window; with nothing left in
  // flight, the stream goes on from the receiver's offset.
  // An Ack answers every chunk that starts before its offset, a Reject the first one waiting.
  void answered(std::uint64_t acknowledged, bool rejected) {
    while (!flight_.empty() && (rejected || flight_.front().offset < acknowledged)) {
      flight_bytes_ -= flight_.front().end - flight_.front().offset;
      flight_.pop_front();
      if (rejected) break;
    }
    if (flight_.empty()) {
      draining_ = false;
      next_ = offset_;
    }
  }

  asio::awaitable<Status<Code>> save() {
    auto persisting = persist_p2p_progress(*ctx_.client.runtime, *ctx_.fs, progress_, attempt_id_, x_, offset_);
    auto saved = co_await std::move(persisting);
    if (saved) {
      saved_offset_ = offset_;
      saved_at_ms_ = ctx_.clock->now().unix_ms();
    }
    co_return saved;
  }

  // The progress is saved once it moved far enough or long enough ago; a resume from an older
  // saved offset is corrected by the receiver.
  bool save_due() const {
    return offset_ != saved_offset_ &&
           (offset_ - std::min(offset_, saved_offset_) >= timings_.progress_save_bytes ||
            ctx_.clock->now().unix_ms() - saved_at_ms_ >= timings_.progress_save_interval.count());
  }

  // A stream that breaks keeps what was acknowledged for the next connection.
  asio::awaitable<SendStreamEnd> stop(Code code) {
    if (offset_ != saved_offset_) {
      auto saving = save();
      (void)co_await std::move(saving);
    }
    co_return end(code);
  }

  const P2pDriverContext& ctx_;
  const P2pTimings& timings_;
  const std::uint64_t window_bytes_;
  P2pFrameLink& link_;
  const fsys::path& ciphertext_;
  const CiphertextDeclaration x_;
  const std::optional<fsys::path> progress_;
  const std::string attempt_id_;
  runtime::CancellationToken cancel_;
  const std::function<asio::awaitable<void>()>& cut_;
  std::deque<Sent> flight_;  // sent and not yet answered, in offset order
  std::uint64_t flight_bytes_ = 0;
  std::uint64_t offset_;  // acknowledged by the receiver
  std::uint64_t next_;    // where the next Chunk starts
  bool draining_ = false;
  unsigned corrections_ = 0;
  std::uint64_t acks_ = 0;
  std::uint64_t saved_offset_;
  std::int64_t saved_at_ms_;
};

}  // namespace

asio::awaitable<SendStreamEnd> send_p2p_stream(const P2pDriverContext& ctx, P2pFrameLink& link,
                                               const fsys::path& ciphertext, CiphertextDeclaration x,
                                               std::optional<fsys::path> progress, std::string attempt_id,
                                               std::uint64_t offset, runtime::CancellationToken cancel,
                                               const std::function<asio::awaitable<void>()>& cut) {
  SendStream stream(ctx, link, ciphertext, std::move(x), std::move(progress), std::move(attempt_id), offset,
                    std::move(cancel), cut);
  auto running = stream.run();
  co_return co_await std::move(running);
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

namespace {

// One pass over a connected attempt: the data channel, the stream from the saved offset, then the
// receipt. Ends with the send's outcome, or with nothing for a retryable break (the connection is
// closed and the progress file stays for the next pass).
asio::awaitable<std::optional<P2pSendOutcome>> send_over_connection(
    const P2pDriverContext& ctx, const P2pPeerSession& connection, const P2pSessionDescriptor& d, P2pTransport t,
    const fsys::path& ciphertext, const CiphertextDeclaration& declaration, const std::optional<fsys::path>& progress,
    runtime::CancellationToken cancel) {
  const std::string& attempt_id = d.p2p_attempt.attempt_id;
  if (progress &&
      !p2p_transport::carry_p2p_resume_state(*progress, declaration, attempt_id, P2pTransferRole::sender, *ctx.fs)) {
    co_await close_peer_connection(connection);
    co_return failed(P2pSendFailure::invalid);
  }

  auto channel = co_await accept_p2p_data_channel(connection, ctx.timings.channel_wait);
  if (!channel) {
    if (channel.error() == P2pAttemptFailure::channel_mismatch) {
      co_await close_peer_connection(connection);
      remove_progress(ctx, progress);
      co_return failed(P2pSendFailure::invalid);
    }
    co_await close_peer_connection(connection);
    co_return std::nullopt;
  }
  if (ctx.hooks.selected_pair) {
    if (auto pair = co_await selected_candidate_pair(connection)) ctx.hooks.selected_pair(*pair);
  }
  std::optional<Code> stream_code;
  std::uint64_t offset = 0;
  if (progress_exists(ctx, progress)) {
    auto loaded =
        p2p_transport::load_p2p_resume_state(*progress, declaration, attempt_id, P2pTransferRole::sender, *ctx.fs);
    if (loaded)
      offset = loaded->verified_offset;
    else
      stream_code = loaded.error();
  }
  if (!stream_code) {
    auto link = data_channel_link(*channel);
    // The test hook's cut: the connection is torn down on the layer's thread, so the next
    // send finds it closed.
    std::function<asio::awaitable<void>()> cut = [connection] { return close_peer_connection(connection); };
    auto end = co_await send_p2p_stream(ctx, *link, ciphertext, declaration, progress, attempt_id, offset, cancel, cut);
    if (!end.code) {
      auto result = co_await wait_for_p2p_receipt(ctx, d, t, declaration, cancel);
      co_await close_peer_connection(connection);
      if (result.kind != Kind::failed) remove_progress(ctx, progress);
      co_return result;
    }
    stream_code = end.code;
  }
  co_await close_peer_connection(connection);
  if (stream_code == Code::cancelled) co_return co_await settle_after_stop(ctx, d, t, progress, true);
  if (stream_code == Code::offset_mismatch || stream_code == Code::io) co_return std::nullopt;
  remove_progress(ctx, progress);
  co_return failed(send_failure_of_stream(*stream_code));
}

// After the second pass broke too: the peer-to-peer transport is reported unavailable, and the
// service's answer settles the send. The report names the generation the pass ended in: its
// attempt may have moved on to a TURN generation after the pass began.
asio::awaitable<P2pSendOutcome> report_p2p_unavailable(const P2pDriverContext& ctx, const P2pSessionDescriptor& d,
                                                       P2pTransport t, const std::optional<fsys::path>& progress) {
  auto reply = co_await p2p_signaling::report_p2p_transport(
      ctx.client, d, p2p_transport::TransportReportState::fallback, std::string("p2p_unavailable"));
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

}  // namespace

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

    auto sending = send_over_connection(ctx, connection, d, t, ciphertext, declaration, progress, cancel);
    auto ended = co_await std::move(sending);
    if (ended) co_return std::move(*ended);
    // A retryable break: the progress file stays for the next pass.
    if (pass == 0) {
      auto advanced = co_await p2p_signaling::advance_p2p_generation(ctx.client, d);
      if (!advanced) co_return failed(of_signaling(advanced.error()));
      c = std::move(*advanced);
      continue;
    }
    auto reporting = report_p2p_unavailable(ctx, d, t, progress);
    co_return co_await std::move(reporting);
  }
  co_return failed(P2pSendFailure::invalid);
}

}  // namespace brisel::p2p_webrtc
