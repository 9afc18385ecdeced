// The client's start-up check of the remote render journal, in the real client under Xvfb:
// a first start writes the empty journal, a damaged one leaves the recovery marker and the
// client still starts, an earlier run's journal is kept as it was.

#include <filesystem>
#include <fstream>

#include "gui/desktop/client_start_fixture.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/recovery.hpp"
#include "unit/remote_render/support.hpp"

namespace fs = std::filesystem;
namespace rr = brisel::remote_render;
using namespace rr::testing;
using brisel::testing::read_file;

namespace {

class RemoteRenderClientStart : public brisel::testing::ClientStartFixture {
 protected:
  RemoteRenderClientStart() : ClientStartFixture("remote-render-e2e-") {}
  fs::path workspace() const { return data_dir() / rr::workspace_folder_name; }

  void put(std::string_view name, const std::string& bytes) {
    fs::create_directories(workspace() / rr::operations_folder_name);
    std::ofstream(workspace() / name, std::ios::binary) << bytes;
  }
};

TEST_F(RemoteRenderClientStart, FirstStartWritesTheEmptyJournal) {
  run_once();
  EXPECT_EQ(read_file(workspace() / rr::journal_file_name), R"({"schema_version":1,"revision":1,"operations":[]})");
  EXPECT_EQ(fs::status(workspace()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(workspace() / rr::recovery_marker_name));
}

TEST_F(RemoteRenderClientStart, DamagedJournalLeavesTheMarkerAndTheClientStarts) {
  put(rr::journal_file_name, rr::write_journal(journal_of({operation()}, 3)).substr(0, 40));
  run_once();
  EXPECT_EQ(read_file(workspace() / rr::recovery_marker_name), rr::recovery_marker_content);
  // The damaged copy is left for whoever repairs it.
  EXPECT_EQ(read_file(workspace() / rr::journal_file_name).size(), 40u);
}

TEST_F(RemoteRenderClientStart, EarlierJournalIsKeptAcrossARestart) {
  const std::string earlier = rr::write_journal(journal_of({operation()}, 3));
  put(rr::journal_file_name, earlier);
  fs::create_directories(rr::remote_render_operation_dir(workspace(), operation().operation_id));
  run_once();
  EXPECT_EQ(read_file(workspace() / rr::journal_file_name), earlier);
  EXPECT_FALSE(fs::exists(workspace() / rr::recovery_marker_name));
  auto listed = rr::open_remote_render_journal(brisel::fs_seam::real(), workspace());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->operations.at(0).operation_id, operation().operation_id);
}

}  // namespace
