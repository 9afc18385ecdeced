/*
 * Checks SHA-256 over memory, over a stream and over files, together with the hex text form of a
 * digest. Two published digests anchor the in-memory function, which then serves as the reference
 * for the streamed and file results. The file tests write patterned data into a temporary
 * directory and also pin the progress calls, cancellation and the kinds of failure.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace brisel::digest {
namespace {

constexpr const char* empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Owns a fresh directory for one test and deletes it with its contents when the test ends, also
// when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brisel-digest-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the string's own writable buffer.
    // path_ takes a copy that outlives tmpl.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path file(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 251 term keeps the data from repeating every 256 bytes: byte 0 is 0 and byte 256 is 1,
  // where i * 131 alone would give 0 for both.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST(Digest, KnownVectorsAndStreamingAgree) {
  EXPECT_EQ(sha256_hex(std::string_view{}), empty_sha256);
  EXPECT_EQ(sha256_hex("abc"), abc_sha256);

  std::string data = pattern(100'000);
  Sha256 streamed;
  // 7,777 is not a multiple of SHA-256's 64-byte block, so the hasher must carry a partial block
  // between updates. The thirteenth and last piece is shorter, because substr stops at the end of
  // the data.
  for (std::size_t at = 0; at < data.size(); at += 7'777) streamed.update(std::string_view(data).substr(at, 7'777));
  EXPECT_EQ(streamed.finish_hex(), sha256_hex(data));
  // After finishing, the hasher starts over.
  streamed.update("abc");
  EXPECT_EQ(streamed.finish_hex(), abc_sha256);
}

TEST(Digest, HexCheckAcceptsOnlyLowerCaseSha256Text) {
  EXPECT_TRUE(is_sha256_hex(abc_sha256));
  auto parsed = parse_sha256_hex(abc_sha256);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_hex(*parsed), abc_sha256);
  std::string upper = abc_sha256;
  upper[0] = 'B';
  // In order: one upper-case digit, 63 digits, 65 digits, a non-hex letter in last place, and
  // empty text.
  for (const std::string& bad : {upper, std::string(abc_sha256).substr(1), std::string(abc_sha256) + "0",
                                 std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(is_sha256_hex(bad)) << bad;
  }
}

TEST(Digest, FilesHashInBlocksAcrossBlockBoundaries) {
  TempDir dir;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, file_block_size, file_block_size + 1, 3 * file_block_size + 12'345}) {
    SCOPED_TRACE(size);
    std::string content = pattern(size);
    auto path = dir.file("f" + std::to_string(size), content);
    std::size_t blocks = 0;
    auto got = sha256_file(path, {.progress = [&](std::uint64_t) { ++blocks; }});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->hex, sha256_hex(content));
    EXPECT_EQ(got->bytes, size);
    // This is the size divided by the block size, rounded up: no progress call for an empty file,
    // one for a single byte and two for a block plus one byte.
    EXPECT_EQ(blocks, (size + file_block_size - 1) / file_block_size);
  }
}

TEST(Digest, CancelStopsBeforeTheNextBlockAndIsNotAnIoError) {
  TempDir dir;
  auto path = dir.file("big", pattern(4 * file_block_size));

  CancelFlag cancel{false};
  std::uint64_t hashed = 0;
  // The callback sets the flag during the first of four blocks. The call must then fail, with
  // progress having reported one block.
  auto got = sha256_file(path, {.cancel = &cancel, .progress = [&](std::uint64_t n) {
                                  hashed = n;
                                  cancel = true;  // another thread would do this
                                }});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FileDigestFailure::Kind::cancelled);
  EXPECT_EQ(hashed, file_block_size);

  // A flag set beforehand cancels the call too, and progress may be left out of the options.
  CancelFlag already{true};
  auto before = sha256_file(path, {.cancel = &already});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, FileDigestFailure::Kind::cancelled);

  auto missing = sha256_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileDigestFailure::Kind::open_failed);
  EXPECT_EQ(missing.error().error, ENOENT);

  // On Linux a directory can be opened for reading but not read, so the failure is read_failed and
  // not open_failed.
  auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FileDigestFailure::Kind::read_failed);
}

}  // namespace
}  // namespace brisel::digest
