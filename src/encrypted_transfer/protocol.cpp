#include "encrypted_transfer/protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "core/digest.hpp"
#include "platform/safe_fs.hpp"
#include "session_broker/requests.hpp"

namespace brisel::encrypted_transfer {

namespace fs = std::filesystem;
using session_broker::Headers;

ServiceCall broker_service_call(std::shared_ptr<session_broker::SessionBroker> broker) {
  return [broker](const std::string& method, const std::string& path, const Headers& headers,
                  std::optional<std::string> body, std::optional<std::size_t> max_body) {
    return session_broker::authorized_request(*broker, method, path, headers, std::move(body), max_body);
  };
}

Wait real_wait() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::uint32_t part_count_for(std::uint64_t bytes) {
  return static_cast<std::uint32_t>((bytes + part_size - 1) / part_size);
}

std::uint64_t part_length(std::uint64_t bytes, std::uint32_t index) {
  const std::uint64_t start = static_cast<std::uint64_t>(index) * part_size;
  return std::min(part_size, bytes - start);
}

// ---- relay upload ----------------------------------------------------------------------------

namespace {

// The bound of a reply that carries no ciphertext (an error envelope, a part's receipt).
constexpr std::uint64_t error_reply_bytes = 65536;

bool is_retryable(std::string_view code) {
  return code == "artifact_storage_unavailable" || code == "server_unavailable";
}

TResult<std::string> read_ciphertext_part(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(failures::ciphertext_changed());
  std::string bytes(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(failures::ciphertext_changed());
    got += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

// Shared by the upload and its part workers. The workers are joined before the upload returns,
// so no part is sent once its upload has answered.
struct UploadState {
  std::mutex mutex;
  std::vector<std::uint32_t> pending;  // ascending, taken from the front
  std::size_t next = 0;
  std::uint32_t completed_parts = 0;
  std::uint64_t completed_bytes = 0;
  std::optional<TransferFailure> failure;
  bool stopped = false;  // a part failed: no further part or attempt starts
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

TStatus send_part(const UploadRequest& request, std::uint32_t index, const ServiceCall& call, const Wait& wait,
                  UploadState& state) {
  if (request.cancel && request.cancel->load()) return fail(failures::cancelled());
  const std::uint64_t length = part_length(request.ciphertext_bytes, index);
  BRISEL_TRY(std::string bytes,
             read_ciphertext_part(request.ciphertext_path, static_cast<std::uint64_t>(index) * part_size, length));
  const std::string sha = digest::sha256_hex(bytes);
  BRISEL_TRY(std::string artifact, parse_service_identifier(request.artifact_id));
  const std::string path = "/v1/artifacts/" + artifact + "/parts/" + std::to_string(index);
  const Headers headers{{"Content-Type", "application/octet-stream"},
                        {"Content-Length", std::to_string(length)},
                        {"X-Brisel-Part-SHA256", sha}};
  for (int attempt = 0; attempt < max_part_attempts; ++attempt) {
    auto reply = call("PUT", path, headers, bytes, std::size_t{error_reply_bytes});
    if (reply) return {};
    if (!is_retryable(reply.error().code) || attempt == max_part_attempts - 1)
      return fail(wrap_transfer_outcome_unknown(reply.error().code));
    // An upload that is over (another part failed, or the send was cancelled) retries nothing.
    if (state.is_stopped() || (request.cancel && request.cancel->load())) return fail(failures::outcome_unknown());
    wait(std::chrono::milliseconds(500LL << attempt));
    if (state.is_stopped() || (request.cancel && request.cancel->load())) return fail(failures::outcome_unknown());
  }
  return fail(failures::outcome_unknown());
}

// One part worker: takes parts until none is left or the upload stopped.
void run_part_worker(UploadState& state, const UploadRequest& request, const ServiceCall& call, const Wait& wait) {
  for (;;) {
    std::uint32_t index = 0;
    {
      std::lock_guard lock(state.mutex);
      if (state.stopped || state.next >= state.pending.size()) return;
      index = state.pending[state.next++];
    }
    TStatus part;
    try {
      part = send_part(request, index, call, wait, state);
    } catch (...) {
      part = fail(failures::ciphertext_changed());
    }
    std::lock_guard lock(state.mutex);
    if (state.stopped) return;  // another part failed first; its failure is the upload's
    if (!part) {
      state.failure = part.error();
      state.stopped = true;
      return;
    }
    state.completed_parts += 1;
    state.completed_bytes += part_length(request.ciphertext_bytes, index);
    if (request.progress) request.progress(state.completed_parts, request.part_count, state.completed_bytes);
  }
}

}  // namespace

TStatus upload_ciphertext_parts(const UploadRequest& request, const ServiceCall& call, const Wait& wait) {
  UploadState state;
  std::set<std::uint32_t> stored;
  for (std::uint32_t i : request.uploaded_parts) {
    if (i >= request.part_count || !stored.insert(i).second) return fail(failures::invalid_response());
    state.completed_parts += 1;
    state.completed_bytes += part_length(request.ciphertext_bytes, i);
  }
  for (std::uint32_t i = 0; i < request.part_count; ++i)
    if (!stored.contains(i)) state.pending.push_back(i);
  if (request.progress) request.progress(state.completed_parts, request.part_count, state.completed_bytes);

  const std::size_t wanted = std::min<std::size_t>(max_parts_in_flight, state.pending.size());
  {
    // The workers live in this scope: leaving it, by return or exception, joins them.
    std::vector<std::jthread> workers;
    workers.reserve(wanted);
    try {
      for (std::size_t w = 0; w < wanted; ++w)
        workers.emplace_back([&state, &request, &call, &wait] { run_part_worker(state, request, call, wait); });
    } catch (const std::system_error&) {
      // Fewer workers than wanted still upload every part; none at all is a failed upload.
      if (workers.empty()) return fail(failures::outcome_unknown());
    }
  }
  if (state.failure) return fail(*state.failure);
  if (state.next < state.pending.size()) return fail(failures::outcome_unknown());
  struct stat st {};
  if (::stat(request.ciphertext_path.c_str(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != request.ciphertext_bytes)
    return fail(failures::ciphertext_changed());
  if (request.cancel && request.cancel->load()) return fail(failures::cancelled());
  return {};
}

TStatus check_upload_progress(const UploadProgressState& state, std::string_view artifact_id,
                              std::uint64_t ciphertext_bytes, std::uint32_t part_count) {
  if (state.schema_version != 1 || state.artifact_id != artifact_id || state.ciphertext_bytes != ciphertext_bytes ||
      state.total_parts != part_count)
    return fail(failures::invalid_response());
  std::set<std::uint32_t> seen;
  for (std::uint32_t i : state.uploaded_parts)
    if (i >= state.total_parts || !seen.insert(i).second) return fail(failures::invalid_response());
  return {};
}

TResult<std::vector<std::uint32_t>> read_upload_progress(const ServiceCall& call, std::string_view artifact_id,
                                                         std::uint64_t ciphertext_bytes, std::uint32_t part_count) {
  BRISEL_TRY(std::string id, parse_service_identifier(artifact_id));
  auto reply = call("GET", "/v1/artifacts/" + id + "/upload-progress", {}, std::nullopt, std::size_t{1048576});
  if (!reply) return fail(wrap_transfer_outcome_unknown(reply.error().code));
  BRISEL_TRY(UploadProgressEnvelope envelope, parse_upload_progress_response(reply->body));
  BRISEL_TRY_VOID(check_upload_progress(envelope.data, artifact_id, ciphertext_bytes, part_count));
  return std::move(envelope.data.uploaded_parts);
}

// ---- download --------------------------------------------------------------------------------

TResult<NodeArtifactDownload> request_node_artifact_download(const ServiceCall& call, std::string_view artifact_id) {
  BRISEL_TRY(std::string id, parse_service_identifier(artifact_id));
  auto reply = call("POST", "/v1/artifacts/" + id + "/download", {}, std::nullopt, std::size_t{1048576});
  if (!reply) return fail(wrap_transfer_outcome_unknown(reply.error().code));
  BRISEL_TRY(auto envelope, parse_node_artifact_download_response(reply->body));
  return std::move(envelope.data);
}

namespace {
// A piece goes to the file in writes of this size. The page cache takes the memory for a write's
// new pages in blocks sized by the write: small blocks come from the memory the kernel freed
// last, while one 8 MiB write asks for its largest blocks, which a virtual machine may have
// handed back to its host and must then fault in again page by page (there an 8 MiB write ran
// at a tenth of the speed of 32 KiB ones, and 512 KiB ones at half). Where large blocks are at
// hand, the extra calls cost about a millisecond per piece.
constexpr std::size_t write_slice_bytes = std::size_t{32} << 10;
// From this size on a piece's write and its hashing run side by side.
constexpr std::size_t parallel_write_bytes = std::size_t{1} << 20;
}  // namespace

TStatus download_artifact_ciphertext(const ServiceCall& call, std::string_view artifact_id,
                                     std::uint64_t ciphertext_bytes, std::string_view ciphertext_sha256,
                                     const fs::path& path, const CancelFlag* cancel, const DownloadProgress& progress) {
  if (ciphertext_bytes == 0 || ciphertext_bytes > max_ciphertext_bytes) return fail(failures::integrity_mismatch());
  BRISEL_TRY(std::string id, parse_service_identifier(artifact_id));
  const std::string content = "/v1/artifacts/" + id + "/content";
  auto out = platform::create_new_file(path);
  if (!out) return fail(failures::creation_failed(out.error().error_number));

  const auto pieces = part_count_for(ciphertext_bytes);
  auto attempt = [&]() -> TStatus {
    digest::Sha256 hash;
    std::uint64_t next = 0;
    if (progress) progress(0, pieces, 0, ciphertext_bytes);
    while (next < ciphertext_bytes) {
      if (cancel && cancel->load()) return fail(failures::cancelled());
      const std::uint64_t last = std::min(ciphertext_bytes - 1, next + part_size - 1);
      const std::string range = "bytes=" + std::to_string(next) + "-" + std::to_string(last);
      // The body is bounded by the piece asked for, and never below what an error reply may
      // take (a short last piece would otherwise cut off a 503 or an expired token's 401): a
      // longer reply is refused as it arrives, and a piece's exact length is checked below.
      const std::uint64_t want = last + 1 - next;
      const std::uint64_t bound = std::max<std::uint64_t>(want, error_reply_bytes);
      auto reply = call("GET", content, {{"Range", range}}, std::nullopt, static_cast<std::size_t>(bound));
      if (!reply) {
        if (reply.error().code == "response_too_large") return fail(failures::integrity_mismatch());
        return fail(wrap_transfer_outcome_unknown(reply.error().code));
      }
      std::uint64_t expected = 0;
      if (reply->status == 206)
        expected = want;
      else if (reply->status == 200 && next == 0 && last + 1 == ciphertext_bytes)
        expected = ciphertext_bytes;
      else
        return fail(failures::integrity_mismatch());
      if (reply->body.size() != expected) return fail(failures::integrity_mismatch());
      // The piece, whole and checked, is appended and hashed before the next one is asked for;
      // a large piece's write runs on a helper thread beside its hashing, both over the one
      // body in memory.
      const std::string& body = reply->body;
      // The write's result is the system's error number (0 when every byte went): the helper
      // thread's errno is its own, so it travels back by value.
      auto write_body = [fd = out->get(), &body]() -> int {
        const char* data = body.data();
        std::size_t left = body.size();
        while (left > 0) {
          ssize_t n = ::write(fd, data, std::min(left, write_slice_bytes));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errno;
          if (n == 0) return EIO;
          data += n;
          left -= static_cast<std::size_t>(n);
        }
        return 0;
      };
      int write_error = 0;
      if (body.size() >= parallel_write_bytes) {
        std::thread writer;
        try {
          writer = std::thread([&] { write_error = write_body(); });
        } catch (const std::system_error&) {  // no thread to be had: write, then hash
          write_error = write_body();
        }
        hash.update(body);
        if (writer.joinable()) writer.join();
      } else {
        write_error = write_body();
        hash.update(body);
      }
      if (write_error != 0) return fail(failures::storage_write_failed(write_error));
      next = last + 1;
      if (progress)
        progress(static_cast<std::uint32_t>((next + part_size - 1) / part_size), pieces, next, ciphertext_bytes);
    }
    if (hash.finish_hex() != ciphertext_sha256) return fail(failures::integrity_mismatch());
    if (::close(out->release()) != 0) return fail(failures::storage_write_failed(errno));
    return {};
  };
  auto status = attempt();
  if (!status) {
    out->reset();
    std::error_code ec;
    fs::remove(path, ec);
  }
  return status;
}

// ---- device transport key ------------------------------------------------------------------

namespace {

// Key creation is serialised per credential name, so that two overlapping calls never store
// one key and register another.
std::mutex& creation_lock(const std::string& name) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(table_lock);
  auto& m = locks[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Result<EnsureTransportKeyReply, TransferFailure> ensure_transport_key(session_broker::SessionBroker& broker,
                                                                      const ServiceCall& call) {
  auto session = broker.current_session();
  if (!session) return fail(wrap_transfer_outcome_unknown(session.error().code));
  const std::string device_id = session->device.id;
  BRISEL_TRY(std::string name, transport_key_credential_name(broker.environment(), device_id, transport_key_version));

  std::optional<age::Identity> identity;
  {
    std::lock_guard lock(creation_lock(name));
    auto stored = broker.credential_store().read_credential(name);
    if (stored) {
      WipedText text{std::move(*stored)};
      identity = age::parse_identity(text.text);
      if (!identity) return fail(failures::transport_key_unavailable());
    } else if (stored.error().code == "credential_not_found") {
      // A locked keyring would hold the store below on its unlock prompt until somebody answers
      // it, and this call (the page's start-up sync, say) with it. Locked, the key is as
      // unavailable as a stored key that is locked; the next call after the unlock creates it.
      if (!broker.credential_store().writable_without_prompt()) return fail(failures::transport_key_unavailable());
      identity = age::generate_identity();
      WipedText text{age::identity_text(*identity)};
      auto written = broker.credential_store().write_credential(name, text.text);
      if (!written) return fail(wrap_transfer_outcome_unknown(written.error().code));
    } else {
      return fail(failures::transport_key_unavailable());
    }
  }
  const std::string recipient = age::recipient_text(age::recipient_of(*identity));
  identity->wipe();

  BRISEL_TRY(std::string device, parse_service_identifier(device_id));
  DraftTransportKey body{std::string(transport_key_algorithm), std::string(envelope_version), transport_key_version,
                         recipient};
  std::string encoded;
  try {
    encoded = json::write_compact(body);
  } catch (...) {
    return fail(failures::invalid_response());
  }
  auto reply = call("PUT", "/v1/devices/" + device + "/transport-key", {{"Content-Type", "application/json"}},
                    std::move(encoded), std::size_t{1048576});
  if (!reply) return fail(wrap_transfer_outcome_unknown(reply.error().code));
  return TransportKeyRegistration{device_id, transport_key_version, std::string(transport_key_algorithm),
                                  std::string(envelope_version)};
}

Result<EnsureTransportKeyReply, TransferFailure> ensure_transport_key_command(session_broker::SessionBroker& broker,
                                                                              const EnsureTransportKeyArgs&) {
  try {
    ServiceCall call = [&broker](const std::string& method, const std::string& path, const Headers& headers,
                                 std::optional<std::string> body, std::optional<std::size_t> max_body) {
      return session_broker::authorized_request(broker, method, path, headers, std::move(body), max_body);
    };
    return ensure_transport_key(broker, call);
  } catch (const std::exception& e) {
    return fail(transfer_task_stopped(e.what()));
  }
}

}  // namespace brisel::encrypted_transfer
