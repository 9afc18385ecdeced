// Our age v1 against the Debian age and age-keygen programs, both ways, through the
// command-line program: sizes around the chunk boundaries, a large file in constant memory,
// each side's identities in the other, and damaged files refused with nothing left behind.
#include <gtest/gtest.h>

#include "run.hpp"
#include "unit/encrypted_transfer/support.hpp"

namespace {

using namespace brisel::testing_support;

// Gives each test both key pairs, ours in ours.key and age-keygen's in age.key, inside a scratch
// folder that also receives the files made on the way. Both sides are run as separate programs, so
// what is compared is files, output and exit statuses, not library calls.
class AgeInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/age") || !std::filesystem::exists("/usr/bin/age-keygen"))
      GTEST_SKIP() << "the Debian age package is not installed";
    auto ours = run({cli_path(), "keygen"});
    ASSERT_EQ(ours.exit_code, 0) << ours.err;
    // Our keygen prints the identity on the first line and the recipient on the second, both ended
    // by a newline. The cut at the first newline splits them, and pop_back takes the last newline
    // off; left on, it would become part of the -r argument.
    our_identity = ours.out.substr(0, ours.out.find('\n'));
    our_recipient = ours.out.substr(ours.out.find('\n') + 1);
    our_recipient.pop_back();
    write_file(scratch / "ours.key", our_identity + "\n");
    auto theirs = run({"/usr/bin/age-keygen", "-o", (scratch / "age.key").string()});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    auto pub = run({"/usr/bin/age-keygen", "-y", (scratch / "age.key").string()});
    their_recipient = pub.out.substr(0, pub.out.find('\n'));
  }
  RunResult run(const std::vector<std::string>& argv) { return run_program(argv, scratch.path()); }

  Scratch scratch;
  std::string our_identity, our_recipient, their_recipient;
};

TEST_F(AgeInterop, BothWaysAcrossChunkBoundaries) {
  // age splits the plaintext into chunks of 65536 bytes, the last of which may be shorter. So
  // 65535 and 65536 fit in one chunk, 65537 needs a second one for a single byte, 6 * 65536 ends
  // exactly on a boundary and 0 still yields one empty final chunk.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 5u * 65536u + 3u, 6u * 65536u, 12u * 65536u, 12u * 65536u + 1u,
                        17u * 65536u + 5u}) {
    const std::string tag = std::to_string(n);
    const auto plain = scratch / ("plain-" + tag);
    write_file(plain, pattern_bytes(n, static_cast<unsigned>(n)));
    // Ours encrypts to age's recipient; age decrypts with its identity.
    ASSERT_EQ(run({cli_path(), "encrypt", "-r", their_recipient, "-o", (scratch / ("ours-" + tag)).string(), plain})
                  .exit_code,
              0);
    auto theirs = run({"/usr/bin/age", "-d", "-i", (scratch / "age.key").string(), "-o",
                       (scratch / ("back-" + tag)).string(), (scratch / ("ours-" + tag)).string()});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(read_file(scratch / ("back-" + tag)), read_file(plain)) << n;
    // age encrypts to our recipient; ours decrypts with an age-keygen file and with our own.
    ASSERT_EQ(run({"/usr/bin/age", "-r", our_recipient, "-o", (scratch / ("age-" + tag)).string(), plain}).exit_code,
              0);
    auto ours = run({cli_path(), "decrypt", "-i", (scratch / "ours.key").string(), "-o",
                     (scratch / ("mine-" + tag)).string(), (scratch / ("age-" + tag)).string()});
    ASSERT_EQ(ours.exit_code, 0) << ours.err;
    EXPECT_EQ(read_file(scratch / ("mine-" + tag)), read_file(plain)) << n;
  }
  // Our identity file in age -i; age-keygen's file in ours.
  write_file(scratch / "p", "hello");
  ASSERT_EQ(run({"/usr/bin/age", "-r", their_recipient, "-o", (scratch / "p.age").string(), (scratch / "p").string()})
                .exit_code,
            0);
  EXPECT_EQ(run({cli_path(), "decrypt", "-i", (scratch / "age.key").string(), "-o", (scratch / "p.out").string(),
                 (scratch / "p.age").string()})
                .exit_code,
            0);
  ASSERT_EQ(
      run({cli_path(), "encrypt", "-r", our_recipient, "-o", (scratch / "q.age").string(), (scratch / "p").string()})
          .exit_code,
      0);
  EXPECT_EQ(run({"/usr/bin/age", "-d", "-i", (scratch / "ours.key").string(), (scratch / "q.age").string()}).out,
            "hello");
}

TEST_F(AgeInterop, LargeFilesInConstantMemory) {
  const auto plain = scratch / "large";
  {
    // The block closes the stream before any program reads the file; otherwise the last buffered
    // bytes could still be missing from it. It holds 256 * 1048576 + 4 = 268435460 bytes.
    std::ofstream out(plain, std::ios::binary);
    const std::string block = pattern_bytes(1 << 20);
    for (int i = 0; i < 256; ++i) out << block;
    out << "tail";
  }
  const auto small = scratch / "small";
  write_file(small, pattern_bytes(1 << 20));
  auto small_run = run({cli_path(), "encrypt", "-r", their_recipient, "-o", (scratch / "small.age").string(), small});
  auto enc = run({cli_path(), "encrypt", "-r", their_recipient, "-o", (scratch / "large.age").string(), plain});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  auto back = run({"/usr/bin/age", "-d", "-i", (scratch / "age.key").string(), "-o", (scratch / "large.back").string(),
                   (scratch / "large.age").string()});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  // Comparing sizes keeps the test from reading two files of 256 MiB into memory; the contents are
  // compared in the chunk boundary test.
  EXPECT_EQ(std::filesystem::file_size(scratch / "large.back"), std::filesystem::file_size(plain));
  // Frees a quarter of a GiB before the next two files of that size are written.
  std::filesystem::remove(scratch / "large.back");
  ASSERT_EQ(run({"/usr/bin/age", "-r", our_recipient, "-o", (scratch / "age.age").string(), plain}).exit_code, 0);
  auto dec = run({cli_path(), "decrypt", "-i", (scratch / "ours.key").string(), "-o", (scratch / "mine").string(),
                  (scratch / "age.age").string()});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(std::filesystem::file_size(scratch / "mine"), std::filesystem::file_size(plain));
  // The same peak memory for 1 MiB as for 256 MiB, give or take 4 MiB.
  EXPECT_LT(enc.max_rss_kib - small_run.max_rss_kib, 4096) << enc.max_rss_kib << " vs " << small_run.max_rss_kib;
  EXPECT_LT(dec.max_rss_kib - small_run.max_rss_kib, 4096) << dec.max_rss_kib;
}

TEST_F(AgeInterop, DamagedFilesAreRefusedAndLeaveNoOutput) {
  const auto plain = scratch / "plain";
  write_file(plain, pattern_bytes(200000));
  ASSERT_EQ(run({"/usr/bin/age", "-r", our_recipient, "-o", (scratch / "good.age").string(), plain}).exit_code, 0);
  ASSERT_EQ(
      run({"/usr/bin/age", "-a", "-r", our_recipient, "-o", (scratch / "armoured.age").string(), plain}).exit_code, 0);
  ASSERT_EQ(run({"/usr/bin/age", "-r", their_recipient, "-o", (scratch / "other.age").string(), plain}).exit_code, 0);
  const std::string good = read_file(scratch / "good.age");
  std::string mac = good;
  // The match starts at the newline, so the MAC text begins 5 characters on and +8 is its fourth
  // character. Flipping a low bit there leaves the length of the header and the whole payload as
  // they were.
  mac[mac.find("\n--- ") + 8] ^= 1;
  std::string payload = good;
  // Lies in the last chunk, which is 3408 bytes long with its tag, so three good chunks come
  // before the damage and a decrypter that writes as it goes has output to take back.
  payload[payload.size() - 100] ^= 1;
  // Seventeen bytes are the 16-byte tag and one byte of ciphertext, so the last chunk is still
  // there but too short to authenticate.
  write_file(scratch / "truncated.age", good.substr(0, good.size() - 17));
  write_file(scratch / "mac.age", mac);
  write_file(scratch / "payload.age", payload);
  // The last chunk holds 200000 - 196608 = 3392 bytes plus a 16-byte tag. Cutting those 3408 bytes
  // leaves three whole chunks that still authenticate, so the loss shows just in the third one not
  // being marked as the last.
  write_file(scratch / "chunk-cut.age", good.substr(0, good.size() - (200000 - 3 * 65536) - 16));
  for (const char* name : {"truncated.age", "mac.age", "payload.age", "chunk-cut.age", "armoured.age", "other.age"}) {
    auto out = scratch / (std::string(name) + ".out");
    auto r = run(
        {cli_path(), "decrypt", "-i", (scratch / "ours.key").string(), "-o", out.string(), (scratch / name).string()});
    EXPECT_EQ(r.exit_code, 1) << name;
    // Damage, armour and a foreign recipient all give this same text, so the caller can't tell
    // from it which check failed.
    EXPECT_EQ(
        r.err,
        R"({"code":"decryption_failed","message":"The encrypted package could not be authenticated or decrypted."})"
        "\n")
        << name;
    EXPECT_FALSE(std::filesystem::exists(out)) << name;
  }
  // And age refuses ours when damaged the same way.
  ASSERT_EQ(run({cli_path(), "encrypt", "-r", their_recipient, "-o", (scratch / "ours.age").string(), plain}).exit_code,
            0);
  std::string ours = read_file(scratch / "ours.age");
  ours[ours.size() - 100] ^= 1;
  write_file(scratch / "ours-bad.age", ours);
  EXPECT_NE(
      run({"/usr/bin/age", "-d", "-i", (scratch / "age.key").string(), (scratch / "ours-bad.age").string()}).exit_code,
      0);
}

}  // namespace
