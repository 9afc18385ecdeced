/*
 * Bridges the freeze's cancellation token to the atomic flag that the shared file digest polls,
 * and turns the digest's own failures into freeze failures that carry the caller's phase.
 */
#include "local_freeze/freeze_digest.hpp"

#include "core/digest.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;

// The file's SHA-256, the cancel flag checked before every 64 KiB block: unreadable
// invalid_input, cancelled cancelled.
Result<std::string, LocalFreezeFailure> freeze_file_sha256(const fs::path& path, const runtime::CancellationToken& cancel,
                                                           std::string_view phase) {
  digest::CancelFlag flag{cancel.is_cancelled()};
  // The callback holds a reference to the flag, so the registration is declared after it and
  // destroyed before it.
  auto registration = cancel.on_cancel([&flag] { flag.store(true); });
  digest::FileDigestOptions options;
  options.cancel = &flag;
  auto hashed = digest::sha256_file(path, options);
  if (!hashed) {
    const bool cancelled = hashed.error().kind == digest::FileDigestFailure::Kind::cancelled;
    return fail(failure(cancelled ? C::cancelled : C::invalid_input, phase));
  }
  return std::move(hashed->hex);
}

}  // namespace brisel::local_freeze
