// The node runtime's part of the client's start, in the real client under Xvfb: a first start
// writes the empty job journal; after a kill mid-render the next start settles the attempt as
// interrupted and leaves no decrypted project or render on disk.

#include <filesystem>
#include <fstream>

#include "gui/desktop/client_start_fixture.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/recovery.hpp"
#include "unit/node_runtime/support.hpp"

namespace fs = std::filesystem;
namespace nr = brisel::node_runtime;
using namespace nr::testing;
using brisel::testing::read_file;

namespace {

class NodeRuntimeClientStart : public brisel::testing::ClientStartFixture {
 protected:
  NodeRuntimeClientStart() : ClientStartFixture("node-runtime-e2e-") {}
  fs::path node_root() const { return config_dir() / nr::node_runtime_folder_name; }
};

TEST_F(NodeRuntimeClientStart, FirstStartWritesTheEmptyJournal) {
  run_once();
  EXPECT_EQ(read_file(node_root() / "journal.json"), R"({"version":2,"jobs":[]})");
  EXPECT_EQ(fs::status(node_root()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(NodeRuntimeClientStart, RenderKilledMidwayIsSettledAndItsPlaintextGone) {
  // What a client killed while FL Studio rendered leaves: a running record, the job's folder
  // with the decrypted project and a partial render.
  fs::create_directories(node_root() / "job-1" / "decrypted-input");
  fs::create_directories(node_root() / "job-1" / "output");
  std::ofstream(node_root() / "job-1" / "decrypted-input" / "song.flp") << "project";
  std::ofstream(node_root() / "job-1" / "output" / "render.wav") << "RIFF";
  auto running = record("job-1", 1, nr::NodeJobState::running);
  running.lease_expires_at = "2099-01-01T00:00:00Z";
  ASSERT_TRUE(nr::write_node_journal(node_root() / "journal.json", {running}));

  run_once();
  auto records = nr::load_node_journal(node_root() / "journal.json");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().state, nr::NodeJobState::interrupted);
  EXPECT_FALSE(fs::exists(node_root() / "job-1"));
}

}  // namespace
