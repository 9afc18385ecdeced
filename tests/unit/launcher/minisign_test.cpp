// Our minisign verification against signatures made by the reference program, which also
// judges every altered signature the same way.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/minisign.hpp"
#include "e2e/launcher/minisign_tool.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::minisign {
namespace {

namespace fs = std::filesystem;
using testing::MinisignTool;

// Signs a file with the minisign program and checks that our decoder and verifier reach the same
// verdict as that program, for intact and altered signatures. Keys and signatures are whole
// minisign texts wrapped in a further layer of base64, which this encoder adds before they are
// decoded. Two line helpers make the altered texts, and the fixture creates two key pairs and the
// data, held both as a file for the tool and in memory for our code. The parsing test uses a fixed
// key and runs without the tool.
std::string base64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The index counts from zero, and at() throws if the text has too few lines.
  lines.at(index) = line;
  std::string out;
  // Each line gets a line feed, so the result ends with one even if the input did not.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Flips one bit in the decoded bytes and encodes them again, so the line remains valid base64 of
// the same length and only its content is wrong. The byte index must lie within the decoded data.
std::string flip_in_base64_line(const std::string& text, std::size_t index, std::size_t byte) {
  std::istringstream in(text);
  std::string line;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, line);
  auto raw = base64::decode(line);
  EXPECT_TRUE(raw);
  (*raw)[byte] ^= 0x01;
  return replace_line(text, index, base64(*raw));
}

class MinisignInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the empty pointers are not used.
    if (!MinisignTool::available()) GTEST_SKIP() << "minisign is not installed";
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "minisign-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<platform::TempDir>(std::move(*dir));
    tool_ = std::make_unique<MinisignTool>(dir_->path() / "a");
    other_ = std::make_unique<MinisignTool>(dir_->path() / "b");
    ASSERT_TRUE(tool_->ok() && other_->ok());
    data_ = dir_->path() / "installer.bin";
    std::string bytes = "#!/bin/sh\necho installed\n";
    // Since 7 is odd, i * 7 runs through all 256 byte values, zero included, so verification can't
    // depend on text.
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7));
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // tool signs it.
    std::ofstream(data_, std::ios::binary) << bytes;
    bytes_ = bytes;
  }
  // Declared before the tools and so destroyed after them; their folders lie inside it.
  std::unique_ptr<platform::TempDir> dir_;
  std::unique_ptr<MinisignTool> tool_, other_;
  fs::path data_;
  std::string bytes_;
};

TEST_F(MinisignInterop, OurVerdictAgreesWithTheReferenceOnEveryCase) {
  auto key = decode_public_key(base64(tool_->public_key_file()));
  ASSERT_TRUE(key) << key.error();
  auto wrong_key = decode_public_key(base64(other_->public_key_file()));
  ASSERT_TRUE(wrong_key);

  // Both signature kinds are covered: legacy signs the data itself, the other a hash of it.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto signed_text = tool_->sign(data_, legacy);
    ASSERT_TRUE(signed_text);
    auto sig = decode_signature(base64(*signed_text));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);

    struct Case {
      const char* what;
      std::string signature_text;
      bool valid;
    };
    const Case cases[] = {
        {"as made", *signed_text, true},
        {"edited untrusted comment", replace_line(*signed_text, 0, "untrusted comment: edited"), true},
        {"edited trusted comment", replace_line(*signed_text, 2, "trusted comment: timestamp:2 file:installer"), false},
        {"flipped signature byte", flip_in_base64_line(*signed_text, 1, 20), false},
        {"flipped key id", flip_in_base64_line(*signed_text, 1, 3), false},
        {"flipped global signature byte", flip_in_base64_line(*signed_text, 3, 5), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(tool_->verifies(data_, c.signature_text, tool_->pub()), c.valid);
      auto parsed = decode_signature(base64(c.signature_text));
      // A signature that fails to parse counts as refused, since the tool too gives a single yes
      // or no.
      const bool ours = parsed && verify(*key, *parsed, bytes_).has_value();
      EXPECT_EQ(ours, c.valid);
    }

    // Flipped data byte and the wrong key.
    std::string tampered = bytes_;
    tampered[100] ^= 0x40;
    EXPECT_FALSE(verify(*key, *sig, tampered));
    // The signature is intact here; it must fail only because it belongs to the other key pair.
    EXPECT_FALSE(verify(*wrong_key, *sig, bytes_));
    EXPECT_FALSE(tool_->verifies(data_, *signed_text, other_->pub()));
    EXPECT_TRUE(verify(*key, *sig, bytes_)) << verify(*key, *sig, bytes_).error();
  }
}

TEST(MinisignParsing, MalformedInputIsAClearError) {
  // The bare key line is accepted both with and without the comment line above it.
  const std::string pub_line = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  EXPECT_TRUE(parse_public_key("untrusted comment: minisign public key\n" + pub_line + "\n"));
  EXPECT_TRUE(parse_public_key(pub_line));
  struct Case {
    std::string base64_text;
    const char* starts;
  };
  // The outer base64 must be exact: even a line feed after it is refused, and so is an extra line
  // inside the decoded text.
  const Case keys[] = {
      {"not base64!", "invalid minisign public key: invalid base64"},
      {"QUJD", "invalid minisign public key: "},  // "ABC"
      {base64("untrusted comment: x\n" + pub_line.substr(0, 40) + "\n"), "invalid minisign public key: "},
      {base64("untrusted comment: x\n" + pub_line + "\nextra\n"), "invalid minisign public key: unexpected text"},
      {base64(pub_line) + "\n", "invalid minisign public key: invalid base64"},
  };
  for (const auto& c : keys) {
    auto got = decode_public_key(c.base64_text);
    ASSERT_FALSE(got) << c.base64_text;
    EXPECT_TRUE(got.error().starts_with(c.starts)) << got.error();
  }
  EXPECT_FALSE(decode_signature(base64("untrusted comment: x\nAAAA\n")));
  EXPECT_FALSE(decode_signature(""));
  // "QR==" has proper padding, but R leaves a set bit among those that the padding discards, where
  // "QQ==" leaves zeros. The others have missing or misplaced padding or a space inside.
  for (const char* bad : {"QQ", "QQ=", "Q===", "QR==", "QUJD=A==", "QU JD"}) EXPECT_FALSE(base64::decode(bad)) << bad;
  EXPECT_EQ(base64::decode("QUI="), "AB");
  // Empty input is valid base64 for no bytes, though as a signature it is refused above.
  EXPECT_EQ(base64::decode(""), "");
}

}  // namespace
}  // namespace brisel::minisign
