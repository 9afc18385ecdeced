/*
 * Carries out the Render Node's registration, review, claim, input receipt, cancel and reconcile
 * steps against the service, with their shared state in NodeRuntimeService. A claim stores the
 * attempt under its job id and attempt number, with a cancel flag and a lease record; receipt and
 * cancel find it by that key, so they need a claim first. Claim checks and input receipt run on a
 * worker thread while the calling thread renews the lease. Inputs pass through retained_inputs to
 * reach a job's next attempt. Where locks are nested here, claimed_lock comes before received_lock
 * and cancel_lock, and received_lock before the lock of retained_inputs.
 */
#include "node_runtime/flows.hpp"

#include <future>
#include <thread>

#include "p2p_handoff/output_custody.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_transport/file_steps.hpp"
#include "remote_render/node_views.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::node_runtime {

namespace {

constexpr std::string_view current_path = "/v1/execution-nodes/current";

// Used when a registration reply could be read but failed its checks.
NodeRuntimeFailure safe_failure() { return node_runtime_failure(NodeFailureCode::invalid_request); }
NodeRuntimeFailure disabled_failure() { return node_runtime_failure(NodeFailureCode::disabled); }

// The job id comes from the request and the number from the execution: job j1 on its second
// attempt has the key {j1, 2}.
AttemptKey key_of(const NodeJobClaim& claim) { return {claim.node_job_request.job_id, claim.execution.attempt}; }

// Compares the paths part by part without touching the disk: a//b equals a/b, but a/../b does not
// equal b.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The registration the job review works under: disabled when the service knows no node for
// this device or its state is not an enabled one (presence is then cleared).
Result<ExecutionNodeRegistration, NodeFailureCode> require_enabled_registration(session_broker::SessionBroker& broker,
                                                                                NodeRuntimeService& runtime) {
  // The answer has two layers: a failed request, and a successful one that may hold no
  // registration.
  auto found = fetch_node_registration(broker);
  if (!found) return fail(NodeFailureCode::invalid_request);
  if (!*found) return fail(NodeFailureCode::disabled);
  if (!is_enabled_node_state((*found)->state)) {
    runtime.presence_active.exchange(false);
    return fail(NodeFailureCode::disabled);
  }
  return std::move(**found);
}

}  // namespace

// ---- registration ----

Result<ExecutionNodeRegistration, NodeRuntimeFailure> node_opt_in(session_broker::SessionBroker& broker,
                                                                  NodeRuntimeService& runtime,
                                                                  const CapabilityCapture& capture) {
  // The session comes first because the capture needs its user and device ids.
  auto session = broker.current_session();
  if (!session) return fail(node_runtime_failure(session.error().code, session.error().message));
  // Starts as a failure, so an empty capture callback ends in the same error as a capture that
  // failed.
  Result<std::string, std::string> commitment = fail(std::string());
  try {
    if (capture) commitment = capture(session->user.id, session->device.id);
  } catch (...) {
    // An exception from the capture is treated like a refusal and goes no further than this
    // function.
    commitment = fail(std::string());
  }
  if (!commitment || !is_lowercase_sha256_hex(*commitment))
    return fail(node_runtime_failure("capability_capture_failed",
                                     "The local capability could not be captured for Render Node opt-in."));
  auto registration =
      send_node_registration_request(broker, "PUT", std::string(current_path), write_node_opt_in_body(*commitment));
  if (!registration) return registration;
  // The reply is validated against the commitment just sent, so that a registration for another
  // capability is not accepted.
  if (!remote_render::validate_node_registration(*registration, *commitment)) return fail(safe_failure());
  // Opt-in accepts this one state, a narrower test than the is_enabled_node_state used by the
  // status and presence checks.
  if (registration->state != "available")
    return fail(node_runtime_failure("opt_in_not_confirmed",
                                     "The Render Node service did not confirm that this device is available."));
  // Set last, so a failure at an earlier step leaves presence as it was.
  runtime.presence_active.exchange(true);
  return registration;
}

Status<NodeRuntimeFailure> node_disable(session_broker::SessionBroker& broker, NodeRuntimeService& runtime) {
  if (!runtime.presence_active.load()) return fail(disabled_failure());
  {
    // The flags are raised before the service is asked, so running work begins to stop without
    // waiting for the reply. They stay raised if the request then fails.
    std::lock_guard lock(runtime.cancel_lock);
    for (auto& [key, flag] : runtime.cancel_flags) flag->store(true);
  }
  auto registration = send_node_registration_request(broker, "DELETE", std::string(current_path), std::nullopt);
  if (!registration) return fail(registration.error());
  if (!check_node_registration(*registration)) return fail(safe_failure());
  if (registration->state != "disabled")
    return fail(node_runtime_failure("disable_not_confirmed",
                                     "The Render Node service did not confirm that this device is disabled."));
  // Presence stays on until the service has confirmed, which lets a failed disable be called
  // again. The local state below is likewise kept until this point.
  runtime.presence_active.exchange(false);
  {
    // The records in held_leases are left in place; the next renew_idle_leases drops those without
    // a claimed job.
    std::lock_guard lock(runtime.claimed_lock);
    runtime.claimed_jobs.clear();
    runtime.released_claims.clear();
  }
  std::map<AttemptKey, ReceivedNodeInput> received;
  {
    std::lock_guard lock(runtime.received_lock);
    // The map is emptied under the lock and the folders are removed after it, so slow file work
    // does not hold up other users of received_inputs.
    received.swap(runtime.received_inputs);
  }
  for (const auto& [key, input] : received) (void)remove_input_folder(input);
  {
    auto retained = runtime.retained_inputs.lock();
    // A poisoned map is left untouched, and disabling still succeeds.
    if (!retained.poisoned()) {
      std::map<AttemptKey, ReceivedNodeInput> taken;
      taken.swap(*retained);
      for (const auto& [key, input] : taken) (void)remove_input_folder(input);
    }
  }
  {
    std::lock_guard lock(runtime.cancel_lock);
    // Work that is still stopping holds its own shared pointer to its flag, so clearing the map
    // does not take the raised flag away from it.
    runtime.cancel_flags.clear();
  }
  return {};
}

Result<ExecutionNodeRegistration, NodeRuntimeFailure> node_heartbeat(session_broker::SessionBroker& broker,
                                                                     NodeRuntimeService& runtime) {
  if (!runtime.presence_active.load()) return fail(disabled_failure());
  auto registration =
      send_node_registration_request(broker, "POST", std::string(current_path) + "/heartbeat", std::string("{}"));
  if (!registration) return registration;
  // No commitment is stored on this side, so the one in the reply is passed for the check.
  if (!remote_render::validate_node_registration(*registration, registration->capability_commitment))
    return fail(safe_failure());
  runtime.presence_active.exchange(true);
  return registration;
}

Result<NodeRuntimeStatus, NodeRuntimeFailure> node_status(session_broker::SessionBroker& broker,
                                                          NodeRuntimeService& runtime) {
  auto found = fetch_node_registration(broker);
  // A failed request says nothing about the registration, so presence keeps its value.
  if (!found) return fail(found.error());
  NodeRuntimeStatus status;
  // No registration is a normal answer: presence goes off and the default status is returned as a
  // success.
  if (!*found) {
    runtime.presence_active.exchange(false);
    return status;
  }
  status.enabled = is_enabled_node_state((*found)->state);
  status.registration = std::move(*found);
  runtime.presence_active.exchange(status.enabled);
  return status;
}

// One round of the background check, with no result for the caller. It acts on presence when the
// answer is clear and otherwise leaves it for the next round.
void node_presence_pass(session_broker::SessionBroker& broker, NodeRuntimeService& runtime) {
  if (runtime.presence_active.load()) {
    auto reply = session_broker::authorized_request(broker, "POST", std::string(current_path) + "/heartbeat",
                                                    {{"Content-Type", "application/json"}}, std::string("{}"));
    if (!reply) {
      // Just the error codes that ends_node_presence accepts turn presence off; after other
      // errors, such as a lost connection it does not list, the node stays present.
      if (ends_node_presence(reply.error().code)) runtime.presence_active.exchange(false);
      return;
    }
    // Another status or an unreadable body is no statement about the registration. A body that
    // reads well but fails the check below does end presence.
    if (reply->status != 200) return;
    auto read = json::read<NodeDataEnvelope<ExecutionNodeRegistration>>(reply->body);
    if (!read) return;
    if (!check_node_registration(read->data)) {
      runtime.presence_active.exchange(false);
      return;
    }
    runtime.presence_active.exchange(is_enabled_node_state(read->data.state));
    return;
  }
  // With presence off the pass asks for the registration instead of sending a heartbeat, so a node
  // the service holds as enabled becomes present again.
  auto found = fetch_node_registration(broker);
  if (!found) return;
  if (!*found) {
    runtime.presence_active.exchange(false);
    return;
  }
  runtime.presence_active.exchange(is_enabled_node_state((*found)->state));
}

// ---- review ----

Result<std::vector<NodeJobSummary>, NodeFailureCode> list_node_jobs(session_broker::SessionBroker& broker,
                                                                    NodeRuntimeService& runtime) {
  // Does not ask for presence first: listing looks up the registration itself and turns presence
  // on when it is enabled.
  BRISEL_TRY(auto registration, require_enabled_registration(broker, runtime));
  runtime.presence_active.exchange(true);
  auto reply = session_broker::node_owner_request(broker, "GET", "/v1/render-jobs", std::nullopt);
  if (!reply) return fail(NodeFailureCode::invalid_request);
  return read_node_job_list(reply->body, registration);
}

Result<NodeJobSummary, NodeFailureCode> review_node_job(session_broker::SessionBroker& broker,
                                                        NodeRuntimeService& runtime, std::string_view job_id,
                                                        NodeJobDecision decision) {
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  // The id becomes part of the request path below, so it is checked before the path is built.
  if (!is_safe_id_str(job_id)) return fail(NodeFailureCode::invalid_request);
  // Fetched anew for each review, because the job in the reply is read against the current
  // registration.
  BRISEL_TRY(auto registration, require_enabled_registration(broker, runtime));
  const bool approve = decision == NodeJobDecision::approve;
  const std::string path = "/v1/render-jobs/" + std::string(job_id) + (approve ? "/approve" : "/reject");
  // Approving j1 posts an empty object to /v1/render-jobs/j1/approve; rejecting it posts the
  // owner_rejected code to /v1/render-jobs/j1/reject.
  auto reply = session_broker::node_owner_request(
      broker, "POST", path, std::string(approve ? "{}" : "{\"safe_failure_code\":\"owner_rejected\"}"));
  if (!reply) return fail(NodeFailureCode::invalid_request);
  return read_node_job(reply->body, registration);
}

// ---- claim ----

ClaimSeams default_claim_seams() {
  ClaimSeams seams;
  seams.rebind = [](ReceivedNodeInput& input, const NodeJobClaim& claim) -> Status<NodeFailureCode> {
    // The workspace rebind works on its own type, so the input is copied into it. Just the job
    // reference is copied back, and not before the rebind has succeeded, so a failure leaves the
    // caller's input unchanged.
    p2p_handoff::ReceivedInput custody{input.artifact_id, input.declaration, input.ciphertext_path, input.render_job,
                                       input.transport};
    const auto& authority = claim.execution.input_artifact;
    // Gives the rebind the new attempt together with the ciphertext the claim expects, taken from
    // the claim and not from the input.
    p2p_handoff::NodeClaimView view{claim.node_job_request.job_id, claim.execution.attempt,
                                    claim.node_job_request.artifact_id,
                                    CiphertextDeclaration{authority.artifact_id, authority.expected_ciphertext_bytes,
                                                          authority.ciphertext_sha256, authority.envelope_version}};
    BRISEL_TRY_VOID(p2p_handoff::rebind_workspace_to_new_attempt(fs_seam::real(), custody, view));
    input.render_job = custody.render_job;
    return {};
  };
  seams.check_ciphertext = [](const std::filesystem::path& path, const CiphertextDeclaration& declaration) {
    // Reduced to yes or no; the claim answers a mismatch of size or hash with the same code.
    return p2p_transport::check_ciphertext_against_declaration(path, declaration).has_value();
  };
  return seams;
}

// Compares records and reads no file: the job, attempt, artifact and ciphertext declaration must
// all agree. An input without a job reference does not match. Whether the file still has the
// declared hash is tested separately by check_ciphertext.
bool received_input_matches_claim(const ReceivedNodeInput& input, const NodeJobClaim& claim) {
  const auto& request = claim.node_job_request;
  const auto& authority = claim.execution.input_artifact;
  return input.render_job && input.render_job->job_id == request.job_id &&
         input.render_job->attempt == claim.execution.attempt && input.artifact_id == request.artifact_id &&
         input.declaration.transfer_id == authority.artifact_id &&
         input.declaration.ciphertext_bytes == authority.expected_ciphertext_bytes &&
         input.declaration.ciphertext_sha256 == authority.ciphertext_sha256 &&
         input.declaration.envelope_version == authority.envelope_version;
}

namespace {

// Only one claimed attempt lives on a device: every other one is stopped and forgotten; the
// received input of an earlier attempt of the same job is kept for this one.
Status<NodeFailureCode> stop_other_attempts(NodeRuntimeService& runtime, const std::vector<AttemptKey>& existing,
                                            const AttemptKey& key) {
  const auto& [job_id, attempt] = key;
  // The keys are a snapshot taken earlier and each map is locked by itself, so an entry may
  // already be gone; a missing one is passed over.
  for (const AttemptKey& other : existing) {
    {
      std::lock_guard lock(runtime.cancel_lock);
      if (auto it = runtime.cancel_flags.find(other); it != runtime.cancel_flags.end()) {
        // Raised before the entry is erased, because a running flow sees the stop through its own
        // pointer and not through the map.
        it->second->store(true);
        runtime.cancel_flags.erase(it);
      }
    }
    {
      std::lock_guard lock(runtime.claimed_lock);
      runtime.claimed_jobs.erase(other);
    }
    std::lock_guard received_lock(runtime.received_lock);
    auto it = runtime.received_inputs.find(other);
    if (it == runtime.received_inputs.end()) continue;
    ReceivedNodeInput taken = std::move(it->second);
    runtime.received_inputs.erase(it);
    // When j1 attempt 3 is claimed, the input of j1 attempt 2 is retained, while that of j2
    // attempt 1, or of j1 attempt 4, is removed with its folder.
    if (other.first != job_id || other.second >= attempt) {
      (void)remove_input_folder(taken);
      continue;
    }
    auto retained = runtime.retained_inputs.lock();
    if (retained.poisoned()) return fail(NodeFailureCode::journal_unavailable);
    auto held = retained->find(other);
    if (held == retained->end()) {
      retained->emplace(other, std::move(taken));
    } else {
      // Two inputs for one attempt are both given up. The path comparison keeps a folder they
      // share from being removed twice.
      const ReceivedNodeInput earlier = std::move(held->second);
      retained->erase(held);
      (void)remove_input_folder(earlier);
      if (!same_path(earlier.ciphertext_path, taken.ciphertext_path)) (void)remove_input_folder(taken);
    }
  }
  return {};
}

// Adopts the retained input of this attempt, else of the attempt before it (rebound to this
// one); every other retained input is removed. Nothing when none is retained.
Result<std::optional<ReceivedNodeInput>, NodeFailureCode> adopt_retained_input(NodeRuntimeService& runtime,
                                                                               const NodeJobClaim& claim,
                                                                               const AttemptKey& key,
                                                                               const RebindInput& rebind) {
  const auto& [job_id, attempt] = key;
  std::optional<ReceivedNodeInput> adopted;
  std::optional<NodeFailureCode> adopt_failure;
  std::vector<ReceivedNodeInput> superseded;
  std::optional<std::filesystem::path> candidate_path;
  {
    auto retained = runtime.retained_inputs.lock();
    if (retained.poisoned()) return fail(NodeFailureCode::journal_unavailable);
    // This attempt's own input is preferred, then that of the attempt directly before: for attempt
    // 3 the keys tried are 3 and 2, not 1. The test for zero keeps the unsigned subtraction from
    // wrapping round.
    std::optional<AttemptKey> candidate;
    if (retained->contains(key))
      candidate = key;
    else if (attempt > 0 && retained->contains(AttemptKey{job_id, attempt - 1}))
      candidate = AttemptKey{job_id, attempt - 1};
    if (candidate) {
      // The rebind changes a copy, so the retained entry stays as it was if the rebind fails.
      ReceivedNodeInput copy = retained->at(*candidate);
      candidate_path = copy.ciphertext_path;
      // Starts as success: an input that already names this attempt is adopted without a rebind.
      // One with no job reference also passes here and is turned away by
      // received_input_matches_claim.
      Status<NodeFailureCode> moved;
      if (copy.render_job && copy.render_job->attempt != attempt) {
        moved = rebind ? rebind(copy, claim) : Status<NodeFailureCode>(fail(NodeFailureCode::input_receive_failed));
      }
      if (moved) {
        retained->erase(*candidate);
        adopted = std::move(copy);
      } else {
        // Remembered instead of returned at once, so the other retained inputs are still cleared
        // out below.
        adopt_failure = moved.error();
      }
    }
    // The candidate is passed over here: after success it is already erased, and after a failed
    // rebind it stays retained.
    for (auto it = retained->begin(); it != retained->end();) {
      if (candidate && it->first == *candidate) {
        ++it;
        continue;
      }
      superseded.push_back(std::move(it->second));
      it = retained->erase(it);
    }
  }
  // Folders are removed once the map is unlocked. An entry that points to the candidate's own file
  // is skipped, since removing it would delete the input being adopted.
  for (const auto& input : superseded) {
    if (candidate_path && same_path(input.ciphertext_path, *candidate_path)) continue;
    if (auto removed = remove_input_folder(input); !removed) return fail(removed.error());
  }
  if (adopt_failure) return fail(*adopt_failure);
  return adopted;
}

}  // namespace

Status<NodeFailureCode> register_claimed_attempt(NodeRuntimeService& runtime, const NodeJobClaim& claim,
                                                 const RebindInput& rebind) {
  const AttemptKey key = key_of(claim);
  std::vector<AttemptKey> existing;
  {
    std::lock_guard lock(runtime.claimed_lock);
    // Just the keys are copied, and the lock is released, because stop_other_attempts takes
    // claimed_lock itself.
    for (const auto& [k, v] : runtime.claimed_jobs) existing.push_back(k);
  }
  // Refused before anything is stopped, so claiming the same attempt twice does not disturb the
  // one in progress.
  if (std::find(existing.begin(), existing.end(), key) != existing.end())
    return fail(NodeFailureCode::unsupported_concurrency);

  // This must come before the adoption: it moves the earlier attempt's input into retained_inputs,
  // where adopt_retained_input looks for it.
  BRISEL_TRY_VOID(stop_other_attempts(runtime, existing, key));
  BRISEL_TRY(const std::optional<ReceivedNodeInput> adopted, adopt_retained_input(runtime, claim, key, rebind));

  bool stored = false;
  if (adopted) {
    // Tested after the rebind, so the input must now carry this attempt's number. One that does
    // not fit is deleted, not kept for later.
    if (!received_input_matches_claim(*adopted, claim)) {
      if (auto removed = remove_input_folder(*adopted); !removed) return fail(removed.error());
      return fail(NodeFailureCode::input_receive_failed);
    }
    std::lock_guard lock(runtime.received_lock);
    runtime.received_inputs.insert_or_assign(key, *adopted);
    stored = true;
  }

  // Held from the second check to the insertion, so two claims of one attempt cannot both pass.
  // The first check is not enough, as the lock was released in between.
  std::lock_guard claimed_lock(runtime.claimed_lock);
  if (runtime.claimed_jobs.contains(key)) {
    // A claim of the same attempt registered first.
    if (stored) {
      // Takes back the input stored a moment ago and removes its folder, so the refused claim
      // leaves nothing under the key.
      std::optional<ReceivedNodeInput> mine;
      {
        std::lock_guard lock(runtime.received_lock);
        if (auto it = runtime.received_inputs.find(key); it != runtime.received_inputs.end()) {
          mine = std::move(it->second);
          runtime.received_inputs.erase(it);
        }
      }
      if (mine)
        if (auto removed = remove_input_folder(*mine); !removed) return fail(removed.error());
    }
    return fail(NodeFailureCode::unsupported_concurrency);
  }
  {
    std::lock_guard lock(runtime.cancel_lock);
    // A new flag object, not a reset of an old one: a flow still stopping under the same key keeps
    // its raised flag. It is stored before the claim, so whoever reads the claim under
    // claimed_lock can also find its flag.
    runtime.cancel_flags.insert_or_assign(key, std::make_shared<std::atomic<bool>>(false));
  }
  runtime.claimed_jobs.insert_or_assign(key, claim);
  runtime.released_claims.erase(key);
  return {};
}

// Runs the work on a second thread while this thread renews the lease at each interval, and
// returns when the work has ended. The work is not killed: after a refused lease its cancel flag
// is raised, and the work must notice that itself.
Status<NodeFailureCode> under_lease_heartbeats(const LeaseContext& lease, std::chrono::milliseconds interval,
                                               const CancelFlag& cancel,
                                               const std::function<Status<NodeFailureCode>()>& work,
                                               const LeaseGranted& granted) {
  // The work is captured by reference, which holds because the thread is joined before this
  // function returns. An exception in it becomes invocation_failed.
  std::packaged_task<Status<NodeFailureCode>()> task([&work]() -> Status<NodeFailureCode> {
    try {
      return work();
    } catch (...) {
      return fail(NodeFailureCode::invocation_failed);
    }
  });
  auto done = task.get_future();
  std::thread worker(std::move(task));
  std::optional<NodeFailureCode> lease_failure;
  std::optional<time::UtcTime> lease_end = time::parse_rfc3339(lease.claim.execution.lease_expires_at);
  // The wait serves as the timer too: work that ends within the first interval causes no renewal
  // at all.
  while (done.wait_for(interval) != std::future_status::ready) {
    // A cancelled attempt is stopping: its lease is not renewed, and the work's own end is what
    // the caller hears (the cancel's transition has already ended the lease at the service).
    if (cancel && cancel->load()) continue;
    auto renewed = renew_lease(lease);
    if (renewed) {
      // The callback returns the lease end now kept for the attempt. Without a callback, or when
      // it returns nothing, the earlier end goes on counting.
      if (granted)
        if (auto end = granted(renewed->requested_at)) lease_end = *end;
      continue;
    }
    // A renewal lost on the way is tried again at the next interval while the lease still has
    // more than one interval to run; a refusal, or a lease about to end, stops the work.
    const auto left = lease_end ? lease_end->since(time::system_clock().now()) : std::chrono::nanoseconds(0);
    // With an interval of 30 seconds, a transient failure with 45 seconds left is tried again;
    // with 30 seconds or less left it stops the work.
    if (renewed.error().transient && left > interval) continue;
    // A cancel that came while this renewal was on its way ended the lease itself: the refusal
    // is the cancel's, and the work's own end is still what the caller hears.
    const bool cancelled_meanwhile = cancel && cancel->exchange(true);
    if (!cancelled_meanwhile) lease_failure = renewed.error().code;
    break;
  }
  worker.join();
  auto result = done.get();
  // A lost lease outranks the work's own result, even a success, because the attempt no longer
  // belongs to this device.
  if (lease_failure) return fail(*lease_failure);
  return result;
}

// Records how long a lease lasts, for use by later renewals: received at 12:00 with its end at
// 12:05, the length is five minutes. An end that cannot be parsed gives zero, so renewals add no
// time.
void hold_claimed_lease(NodeRuntimeService& runtime, const NodeJobClaim& claim, time::UtcTime received_at) {
  const auto end = time::parse_rfc3339(claim.execution.lease_expires_at);
  std::lock_guard lock(runtime.claimed_lock);
  auto& held = runtime.held_leases[key_of(claim)];
  held.length = end ? end->since(received_at) : std::chrono::nanoseconds(0);
  // Left empty so that the next renew_idle_leases renews this claim without waiting for an
  // interval to pass.
  held.renewed_at.reset();
  // Idle time is measured on the steady clock, which a change of the system time does not move.
  held.idle_since = std::chrono::steady_clock::now();
}

void mark_attempt_in_use(NodeRuntimeService& runtime, const AttemptKey& key) {
  std::lock_guard lock(runtime.claimed_lock);
  // Looks the record up without creating one, so a late call for a forgotten attempt leaves
  // nothing behind.
  if (auto held = runtime.held_leases.find(key); held != runtime.held_leases.end())
    held->second.idle_since = std::chrono::steady_clock::now();
}

std::optional<time::UtcTime> keep_granted_lease(NodeRuntimeService& runtime, const AttemptKey& key,
                                                time::UtcTime renewed_at, bool in_use) {
  std::lock_guard lock(runtime.claimed_lock);
  auto it = runtime.claimed_jobs.find(key);
  // The attempt was forgotten while its renewal was on the way; nothing is stored and the caller
  // gets no new end.
  if (it == runtime.claimed_jobs.end()) return std::nullopt;
  auto& execution = it->second.execution;
  auto& held = runtime.held_leases[key];
  const auto steady_now = std::chrono::steady_clock::now();
  held.renewed_at = steady_now;
  // Idle renewals pass false here. If they counted as use, an unused claim would never reach the
  // idle limit.
  if (in_use) held.idle_since = steady_now;
  // The service renews from the moment the request reached it, for the lease length it gave
  // the claim: counted from the moment the request went out, the lease kept here ends no later.
  auto current = time::parse_rfc3339(execution.lease_expires_at);
  const auto granted = renewed_at.plus(held.length);
  // The end moves just forward. With a five-minute length, a renewal sent at 12:03 gives 12:08;
  // one sent at 12:02 but handled later gives 12:07 and changes nothing.
  if (!current || *current < granted) {
    execution.lease_expires_at = time::format_rfc3339(granted);
    execution.expires_at = execution.lease_expires_at;
    current = granted;
  }
  return current;
}

// Sorts the claimed attempts under the lock into those to release and those to renew, then sends
// the requests with the lock free. One time value is used for the whole pass.
void renew_idle_leases(session_broker::SessionBroker& broker, NodeRuntimeService& runtime) {
  std::vector<std::pair<AttemptKey, NodeJobClaim>> idle;
  std::vector<AttemptKey> released;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(runtime.claimed_lock);
    // Drops lease records whose attempt is no longer claimed, before the records are used below.
    for (auto it = runtime.held_leases.begin(); it != runtime.held_leases.end();)
      it = runtime.claimed_jobs.contains(it->first) ? std::next(it) : runtime.held_leases.erase(it);
    for (const auto& [key, claim] : runtime.claimed_jobs) {
      // An attempt renewed within the last interval is left alone, which spares one whose running
      // flow already sends its own heartbeats.
      auto held = runtime.held_leases.find(key);
      if (held != runtime.held_leases.end() && held->second.renewed_at &&
          now - *held->second.renewed_at < runtime.presence_interval)
        continue;
      // Reaching the limit exactly is enough: with a limit of ten minutes, a claim last used ten
      // minutes ago is released.
      if (held != runtime.held_leases.end() && now - held->second.idle_since >= runtime.idle_claim_limit) {
        released.push_back(key);
        continue;
      }
      idle.emplace_back(key, claim);
    }
  }
  // A claim received and never used holds the requester's job no longer than the limit. The
  // input it received and verified stays for the job's next claim, which would otherwise need
  // the requester online to send it all again.
  for (const auto& key : released) {
    auto cancel = find_cancel_flag(runtime, key);
    if (!cancel || (*cancel)->exchange(true)) continue;  // already stopping: its flow forgets it
    {
      std::lock_guard lock(runtime.claimed_lock);
      // Noted before the attempt is forgotten; register_claimed_attempt erases the note when the
      // same attempt is claimed again.
      runtime.released_claims.insert(key);
    }
    release_job_attempt_keeping_input(runtime, key);
  }
  for (const auto& [key, claim] : idle) {
    // The claims were copied earlier, so the flag is read again here: an attempt forgotten or
    // cancelled since then is not renewed. A renewal that fails is left to a later pass.
    if (auto cancel = find_cancel_flag(runtime, key); !cancel || (*cancel)->load()) continue;
    if (auto renewed = renew_lease(LeaseContext{broker, claim}))
      (void)keep_granted_lease(runtime, key, renewed->requested_at, false);
  }
}

Result<NodeClaimOutcome, NodeFailureCode> claim_approved_job(session_broker::SessionBroker& broker,
                                                             NodeRuntimeService& runtime, std::string_view job_id,
                                                             const ClaimSeams& seams) {
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  if (!is_safe_id_str(job_id)) return fail(NodeFailureCode::invalid_request);
  const std::string job_path = "/v1/render-jobs/" + std::string(job_id);
  auto reply = session_broker::authorized_request(broker, "POST", job_path + "/claim",
                                                  {{"Content-Type", "application/json"}}, std::string("{}"));
  if (!reply) {
    // This one error means that an earlier attempt's output needs settling before a new claim;
    // other errors end the call.
    if (reply.error().code != "render_output_reconcile_required") return fail(NodeFailureCode::invalid_request);
    // The last attempt's output is already committed: report it in place of a claim.
    auto current = session_broker::authorized_request(broker, "GET", job_path, {}, std::nullopt);
    if (!current || current->status != 200) return fail(NodeFailureCode::output_send_failed);
    auto attempt = json::read<NodeDataEnvelope<CurrentRenderJobAttempt>>(current->body);
    // The reply must describe this job, still approved, with a real attempt number, since the
    // reconcile request below is made for that number.
    if (!attempt || attempt->data.job_id != job_id || attempt->data.state != "approved" || attempt->data.attempt == 0)
      return fail(NodeFailureCode::output_send_failed);
    BRISEL_TRY(auto outcome, post_reconcile_output(broker, job_id, attempt->data.attempt));
    auto* result = std::get_if<ReconciledOutputResult>(&outcome);
    // An output that is not recoverable is a failure here, whereas reconcile_node_job reports it
    // as an outcome. A recovered one registers no attempt on this device.
    if (!result || !check_reconciled_output(*result, job_id, attempt->data.attempt))
      return fail(NodeFailureCode::output_send_failed);
    NodeClaimOutcome reconciled;
    reconciled.state = "reconciled";
    reconciled.node_job_output = result->node_job_output;
    reconciled.provenance_commitment = result->provenance_commitment;
    return reconciled;
  }
  if (reply->status != 200) return fail(NodeFailureCode::invalid_request);
  auto read = json::read<NodeDataEnvelope<NodeJobClaim>>(reply->body);
  if (!read) return fail(NodeFailureCode::invalid_request);
  const NodeJobClaim claim = std::move(read->data);
  // Taken once and used both to check the claim and to measure the lease length, so the two agree.
  const time::UtcTime received_at = time::system_clock().now();
  if (!check_node_job_claim(claim, received_at)) return fail(NodeFailureCode::invalid_request);

  NodeClaimOutcome claimed;
  claimed.state = "claimed";
  claimed.job_id = claim.node_job_request.job_id;
  claimed.attempt = claim.execution.attempt;
  claimed.operation = claim.node_job_request.operation;
  claimed.requested_by_user_id = claim.node_job_request.requested_by_user_id;
  claimed.approved_by_user_id = claim.node_approval.approved_by_user_id;
  claimed.lease_expires_at = claim.execution.lease_expires_at;

  BRISEL_TRY_VOID(register_claimed_attempt(runtime, claim, seams.rebind));
  // Must follow the registration: renew_idle_leases discards a lease record that has no claimed
  // job.
  hold_claimed_lease(runtime, claim, received_at);
  const AttemptKey key = key_of(claim);
  BRISEL_TRY(auto cancel, find_cancel_flag(runtime, key));

  // A carried-over input is hashed again while the lease is kept alive.
  auto verify = [&]() -> Status<NodeFailureCode> {
    // Copied under the lock so that hashing a large file does not block received_inputs.
    std::optional<ReceivedNodeInput> copy;
    {
      std::lock_guard lock(runtime.received_lock);
      if (auto it = runtime.received_inputs.find(key); it != runtime.received_inputs.end()) copy = it->second;
    }
    // With nothing carried over there is nothing to verify; the input is fetched later by
    // receive_approved_input.
    if (!copy) return {};
    if (cancel->load() || !received_input_matches_claim(*copy, claim))
      return fail(NodeFailureCode::input_receive_failed);
    // A missing check counts as a failed one, so a carried-over input is not accepted unhashed.
    if (!seams.check_ciphertext || !seams.check_ciphertext(copy->ciphertext_path, copy->declaration))
      return fail(NodeFailureCode::input_receive_failed);
    return {};
  };
  const LeaseGranted granted = [&runtime, key](time::UtcTime at) { return keep_granted_lease(runtime, key, at); };
  if (auto verified =
          under_lease_heartbeats(LeaseContext{broker, claim}, runtime.presence_interval, cancel, verify, granted);
      !verified) {
    // The attempt was registered before the check, so a failed check or a lost lease has to take
    // it out again.
    forget_job_attempt(runtime, key);
    return fail(verified.error());
  }
  return claimed;
}

// ---- input receipt ----

namespace {

// Translates the transport into the word used in the receive outcome; whatever is not p2p_turn is
// reported as direct.
std::string committed_transport(P2pTransport transport) {
  return transport == P2pTransport::p2p_turn ? "turn_web_rtc" : "direct_web_rtc";
}

}  // namespace

Result<NodeInputReceiveOutcome, NodeFailureCode> receive_approved_input(
    session_broker::SessionBroker& broker, NodeRuntimeService& runtime, const std::filesystem::path& root,
    const std::string& job_id, std::uint32_t attempt, P2pReceiveDriver* driver) {
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  const AttemptKey key{job_id, attempt};
  BRISEL_TRY(auto claim, find_claimed_job(runtime, key));
  {
    std::lock_guard lock(runtime.received_lock);
    // A repeated call answers from the stored input without a second transfer, provided it still
    // matches the claim.
    if (auto it = runtime.received_inputs.find(key); it != runtime.received_inputs.end()) {
      if (!received_input_matches_claim(it->second, claim)) return fail(NodeFailureCode::input_receive_failed);
      return NodeInputReceiveOutcome{"received", it->second.artifact_id, committed_transport(it->second.transport)};
    }
  }
  BRISEL_TRY(auto cancel, find_cancel_flag(runtime, key));
  // The stored claim is checked again against the present time, because its lease may have run on
  // since it was claimed.
  BRISEL_TRY_VOID(check_node_job_claim(claim, time::system_clock().now()));
  mark_attempt_in_use(runtime, key);

  // Holds a failure until the worker writes the real outcome. It is read after the worker has been
  // joined, so it needs no lock.
  WorkspaceReceiveOutcome received = NodeFailureCode::input_receive_failed;
  auto receive = [&]() -> Status<NodeFailureCode> {
    WorkspaceReceiveContext context;
    context.list_pending = broker_pending_listing(broker);
    context.driver = driver;
    context.service = &runtime;
    received = receive_p2p_into_workspace_for_artifact(context, root, claim.node_job_request.artifact_id,
                                                       RenderJobReference{job_id, claim.execution.attempt}, cancel);
    // Reports success whatever was received, so a failure from the heartbeat function means a lost
    // lease or an exception. The receive's own result is examined afterwards.
    return {};
  };
  const LeaseGranted granted = [&runtime, key](time::UtcTime at) { return keep_granted_lease(runtime, key, at); };
  BRISEL_TRY_VOID(
      under_lease_heartbeats(LeaseContext{broker, claim}, runtime.presence_interval, cancel, receive, granted));
  // Marked again so that the idle time runs from the end of the transfer and not from its start.
  mark_attempt_in_use(runtime, key);

  if (auto* code = std::get_if<NodeFailureCode>(&received)) return fail(*code);
  // Not ready and relay fallback are answers, not failures. Nothing is stored for them, so the
  // command can be called again for the same attempt.
  if (std::holds_alternative<WorkspaceNotPending>(received)) return NodeInputReceiveOutcome{"not_ready", {}, {}};
  if (auto* relay = std::get_if<WorkspaceRelayFallback>(&received))
    return NodeInputReceiveOutcome{"relay_fallback", relay->transfer_id, {}};
  auto& got = std::get<WorkspaceReceived>(received);
  const P2pTransport transport = got.transport == "p2p_turn" ? P2pTransport::p2p_turn : P2pTransport::p2p_direct;
  ReceivedNodeInput input{got.transfer_id, got.declaration, got.ciphertext_path, got.render_job, transport};
  {
    std::lock_guard lock(runtime.received_lock);
    // Stored before success is reported, so a repeated call finds the input here.
    runtime.received_inputs.insert_or_assign(key, input);
  }
  return NodeInputReceiveOutcome{"received", input.artifact_id, committed_transport(transport)};
}

// ---- cancel and reconcile ----

Status<NodeFailureCode> cancel_node_job(session_broker::SessionBroker& broker, NodeRuntimeService& runtime,
                                        const std::string& job_id, std::uint32_t attempt) {
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  const AttemptKey key{job_id, attempt};
  BRISEL_TRY(auto claim, find_claimed_job(runtime, key));
  BRISEL_TRY(auto cancel, find_cancel_flag(runtime, key));
  // Raised before the service is told, so the heartbeat loop stops renewing and does not report a
  // refusal caused by this cancel as a lost lease. The previous value is ignored, which lets a
  // cancel be repeated.
  cancel->exchange(true);
  BRISEL_TRY_VOID(post_failed_transition(LeaseContext{broker, claim}, NodeFailureCode::cancelled));
  // Reached just when the service accepted the transition. If the post fails, the attempt stays
  // registered with its flag raised, and a second cancel can still find it.
  forget_job_attempt(runtime, key);
  return {};
}

// Works from the ids alone and looks up no claimed attempt, so it can also settle one this device
// no longer holds in memory.
Result<NodeReconcileOutcome, NodeFailureCode> reconcile_node_job(session_broker::SessionBroker& broker,
                                                                 NodeRuntimeService& runtime, std::string_view job_id,
                                                                 std::uint32_t attempt) {
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  BRISEL_TRY(auto outcome, post_reconcile_output(broker, job_id, attempt));
  NodeReconcileOutcome out;
  if (std::holds_alternative<OutputNotRecoverable>(outcome)) {
    out.state = "not_recoverable";
    return out;
  }
  auto& result = std::get<ReconciledOutputResult>(outcome);
  // The output must belong to the job and attempt asked for before it is reported as committed.
  BRISEL_TRY_VOID(check_reconciled_output(result, job_id, attempt));
  out.state = "committed";
  out.node_job_output = std::move(result.node_job_output);
  out.provenance_commitment = std::move(result.provenance_commitment);
  return out;
}

}  // namespace brisel::node_runtime
