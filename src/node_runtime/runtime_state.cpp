// The node runtime service's lookups and the release of one claimed attempt.

#include <algorithm>
#include <utility>

#include "node_records/safe_removal.hpp"
#include "workspace_receive/workspace_receive.hpp"

namespace brisel::node_runtime {

// Hands out a copy of the claim, so the caller can go on using it after the lock is gone. The
// released claims are looked up under the same lock, which keeps the two lookups consistent.
Result<NodeJobClaim, NodeFailureCode> find_claimed_job(NodeRuntimeService& runtime, const AttemptKey& key) {
  std::lock_guard lock(runtime.claimed_lock);
  auto it = runtime.claimed_jobs.find(key);
  if (it == runtime.claimed_jobs.end())
    return fail(runtime.released_claims.contains(key) ? NodeFailureCode::claim_released
                                                      : NodeFailureCode::invalid_request);
  return it->second;
}

Result<CancelFlag, NodeFailureCode> find_cancel_flag(NodeRuntimeService& runtime, const AttemptKey& key) {
  std::lock_guard lock(runtime.cancel_lock);
  auto it = runtime.cancel_flags.find(key);
  if (it == runtime.cancel_flags.end()) return fail(NodeFailureCode::invalid_request);
  return it->second;
}

// Removes the folder holding the ciphertext, with that folder's parent as the root of the removal.
// "w/a/in.bin" removes "w/a" under "w"; "a/in.bin" leaves an empty root and is refused, as is a
// file directly under "/".
Status<NodeFailureCode> remove_input_folder(const ReceivedNodeInput& input) {
  const std::filesystem::path folder = input.ciphertext_path.parent_path();
  if (folder.empty() || !folder.has_filename()) return fail(NodeFailureCode::cleanup_failed);
  const std::filesystem::path root = folder.parent_path();
  if (root.empty() || root == folder) return fail(NodeFailureCode::cleanup_failed);
  return remove_directory_safely(root, folder);
}

namespace {

// Takes the attempt's claim and cancel flag away, and hands back the input received for it.
std::optional<ReceivedNodeInput> take_job_attempt(NodeRuntimeService& runtime, const AttemptKey& key) {
  {
    // Each lock is released before the next is taken, so no two are held together here.
    std::lock_guard lock(runtime.claimed_lock);
    runtime.claimed_jobs.erase(key);
  }
  {
    std::lock_guard lock(runtime.cancel_lock);
    runtime.cancel_flags.erase(key);
  }
  std::optional<ReceivedNodeInput> received;
  std::lock_guard lock(runtime.received_lock);
  if (auto it = runtime.received_inputs.find(key); it != runtime.received_inputs.end()) {
    received = std::move(it->second);
    runtime.received_inputs.erase(it);
  }
  return received;
}

}  // namespace

// Drops both copies an attempt can have, the received and the retained one. Folder removal is best
// effort: its failure is ignored and the entries are gone all the same.
void forget_job_attempt(NodeRuntimeService& runtime, const AttemptKey& key) {
  if (auto received = take_job_attempt(runtime, key)) (void)remove_input_folder(*received);
  auto retained = runtime.retained_inputs.lock();
  if (retained.poisoned()) return;
  if (auto it = retained->find(key); it != retained->end()) {
    const ReceivedNodeInput input = std::move(it->second);
    retained->erase(it);
    (void)remove_input_folder(input);
  }
}

void release_job_attempt_keeping_input(NodeRuntimeService& runtime, const AttemptKey& key) {
  auto received = take_job_attempt(runtime, key);
  if (!received) return;
  auto retained = runtime.retained_inputs.lock();
  // With the retained map unusable nothing could find the input again, so its folder goes too.
  if (retained.poisoned()) {
    (void)remove_input_folder(*received);
    return;
  }
  // The input is passed as a copy, so it is still whole for the exchange below when the key is
  // already taken.
  auto [it, inserted] = retained->try_emplace(key, *received);
  if (inserted) return;
  // An older copy of the same attempt's input gives way to the one the claim verified.
  const ReceivedNodeInput older = std::exchange(it->second, std::move(*received));
  // Both entries may name the same file; removing the older folder would then delete the input
  // just kept.
  if (!std::equal(older.ciphertext_path.begin(), older.ciphertext_path.end(), it->second.ciphertext_path.begin(),
                  it->second.ciphertext_path.end()))
    (void)remove_input_folder(older);
}

}  // namespace brisel::node_runtime
