/*
 * Exercises the private folder made beside a payload for handing over a node's output: which
 * request ids may name it, what may already stand in its place, and how it goes away. Each
 * placement case builds a scratch tree with a payload and a separate outside folder, runs its
 * setup, then asks for the workspace. Where one is made, the test checks it before removing it,
 * and the payload next to it must survive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "node_output/workspace.hpp"
#include "unit/encrypted_transfer/support.hpp"

namespace no = brisel::node_output;
namespace fs = std::filesystem;
using brisel::testing_support::Scratch;
using brisel::testing_support::write_file;

namespace {

TEST(NodeOutputWorkspace, RequestIds) {
  EXPECT_TRUE(no::is_valid_request_id("req_1-A"));
  EXPECT_TRUE(no::is_valid_request_id(std::string(128, 'a')));
  // The limit lies between 128 and 129 characters. The id becomes the tail of a folder name, so
  // separators and dots are refused along with spaces and non-ASCII bytes.
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("../x"),
                                 std::string("a.b"), std::string("a b"), std::string("\xc3\xa9")})
    EXPECT_FALSE(no::is_valid_request_id(bad)) << bad;
}

// What is in the work folder's place before the delivery, and whether the folder is made.
TEST(NodeOutputWorkspace, WhatStandsInThePlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& elsewhere)> setup;
    bool created;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}, true},
      {"a stopped delivery's folder",
       [](const fs::path& place, const fs::path&) {
         write_file(place / "project-snapshot.zip", "zip");
         write_file(place / "art-1-x-upload.age", "age");
       },
       true},
      {"a link to a folder",
       [](const fs::path& place, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, place); }, false},
      {"a file", [](const fs::path& place, const fs::path&) { write_file(place, "x"); }, false},
      {"a leftover holding a link",
       [](const fs::path& place, const fs::path& elsewhere) {
         // The place is a real folder here and the link sits one level down, so refusing it takes
         // a look inside.
         fs::create_directories(place);
         fs::create_directory_symlink(elsewhere, place / "in");
       },
       false},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const fs::path payload = scratch / "render/result.wav";
    write_file(payload, "RIFF");
    const fs::path elsewhere = scratch / "elsewhere";
    write_file(elsewhere / "keep", "keep");
    const fs::path place = scratch / "render/.brisel-node-output-req-1";
    c.setup(place, elsewhere);
    auto made = no::create_node_output_workspace(payload, "req-1");
    EXPECT_EQ(made.has_value(), c.created) << c.name;
    EXPECT_TRUE(fs::exists(elsewhere / "keep")) << c.name;
    if (!made) continue;
    EXPECT_EQ(*made, place);
    struct stat st {};
    // lstat does not follow links, so a link to a folder could not pass for the folder itself.
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    EXPECT_TRUE(fs::is_empty(place)) << c.name;
    no::remove_node_output_workspace(*made);
    EXPECT_FALSE(fs::exists(place)) << c.name;
    EXPECT_TRUE(fs::exists(payload)) << c.name;
  }
}

TEST(NodeOutputWorkspace, RefusesBadRequestOrPayload) {
  Scratch scratch;
  EXPECT_FALSE(no::create_node_output_workspace(scratch / "result.wav", "../x"));
  // The id is good here, so the refusal comes from the payload path, a bare file name with no
  // folder before it.
  EXPECT_FALSE(no::create_node_output_workspace("result.wav", "req-1"));
  EXPECT_FALSE(fs::exists(scratch / ".brisel-node-output-.."));
}

}  // namespace
