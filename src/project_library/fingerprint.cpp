#include "project_library/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "project_library/errors.hpp"

namespace brisel::project_library {

namespace {

class SystemClock final : public LibraryClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

struct Sample {
  std::uint64_t size;
  struct timespec mtime;
  friend bool operator==(const Sample& a, const Sample& b) {
    return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

std::optional<Sample> sample(FileSystem& fs, const std::filesystem::path& path) {
  auto info = fs.stat(path);
  if (!info) return std::nullopt;
  return Sample{info->size, info->mtime};
}

constexpr std::size_t read_block = 65536;

}  // namespace

LibraryClock& system_library_clock() {
  static SystemClock clock;
  return clock;
}

Result<StableFingerprint, LibraryError> read_stable_project_fingerprint(FileSystem& fs,
                                                                        const std::filesystem::path& path) {
  auto before = fs.stat(path);
  if (!before) return fail(errors::project_unreadable(before.error()));
  auto file = fs.open_read(path);
  if (!file) return fail(errors::project_unreadable(file.error()));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(errors::project_unreadable("SHA-256 is unavailable"));
  }
  std::vector<std::byte> buffer(read_block);
  for (;;) {
    auto n = (*file)->read(buffer);
    if (!n) return fail(errors::project_unreadable(n.error()));
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
  }
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);

  auto after = (*file)->stat();
  if (!after) return fail(errors::project_unreadable(after.error()));
  const Sample a{before->size, before->mtime};
  const Sample b{after->size, after->mtime};
  if (!(a == b)) return fail(errors::project_still_writing());

  static constexpr char hex[] = "0123456789abcdef";
  StableFingerprint out;
  out.sha256.reserve(64);
  for (unsigned char c : digest) {
    out.sha256.push_back(hex[c >> 4]);
    out.sha256.push_back(hex[c & 0x0F]);
  }
  out.size = before->size;
  out.mtime = before->mtime;
  return out;
}

bool wait_for_project_file_to_settle(FileSystem& fs, LibraryClock& clock, const std::filesystem::path& path) {
  std::optional<Sample> previous = sample(fs, path);
  int unchanged_in_a_row = 0;
  for (int interval = 0; interval < settle_max_intervals; ++interval) {
    clock.sleep_for(settle_interval);
    const auto current = sample(fs, path);
    if (!current) return true;
    unchanged_in_a_row = (previous && *previous == *current) ? unchanged_in_a_row + 1 : 0;
    if (unchanged_in_a_row >= 2) return true;
    previous = current;
  }
  return false;
}

}  // namespace brisel::project_library
