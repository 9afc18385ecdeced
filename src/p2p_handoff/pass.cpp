#include "p2p_handoff/pass.hpp"

#include <algorithm>

#include "core/time.hpp"
#include "desktop/application.hpp"
#include "p2p_handoff/app_service.hpp"
#include "p2p_webrtc/transfer_values.hpp"

namespace brisel::p2p_handoff {

namespace {

constexpr std::string_view receive_active_code = "p2p_receive_active";

bool is_set_aside(CustodyTables& tables, const PendingP2pSession& s) {
  {
    std::lock_guard lock(tables.memo_mutex);
    auto it = tables.set_aside.find(s.session_id);
    if (it == tables.set_aside.end()) return false;
    if (it->second.generation == s.generation && it->second.artifact_id == s.artifact_id) {
      auto retained = tables.retained_custody.lock();
      if (!retained.poisoned() && retained->contains(s.artifact_id)) return true;
    }
    tables.set_aside.erase(it);
  }
  return false;
}

// Only the sessions still listed are remembered.
void forget_unlisted(CustodyTables& tables, const std::vector<PendingP2pSession>& listed) {
  std::lock_guard lock(tables.memo_mutex);
  std::erase_if(tables.set_aside, [&](const auto& entry) {
    return std::none_of(listed.begin(), listed.end(), [&](const auto& s) { return s.session_id == entry.first; });
  });
}

}  // namespace

TStatus resume_pending_p2p_receives(CustodyTables& tables, CustodyDisk& disk, CustodyService& service,
                                    const CustodyReceive& receive,
                                    const std::function<void(const PendingReceiveOutcome&)>& received) {
  auto listed = service.list_pending_p2p_sessions();
  if (!listed) return fail(p2p_outcome_unknown());
  std::vector<PendingP2pSession> handoffs;
  for (auto& s : *listed)
    if (!s.render_job) handoffs.push_back(std::move(s));
  forget_unlisted(tables, handoffs);
  // A session whose sender went away holds a receive for its whole windows (the direct try,
  // then the wait for a new generation), longer than a live sender's, and a handoff listed
  // meanwhile misses its own. One whose generation closed longer ago than a responder waits for
  // the next (its sender neither answered in time nor moved on) could only hold the round for
  // that wait: it is passed over until its sender moves it on.
  const std::int64_t now = time::system_clock().now().unix_ms();
  const std::int64_t next_generation_wait = p2p_webrtc::P2pTimings{}.generation_wait.count();
  std::erase_if(handoffs, [&](const PendingP2pSession& s) {
    return static_cast<std::int64_t>(s.p2p_attempt.direct_deadline_unix_ms) + next_generation_wait < now;
  });
  if (handoffs.empty()) return {};
  std::stable_sort(handoffs.begin(), handoffs.end(),
                   [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  // Of the others, the sessions whose sender has offered in a generation still open are tried
  // first, so that none of them waits behind a silent one.
  if (handoffs.size() > 1) {
    std::vector<bool> live;
    for (const auto& s : handoffs)
      live.push_back(static_cast<std::int64_t>(s.p2p_attempt.direct_deadline_unix_ms) > now &&
                     service.sender_signalled(s));
    std::vector<PendingP2pSession> ordered;
    for (std::size_t i = 0; i < handoffs.size(); ++i)
      if (live[i]) ordered.push_back(handoffs[i]);
    for (std::size_t i = 0; i < handoffs.size(); ++i)
      if (!live[i]) ordered.push_back(std::move(handoffs[i]));
    handoffs = std::move(ordered);
  }
  BRISEL_TRY(std::filesystem::path root, p2p_custody_root(disk));
  // The first session that is not set aside is received. One that could not be received (its
  // sender went away, it does not fit, its bytes were refused) gives way to the next in the same
  // round, so that no session holds up the others; only a receive already running ends the
  // round, as it refuses every session alike. One that its retained artifact refuses is also set
  // aside, and later rounds pass it over.
  std::optional<TransferFailure> first_failure;
  for (const auto& s : handoffs) {
    if (is_set_aside(tables, s)) continue;
    auto outcome = receive_pending_p2p_into_custody(tables, disk, root, s.session_id, service, receive);
    if (outcome) {
      if (received && outcome->state == PendingReceiveOutcome::State::received) received(*outcome);
      return {};
    }
    if (outcome.error().code == receive_active_code) return fail(outcome.error());
    if (outcome.error().cause_code == retained_artifact_conflict().cause_code) {
      std::lock_guard lock(tables.memo_mutex);
      tables.set_aside[s.session_id] = CustodyTables::SetAside{s.generation, s.artifact_id};
    }
    if (!first_failure) first_failure = outcome.error();
  }
  if (first_failure) return fail(*first_failure);
  return {};
}

std::optional<std::string> custody_round_failure(const TStatus& round) {
  if (round) return std::nullopt;
  const TransferFailure& f = round.error();
  if (f.code == "p2p_receive_active" || f.code == "p2p_receive_interrupted" || f.code == "p2p_receive_cancelled" ||
      (f.cause_code && f.cause_code == retained_artifact_conflict().cause_code))
    return std::nullopt;
  std::string cause = f.code + ": " + f.message;
  if (f.detail) cause += " (" + *f.detail + ")";
  return cause;
}

std::function<std::optional<std::string>()> custody_coordinator_pass(desktop::App& app) {
  auto parts = client_custody_parts(app);
  if (!parts) return [] { return std::optional<std::string>(); };
  auto shared = std::make_shared<ClientCustodyParts>(std::move(*parts));
  desktop::App handle = app;
  return [shared, handle] {
    // The driver is looked up each round: the transport may install it after the start.
    shared->driver = shared->runtime->receive_driver();
    if (!shared->driver) return std::optional<std::string>();  // nothing could arrive
    return custody_round_failure(resume_pending_p2p_receives(
        shared->runtime->custody(), shared->disk, *shared->service, shared->receive(),
        [&handle](const PendingReceiveOutcome& outcome) {
          handle.emit(std::string(incoming_handoff_received_event), write_pending_receive_outcome(outcome));
        }));
  };
}

}  // namespace brisel::p2p_handoff
