// Paths read from the uri-list of files dropped on the web view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/drop_paths.hpp"

namespace brisel::desktop {
namespace {

TEST(DoctorDropPaths, FileUrisArePercentDecodedAndEverythingElseIsLeftOut) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"one file", "file:///home/u/Song.flp\r\n", {"/home/u/Song.flp"}},
      {"two files, last line without CRLF", "file:///a/One.flp\r\nfile:///b/Two.zip", {"/a/One.flp", "/b/Two.zip"}},
      {"spaces and UTF-8 escaped",
       "file:///home/u/My%20Song%20%ED%95%9C.flp\r\n",
       {"/home/u/My Song \xED\x95\x9C.flp"}},
      {"escaped percent, hash and question mark", "file:///p/100%25%23%3F.flp\n", {"/p/100%#?.flp"}},
      {"localhost host, upper-case scheme", "FILE://localhost/x/Y.FLP\r\n", {"/x/Y.FLP"}},
      {"file: without authority", "file:/x/y.flp\r\n", {"/x/y.flp"}},
      {"comments and blank lines", "# dragged from a file manager\r\n\r\nfile:///x.flp\r\n", {"/x.flp"}},
      {"a fragment is no part of the path", "file:///x/a.flp#frag\r\n", {"/x/a.flp"}},
      {"other host", "file://server/share/a.flp\r\n", {}},
      {"host that starts like localhost", "file://localhost.evil/a.flp\r\n", {}},
      {"other schemes", "https://example.com/a.flp\r\nsmb://host/a.flp\r\n", {}},
      {"broken escape", "file:///a%2.flp\r\nfile:///a%zz.flp\r\nfile:///a%\r\n", {}},
      {"encoded NUL", "file:///a%00b.flp\r\n", {}},
      {"raw NUL", std::string("file:///a\0b.flp\nfile:///c.flp\n", 30), {"/c.flp"}},
      {"no path", "file://\r\nfile:\r\nfile://localhost\r\n", {}},
      {"relative", "file:a.flp\r\n", {}},
      {"the good one among broken ones", "file:///bad%\r\nfile:///good.flp\r\n", {"/good.flp"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_paths_from_uri_list(c.list), c.paths) << c.name;
}

}  // namespace
}  // namespace brisel::desktop
