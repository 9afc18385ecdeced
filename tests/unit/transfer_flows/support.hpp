#pragma once
// Helpers shared by the transfer flow unit tests: a journal in a scratch folder, records and
// journals built in a line, and the files of a folder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer_flows/recovery.hpp"
#include "unit/encrypted_transfer/support.hpp"

namespace brisel::transfer_flows_testing {

namespace et = brisel::encrypted_transfer;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::Scratch;
using testing_support::write_file;

// A journal of its own: scratch local data, its own lock and flag, a fixed clock.
struct JournalFixture {
  Scratch scratch;
  std::unique_ptr<et::JournalShared> shared = std::make_unique<et::JournalShared>();
  time::ManualClock clock{time::UtcTime::from_unix_seconds(1767323045, 123456000)};

  et::JournalContext ctx(fs_seam::FileSystem& files = fs_seam::real()) const {
    et::JournalContext c;
    c.local_data = scratch.path();
    c.fs = &files;
    c.shared = shared.get();
    c.clock = &clock;
    return c;
  }
  std::filesystem::path main() const { return scratch / "transfer-journal.json"; }
  std::filesystem::path backup() const { return scratch / "transfer-journal.json.bak"; }
  std::filesystem::path temporary() const { return scratch / "transfer-journal.json.tmp"; }
  std::filesystem::path private_root() const { return scratch / "private-transfer-temp"; }
};

inline et::TransferRecord record(std::string id, et::TransferState state,
                                 et::TransferDirection direction = et::TransferDirection::outgoing,
                                 std::string user = "user_a", std::string device = "device_a") {
  et::TransferRecord r;
  r.operation_id = std::move(id);
  r.direction = direction;
  r.state = state;
  r.actor_user_id = std::move(user);
  r.actor_device_id = std::move(device);
  r.project_display_name = "Night Drive";
  r.created_at = "2026-01-02T03:04:05+00:00";
  r.updated_at = r.created_at;
  r.payload = json::Value(nlohmann::json{{"collector_zip_path", "/tmp/x.zip"}});
  return r;
}

inline et::TransferJournal journal(std::vector<et::TransferRecord> records) {
  et::TransferJournal j;
  j.operations = std::move(records);
  return j;
}

inline std::string text(const et::TransferJournal& j) { return et::write_transfer_journal(j); }

// The ids and states of a journal, "id:state" in order, for short comparisons.
inline std::vector<std::string> states(const et::TransferJournal& j) {
  static constexpr const char* names[] = {"in_progress", "interrupted", "completed", "cancelled"};
  std::vector<std::string> out;
  for (const auto& r : j.operations) out.push_back(r.operation_id + ":" + names[static_cast<int>(r.state)]);
  return out;
}

// The names in the folder that begin with `prefix`.
inline std::vector<std::string> names_starting(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& name : names_in(folder))
    if (name.starts_with(prefix)) out.push_back(name);
  return out;
}

}  // namespace brisel::transfer_flows_testing
