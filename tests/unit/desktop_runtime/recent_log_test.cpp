// The end of the log as the diagnostics export carries it: failures by code and sentence, and
// nothing that names a path, a project or a person.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "platform/safe_fs.hpp"

namespace {

namespace log = brisel::log;

TEST(RecentLog, TheExportCarriesFailureCodesAndSentencesOnly) {
  auto dir = brisel::platform::TempDir::create(std::filesystem::temp_directory_path(), "brisel-recent-log-");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(
      log::open({.program = "client", .folder = dir->path(), .level = log::Level::debug, .capture_stderr = false}));
  // What a run logs: refused commands with their whole failure records, a failed service
  // request, a session event and a debug line.
  log::info(
      "project_doctor",
      R"(analyze_project failed: {"detail":"/home/mara/Music/Mara Quinn - unreleased album/Track 7.flp: No such file or directory","kind":"invalid_input","message":"The selected project could not be opened."})");
  log::info(
      "transfer_flows",
      R"(list_incoming_handoffs failed: {"code":"transfer_outcome_unknown","message":"The encrypted transfer could not be completed safely.","cause_code":"server_unavailable"})");
  log::info(
      "library",
      R"(register_project_root failed: {"kind":"not_found","message":"The folder /home/mara/Beats is gone.","detail":null})");
  log::warn("service", "GET https://production.brisel.invalid/v1/transfers/tr_5d2 failed: Could not resolve host");
  log::info("session_broker", "the stored session was restored");
  log::info("people", R"(send_people_request failed: {"code":"Mara Quinn","message":"x"})");
  const auto recent = brisel::desktop_runtime::recent_log();
  log::close();

  std::vector<std::string> messages;
  for (const auto& line : recent.lines) {
    const auto level = line.find(' ');
    ASSERT_NE(level, std::string::npos) << line;
    messages.push_back(line.substr(level + 1));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "INFO project_doctor: analyze_project failed: invalid_input: The selected project could "
                          "not be opened.",
                          "INFO transfer_flows: list_incoming_handoffs failed: transfer_outcome_unknown (cause "
                          "server_unavailable): The encrypted transfer could not be completed safely.",
                          "INFO library: register_project_root failed: not_found",
                      }));
  for (const auto& line : recent.lines)
    for (const char* personal : {"Mara", "Track 7", "/home", "tr_5d2", "production.brisel.invalid"})
      EXPECT_EQ(line.find(personal), std::string::npos) << line;
}

}  // namespace
