// The command-line program: each command one library call, its output and exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

namespace {

using namespace brisel::testing_support;
using nlohmann::json;

// Starts the program afresh for each command, so a step can hand on to the next what it printed or
// wrote to the scratch folder and nothing else.
class TransferCli : public testing::Test {
 protected:
  // Takes the arguments by value because the program's path is put in front of them, as the first
  // element of argv.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), cli_path());
    return run_program(args, scratch.path());
  }
  Scratch scratch;
};

TEST_F(TransferCli, SealsOpensScansAndExtracts) {
  auto keys = run({"keygen"});
  ASSERT_EQ(keys.exit_code, 0);
  const std::string identity = keys.out.substr(0, keys.out.find('\n'));
  // An age X25519 recipient is 62 characters long, age1 and 58 more, so the fixed length leaves
  // out the newline at the end.
  const std::string recipient = keys.out.substr(keys.out.find('\n') + 1, 62);
  write_file(scratch / "id.txt", identity + "\n");
  const auto zip = scratch / "c.zip";
  write_zip(zip, {ZipEntry::file("Song/Song.flp", pattern_bytes(70000)), ZipEntry::folder("Song/")});
  std::filesystem::create_directories(scratch / "work");

  // No parent revision is given, which is why the manifest read back below has null there.
  auto sealed = run({"seal", "--zip", zip.string(), "--recipient", recipient, "--work-dir", (scratch / "work").string(),
                     "--artifact-id", "art_1", "--project-id", "prj_1", "--revision-id", "rev_1", "--recipient-user",
                     "usr_1", "--recipient-device", "dev_1", "--source-fingerprint", std::string(64, 'c')});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  json pkg = json::parse(sealed.out);
  EXPECT_EQ(pkg["manifest_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(pkg["ciphertext_bytes"], std::filesystem::file_size(pkg["path"].get<std::string>()));

  auto opened = run({"open", "-i", (scratch / "id.txt").string(), "-o", (scratch / "out.zip").string(),
                     pkg["path"].get<std::string>()});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  json manifest = json::parse(opened.out);
  EXPECT_EQ(manifest["artifact_id"], "art_1");
  EXPECT_TRUE(manifest["parent_revision_id"].is_null());
  EXPECT_EQ(read_file(scratch / "out.zip"), read_file(zip));

  auto scanned = run({"scan", zip.string()});
  ASSERT_EQ(scanned.exit_code, 0);
  // scan reads the zip on its own and must list the entries just as sealing recorded them in the
  // manifest.
  EXPECT_EQ(json::parse(scanned.out), manifest["entries"]);
  ASSERT_EQ(run({"extract", zip.string(), (scratch / "dest").string()}).exit_code, 0);
  EXPECT_EQ(read_file(scratch / "dest/Song/Song.flp"), pattern_bytes(70000));

  // The first extract made dest, and an existing destination is refused instead of merged into.
  auto again = run({"extract", zip.string(), (scratch / "dest").string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(json::parse(again.err)["code"], "materialization_failed");
  // A relative destination lands in the working folder.
  std::filesystem::create_directories(scratch / "cwd");
  // The fixture's run passes no working folder, so this goes to run_program itself with
  // scratch/cwd as the last argument.
  auto relative = run_program({cli_path(), "extract", zip.string(), "rel"}, scratch.path(), {}, scratch / "cwd");
  ASSERT_EQ(relative.exit_code, 0) << relative.err;
  EXPECT_EQ(read_file(scratch / "cwd/rel/Song/Song.flp"), pattern_bytes(70000));
  write_zip(scratch / "bad.zip", {ZipEntry::file("../evil", "x")});
  auto bad = run({"scan", (scratch / "bad.zip").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, R"({"code":"unsafe_archive_entry","message":"The package contains an unsafe archive entry."})"
                     "\n");
}

TEST_F(TransferCli, UsageErrorsExitWithTwo) {
  // In turn: no command, an unknown one, a surplus argument, encrypt without a recipient, decrypt
  // without an input, seal without most of its options, scan without a file, extract without a
  // destination, and -r given twice.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"nope"},
                                                                {"keygen", "x"},
                                                                {"encrypt", "-o", "x", "in"},
                                                                {"decrypt", "-i", "k", "-o", "o"},
                                                                {"seal", "--zip", "z"},
                                                                {"scan"},
                                                                {"extract", "z"},
                                                                {"encrypt", "-r", "a", "-r", "b", "-o", "o", "i"}})
    EXPECT_EQ(run(args).exit_code, 2) << (args.empty() ? "" : args[0]);
  // The command line is complete here, so a malformed recipient counts as a failed operation with
  // status 1 and a JSON error, not as misuse. The input does not exist either, yet the recipient
  // is what gets reported.
  auto bad_key = run({"encrypt", "-r", "age1nope", "-o", (scratch / "o").string(), (scratch / "o").string()});
  EXPECT_EQ(bad_key.exit_code, 1);
  EXPECT_EQ(json::parse(bad_key.err)["code"], "invalid_envelope");
}

}  // namespace
