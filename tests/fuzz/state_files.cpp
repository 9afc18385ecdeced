// The state files Brisel writes and reads back, which a crash, a full disk, another program or a
// user's edit can leave damaged: custody records, the node, remote render and transfer journals,
// P2P resume states, the Doctor cache (its text, and its file as a lookup finds it), the review
// authority, a send's outgoing authority, a receive's records and its transport record. The
// first byte chooses the file, the rest is its content, put in a fresh scratch folder under the
// file's own name and read by the real loader over the real file system. A file the loader
// refuses is left as it was; a record it accepts, written by its writer into another folder,
// reads back the same. For the stores a save keeps in several copies, other first bytes write
// any of the copies a cut save leaves, and the loader must take the newest good one and leave
// the rest as its rules say.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "custody_records/custody_records.hpp"
#include "fuzz_target.hpp"
#include "local_freeze/authority_store.hpp"
#include "core/state_file.hpp"
#include "node_records/journal.hpp"
#include "p2p_webrtc/receive_files.hpp"
#include "p2p_transport/resume_state.hpp"
#include "project_doctor/analysis.hpp"
#include "project_doctor/records.hpp"
#include "remote_render/journal.hpp"
#include "transfer_flows/incoming.hpp"
#include "transfer_flows/outgoing_authority.hpp"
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
  const auto wrote = render::write_remote_render_journal(files, written, *loaded);
  if (loaded->revision == std::numeric_limits<std::uint64_t>::max() - 1) {
    // The last revision that can be written: its writer refuses to go on.
    require(!wrote && fs::is_empty(written), "a remote render journal at its last revision is not written again");
    return;
  }
  require(wrote.has_value(), "a remote render journal is written");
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

// A Doctor cache file as a lookup finds it beside its source ("@source@" in the input stands for
// the source's digest): a regular file within the bound that reads as a cache file of this
// revision for the source as it is now gives its report; anything else under its name (a FIFO,
// a link, a folder, a file past the bound) is a miss, found without blocking.
void doctor_cache_file(std::string_view input) {
  if (input.empty()) return;
  const fs::path folder = brisel::fuzz::scratch_folder() / "doctor";
  std::error_code ec;
  fs::remove_all(folder, ec);
  const fs::path source = folder / "source.flp", cache = folder / "doctor-reports" / "cache.json";
  constexpr std::string_view source_bytes = "FLhd a project";
  put(source, source_bytes);
  std::string text(input.substr(1));
  const std::string digest = brisel::digest::sha256_hex(source_bytes);
  for (auto at = text.find("@source@"); at != std::string::npos; at = text.find("@source@", at + digest.size()))
    text.replace(at, 8, digest);
  bool regular = false;
  switch (static_cast<unsigned char>(input[0]) % 6) {
    case 0:
      put(cache, text);
      regular = true;
      break;
    case 1:
      fs::create_directories(cache.parent_path());
      require(::mkfifo(cache.c_str(), 0600) == 0, "a FIFO is made");
      break;
    case 2:
      fs::create_directories(cache.parent_path());
      fs::create_symlink("/dev/zero", cache);
      break;
    case 3:
      put(folder / "target.json", text);
      fs::create_directories(cache.parent_path());
      fs::create_symlink(folder / "target.json", cache);
      break;
    case 4: fs::create_directories(cache); break;
    case 5:
      put(cache, text);
      fs::resize_file(cache, doctor::max_cache_file_bytes + 1);
      break;
  }
  const auto found = doctor::load_cached_doctor_report(doctor::DoctorHost{}, cache, source.string());
  std::optional<doctor::CachedDoctorReport> expected;
  if (regular && text.size() <= doctor::max_cache_file_bytes)
    if (auto file = doctor::read_doctor_cache_file(text);
        file && file->revision == doctor::cache_revision && file->source_sha256 == digest)
      expected = file->value;
  require(found == expected, "a cached report is found only in a usable file of the source as it is");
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

// ---- the copies a cut save leaves ----

// What a save cut off at any step can leave of one store: its main copy, its backup and its
// temporary, each there or not (the first byte's low three bits) with the contents the rest of
// the input holds, in that order, split at NUL bytes (no JSON text holds one).
struct Copies {
  std::array<std::optional<std::string>, 3> bytes;  // main, backup, temporary
};

Copies split_copies(std::string_view input) {
  Copies copies;
  if (input.empty()) return copies;
  const unsigned present = static_cast<unsigned char>(input[0]);
  std::string_view rest = input.substr(1);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
    const std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if ((present >> i) & 1U) copies.bytes[i] = std::string(part);
  }
  return copies;
}

void put_copies(const std::array<fs::path, 3>& paths, const Copies& copies) {
  for (std::size_t i = 0; i < 3; ++i)
    if (copies.bytes[i]) put(paths[i], *copies.bytes[i]);
}

void copies_left_as_they_were(const std::array<fs::path, 3>& paths, const Copies& copies, const char* what) {
  for (std::size_t i = 0; i < 3; ++i) require(contents(paths[i]) == copies.bytes[i], what);
}

// One copy on its own, in a folder of its own under the main copy's name: what the loader makes
// of it alone (used to say which copies are good and how new each is).
template <class Load>
auto alone(const fs::path& top, std::size_t i, const fs::path& main_name, const std::string& bytes, Load load) {
  const fs::path folder = top / ("alone-" + std::to_string(i));
  fs::create_directories(folder);
  put(folder / main_name, bytes);
  return load(folder);
}

// The remote render journal: the loader takes the highest revision among the good copies and
// reads without writing.
void remote_render_copies(std::string_view input) {
  auto& files = brisel::fs_seam::real();
  const Copies copies = split_copies(input);
  const auto [read, written] = fresh_folders();
  auto open = [&](const fs::path& folder) { return render::open_remote_render_journal(files, folder); };
  std::optional<std::uint64_t> newest;
  std::vector<render::PrivateRemoteRenderJournal> good;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!copies.bytes[i]) continue;
    auto one = alone(written, i, render::journal_file_name, *copies.bytes[i], open);
    if (!one) continue;
    good.push_back(*one);
    newest = std::max(newest.value_or(0), one->revision);
  }
  const std::array<fs::path, 3> paths{read / render::journal_file_name, read / render::journal_backup_name,
                                      read / render::journal_temporary_name};
  put_copies(paths, copies);
  const auto loaded = open(read);
  copies_left_as_they_were(paths, copies, "opening the remote render journal changes no copy");
  if (!loaded) return;
  if (!newest) {
    require(*loaded == render::PrivateRemoteRenderJournal{}, "with no good copy the journal is empty");
    return;
  }
  require(loaded->revision == *newest, "the remote render journal is the newest good copy");
  require(std::find(good.begin(), good.end(), *loaded) != good.end(), "the remote render journal is one of the copies");
}

// The review authority: the same rule, over its main copy, its backup and its temporaries.
void review_authority_copies(std::string_view input) {
  const Copies copies = split_copies(input);
  const auto [read, written] = fresh_folders();
  constexpr std::string_view operation = "0b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";
  auto find = [&](const fs::path& folder) { return freeze::AuthorityStore(folder).find_review_authority(operation); };
  const auto main_path = freeze::AuthorityStore(read).review_authority_path(operation);
  require(main_path.has_value(), "the review authority has a path");
  const fs::path relative = fs::relative(*main_path, read);
  std::optional<std::uint64_t> newest;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!copies.bytes[i]) continue;
    const fs::path folder = written / ("alone-" + std::to_string(i));
    put(folder / relative, *copies.bytes[i]);
    auto one = find(folder);
    if (one && *one) newest = std::max(newest.value_or(0), (*one)->revision);
  }
  const fs::path dir = main_path->parent_path();
  const std::array<fs::path, 3> paths{*main_path, brisel::state_file::replace_extension(*main_path, "json.bak"),
                                      dir / ("review-" + std::string(operation) + ".tmp-0001")};
  put_copies(paths, copies);
  const auto found = find(read);
  copies_left_as_they_were(paths, copies, "finding the review authority changes no copy");
  if (!found || !*found) return;
  require(newest.has_value() && (*found)->revision == *newest, "the review authority is the newest good copy");
}

// The handoff authority: among the good copies the one every other leads to; the load moves it
// to the main name and clears the others. A look (peek) changes nothing.
void handoff_authority_copies(std::string_view input) {
  auto& files = brisel::fs_seam::real();
  const Copies copies = split_copies(input);
  const auto [read, written] = fresh_folders();
  const fs::path main = read / custody::authority_file_name;
  const auto sides = brisel::state_file::side_files_replacing_extension(main);
  const std::array<fs::path, 3> paths{main, sides.backup, sides.temporary};
  std::vector<custody::HandoffCustodyBinding> good;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!copies.bytes[i]) continue;
    const fs::path folder = written / ("alone-" + std::to_string(i));
    put(folder / custody::authority_file_name, *copies.bytes[i]);
    if (auto one = custody::read_handoff_authority_file(files, folder / custody::authority_file_name))
      good.push_back(*one);
  }
  put_copies(paths, copies);
  const auto peeked = custody::peek_handoff_authority(files, main);
  copies_left_as_they_were(paths, copies, "a peek at the handoff authority changes no copy");
  const auto loaded = custody::load_handoff_authority(files, main);
  require(loaded == peeked, "the handoff authority loads as peeked");
  if (!loaded) {
    copies_left_as_they_were(paths, copies, "a refused handoff authority leaves every copy as it was");
    return;
  }
  require(std::find(good.begin(), good.end(), *loaded) != good.end(), "the handoff authority is one of the copies");
  for (const auto& copy : good)
    require(copy == *loaded || custody::is_compatible_authority_successor(copy, *loaded),
            "every good copy leads to the handoff authority");
  require(custody::read_handoff_authority_file(files, main) == loaded, "the chosen copy takes the main name");
  require(!fs::exists(paths[1]) && !fs::exists(paths[2]), "the other copies are cleared");
}

// The outgoing authority of a send: the main copy when there is one (good or not), else the
// backup, else the temporary of a first write; what is taken moves to the main name.
void outgoing_authority_copies(std::string_view input) {
  auto& files = brisel::fs_seam::real();
  const Copies copies = split_copies(input);
  const auto [read, written] = fresh_folders();
  const fs::path main = read / transfer::outgoing_authority_file_name;
  const std::array<fs::path, 3> paths{main, read / transfer::outgoing_authority_backup_name,
                                      read / (std::string(transfer::outgoing_authority_temporary_prefix) + "0001")};
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < 3 && !first; ++i)
    if (copies.bytes[i]) first = i;
  put_copies(paths, copies);
  const auto loaded = transfer::load_outgoing_authority_with_recovery(main, files);
  if (!loaded) {
    copies_left_as_they_were(paths, copies, "a refused outgoing authority leaves every copy as it was");
    require(first.has_value() && *first < 2, "only a damaged main copy or backup refuses the outgoing authority");
    return;
  }
  require(!fs::exists(paths[1]) && !fs::exists(paths[2]), "the other copies are cleared");
  if (!*loaded) {
    require(!fs::exists(main), "no outgoing authority leaves no main copy");
    return;
  }
  require(first.has_value(), "an outgoing authority comes from a copy");
  const fs::path folder = written / "alone";
  fs::create_directories(folder);
  put(folder / transfer::outgoing_authority_file_name, *copies.bytes[*first]);
  const auto one = transfer::read_outgoing_authority_file(folder / transfer::outgoing_authority_file_name, files);
  require(one.has_value() &&
              transfer::serialize_outgoing_authority(*one) == transfer::serialize_outgoing_authority(**loaded),
          "the outgoing authority is the first copy there is");
  const auto back = transfer::read_outgoing_authority_file(main, files);
  require(back.has_value() &&
              transfer::serialize_outgoing_authority(*back) == transfer::serialize_outgoing_authority(**loaded),
          "the outgoing authority takes the main name");
}

// The node journal: the main copy when there is one (good or not); without it a whole temporary,
// else a whole backup, takes the main name, the other side copy left as it was.
void node_journal_copies(std::string_view input) {
  const Copies copies = split_copies(input);
  const auto [read, written] = fresh_folders();
  const std::array<fs::path, 3> paths{read / node::journal_file_name, read / node::journal_backup_name,
                                      read / node::journal_temporary_name};
  auto text_alone = [&, &written = written](std::size_t i) -> std::optional<std::string> {
    if (!copies.bytes[i]) return std::nullopt;
    const fs::path folder = written / ("alone-" + std::to_string(i));
    fs::create_directories(folder);
    put(folder / node::journal_file_name, *copies.bytes[i]);
    auto one = node::load_node_journal(folder / node::journal_file_name);
    if (!one) return std::nullopt;
    return node::node_journal_text(*one);
  };
  put_copies(paths, copies);
  const auto loaded = node::load_node_journal(paths[0]);
  if (copies.bytes[0]) {
    const auto main_alone = text_alone(0);
    require(
        loaded.has_value() == main_alone.has_value() && (!loaded || node::node_journal_text(*loaded) == *main_alone),
        "a node journal with its main copy is that copy");
    require(contents(paths[1]) == copies.bytes[1] && contents(paths[2]) == copies.bytes[2],
            "a node journal's side copies stay beside its main copy");
    return;
  }
  require(loaded.has_value(), "a node journal without a main copy loads");
  for (const std::size_t side : {std::size_t{2}, std::size_t{1}}) {
    if (const auto text = text_alone(side)) {
      require(node::node_journal_text(*loaded) == *text, "the first whole side copy is the node journal");
      require(contents(paths[0]) == copies.bytes[side] && !fs::exists(paths[side]),
              "the side copy takes the main name");
      const std::size_t other = side == 2 ? 1 : 2;
      require(contents(paths[other]) == copies.bytes[other], "the other side copy is left as it was");
      return;
    }
  }
  require(loaded->empty(), "with no whole copy the node journal is empty");
  copies_left_as_they_were(paths, copies, "copies that are not whole are left as they were");
}

// The workspace binding: the main copy, or the temporary that succeeds it; without a main copy the
// backup, the temporary, or the temporary that succeeds the backup. A look changes nothing; the
// load moves what it took to the main name; a refusal leaves every copy as it was.
void workspace_binding_copies(std::string_view input) {
  auto& files = brisel::fs_seam::real();
  const Copies copies = split_copies(input);
  const auto [read, written] = fresh_folders();
  const fs::path main = read / custody::binding_file_name;
  const auto sides = brisel::state_file::side_files_replacing_extension(main);
  const std::array<fs::path, 3> paths{main, sides.backup, sides.temporary};
  std::vector<custody::P2pWorkspaceBinding> good;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!copies.bytes[i]) continue;
    const fs::path folder = written / ("alone-" + std::to_string(i));
    put(folder / custody::binding_file_name, *copies.bytes[i]);
    if (auto one = custody::read_p2p_workspace_binding_file(files, folder / custody::binding_file_name))
      good.push_back(*one);
  }
  put_copies(paths, copies);
  const auto peeked = custody::peek_p2p_workspace_binding(files, main);
  copies_left_as_they_were(paths, copies, "a peek at the workspace binding changes no copy");
  const auto loaded = custody::load_p2p_workspace_binding(files, main);
  require(loaded.has_value() == peeked.has_value() && (!loaded || *loaded == *peeked),
          "the workspace binding loads as peeked");
  if (!loaded) {
    copies_left_as_they_were(paths, copies, "a refused workspace binding leaves every copy as it was");
    return;
  }
  require(std::find(good.begin(), good.end(), *loaded) != good.end(), "the workspace binding is one of the copies");
  require(custody::read_p2p_workspace_binding_file(files, main) == *loaded, "the chosen copy takes the main name");
}

// The transfer journal: the main copy, the backup or the temporary that succeeds either; a
// refusal only when copies are there and none is whole, and then no copy's bytes are lost.
void transfer_journal_copies(std::string_view input) {
  static transfer::JournalShared shared;
  const Copies copies = split_copies(input);
  const auto [read, written] = fresh_folders();
  const transfer::JournalContext at_read{read, &brisel::fs_seam::real(), &shared};
  const fs::path main = transfer::transfer_journal_path(at_read);
  const std::array<fs::path, 3> paths{main, brisel::state_file::replace_extension(main, "json.bak"),
                                      brisel::state_file::replace_extension(main, "json.tmp")};
  std::vector<transfer::TransferJournal> good;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!copies.bytes[i]) continue;
    const transfer::JournalContext alone{written / ("alone-" + std::to_string(i)), &brisel::fs_seam::real(), &shared};
    put(transfer::transfer_journal_path(alone), *copies.bytes[i]);
    if (auto one = transfer::load_transfer_journal(alone)) good.push_back(*one);
  }
  put_copies(paths, copies);
  const auto loaded = transfer::load_transfer_journal(at_read);
  if (!loaded) {
    require(good.empty(), "a transfer journal with a whole copy loads");
    // A temporary that does not read is an unfinished save, set aside under another name.
    require(contents(paths[0]) == copies.bytes[0] && contents(paths[1]) == copies.bytes[1],
            "a refused transfer journal leaves its main copy and backup as they were");
    if (copies.bytes[2]) {
      bool kept = false;
      for (const auto& entry : fs::directory_iterator(main.parent_path()))
        kept = kept || contents(entry.path()) == copies.bytes[2];
      require(kept, "a refused transfer journal's temporary is kept");
    }
    return;
  }
  if (good.empty()) {
    require(*loaded == transfer::TransferJournal{}, "with no whole copy the transfer journal is empty");
    return;
  }
  require(std::find(good.begin(), good.end(), *loaded) != good.end(), "the transfer journal is one of the copies");
  const auto again = transfer::load_transfer_journal(at_read);
  require(again && *again == *loaded, "the transfer journal taken loads again the same");
}

// ---- the transfer flows' other records ----

// A receive's records in its private folder: the staging record names the folder the receive
// was filling (removed with it on a cancel, but only a folder this client named), the result
// record the workspace it made; a journal's restart payloads say what to send or receive again.
// "{scratch}" in the input stands for the scratch folder, so that a record can name a real one.
void incoming_records(std::string_view bytes) {
  const auto [read, written] = fresh_folders();
  std::string text(bytes);
  for (std::size_t at = text.find("{scratch}"); at != std::string::npos; at = text.find("{scratch}", at + 1))
    text.replace(at, 9, read.string());
  const fs::path kept = read / "kept";
  const fs::path named = read / ".brisel-materializing-1";
  fs::create_directories(kept / "inside");
  fs::create_directories(named);
  static transfer::JournalShared shared;
  const transfer::JournalContext ctx{read, &brisel::fs_seam::real(), &shared};
  constexpr std::string_view operation = "top_0123456789abcdef";
  const fs::path record =
      read / transfer::private_transfer_temp_name / operation / transfer::incoming_staging_record_name;
  put(record, text);
  transfer::remove_recorded_staging(ctx, operation);
  require(fs::is_directory(kept / "inside"), "a folder the client did not name is never removed");
  require(fs::is_directory(read / transfer::private_transfer_temp_name / operation), "the private folder stays");

  if (auto result = brisel::json::read<transfer::IncomingTransferResult>(text)) {
    const std::string again = brisel::json::write_compact(*result);
    const auto back = brisel::json::read<transfer::IncomingTransferResult>(again);
    require(back.has_value() && brisel::json::write_compact(*back) == again, "a result record reads back");
  }
  const auto payload = brisel::json::read<brisel::json::Value>(text);
  if (!payload) return;
  if (auto restart = brisel::json::from_value<transfer::OutgoingRestart>(*payload)) {
    const std::string again = brisel::json::write_compact(*restart);
    require(brisel::json::write_compact(brisel::json::read<transfer::OutgoingRestart>(again).value()) == again,
            "an outgoing restart reads back");
  }
  if (auto restart = brisel::json::from_value<transfer::IncomingRestart>(*payload)) {
    const std::string again = brisel::json::write_compact(*restart);
    require(brisel::json::write_compact(brisel::json::read<transfer::IncomingRestart>(again).value()) == again,
            "an incoming restart reads back");
  }
}

// The transport a receive committed to, in the receive folder; a second record of the same
// transport is taken, another refused.
void receipt_transport(std::string_view bytes) {
  namespace rtc = brisel::p2p_webrtc;
  auto& files = brisel::fs_seam::real();
  const auto [read, written] = fresh_folders();
  const fs::path path = read / "transport.json";
  put(path, bytes);
  const auto transport = rtc::read_receipt_transport(path, files);
  left_as_it_was(path, bytes, "the transport record is only read");
  if (!transport) return;
  require(rtc::record_receipt_transport(path, *transport, files).has_value(), "the same transport is taken again");
  left_as_it_was(path, bytes, "a transport taken again leaves the record");
  const fs::path again = written / "transport.json";
  require(rtc::record_receipt_transport(again, *transport, files).has_value(), "a transport record is written");
  require(rtc::read_receipt_transport(again, files) == transport, "a transport record reads back");
}

}  // namespace

BRISEL_FUZZ_TARGET(state_files) {
  if (size == 0) return 0;
  const std::string_view bytes = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 18) {
    case 0: handoff_authority(bytes); break;
    case 1: workspace_binding(bytes); break;
    case 2: node_journal(bytes); break;
    case 3: remote_render_journal(bytes); break;
    case 4: resume_state(bytes); break;
    case 5: doctor_cache(bytes); break;
    case 6: review_authority(bytes); break;
    case 7: transfer_journal(bytes); break;
    case 8: remote_render_copies(bytes); break;
    case 9: review_authority_copies(bytes); break;
    case 10: handoff_authority_copies(bytes); break;
    case 11: outgoing_authority_copies(bytes); break;
    case 12: incoming_records(bytes); break;
    case 13: receipt_transport(bytes); break;
    case 14: node_journal_copies(bytes); break;
    case 15: workspace_binding_copies(bytes); break;
    case 16: transfer_journal_copies(bytes); break;
    case 17: doctor_cache_file(bytes); break;
  }
  return 0;
}
