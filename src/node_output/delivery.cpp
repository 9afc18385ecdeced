/*
 * Delivers a rendered file as an encrypted artifact through calls to the service. The artifact is
 * reserved, the payload is packaged in a work folder for the reserved recipient, and the
 * ciphertext's size and hash are declared. A peer-to-peer send is tried next, and only when it
 * answers relay_fallback are the parts uploaded and committed. The lease travels with each call,
 * the reservation's identifiers tie the steps together, and the payload is hashed again between
 * steps so that a file changed on the way is refused.
 */
#include "node_output/delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "node_output/workspace.hpp"
#include "p2p_signaling/client.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::node_output {

namespace {

namespace et = encrypted_transfer;
using F = NodeOutputFailure;

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. Identifiers of this form can
// stand in a request path without escaping, as artifact_path relies on.
bool is_safe_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The common outcome of the reservation, the declaration and the commit.
Result<std::string, F> lease_bound_call(const et::ServiceCall& call, const std::string& method, const std::string& path,
                                        const session_broker::Headers& headers, std::optional<std::string> body,
                                        std::initializer_list<int> accepted) {
  auto reply = call(method, path, headers, std::move(body), std::size_t{1048576});
  if (!reply) {
    // These two codes mean that the lease or the attempt no longer counts, and they are kept apart
    // from other service failures.
    const std::string& code = reply.error().code;
    return fail(code == "render_lease_expired" || code == "render_attempt_stale" ? F::lease_lost : F::service_failed);
  }
  // Each caller names the statuses it accepts: a reservation must answer 201, while a commit may
  // answer 200 or 201.
  if (std::ranges::find(accepted, static_cast<int>(reply->status)) == accepted.end()) return fail(F::service_failed);
  return std::move(reply->body);
}

std::string artifact_path(const OutputReservation& r) { return "/v1/artifacts/" + r.artifact_id; }

// Reads [offset, offset + length) of the ciphertext, hashing it.
Result<std::string, F> read_part(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  // The file is opened anew for each part, and a link in its place is refused.
  auto fd = platform::open_read_nofollow(path);
  if (!fd) return fail(F::output_changed);
  std::string bytes(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    // pread may return less than was asked, so the rest is read from where it stopped: for 100
    // bytes at offset 500, a first read of 60 is followed by one of 40 at 560. The casts keep the
    // offset arithmetic in 64 bits.
    const ssize_t n = ::pread(fd->get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(F::output_changed);
    }
    if (n == 0) return fail(F::output_changed);  // a short file
    done += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

Status<F> payload_unchanged(const std::filesystem::path& payload, std::string_view sha256) {
  // A payload that cannot be hashed is output_unusable, and one that hashes to something else is
  // output_changed. Both become output_invalid for the node.
  auto digest = et::sha256_regular_file_hex(payload);
  if (!digest) return fail(F::output_unusable);
  if (*digest != sha256) return fail(F::output_changed);
  return {};
}

}  // namespace

session_broker::Headers render_lease_headers(const LeaseContext& lease, bool with_attempt) {
  session_broker::Headers headers{{"X-Brisel-Render-Lease", lease.lease_token}};
  // The attempt header is optional because the reservation sends the attempt number in its body
  // instead.
  if (with_attempt) headers.emplace_back("X-Brisel-Render-Attempt", std::to_string(lease.attempt));
  return headers;
}

Result<OutputReservation, F> reserve_output_artifact(const et::ServiceCall& call, const LeaseContext& lease,
                                                     const std::string& idempotency_key) {
  auto headers = render_lease_headers(lease, false);
  headers.emplace_back("Idempotency-Key", idempotency_key);
  headers.emplace_back("Content-Type", "application/json");
  BRISEL_TRY(std::string body, lease_bound_call(call, "POST", lease.reservation_path, headers,
                                                "{\"attempt\":" + std::to_string(lease.attempt) + "}", {201}));
  auto reservation = read_reservation_reply(body);
  if (!reservation) return fail(F::reply_invalid);
  return std::move(*reservation);
}

Status<F> validate_output_reservation(const OutputReservation& r, const node_runtime::NodeJobRequest& request,
                                      const LeaseContext& lease, time::UtcTime now) {
  const auto lease_end = time::parse_rfc3339(r.lease_expires_at);
  // The reply must repeat what this job already knows, so that a reservation for another job,
  // attempt, revision or user is never filled. Identifiers new to this side only need a valid
  // form. The lease must end strictly after now, while the draft's expiry only has to be a
  // readable time.
  const bool ok = r.schema_version == 1 && r.job_id == request.job_id && r.attempt == lease.attempt &&
                  r.project_id == request.project_id && r.source_revision_id == request.revision_id &&
                  r.recipient.user_id == request.requested_by_user_id && is_safe_id(r.output_revision_id) &&
                  is_safe_id(r.handoff_id) && is_safe_id(r.artifact_id) && is_safe_id(r.recipient.device_id) &&
                  r.approved_at == lease.approved_at && lease_end && *lease_end > now &&
                  time::parse_rfc3339(r.draft_expires_at) && et::validate_transport_key(r.transport_key);
  if (!ok) return fail(F::reply_invalid);
  return {};
}

Status<F> declare_output_artifact(const et::ServiceCall& call, const LeaseContext& lease, const OutputReservation& r,
                                  const NodeOutputPackage& package) {
  auto headers = render_lease_headers(lease, true);
  headers.emplace_back("Content-Type", "application/json");
  // Members in declared order.
  std::string body = R"({"revision":{"source_fingerprint_commitment":)" +
                     nlohmann::json(package.provenance.source_fingerprint_commitment).dump() +
                     R"(,"package_manifest_commitment":)" +
                     nlohmann::json(package.provenance.package_manifest_commitment).dump() +
                     R"(},"artifact":{"ciphertext_bytes":)" + std::to_string(package.ciphertext_bytes) +
                     R"(,"ciphertext_sha256":)" + nlohmann::json(package.ciphertext_sha256).dump() +
                     R"(,"envelope_version":"brisel-age-x25519-v1","recipient_key_version":)" +
                     std::to_string(package.recipient_key_version) + "}}";
  BRISEL_TRY(std::string reply, lease_bound_call(call, "PUT", "/v1/artifact-drafts/" + r.artifact_id + "/declaration",
                                                 headers, std::move(body), {200, 204}));
  if (!read_declaration_reply(reply)) return fail(F::reply_invalid);
  return {};
}

Status<F> upload_output_parts(const et::ServiceCall& call, const LeaseContext& lease, const OutputReservation& r,
                              const NodeOutputPackage& package, const runtime::CancellationToken& cancel) {
  // With 20 bytes and a part size of 8, parts 0, 1 and 2 carry 8, 8 and 4 bytes. A part count of 4
  // would put the last offset at 24, past the end, and is refused.
  for (std::uint32_t index = 0; index < package.part_count; ++index) {
    // Cancellation is seen between parts, so a part already being sent is finished first.
    if (cancel.is_cancelled()) return fail(F::cancelled);
    const std::uint64_t offset = static_cast<std::uint64_t>(index) * package.part_size;
    // This also keeps the unsigned subtraction on the next line from wrapping round to a huge
    // length.
    if (offset >= package.ciphertext_bytes) return fail(F::output_changed);
    const std::uint64_t length = std::min(package.part_size, package.ciphertext_bytes - offset);
    BRISEL_TRY(std::string bytes, read_part(package.ciphertext_path, offset, length));
    auto headers = render_lease_headers(lease, true);
    headers.emplace_back("Content-Type", "application/octet-stream");
    headers.emplace_back("Content-Length", std::to_string(length));
    // The hash is taken before the bytes are moved into the call, and covers this part only.
    headers.emplace_back("X-Brisel-Part-SHA256", digest::sha256_hex(bytes));
    auto reply = call("PUT", artifact_path(r) + "/parts/" + std::to_string(index), headers, std::move(bytes),
                      std::size_t{1048576});
    if (!reply || (reply->status != 200 && reply->status != 204)) return fail(F::service_failed);
  }
  // The file the parts came from is still the package's (up to the package's own limit, above
  // the 4 GiB of a payload).
  auto digest = et::sha256_file_with_cancel(package.ciphertext_path);
  if (!digest || *digest != package.ciphertext_sha256) return fail(F::output_changed);
  std::error_code ec;
  if (std::filesystem::file_size(package.ciphertext_path, ec) != package.ciphertext_bytes || ec)
    return fail(F::output_changed);
  return {};
}

Result<CommittedArtifact, F> commit_output_artifact(const et::ServiceCall& call, const LeaseContext& lease,
                                                    const OutputReservation& r, const std::string& idempotency_key) {
  auto headers = render_lease_headers(lease, true);
  headers.emplace_back("Idempotency-Key", idempotency_key);
  headers.emplace_back("Content-Type", "application/json");
  // The commit has no body: the path names the artifact, and the headers carry the lease, the
  // attempt and the idempotency key.
  BRISEL_TRY(std::string body,
             lease_bound_call(call, "POST", artifact_path(r) + "/commit", headers, std::nullopt, {200, 201}));
  auto committed = read_commit_reply(body);
  if (!committed) return fail(F::reply_invalid);
  return std::move(*committed);
}

bool committed_artifact_matches(const CommittedArtifact& c, const OutputReservation& r, const NodeOutputPackage& p) {
  // The service's answer must agree with both the reservation and the package. The commit time
  // only has to be present, as there is nothing here to compare it with.
  return c.artifact_id == r.artifact_id && c.handoff_id == r.handoff_id && c.revision_id == r.output_revision_id &&
         c.ciphertext_bytes == p.ciphertext_bytes && c.ciphertext_sha256 == p.ciphertext_sha256 &&
         c.envelope_version == p.envelope_version && !c.committed_at.empty();
}

Result<P2pSendOutcome, F> send_node_output_p2p(const et::ServiceCall& call, NodeOutputP2pSender& sender,
                                               const OutputReservation& r, const LeaseContext& lease,
                                               const NodeOutputPackage& package,
                                               const std::filesystem::path& work_folder,
                                               const runtime::CancellationToken& cancel) {
  // Built from job and attempt, so repeating the same attempt sends the same idempotency key: job
  // j1 at attempt 2 gives node-output-p2p-j1-2. The result must also pass is_safe_id, which leaves
  // 110 characters for the job identifier when the attempt has one digit.
  const std::string transfer_id = "node-output-p2p-" + lease.job_id + "-" + std::to_string(lease.attempt);
  // The token becomes a header value, where a space or line break could split or end it.
  const bool token_ok = !lease.lease_token.empty() && lease.lease_token.size() <= 1024 &&
                        std::ranges::none_of(lease.lease_token, [](char c) {
                          return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
                        });
  if (!token_ok || !is_safe_id(transfer_id)) return fail(F::service_failed);
  auto headers = render_lease_headers(lease, true);
  headers.emplace_back("Idempotency-Key", transfer_id);
  headers.emplace_back("Content-Type", "application/json");
  const std::string body = p2p_signaling::serialize_p2p_session_create(
      {r.artifact_id, r.recipient.device_id, p2p_transport::RenderJobReference{lease.job_id, lease.attempt}});
  auto reply = call("POST", "/v1/p2p/sessions", headers, body, std::size_t{1048576});
  if (!reply || (reply->status != 200 && reply->status != 201)) return fail(F::service_failed);
  auto read = p2p_signaling::read_descriptor_envelope(reply->body);
  if (!read) return fail(F::service_failed);
  auto descriptor = p2p_transport::validate_p2p_session_descriptor(std::move(*read));
  if (!descriptor) return fail(F::service_failed);
  const auto& attempt = descriptor->p2p_attempt;
  // The session must name the reserved recipient as peer, be still negotiating, give this side the
  // sending role and refer to this job and artifact. Otherwise the ciphertext could go to the
  // wrong device or under another transfer.
  if (descriptor->peer_device_id != r.recipient.device_id ||
      descriptor->state != p2p_transport::P2pSessionState::negotiating ||
      attempt.role != p2p_transport::P2pTransferRole::sender || attempt.job_id != lease.job_id ||
      attempt.transfer_id != r.artifact_id || attempt.declaration.transfer_id != r.artifact_id)
    return fail(F::service_failed);
  const auto& d = attempt.declaration;
  // A session declared for other ciphertext is a commit_mismatch, which the node reports as
  // output_invalid and not as a failed send.
  if (d.ciphertext_bytes != package.declaration.ciphertext_bytes ||
      d.ciphertext_sha256 != package.declaration.ciphertext_sha256 ||
      d.envelope_version != package.declaration.envelope_version)
    return fail(F::commit_mismatch);
  // The state file lies in the work folder, so it goes away with that folder when the delivery
  // ends.
  return sender.send(*descriptor, package, work_folder / "p2p-state.json", cancel);
}

node_runtime::NodeFailureCode node_failure_code(F failure) {
  using N = node_runtime::NodeFailureCode;
  // Problems with the output itself become output_invalid. The default takes the rest, such as
  // lease_lost, service_failed and reply_invalid, and would also take a failure added without a
  // case of its own.
  switch (failure) {
    case F::output_changed:
    case F::output_unusable:
    case F::commit_mismatch:
    case F::output_record_failed: return N::output_invalid;
    case F::cancelled: return N::cancelled;
    default: return N::output_send_failed;
  }
}

Result<node_runtime::NodeJobOutput, node_runtime::NodeFailureCode> deliver_node_output(
    const DeliveryContext& ctx, const LeaseContext& lease, const node_runtime::NodeJobRequest& request,
    const RenderResult& result, const runtime::CancellationToken& cancel) {
  auto refuse = [](F f) { return fail(node_failure_code(f)); };
  // The lease must belong to this request. For job j1 the reservation path has to be exactly
  // /v1/render-jobs/j1/output-artifact, so the lease token is not sent to any other path.
  if (lease.job_id != request.job_id ||
      lease.reservation_path != "/v1/render-jobs/" + request.job_id + "/output-artifact")
    return refuse(F::reservation_mismatch);
  if (cancel.is_cancelled()) return refuse(F::cancelled);
  // Hashed before the first service call, so an unreadable payload fails without reserving an
  // artifact.
  auto payload_digest = et::sha256_regular_file_hex(result.payload);
  if (!payload_digest) return refuse(F::output_unusable);
  // The reservation and the commit share this key. It depends on job and attempt, as in j1:2, so a
  // new attempt does not repeat the key of an earlier one.
  const std::string key =
      et::artifact_idempotency_key("node-output", lease.job_id + ":" + std::to_string(lease.attempt));

  auto reservation = reserve_output_artifact(ctx.call, lease, key);
  if (!reservation) return refuse(reservation.error());
  if (auto valid = validate_output_reservation(*reservation, request, lease, ctx.clock->now()); !valid)
    return refuse(valid.error());

  auto work = create_node_output_workspace(result.payload, request.request_id);
  if (!work) return refuse(work.error());
  // Every way out from here removes the work folder.
  struct RemoveWork {
    std::filesystem::path folder;
    // Runs on each later return, and the guard is declared only after the folder exists. The
    // package's ciphertext lies under this guard's care, so it must not be needed once the
    // function has returned.
    ~RemoveWork() { remove_node_output_workspace(folder); }
  } remove_work{*work};

  auto package =
      build_node_output_package({request.job_id, request.request_id, request.project_id, request.revision_id},
                                result.payload, result.kind, *reservation, *work, *payload_digest);
  if (!package) return refuse(package.error());
  // Confirms that the packaged payload is still the file on disk before its hashes are declared to
  // the service. The same test follows the declaration, since the file could change during that
  // call.
  if (auto same = payload_unchanged(result.payload, package->payload_sha256); !same) return refuse(same.error());
  if (auto declared = declare_output_artifact(ctx.call, lease, *reservation, *package); !declared)
    return refuse(declared.error());
  if (auto same = payload_unchanged(result.payload, package->payload_sha256); !same) return refuse(same.error());

  // Stands in when the context has no sender. It is declared outside the choice so that the
  // reference stays valid for the whole send.
  RelayOnlyP2pSender relay_only;
  NodeOutputP2pSender& sender = ctx.sender != nullptr ? *ctx.sender : relay_only;
  auto sent = send_node_output_p2p(ctx.call, sender, *reservation, lease, *package, *work, cancel);
  if (!sent) return refuse(sent.error());
  // Any other outcome skips the upload and the commit, and the delivery goes on to its result
  // without asking the service again.
  if (*sent == P2pSendOutcome::relay_fallback) {
    if (auto uploaded = upload_output_parts(ctx.call, lease, *reservation, *package, cancel); !uploaded)
      return refuse(uploaded.error());
    auto committed = commit_output_artifact(ctx.call, lease, *reservation, key);
    if (!committed) return refuse(committed.error());
    // The output is reported only if the service committed the same artifact, size and hash that
    // were packaged here.
    if (!committed_artifact_matches(*committed, *reservation, *package)) return refuse(F::commit_mismatch);
  }
  if (package->ciphertext_bytes == 0) return refuse(F::output_record_failed);
  // The values are given by position, so their order must follow the members of NodeJobOutput.
  node_runtime::NodeJobOutput output{
      1,           request.job_id,           request.request_id,        request.revision_id,
      result.kind, reservation->artifact_id, package->ciphertext_bytes, package->ciphertext_sha256};
  if (ctx.output_commitment != nullptr) {
    auto slot = ctx.output_commitment->lock();
    // The slot is meant for one commitment: a value already there, or a lock marked broken, turns
    // the delivery into output_record_failed. The test must come before the assignment, after
    // which the slot would always look taken.
    const bool taken = slot.poisoned() || slot->has_value();
    *slot = package->provenance.package_manifest_commitment;
    if (taken) return refuse(F::output_record_failed);
  }
  return output;
}

}  // namespace brisel::node_output
