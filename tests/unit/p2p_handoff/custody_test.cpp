// Custody on disk: the root, the usage scan and the admission with the limits' numbers, the
// recovery at start (its rows, a hostile folder table, a cut-off at every file-system call),
// and the retained list, discard and release with a cut-off at every call.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "unit/p2p_handoff/support.hpp"
#include "workspace_receive/workspace_receive.hpp"

namespace {

using namespace brisel::custody_testing;
using brisel::fs_seam::FaultyFileSystem;
using brisel::fs_seam::real;

class Custody : public testing::Test {
 protected:
  Scratch scratch;
  fsys::path local = scratch / "local";
  fsys::path root = local / "p2p-handoff-custody";
  fsys::path outside = scratch / "outside";
  CustodyTables tables;

  void SetUp() override {
    fsys::create_directories(root);
    fsys::create_directories(outside / "inner");
    write_file(outside / "keep.txt", "outside bytes");
    write_file(outside / "inner" / "deep.txt", "deep bytes");
    fsys::create_symlink("keep.txt", outside / "self-link");
  }

  std::map<std::string, RetainedP2pCustody> retained() { return *tables.retained_custody.lock(); }
};

// Forwards every call to the real file system; the first time the walk looks at the folder
// "sub" it first takes the real answer, then renames "sub" away and puts a link to `target` in
// its place, as another process racing the walk would.
class SwapInLink final : public brisel::fs_seam::FileSystem {
 public:
  SwapInLink(fsys::path folder, fsys::path aside, fsys::path target)
      : folder_(std::move(folder)), aside_(std::move(aside)), target_(std::move(target)) {}
  using F = brisel::fs_seam::File;
  using S = brisel::fs_seam::FsStatus;
  template <class T>
  using R = brisel::fs_seam::FsResult<T>;
  R<F> open(const fsys::path& p, brisel::fs_seam::OpenMode m) override { return real().open(p, m); }
  S write(F& f, std::string_view b) override { return real().write(f, b); }
  S sync(F& f) override { return real().sync(f); }
  S close(F& f) override { return real().close(f); }
  S sync_directory(const fsys::path& p) override { return real().sync_directory(p); }
  S rename(const fsys::path& a, const fsys::path& b) override { return real().rename(a, b); }
  S rename_no_replace(const fsys::path& a, const fsys::path& b) override { return real().rename_no_replace(a, b); }
  S remove(const fsys::path& p) override { return real().remove(p); }
  R<std::string> read_file(const fsys::path& p, std::uint64_t max) override { return real().read_file(p, max); }
  R<brisel::fs_seam::EntryStatus> status(const fsys::path& p) override {
    auto st = real().status(p);
    if (p == folder_ / "sub") swap();
    return st;
  }
  S create_directories(const fsys::path& p) override { return real().create_directories(p); }
  R<std::vector<brisel::fs_seam::DirectoryEntry>> list_directory(const fsys::path& p) override {
    return real().list_directory(p);
  }
  R<std::string> read_regular_file(const fsys::path& p, std::uint64_t max) override {
    return real().read_regular_file(p, max);
  }
  R<fsys::path> canonical(const fsys::path& p) override { return real().canonical(p); }
  R<F> open_directory(F* parent, const fsys::path& name) override {
    if (parent != nullptr && name == "sub") swap();
    return real().open_directory(parent, name);
  }
  bool swapped = false;

 private:
  void swap() {
    if (swapped) return;
    swapped = true;
    fsys::rename(folder_ / "sub", aside_);
    fsys::create_directory_symlink(target_, folder_ / "sub");
  }
  fsys::path folder_, aside_, target_;
};

using Remover = std::function<bool(brisel::fs_seam::FileSystem&, const fsys::path& root, const fsys::path& folder)>;
const std::vector<std::pair<const char*, Remover>>& removers() {
  static const std::vector<std::pair<const char*, Remover>> all = {
      {"the receive's removal",
       [](brisel::fs_seam::FileSystem& fs, const fsys::path& r, const fsys::path& f) {
         return brisel::node_runtime::remove_directory_safely(fs, r, f).has_value();
       }},
      {"the custody removal", [](brisel::fs_seam::FileSystem& fs, const fsys::path& r,
                                 const fsys::path& f) { return remove_custody_folder(fs, r, f).has_value(); }},
  };
  return all;
}

// Both removals of a receive folder never leave it: a folder swapped for a link in the middle
// of the walk is removed as a link, and what the link points to stays.
TEST_F(Custody, TheRemovalWalksNeverFollowALinkSwappedIn) {
  for (const auto& [label, remove] : removers()) {
    const fsys::path folder = root / "p2p-s9";
    const fsys::path aside = scratch / "aside";
    fsys::remove_all(aside);
    fsys::remove_all(outside);
    SetUp();
    fsys::create_directories(folder / "sub");
    write_file(folder / "sub" / "keep.txt", "sub");
    write_file(folder / "ciphertext.part", "part");
    SwapInLink fs(folder, aside, outside);
    EXPECT_TRUE(remove(fs, root, folder)) << label;
    EXPECT_TRUE(fs.swapped) << label;
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(folder))) << label;
    EXPECT_EQ(read_file(outside / "keep.txt"), "outside bytes") << label;
    EXPECT_EQ(read_file(outside / "inner" / "deep.txt"), "deep bytes") << label;
  }
}

// Another file system mounted inside a receive folder stops both removals: nothing on it is
// removed, and the removal fails.
TEST_F(Custody, TheRemovalWalksStopAtAMountPoint) {
  const fsys::path folder = root / "p2p-s9";
  const fsys::path mounted = folder / "mnt";
  for (const auto& [label, remove] : removers()) {
    fsys::create_directories(mounted);
    write_file(folder / "ciphertext.part", "part");
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64k") != 0) {
      if (errno == EPERM || errno == EACCES) GTEST_SKIP() << "mounting needs privileges: " << std::strerror(errno);
      FAIL() << std::strerror(errno);
    }
    write_file(mounted / "theirs.txt", "not ours");
    const bool removed = remove(real(), root, folder);
    const std::string left = fsys::exists(mounted / "theirs.txt") ? read_file(mounted / "theirs.txt") : "";
    ASSERT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0) << label;
    EXPECT_FALSE(removed) << label;
    EXPECT_EQ(left, "not ours") << label;
    fsys::remove_all(folder);
  }
}

// ---- root ----

TEST_F(Custody, RootIsCreatedPrivateAndALinkedRootIsMovedAside) {
  fsys::remove_all(root);
  TestDisk disk(local);
  auto made = p2p_custody_root(disk.disk);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fsys::remove_all(root);
  fsys::create_symlink(outside, root);
  const auto before = snapshot(outside);
  ASSERT_TRUE(recover_p2p_handoff_custody(tables, disk.disk));
  EXPECT_TRUE(fsys::is_directory(fsys::symlink_status(root)));
  EXPECT_EQ(snapshot(outside), before);
  auto names = names_in(local);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].rfind("p2p-handoff-custody", 0), 0u);
  ASSERT_EQ(disk.lines.size(), 1u);
  EXPECT_EQ(disk.lines[0].rfind("p2p custody: p2p-handoff-custody: ", 0), 0u) << disk.lines[0];
  EXPECT_TRUE(fsys::is_symlink(local / names[0]) || fsys::is_symlink(local / names[1]));

  fsys::remove_all(root);
  write_file(root, "a file");
  auto refused = p2p_custody_root(disk.disk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "transfer_outcome_unknown");
}

// ---- scan and admission ----

TEST_F(Custody, ScanCountsByFolderContent) {
  auto in_progress = authority("s2", "art2", 100);
  build_folder(root, {"p2p-s2", in_progress, binding_for(in_progress), std::nullopt, std::string(60, 'p')});
  auto lone = authority("s3", "art3", 50);
  build_folder(root, {"p2p-s3", lone, std::nullopt, std::string(50, 'x'), std::nullopt});  // unreconciled
  build_retained(root, "s4", "art4", 30);                                                  // complete: not counted
  build_folder(root, {"p2p-s5", std::nullopt, std::nullopt, std::string(7, 'x'), std::nullopt});
  write_file(root / "stray", "x");
  fsys::create_symlink(outside, root / "p2p-link");
  const auto before = snapshot(root);

  auto other = scan_custody_usage(real(), root, "s1");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (CustodyUsage{1, 100, 2, 57, 0, false}));
  auto same = scan_custody_usage(real(), root, "s2");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (CustodyUsage{1, 100, 2, 57, 60, true}));
  EXPECT_EQ(snapshot(root), before) << "the scan is read-only";
  auto empty_root = scratch / "empty";
  fsys::create_directories(empty_root);
  EXPECT_EQ(*scan_custody_usage(real(), empty_root, "s1"), CustodyUsage{});
}

TEST_F(Custody, ScanIgnoresAnAuthorityInAFolderOfAnotherName) {
  auto a = authority("s2", "art2", 100);
  build_folder(root, {"p2p-s9", a, binding_for(a), std::nullopt, std::string(60, 'p')});
  EXPECT_EQ(*scan_custody_usage(real(), root, "s2"), CustodyUsage{});
}

TEST_F(Custody, AdmissionLimits) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> retained;  // artifact, bytes
    CustodyUsage usage;
    std::string artifact;
    std::uint64_t size;
    std::uint64_t free;
    std::string code;     // empty: admitted
    std::string message;  // part of it
  };
  std::vector<std::pair<std::string, std::uint64_t>> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.emplace_back("r" + std::to_string(i), 1);
  const Case cases[] = {
      {"exactly 10 GiB", {{"r", 6 * GiB}}, {}, "new", 4 * GiB, 1ull << 40, "", ""},
      {"one byte over", {{"r", 6 * GiB}}, {}, "new", 4 * GiB + 1, 1ull << 40, "p2p_custody_capacity", "limit"},
      {"16 entries, new artifact",
       fifteen,
       {0, 0, 1, 1, 0, false},
       "new",
       1,
       1ull << 40,
       "p2p_custody_capacity",
       "limit"},
      {"16 entries, retained artifact", fifteen, {0, 0, 1, 1, 0, false}, "r3", 1, 1ull << 40, "", ""},
      {"another partly received", {}, {1, 10, 0, 0, 0, false}, "new", 1, 1ull << 40, "p2p_custody_capacity", "limit"},
      {"the same partly received", {}, {1, 10 * GiB, 0, 0, 0, true}, "new", 10 * GiB, 1ull << 40, "", ""},
      {"resume needs the missing bytes", {}, {1, 100, 0, 0, 60, true}, "new", 100, 40, "", ""},
      {"one byte short", {}, {1, 100, 0, 0, 60, true}, "new", 100, 39, "p2p_custody_capacity", "private storage"},
      {"retained again counts twice", {{"a", 6 * GiB}}, {}, "a", 5 * GiB, 1ull << 40, "p2p_custody_capacity", "limit"},
  };
  for (const auto& c : cases) {
    CustodyTables t;
    {
      auto r = t.retained_custody.lock();
      for (const auto& [id, bytes] : c.retained) {
        RetainedP2pCustody e;
        e.artifact_id = id;
        e.declaration.ciphertext_bytes = bytes;
        (*r)[id] = e;
      }
    }
    TestDisk disk(local);
    disk.free = c.free;
    AdmissionRequest req{"s1",
                         c.artifact,
                         2,
                         "dev_a",
                         {c.artifact, c.size, std::string(64, 'a'), "brisel-age-x25519-v1"},
                         "user_b",
                         "dev_b",
                         std::make_shared<std::atomic<bool>>(false)};
    auto admitted = admit_p2p_receive(t, disk.disk, root, req, c.usage);
    if (c.code.empty()) {
      EXPECT_TRUE(admitted) << c.what;
      EXPECT_TRUE(t.active_receives.contains("s1")) << c.what;
    } else {
      ASSERT_FALSE(admitted) << c.what;
      EXPECT_EQ(admitted.error().code, c.code) << c.what;
      EXPECT_NE(admitted.error().message.find(c.message), std::string::npos) << c.what;
      EXPECT_TRUE(t.active_receives.empty()) << c.what;
    }
  }
}

TEST_F(Custody, OneReceiveAtATimeAndAFailedFreeSpaceQuery) {
  TestDisk disk(local);
  AdmissionRequest req{
      "s1", "art1", 2, "dev_a", authority().declaration, "user_b", "dev_b", std::make_shared<std::atomic<bool>>(false)};
  ASSERT_TRUE(admit_p2p_receive(tables, disk.disk, root, req, {}));
  auto other = req;
  other.session_id = "s2";
  EXPECT_EQ(admit_p2p_receive(tables, disk.disk, root, other, {}).error().code, "p2p_receive_active");
  EXPECT_EQ(refuse_when_receiving(tables).error().code, "p2p_receive_active");
  end_p2p_receive(tables, "s1");
  EXPECT_TRUE(refuse_when_receiving(tables));
  disk.free.reset();
  EXPECT_EQ(admit_p2p_receive(tables, disk.disk, root, req, {}).error().code, "transfer_outcome_unknown");
}

// ---- recovery ----

TEST_F(Custody, RecoveryRows) {
  const std::string full = ciphertext_bytes(100);
  auto a = [](std::string s, bool ready = false, std::uint32_t g = 2) {
    return authority(s, "art_" + s, 100, ready, g);
  };
  auto low_binding = binding_for(a("r5"));
  low_binding.generation = 1;
  struct Case {
    const char* what;
    FolderSpec spec;
    const char* outcome;  // "restored", "restored_unreconciled", "left", "kept", "removed"
  };
  const Case cases[] = {
      {"1 no authority", {"p2p-r1", std::nullopt, binding_for(a("r1")), std::nullopt, std::string(5, 'p')}, "removed"},
      {"1 no authority, plain ciphertext", {"p2p-r1b", std::nullopt, std::nullopt, full, std::nullopt}, "left"},
      {"2 ready authority", {"p2p-r2", a("r2", true), binding_for(a("r2"), true), full, std::nullopt}, "restored"},
      {"3 ready authority, one byte short",
       {"p2p-r3", a("r3", true), std::nullopt, full.substr(1), std::nullopt},
       "left"},
      {"4 no binding", {"p2p-r4", a("r4"), std::nullopt, std::nullopt, std::string(5, 'p')}, "removed"},
      {"5 lower binding generation", {"p2p-r5", a("r5"), low_binding, std::nullopt, std::string(5, 'p')}, "removed"},
      {"6 ready binding", {"p2p-r6", a("r6"), binding_for(a("r6"), true), full, std::nullopt}, "restored_unreconciled"},
      {"7 ready binding, other length",
       {"p2p-r7", a("r7"), binding_for(a("r7"), true), full + "x", std::nullopt},
       "left"},
      {"8 partly received", {"p2p-r8", a("r8"), binding_for(a("r8")), std::nullopt, std::string(60, 'p')}, "kept"},
      {"9 a second partly received",
       {"p2p-r9", a("r9"), binding_for(a("r9")), std::nullopt, std::string(6, 'p')},
       "removed"},
      {"9 part longer than declared",
       {"p2p-r9b", a("r9b"), binding_for(a("r9b")), std::nullopt, std::string(101, 'p')},
       "removed"},
      {"not a custody name", {"other", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "removed"},
      {"not a custody name, plain ciphertext", {"other2", std::nullopt, std::nullopt, full, std::nullopt}, "left"},
  };
  for (const auto& c : cases) build_folder(root, c.spec);
  TestDisk disk(local);
  ASSERT_TRUE(recover_p2p_handoff_custody(tables, disk.disk));
  const auto table = retained();
  for (const auto& c : cases) {
    const std::string outcome = c.outcome;
    const bool exists = fsys::exists(root / c.spec.name);
    const std::string artifact = c.spec.authority ? c.spec.authority->artifact_id : "";
    EXPECT_EQ(exists, outcome != "removed") << c.what;
    const bool restored = !artifact.empty() && table.contains(artifact);
    EXPECT_EQ(restored, outcome.rfind("restored", 0) == 0) << c.what;
    if (restored) {
      EXPECT_EQ(table.at(artifact).authority_receipt_ready, outcome == "restored") << c.what;
    }
  }
  const auto& r6 = table.at("art_r6");
  EXPECT_EQ(r6.transport, P2pTransport::p2p_turn);
  EXPECT_EQ(r6.ciphertext_path, root / "p2p-r6" / "ciphertext.age");
  EXPECT_EQ(names_in(root / "p2p-r8"),
            (std::vector<std::string>{"binding.json", "ciphertext.part", "handoff-authority.json"}));
}

TEST_F(Custody, APartlyReceivedHandoffOf10GiBStaysOnlyWhenNothingWasCountedBefore) {
  constexpr std::uint64_t ten = 10737418240ull;
  auto big = authority("s2", "art2", ten);
  build_folder(root, {"p2p-s2", big, binding_for(big), std::nullopt, std::string(3, 'p')});
  TestDisk disk(local);
  ASSERT_TRUE(recover_p2p_handoff_custody(tables, disk.disk));
  EXPECT_TRUE(fsys::exists(root / "p2p-s2"));

  build_retained(root, "s1", "art1", 10);  // "p2p-s1" comes before "p2p-s2"
  CustodyTables again;
  ASSERT_TRUE(recover_p2p_handoff_custody(again, disk.disk));
  EXPECT_FALSE(fsys::exists(root / "p2p-s2"));
  EXPECT_TRUE(again.retained_custody.lock()->contains("art1"));
}

// A snapshot without the times.
std::map<std::string, std::string> shape(std::map<std::string, std::string> s) {
  for (auto& [path, value] : s) value = value.substr(value.find(':') + 1);
  return s;
}

struct HostileRow {
  const char* what;
  void (*build)(const fsys::path& root, const fsys::path& outside);
  std::vector<std::string> root_after;
  std::vector<std::string> restored;
  std::string report;  // a part of the one report line, or empty for none
};

const std::string full = ciphertext_bytes(100);

void retained_s1(const fsys::path& root, const fsys::path&) { build_retained(root, "s1", "art1", 100); }

const HostileRow hostile_rows[] = {
    {"a link to a file",
     [](auto& r, auto& o) { fsys::create_symlink(o / "keep.txt", r / "f-link"); },
     {},
     {},
     "f-link: "},
    {"a link to a folder", [](auto& r, auto& o) { fsys::create_symlink(o, r / "d-link"); }, {}, {}, "d-link: "},
    {"a dangling link",
     [](auto& r, auto&) { fsys::create_symlink("/nonexistent/x", r / "x-link"); },
     {},
     {},
     "x-link: "},
    {"a FIFO", [](auto& r, auto&) { ::mkfifo((r / "fifo").c_str(), 0600); }, {}, {}, "fifo: "},
    {"a p2p link to a sibling folder",
     [](auto& r, auto& o) {
       retained_s1(r, o);
       fsys::create_symlink(r / "p2p-s1", r / "p2p-s2");
     },
     {"p2p-s1"},
     {"art1"},
     "p2p-s2: "},
    {"authority as a link outside",
     [](auto& r, auto& o) {
       auto f = r / "p2p-s1";
       retained_s1(r, o);
       fsys::remove(f / "handoff-authority.json");
       fsys::remove(f / "ciphertext.age");
       fsys::create_symlink(o / "keep.txt", f / "handoff-authority.json");
     },
     {},
     {},
     ""},
    {"binding as a link outside",
     [](auto& r, auto& o) {
       auto a = authority("s1", "art1", 100);
       auto f = build_folder(r, {"p2p-s1", a, std::nullopt, std::nullopt, std::string(4, 'p')});
       fsys::create_symlink(o / "keep.txt", f / "binding.json");
     },
     {},
     {},
     ""},
    {"part as a link outside",
     [](auto& r, auto& o) {
       auto a = authority("s1", "art1", 100);
       auto f = build_folder(r, {"p2p-s1", a, binding_for(a), std::nullopt, std::nullopt});
       fsys::create_symlink(o / "keep.txt", f / "ciphertext.part");
     },
     {},
     {},
     ""},
    {"ciphertext as a link outside",
     [](auto& r, auto& o) {
       auto a = authority("s1", "art1", 13, true);
       auto f = build_folder(r, {"p2p-s1", a, binding_for(a, true), std::nullopt, std::nullopt});
       fsys::create_symlink(o / "keep.txt", f / "ciphertext.age");  // 13 bytes, the declared size
     },
     {"p2p-s1"},
     {},
     ""},
    {"a deep link to an outside folder",
     [](auto& r, auto& o) {
       auto f = build_folder(r, {"p2p-s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
       fsys::create_directories(f / "a" / "b");
       fsys::create_symlink(o, f / "a" / "b" / "out");
     },
     {},
     {},
     ""},
    {"a damaged binding",
     [](auto& r, auto&) {
       auto a = authority("s1", "art1", 100);
       auto f = build_folder(r, {"p2p-s1", a, std::nullopt, std::nullopt, std::string(4, 'p')});
       write_file(f / "binding.json", "{\"schema_version\":");
     },
     {},
     {},
     ""},
    {"a binding of another session",
     [](auto& r, auto&) {
       auto a = authority("s1", "art1", 100);
       build_folder(r, {"p2p-s1", a, binding_for(authority("s2", "art1", 100)), std::nullopt, std::string(4, 'p')});
     },
     {},
     {},
     ""},
    {"a binding of a render job",
     [](auto& r, auto&) {
       auto a = authority("s1", "art1", 100);
       auto b = binding_for(a);
       b.render_job = RenderJobReference{"job1", 1};
       build_folder(r, {"p2p-s1", a, b, std::nullopt, std::string(4, 'p')});
     },
     {},
     {},
     ""},
    {"an authority of another session",
     [](auto& r, auto&) {
       auto a = authority("s2", "art1", 100, true);
       build_folder(r, {"p2p-s1", a, binding_for(a, true), std::nullopt, std::string(4, 'p')});
     },
     {},
     {},
     "p2p-s1: "},
    {"an authority of another user, restored for that user",
     [](auto& r, auto&) {
       auto a = authority("s1", "art1", 100, true);
       a.recipient_user_id = "user_x";
       build_folder(r, {"p2p-s1", a, binding_for(a, true), full, std::nullopt});
     },
     {"p2p-s1"},
     {"art1"},
     ""},
    {"a duplicate artifact",
     [](auto& r, auto&) {
       build_retained(r, "s1", "art1", 100);
       build_retained(r, "s2", "art1", 100);
     },
     {"p2p-s1", "p2p-s2"},
     {"art1"},
     "p2p-s2: "},
    {"a short ciphertext",
     [](auto& r, auto&) {
       auto a = authority("s1", "art1", 100, true);
       build_folder(r, {"p2p-s1", a, binding_for(a, true), full.substr(0, 99), std::nullopt});
     },
     {"p2p-s1"},
     {},
     ""},
};

TEST_F(Custody, HostileFoldersThroughRecovery) {
  for (const auto& row : hostile_rows) {
    fsys::remove_all(root);
    fsys::create_directories(root);
    row.build(root, outside);
    const auto before = snapshot(outside);
    CustodyTables t;
    TestDisk disk(local);
    ASSERT_TRUE(recover_p2p_handoff_custody(t, disk.disk)) << row.what;
    EXPECT_EQ(names_in(root), row.root_after) << row.what;
    std::vector<std::string> restored;
    for (const auto& [id, e] : *t.retained_custody.lock()) restored.push_back(id);
    EXPECT_EQ(restored, row.restored) << row.what;
    if (row.report.empty()) {
      EXPECT_TRUE(disk.lines.empty()) << row.what << ": " << (disk.lines.empty() ? "" : disk.lines[0]);
    } else {
      ASSERT_EQ(disk.lines.size(), 1u) << row.what;
      EXPECT_NE(disk.lines[0].find("p2p custody: p2p-handoff-custody/" + row.report), std::string::npos)
          << disk.lines[0];
    }
    EXPECT_EQ(snapshot(outside), before) << row.what;
    // A second start finds nothing more to do.
    const auto settled = snapshot(root);
    CustodyTables t2;
    TestDisk disk2(local);
    ASSERT_TRUE(recover_p2p_handoff_custody(t2, disk2.disk)) << row.what;
    EXPECT_EQ(snapshot(root), settled) << row.what;
  }
}

TEST_F(Custody, HostileFoldersThroughScanAndDiscard) {
  for (const auto& row : hostile_rows) {
    fsys::remove_all(root);
    fsys::create_directories(root);
    row.build(root, outside);
    const auto before_outside = snapshot(outside);
    const auto before_root = snapshot(root);
    EXPECT_TRUE(scan_custody_usage(real(), root, "s1")) << row.what;
    EXPECT_EQ(snapshot(root), before_root) << row.what;
    // A retained entry planted for each folder name: a discard never removes through a link.
    CustodyTables t;
    for (const auto& name : names_in(root)) {
      RetainedP2pCustody e;
      e.artifact_id = "planted";
      e.recipient_user_id = "user_b";
      e.recipient_device_id = "dev_b";
      e.ciphertext_path = root / name / "ciphertext.age";
      (*t.retained_custody.lock())["planted"] = e;
      auto discarded = discard_retained_custody(t, real(), "planted", "user_b", "dev_b");
      const bool plain =
          fsys::is_directory(fsys::symlink_status(root / name)) || !fsys::exists(fsys::symlink_status(root / name));
      if (!plain) {
        ASSERT_FALSE(discarded) << row.what << " " << name;
        EXPECT_TRUE(t.retained_custody.lock()->contains("planted"));
      }
      t.retained_custody.lock()->clear();
    }
    EXPECT_EQ(snapshot(outside), before_outside) << row.what;
  }
}

TEST_F(Custody, RecoveryCutOffAtEveryCallThenRunAgainEqualsOneRun) {
  auto build = [&] {
    fsys::remove_all(root);
    fsys::create_directories(root);
    for (const auto& row : {hostile_rows[1], hostile_rows[4], hostile_rows[9]}) row.build(root, outside);
    auto a = authority("s3", "art3", 100);
    auto f = build_folder(root, {"p2p-s3", a, binding_for(a), std::nullopt, std::string(10, 'p')});
    write_file(f / "handoff-authority.tmp", write_handoff_custody_binding(authority("s3", "art3", 100, false, 3)));
    build_folder(root, {"p2p-s4", std::nullopt, std::nullopt, std::nullopt, std::string(3, 'p')});
  };
  build();
  CustodyTables reference_tables;
  TestDisk reference_disk(local);
  ASSERT_TRUE(recover_p2p_handoff_custody(reference_tables, reference_disk.disk));
  const auto reference = snapshot(root);
  const auto reference_entries = *reference_tables.retained_custody.lock();
  FaultyFileSystem counter;
  build();
  TestDisk counting(local, counter);
  CustodyTables ct;
  ASSERT_TRUE(recover_p2p_handoff_custody(ct, counting.disk));
  const unsigned calls = counter.total();
  ASSERT_GT(calls, 10u);
  const auto before_outside = snapshot(outside);
  for (unsigned n = 0; n <= calls; ++n) {
    build();
    FaultyFileSystem cut;
    cut.crash_after(n);
    TestDisk dying(local, cut);
    CustodyTables dead;
    (void)recover_p2p_handoff_custody(dead, dying.disk);
    CustodyTables t;
    TestDisk disk(local);
    ASSERT_TRUE(recover_p2p_handoff_custody(t, disk.disk)) << "cut after " << n;
    EXPECT_EQ(shape(snapshot(root)), shape(reference)) << "cut after " << n;
    std::vector<std::string> got, want;
    for (const auto& [id, e] : *t.retained_custody.lock()) got.push_back(id);
    for (const auto& [id, e] : reference_entries) want.push_back(id);
    EXPECT_EQ(got, want) << "cut after " << n;
    EXPECT_EQ(snapshot(outside), before_outside) << "cut after " << n;
  }
}

// The root itself that cannot be made or resolved fails the start naming the folder and the
// system's reason, as a leftover below it does.
TEST_F(Custody, ARootThatCannotBeMadeFailsTheStartNamingItAndTheReason) {
  const fsys::path other_local = scratch / "other-local";
  const fsys::path other_root = other_local / "p2p-handoff-custody";
  struct Case {
    const char* label;
    std::optional<brisel::fs_seam::Op> failing;
    const char* reason;
  };
  for (const Case& c : {Case{"a file in its place", std::nullopt, "Not a directory"},
                        Case{"not created", brisel::fs_seam::Op::create_directories, "Permission denied"},
                        Case{"not resolved", brisel::fs_seam::Op::canonical, "Permission denied"}}) {
    fsys::remove_all(other_local);
    fsys::create_directories(other_local);
    if (!c.failing) write_file(other_root, "x");
    FaultyFileSystem faulty;
    if (c.failing) faulty.fail_every(*c.failing, EACCES);
    TestDisk disk(other_local, faulty);
    CustodyTables t;
    auto recovered = recover_p2p_handoff_custody(t, disk.disk);
    ASSERT_FALSE(recovered) << c.label;
    EXPECT_EQ(recovered.error().code, "transfer_outcome_unknown") << c.label;
    EXPECT_EQ(recovered.error().message, "The encrypted P2P Handoff outcome could not be verified safely.");
    EXPECT_NE(disk.disk.failure_detail.find(other_root.string()), std::string::npos)
        << c.label << ": " << disk.disk.failure_detail;
    EXPECT_NE(disk.disk.failure_detail.find(c.reason), std::string::npos)
        << c.label << ": " << disk.disk.failure_detail;
    ASSERT_FALSE(disk.lines.empty()) << c.label;
    EXPECT_NE(disk.lines.back().find(disk.disk.failure_detail), std::string::npos) << disk.lines.back();
  }
}

// One leftover that cannot be removed still fails the start, but the failure says what could
// not be removed and why, on standard error and in the start-up error's detail.
TEST_F(Custody, ALeftoverThatCannotBeRemovedFailsTheStartNamingItAndTheReason) {
  write_file(root / "stray.txt", "x");  // a plain file in the root is deleted at every start
  FaultyFileSystem faulty;
  faulty.fail_every(brisel::fs_seam::Op::remove, EACCES);
  TestDisk disk(local, faulty);
  auto recovered = recover_p2p_handoff_custody(tables, disk.disk);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code, "transfer_outcome_unknown");
  EXPECT_EQ(recovered.error().message, "The encrypted P2P Handoff outcome could not be verified safely.");
  const std::string where = (root / "stray.txt").string();
  EXPECT_NE(disk.disk.failure_detail.find(where), std::string::npos) << disk.disk.failure_detail;
  EXPECT_NE(disk.disk.failure_detail.find("Permission denied"), std::string::npos) << disk.disk.failure_detail;
  ASSERT_FALSE(disk.lines.empty());
  EXPECT_NE(disk.lines.back().find(disk.disk.failure_detail), std::string::npos) << disk.lines.back();
}

// ---- retained custody ----

TEST_F(Custody, ListOrderAndOwnership) {
  for (auto [s, art] : {std::pair{"s1", "b2"}, {"s2", "a10"}, {"s3", "a1"}}) build_retained(root, s, art, 10);
  auto foreign = authority("s4", "a0", 10, true);
  foreign.recipient_device_id = "dev_other";
  build_folder(root, {"p2p-s4", foreign, binding_for(foreign, true), ciphertext_bytes(10), std::nullopt});
  TestDisk disk(local);
  ASSERT_TRUE(recover_p2p_handoff_custody(tables, disk.disk));
  auto mine = retained_custody_of(tables, "user_b", "dev_b");
  ASSERT_TRUE(mine);
  std::vector<std::string> ids;
  for (const auto& e : *mine) ids.push_back(e.artifact_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a10", "b2"}));
  EXPECT_EQ(write_retained_custody_summaries({mine->front()}),
            R"([{"session_id":"s3","artifact_id":"a1","transport":"direct_web_rtc","ciphertext_bytes":10,)"
            R"("created_at":"2026-12-17T03:00:00Z","state":"committed"}])");
  EXPECT_EQ(write_retained_custody_summaries({}), "[]");

  EXPECT_FALSE(*discard_retained_custody(tables, real(), "a0", "user_b", "dev_b"));  // another device
  EXPECT_TRUE(fsys::exists(root / "p2p-s4"));
  EXPECT_FALSE(*discard_retained_custody(tables, real(), "zz", "user_b", "dev_b"));
  EXPECT_EQ(discard_retained_custody(tables, real(), std::string(129, 'a'), "user_b", "dev_b").error().code,
            "transfer_outcome_unknown");
  EXPECT_EQ(discard_retained_custody(tables, real(), "a.1", "user_b", "dev_b").error().code,
            "transfer_outcome_unknown");
  EXPECT_TRUE(*discard_retained_custody(tables, real(), "a10", "user_b", "dev_b"));
  EXPECT_FALSE(fsys::exists(root / "p2p-s2"));
  EXPECT_FALSE(retained().contains("a10"));
  EXPECT_TRUE(release_retained_custody(tables, real(), "not-there"));
}

TEST_F(Custody, ReleaseOfAVanishedFolderFailsAndKeepsTheEntry) {
  build_retained(root, "s1", "art1", 10);
  TestDisk disk(local);
  ASSERT_TRUE(recover_p2p_handoff_custody(tables, disk.disk));
  fsys::remove_all(root / "p2p-s1");
  EXPECT_EQ(release_retained_custody(tables, real(), "art1").error().code, "transfer_outcome_unknown");
  EXPECT_TRUE(retained().contains("art1"));
}

TEST_F(Custody, AFolderWithALinkInsideIsRemovedAndTheTargetKept) {
  auto f = build_retained(root, "s1", "art1", 10);
  fsys::create_symlink(outside, f / "planted");
  const auto before = snapshot(outside);
  TestDisk disk(local);
  ASSERT_TRUE(recover_p2p_handoff_custody(tables, disk.disk));
  EXPECT_TRUE(*discard_retained_custody(tables, real(), "art1", "user_b", "dev_b"));
  EXPECT_FALSE(fsys::exists(f));
  EXPECT_EQ(snapshot(outside), before);
}

TEST_F(Custody, DiscardCutOffAtEveryCallEndsRetainedWholeOrGone) {
  const std::string bytes = ciphertext_bytes(64);
  auto setup = [&](CustodyTables& t) {
    fsys::remove_all(root);
    fsys::create_directories(root);
    auto f = build_retained(root, "s1", "art1", 64);
    write_file(f / "resume.json", "{}");
    write_file(f / "receipt-transport.json", "{}");
    TestDisk disk(local);
    ASSERT_TRUE(recover_p2p_handoff_custody(t, disk.disk));
  };
  FaultyFileSystem counter;
  {
    CustodyTables t;
    setup(t);
    ASSERT_TRUE(discard_retained_custody(t, counter, "art1", "user_b", "dev_b"));
  }
  const unsigned calls = counter.total();
  for (unsigned n = 0; n < calls; ++n) {
    CustodyTables t;
    setup(t);
    FaultyFileSystem cut;
    cut.crash_after(n);
    auto discarded = discard_retained_custody(t, cut, "art1", "user_b", "dev_b");
    // A report of success means the folder and the entry are gone (only the final folder flush
    // may have been cut off); a failure keeps the entry.
    EXPECT_EQ(discarded.has_value(), !t.retained_custody.lock()->contains("art1")) << n;
    if (discarded) {
      EXPECT_FALSE(fsys::exists(root / "p2p-s1")) << n;
    }
    CustodyTables after;
    TestDisk disk(local);
    ASSERT_TRUE(recover_p2p_handoff_custody(after, disk.disk)) << n;
    const auto entries = *after.retained_custody.lock();
    const fsys::path final_path = root / "p2p-s1" / "ciphertext.age";
    if (entries.contains("art1")) {
      EXPECT_EQ(read_file(final_path), bytes) << n;
    } else {
      EXPECT_FALSE(fsys::exists(final_path)) << "a lone ciphertext after a cut at " << n;
      EXPECT_FALSE(fsys::exists(root / "p2p-s1")) << "the folder, with its records, after a cut at " << n;
      auto usage = scan_custody_usage(real(), root, "s9");
      EXPECT_EQ(usage->unreconciled_count, 0u) << n;
    }
  }
}

}  // namespace
