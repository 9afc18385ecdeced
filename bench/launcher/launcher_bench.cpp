// Verifying a 256 MiB installer with each signature form, and the status changes of a download
// of 16,384 chunks with the event each one sends (its JSON written as the page gets it).
// BRISEL_BENCH_MIB sets the installer's size (default 256).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "bench_support.hpp"
#include "core/json/json.hpp"
#include "core/minisign.hpp"
#include "launcher/launcher.hpp"
#include "launcher/update.hpp"

namespace {

using brisel::minisign::PublicKey;
using brisel::minisign::Signature;

// Signs the message in one call. The digest argument stays null because Ed25519 does its own
// hashing and accepts no separate digest.
std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
  std::string sig(64, '\0');
  // On entry this tells OpenSSL the room in the buffer, on return the bytes written; an Ed25519
  // signature has 64.
  std::size_t len = sig.size();
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return sig;
}

struct Signed {
  PublicKey key;
  Signature signature;
};

// A key pair made here and a signature of `data` in the chosen form.
Signed sign(const std::string& data, bool prehashed) {
  // Null makes the key generation allocate a new key, which this function owns and frees before it
  // returns.
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(kctx.get());
  EVP_PKEY_keygen(kctx.get(), &pkey);
  Signed out;
  std::size_t len = out.key.key.size();
  EVP_PKEY_get_raw_public_key(pkey, out.key.key.data(), &len);
  out.key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  // The signature names its key by this id, so both sides must carry the same eight bytes.
  out.signature.key_id = out.key.key_id;
  out.signature.prehashed = prehashed;
  std::string message = data;
  // In the prehashed form the signature covers the 64-byte BLAKE2b digest; in the legacy form it
  // covers the whole data.
  if (prehashed) {
    unsigned char digest[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<char*>(digest), n);
  }
  auto sig = ed25519_sign(pkey, message);
  std::copy(sig.begin(), sig.end(), out.signature.signature.begin());
  out.signature.trusted_comment = "timestamp:1 file:installer";
  // The second signature binds the comment to the first: it covers the 64 signature bytes followed
  // by the 26 bytes of comment, so the comment must be set before this line.
  auto global = ed25519_sign(pkey, sig + out.signature.trusted_comment);
  std::copy(global.begin(), global.end(), out.signature.global_signature.begin());
  EVP_PKEY_free(pkey);
  return out;
}

void BM_VerifyInstaller(benchmark::State& state) {
  const bool prehashed = state.range(0) == 1;
  // The size is given in MiB and shifted to bytes: 256 << 20 is 268,435,456.
  const std::string installer(brisel::bench::env_size("BRISEL_BENCH_MIB", 256) << 20, '\x5a');
  const Signed s = sign(installer, prehashed);
  for (auto _ : state) {
    auto ok = brisel::minisign::verify(s.key, s.signature, installer);
    // An error reported here is counted by the shared reporter, which makes the program exit with
    // status 1.
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetLabel(prehashed ? "prehashed" : "legacy");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(installer.size()));
}
// Argument 1 selects the prehashed form and 0 the legacy one. The count is fixed at three
// iterations because each one goes through the whole installer.
BENCHMARK(BM_VerifyInstaller)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DownloadProgress(benchmark::State& state) {
  using namespace brisel::launcher;
  // 16,384 chunks of 16,384 bytes come to 256 MiB.
  constexpr std::uint64_t chunks = 16384, chunk = 16384;
  for (auto _ : state) {
    // A new state for each iteration makes every simulated download begin from the initial status.
    LauncherState launcher(initial_launcher_status("0.1.7"), std::nullopt, false);
    std::size_t sent = 0;
    auto emit = [&sent](const LauncherSnapshot& s) { sent += brisel::json::write_compact(s).size(); };
    std::uint64_t received = 0;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      // Adding the chunk first lets the last step report the full total; the half is reached at i
      // = 8191.
      received += chunk;
      auto p = progress_percent(received, chunks * chunk);
      set_launcher_status(launcher,
                          {LauncherPhase::downloading, "Downloading update",
                           "The signed installer package is being verified\u2026", p, false, false},
                          emit);
    }
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_DownloadProgress)->Unit(benchmark::kMillisecond);

}  // namespace

BRISEL_BENCHMARK_MAIN();
