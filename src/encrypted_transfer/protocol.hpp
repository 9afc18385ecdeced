#pragma once
// The transfer core's service exchanges: the relay upload of ciphertext parts, the upload
// progress reply, the artifact download request, the ranged download of a ciphertext, and the
// device transport key. Each call blocks the calling thread (run it on the blocking pool);
// the service is reached through a `ServiceCall` so that waits and requests can be scripted.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encrypted_transfer/crypto.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/records.hpp"
#include "session_broker/broker.hpp"

namespace brisel::encrypted_transfer {

// One authorized request to the production service: a 2xx status and its body, or the broker's
// failure (its code is all the transfer code looks at). `max_body` bounds the reply body.
using ServiceCall = std::function<session_broker::BrokerResult<session_broker::ServiceResponse>(
    const std::string& method, const std::string& path, const session_broker::Headers& headers,
    std::optional<std::string> body, std::optional<std::size_t> max_body)>;

// Requests through the broker's `authorized_request`.
ServiceCall broker_service_call(std::shared_ptr<session_broker::SessionBroker> broker);

// Blocks for the given time between attempts; tests record instead of sleeping.
using Wait = std::function<void(std::chrono::milliseconds)>;
Wait real_wait();

// ---- relay upload ----------------------------------------------------------------------------

// (completed parts, total parts, completed bytes)
using TransferProgressSink = std::function<void(std::uint32_t, std::uint32_t, std::uint64_t)>;

inline constexpr int max_part_attempts = 7;
inline constexpr int max_parts_in_flight = 4;

std::uint32_t part_count_for(std::uint64_t ciphertext_bytes);
std::uint64_t part_length(std::uint64_t ciphertext_bytes, std::uint32_t index);

struct UploadRequest {
  std::string artifact_id;
  std::filesystem::path ciphertext_path;
  std::uint64_t ciphertext_bytes = 0;
  std::uint32_t part_count = 0;
  std::vector<std::uint32_t> uploaded_parts;  // as the service reported them
  std::shared_ptr<const CancelFlag> cancel;
  TransferProgressSink progress;
};

// Stores every part the service does not hold yet, 4 at a time, each retried on temporary
// service trouble. The first failure stops the upload: no further part or attempt starts, and
// the parts already on their way are waited for before it is returned.
TStatus upload_ciphertext_parts(const UploadRequest& request, const ServiceCall& call, const Wait& wait);

// GET upload-progress, read and checked against the sender's own view of the artifact; the
// stored part indexes on success.
TResult<std::vector<std::uint32_t>> read_upload_progress(const ServiceCall& call, std::string_view artifact_id,
                                                         std::uint64_t ciphertext_bytes, std::uint32_t part_count);
TStatus check_upload_progress(const UploadProgressState& state, std::string_view artifact_id,
                              std::uint64_t ciphertext_bytes, std::uint32_t part_count);

// ---- download --------------------------------------------------------------------------------

// POST download: the artifact's download record for node artifacts.
TResult<NodeArtifactDownload> request_node_artifact_download(const ServiceCall& call, std::string_view artifact_id);

// (pieces done, pieces in all, bytes done, bytes in all)
using DownloadProgress = std::function<void(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t)>;

// Fetches the ciphertext in 8 MiB ranges into a new file, hashing as it writes. A file that
// already exists at the path is left alone ("materialization_failed"); a file this call created
// is removed on any failure.
TStatus download_artifact_ciphertext(const ServiceCall& call, std::string_view artifact_id,
                                     std::uint64_t ciphertext_bytes, std::string_view ciphertext_sha256,
                                     const std::filesystem::path& path, const CancelFlag* cancel = nullptr,
                                     const DownloadProgress& progress = {});

// ---- device transport key ------------------------------------------------------------------

inline constexpr std::uint32_t transport_key_version = 1;

// The page command: makes sure this device holds its transport key (created only when the store
// has none and takes a new one without asking the user to unlock it) and registers its recipient
// with the service.
Result<EnsureTransportKeyReply, TransferFailure> ensure_transport_key_command(session_broker::SessionBroker& broker,
                                                                              const EnsureTransportKeyArgs& args);

// The same with the request path scripted (the broker still provides session and store).
Result<EnsureTransportKeyReply, TransferFailure> ensure_transport_key(session_broker::SessionBroker& broker,
                                                                      const ServiceCall& call);

}  // namespace brisel::encrypted_transfer
