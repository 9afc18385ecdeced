// The state files Brisel writes and reads back, which a crash, a full disk, another program or a
// user's edit can leave damaged: custody records, the node, remote render and transfer journals,
// P2P resume states, the Doctor cache and the review authority. The first byte chooses the file,
// the rest is its content, put in a fresh scratch folder under the file's own name and read by
// the real loader over the real file system. A file the loader refuses is left as it was; a
// record it accepts, written by its writer into another folder, reads back the same.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_seam.hpp"
#include "custody_records/custody_records.hpp"
#include "fuzz_target.hpp"
#include "local_freeze/authority_store.hpp"
#include "node_records/journal.hpp"
#include "p2p_transport/resume_state.hpp"
#include "project_doctor/records.hpp"
#include "remote_render/journal.hpp"
#include "transfer_flows/recovery.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using brisel::fuzz::require;

std::optional<std::string> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out.flush()), "the input is written");
}

// Two empty folders for one input: where the input is read, and where an accepted record is
// written back.
struct Folders {
  fs::path read;
  fs::path written;
};

Folders fresh_folders() {
  const fs::path top = brisel::fuzz::scratch_folder() / "state";
  std::error_code ec;
  fs::remove_all(top, ec);
  Folders f{top / "read", top / "written"};
  fs::create_directories(f.read);
  fs::create_directories(f.written);
  return f;
}

void left_as_it_was(const fs::path& path, std::string_view bytes, const char* what) {
  require(contents(path) == std::string(bytes), what);
}

namespace custody = brisel::p2p_handoff;

void handoff_authority(std::string_view bytes) {
  auto& files = brisel::fs_seam::real();
  const auto [read, written] = fresh_folders();
  const fs::path path = read / custody::authority_file_name;
  put(path, bytes);
  const auto peeked = custody::peek_handoff_authority(files, path);
  left_as_it_was(path, bytes, "a peek at the handoff authority changes no file");
  const auto loaded = custody::load_handoff_authority(files, path);
  require(loaded == peeked, "the handoff authority loads as peeked");
  if (!loaded) {
    left_as_it_was(path, bytes, "a refused handoff authority is left as it was");
    return;
  }
  require(custody::validate_handoff_custody_binding(*loaded), "a loaded handoff authority is valid");
  const fs::path again = written / custody::authority_file_name;
  put(again, custody::write_handoff_custody_binding(*loaded));
  require(custody::read_handoff_authority_file(files, again) == loaded, "a handoff authority reads back");
}

void workspace_binding(std::string_view bytes) {
  auto& files = brisel::fs_seam::real();
  const auto [read, written] = fresh_folders();
  const fs::path path = read / custody::binding_file_name;
  put(path, bytes);
  const auto peeked = custody::peek_p2p_workspace_binding(files, path);
  left_as_it_was(path, bytes, "a peek at the workspace binding changes no file");
  const auto loaded = custody::load_p2p_workspace_binding(files, path);
  require(loaded.has_value() == peeked.has_value(), "the workspace binding loads as peeked");
  if (!loaded) {
    left_as_it_was(path, bytes, "a refused workspace binding is left as it was");
    return;
  }
  require(*loaded == *peeked, "the workspace binding loads as peeked");
  require(custody::validate_p2p_workspace_binding(*loaded), "a loaded workspace binding is valid");
  const fs::path again = written / custody::binding_file_name;
  require(custody::write_p2p_workspace_binding(files, again, *loaded).has_value(), "a workspace binding is written");
  require(custody::read_p2p_workspace_binding_file(files, again) == *loaded, "a workspace binding reads back");
}

namespace node = brisel::node_runtime;

void node_journal(std::string_view bytes) {
  const auto [read, written] = fresh_folders();
  const fs::path path = read / node::journal_file_name;
  put(path, bytes);
  const auto loaded = node::load_node_journal(path);
  if (!loaded) {
    left_as_it_was(path, bytes, "a refused node journal is left as it was");
    return;
  }
  // The load settles running records once (interrupted or lease expired); a second load of what
  // it left gives the same records.
  const auto reloaded = node::load_node_journal(path);
  require(reloaded && node::node_journal_text(*reloaded) == node::node_journal_text(*loaded),
          "a node journal loads the same twice");
  const fs::path again = written / node::journal_file_name;
  require(node::write_node_journal(again, *loaded).has_value(), "a node journal is written");
  const auto back = node::load_node_journal(again);
  require(back && node::node_journal_text(*back) == node::node_journal_text(*loaded), "a node journal reads back");
}

namespace render = brisel::remote_render;

void remote_render_journal(std::string_view bytes) {
  auto& files = brisel::fs_seam::real();
  const auto [read, written] = fresh_folders();
  const fs::path path = read / render::journal_file_name;
  put(path, bytes);
  const auto loaded = render::open_remote_render_journal(files, read);
  if (!loaded) {
    left_as_it_was(path, bytes, "a refused remote render journal is left as it was");
    return;
  }
  require(render::write_remote_render_journal(files, written, *loaded).has_value(),
          "a remote render journal is written");
  auto expected = *loaded;
  ++expected.revision;
  require(render::open_remote_render_journal(files, written) == expected, "a remote render journal reads back");
}

namespace p2p = brisel::p2p_transport;

// The transfer the seeds' resume states belong to.
const brisel::encrypted_transfer::CiphertextDeclaration& resumed_transfer() {
  static const brisel::encrypted_transfer::CiphertextDeclaration declaration{"art1", 1 << 20, std::string(64, 'a'),
                                                                             "brisel-age-x25519-v1"};
  return declaration;
}

void resume_state(std::string_view bytes) {
  const auto [read, written] = fresh_folders();
  const fs::path path = read / "p2p-state.json";
  put(path, bytes);
  for (const auto role : {p2p::P2pTransferRole::sender, p2p::P2pTransferRole::receiver}) {
    const auto loaded = p2p::read_p2p_resume_file(path, resumed_transfer(), "att1", role);
    left_as_it_was(path, bytes, "a resume state is only read");
    if (!loaded) continue;
    require(p2p::validate_p2p_resume_state(*loaded), "a loaded resume state is valid");
    const fs::path again = written / "p2p-state.json";
    require(p2p::write_p2p_resume_state(again, *loaded).has_value(), "a resume state is written");
    require(p2p::read_p2p_resume_file(again, resumed_transfer(), "att1", role) == loaded, "a resume state reads back");
  }
}

namespace doctor = brisel::project_doctor;

void doctor_cache(std::string_view bytes) {
  const auto read = doctor::read_doctor_cache_file(bytes);
  if (!read) return;
  const std::string written = doctor::write_doctor_cache_file(*read);
  const auto back = doctor::read_doctor_cache_file(written);
  require(back && doctor::write_doctor_cache_file(*back) == written, "a Doctor cache file reads back");
}

namespace freeze = brisel::local_freeze;

void review_authority(std::string_view bytes) {
  const auto [read, written] = fresh_folders();
  const freeze::AuthorityStore store(read);
  constexpr std::string_view operation = "0b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";
  const auto path = store.review_authority_path(operation);
  require(path.has_value(), "the review authority has a path");
  put(*path, bytes);
  const auto found = store.find_review_authority(operation);
  if (!found || !*found) {
    left_as_it_was(*path, bytes, "a refused review authority is left as it was");
    return;
  }
  require(freeze::is_valid_review_authority(**found), "a loaded review authority is valid");
  const freeze::AuthorityStore other(written);
  require(other.store_review_authority(**found).has_value(), "a review authority is written");
  const auto back = other.find_review_authority(operation);
  require(back && *back && **back == **found, "a review authority reads back");
}

namespace transfer = brisel::encrypted_transfer;

void transfer_journal(std::string_view bytes) {
  static transfer::JournalShared shared;
  const auto [read, written] = fresh_folders();
  const transfer::JournalContext at_read{read, &brisel::fs_seam::real(), &shared};
  const fs::path path = transfer::transfer_journal_path(at_read);
  put(path, bytes);
  const auto loaded = transfer::load_transfer_journal(at_read);
  if (!loaded) {
    left_as_it_was(path, bytes, "a refused transfer journal is left as it was");
    return;
  }
  const transfer::JournalContext at_write{written, &brisel::fs_seam::real(), &shared};
  require(transfer::save_transfer_journal(at_write, *loaded).has_value(), "a transfer journal is written");
  require(transfer::load_transfer_journal(at_write) == *loaded, "a transfer journal reads back");
}

}  // namespace

BRISEL_FUZZ_TARGET(state_files) {
  if (size == 0) return 0;
  const std::string_view bytes = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: handoff_authority(bytes); break;
    case 1: workspace_binding(bytes); break;
    case 2: node_journal(bytes); break;
    case 3: remote_render_journal(bytes); break;
    case 4: resume_state(bytes); break;
    case 5: doctor_cache(bytes); break;
    case 6: review_authority(bytes); break;
    case 7: transfer_journal(bytes); break;
  }
  return 0;
}
