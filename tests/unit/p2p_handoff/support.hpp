/*
 * Builds matching custody records and writes them to disk, so that tests can start from a chosen
 * state. An authority is made first and the binding is derived from it, which keeps session,
 * generation, artifact and declaration in step. The folder builders write these records and the
 * ciphertext straight to their file names, without the stores and their successor rules. The tree
 * helpers then capture what a call changed, and TestDisk supplies free space and collects reports.
 */
#pragma once
// Custody fixtures: records of one handoff, custody folders built on disk, and a tree outside
// custody whose bytes, links and times a test compares before and after.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "p2p_handoff/custody.hpp"
#include "unit/encrypted_transfer/support.hpp"

namespace brisel::custody_testing {

using namespace brisel::p2p_handoff;
using brisel::testing_support::read_file;
using brisel::testing_support::Scratch;
using brisel::testing_support::write_file;
namespace fsys = std::filesystem;

inline std::string ciphertext_bytes(std::size_t n, char seed = 'c') {
  std::string s(n, '\0');
  // The pattern is the same on each run and repeats after 97 bytes, since 97 is prime. At index 4,
  // for example, 124 modulo 97 is 27, which is added to the seed. Another seed gives different
  // content of the same length.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31) % 97);
  return s;
}

inline CiphertextDeclaration declaration_of(const std::string& bytes, const std::string& artifact = "art1") {
  // The size and digest are computed from the bytes, so this declaration passes a content check,
  // unlike the filler digest in authority().
  return {artifact, bytes.size(), digest::sha256_hex(bytes), "brisel-age-x25519-v1"};
}

inline HandoffCustodyBinding authority(const std::string& session = "s1", const std::string& artifact = "art1",
                                       std::uint64_t size = 100, bool ready = false, std::uint32_t generation = 2) {
  HandoffCustodyBinding a;
  a.session_id = session;
  a.generation = generation;
  a.artifact_id = artifact;
  a.recipient_user_id = "user_b";
  a.recipient_device_id = "dev_b";
  a.initiator_device_id = "dev_a";
  a.declaration = {artifact, size, std::string(64, 'a'), "brisel-age-x25519-v1"};
  // Transport and receipt flag are set together because validation refuses one without the other.
  if (ready) a.selected_transport = P2pTransport::p2p_direct;
  a.receipt_ready = ready;
  a.created_at = "2026-12-17T03:00:00Z";
  return a;
}

// The ready flag is not taken from the authority: a binding made from a ready authority stays
// unready unless the caller asks for it. A ready one names the TURN transport, where authority()
// names the direct one.
inline P2pWorkspaceBinding binding_for(const HandoffCustodyBinding& a, bool ready = false) {
  P2pWorkspaceBinding b;
  b.session_id = a.session_id;
  b.generation = a.generation;
  b.artifact_id = a.artifact_id;
  b.declaration = a.declaration;
  if (ready) b.selected_transport = P2pTransport::p2p_turn;
  b.receipt_ready = ready;
  b.created_at = a.created_at;
  return b;
}

// The state of a tree, links not followed: per relative path its kind, bytes or link target,
// and last-write time.
inline std::map<std::string, std::string> snapshot(const fsys::path& top) {
  std::map<std::string, std::string> out;
  // Asking for the link's own status keeps a missing tree apart from a dangling link; a missing
  // tree gives an empty map.
  if (!fsys::exists(fsys::symlink_status(top))) return out;
  // By default the iterator does not descend into linked directories, so a link is recorded as an
  // entry and what lies behind it stays out.
  for (auto it = fsys::recursive_directory_iterator(top); it != fsys::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Nanoseconds are kept so that a quick rewrite with equal bytes still changes the entry.
    std::string v = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":";
    if (S_ISLNK(st.st_mode))
      v += "link:" + fsys::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      v += "file:" + read_file(p);
    else if (S_ISDIR(st.st_mode))
      v += "dir";
    else
      v += "other";
    out[fsys::relative(p, top).string()] = v;
  }
  return out;
}

inline std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  if (!fsys::is_directory(fsys::symlink_status(dir))) return out;
  for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to let tests compare with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// A custody folder with records and ciphertext files.
struct FolderSpec {
  std::string name;
  // An optional left empty means that its file is not written, which is how partial folders are
  // made.
  std::optional<HandoffCustodyBinding> authority;
  std::optional<P2pWorkspaceBinding> binding;
  std::optional<std::string> final_bytes;  // "ciphertext.age"
  std::optional<std::string> part_bytes;   // "ciphertext.part"
};

inline void write_authority(const fsys::path& folder, const HandoffCustodyBinding& a) {
  write_file(folder / authority_file_name, write_handoff_custody_binding(a));
}
inline void write_binding(const fsys::path& folder, const P2pWorkspaceBinding& b) {
  write_file(folder / binding_file_name, write_p2p_workspace_binding_json(b));
}

inline fsys::path build_folder(const fsys::path& root, const FolderSpec& spec) {
  const fsys::path folder = root / spec.name;
  fsys::create_directories(folder);
  if (spec.authority) write_authority(folder, *spec.authority);
  if (spec.binding) write_binding(folder, *spec.binding);
  if (spec.final_bytes) write_file(folder / ciphertext_final_name, *spec.final_bytes);
  if (spec.part_bytes) write_file(folder / ciphertext_part_name, *spec.part_bytes);
  return folder;
}

// A received handoff at rest: receipt-ready authority and binding and a ciphertext of the size.
inline fsys::path build_retained(const fsys::path& root, const std::string& session, const std::string& artifact,
                                 std::size_t size) {
  // The ciphertext has the declared size, but the declared digest is the filler from authority(),
  // so this folder suits code that goes by size and not code that hashes the file.
  auto a = authority(session, artifact, size, true);
  return build_folder(root, {"p2p-" + session, a, binding_for(a, true), ciphertext_bytes(size), std::nullopt});
}

// A disk whose free space is a test's number and whose report lines are collected.
struct TestDisk {
  std::vector<std::string> lines;
  // One tebibyte, ample for small fixtures. A test can lower it, or clear it so that the callback
  // returns no number.
  std::optional<std::uint64_t> free = 1ull << 40;
  CustodyDisk disk;
  explicit TestDisk(const fsys::path& local, fs_seam::FileSystem& fs = fs_seam::real()) {
    disk.fs = &fs;
    disk.local_data_dir = local;
    // The callbacks capture this object, so a later change to free takes effect on the next call.
    // For the same reason the object must stay where it is while its disk is in use: a copy's
    // callbacks would still refer to the original.
    disk.free_bytes = [this](const fsys::path&) { return free; };
    disk.report = [this](std::string_view line) { lines.emplace_back(line); };
  }
};

}  // namespace brisel::custody_testing
