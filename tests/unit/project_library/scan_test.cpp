// The scan over generated trees: what counts as a project, how ids survive renames and moves,
// and how unreadable parts leave a root exactly as it was.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/digest.hpp"
#include "platform/safe_fs.hpp"
#include "library_test_support.hpp"
#include "project_library/paths.hpp"
#include "project_library/scan.hpp"

namespace brisel::project_library::test {
namespace {

class ScanTest : public ::testing::Test {
 protected:
  TempTree tmp;
  FaultyScanFs faulty;
  FakeClock clock;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::unique_ptr<ProjectLibraryState> state;

  void SetUp() override {
    LibraryOptions options;
    options.fs = &faulty;
    options.clock = &clock;
    options.watch = false;
    state = std::make_unique<ProjectLibraryState>(tmp / "config/project-library.json", LibraryStore{}, host, options);
  }

  std::string add_root(const std::string& rel) {
    fs::create_directories(tmp / rel);
    auto view = register_root(*state, (tmp / rel).string());
    EXPECT_TRUE(view.has_value());
    return view->roots.back().id;
  }

  LibraryView scan() {
    auto view = scan_project_library(*state);
    EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().message);
    return view.value_or(LibraryView{});
  }

  static std::vector<std::string> relative_paths(const LibraryView& view) {
    std::vector<std::string> out;
    for (const auto& p : view.projects) out.push_back(p.relative_path);
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string id_of(const LibraryView& view, const std::string& relative) {
    for (const auto& p : view.projects) {
      if (p.relative_path == relative) return p.id;
    }
    return {};
  }

  KnownProject& known(const std::string& id) {
    auto guard = state->store().lock();
    for (auto& [key, p] : guard->known_projects) {
      if (p.id == id) return p;
    }
    throw std::runtime_error("not known");
  }
};

TEST_F(ScanTest, FindsProjectFilesAndArchivesThatHoldOne) {
  add_root("music");
  write_file(tmp / "music/Song.flp", "flp");
  write_file(tmp / "music/UPPER.FLP", "flp");
  write_file(tmp / "music/.flp", "no extension");
  write_file(tmp / "music/notes.txt", "text");
  write_file(tmp / "music/deep/er/Autosave (autosaved at 3h05m).flp", "flp");
  write_file(tmp / "music/Beat.zip", zip_bytes({{"readme.txt", "x"}, {"Beat/Song.flp", "flp"}}));
  write_file(tmp / "music/FolderOnly.zip", zip_bytes({{"Song.flp/", ""}, {"Song.flp/info.txt", "x"}}));
  write_file(tmp / "music/Broken.zip", "PK not really an archive");
  fs::create_directories(tmp / "elsewhere");
  write_file(tmp / "elsewhere/Linked.flp", "flp");
  fs::create_symlink(tmp / "elsewhere", tmp / "music/link-to-elsewhere");
  fs::create_symlink(tmp / "music", tmp / "music/deep/cycle");

  const auto view = scan();
  ASSERT_EQ(view.roots.size(), 1u);
  EXPECT_TRUE(view.roots[0].available);
  EXPECT_EQ(relative_paths(view), (std::vector<std::string>{"Beat.zip", "Song.flp", "UPPER.FLP",
                                                            "deep/er/Autosave (autosaved at 3h05m).flp"}));
  for (const auto& p : view.projects) {
    EXPECT_EQ(p.source_kind, p.relative_path.ends_with(".zip") ? "zip" : "loose-flp");
    EXPECT_TRUE(p.id.starts_with("project-")) << p.id;
    EXPECT_EQ(p.id.size(), 44u);
    EXPECT_EQ(p.cached_analysis_state, "not_analyzed");
  }
  EXPECT_EQ(faulty.reads.load(), 0) << "projects without a hash or analysis are only stat'ed";
}

TEST_F(ScanTest, NamesDifferingOnlyInCaseAreTwoProjects) {
  add_root("music");
  write_file(tmp / "music/Song.flp", "a");
  write_file(tmp / "music/song.flp", "b");
  const auto view = scan();
  ASSERT_EQ(view.projects.size(), 2u);
  EXPECT_NE(view.projects[0].id, view.projects[1].id);
}

TEST_F(ScanTest, IdsFollowRenamesAndMovesInsideTheirRootOnly) {
  const auto music = add_root("music");
  const auto other = add_root("other");
  write_file(tmp / "music/A.flp", "aaaa");
  write_file(tmp / "music/B.flp", "bbbbbb");
  set_mtime(tmp / "music/A.flp", 1'700'000'000);
  set_mtime(tmp / "music/B.flp", 1'700'000'100);
  auto first = scan();
  const auto a = id_of(first, "A.flp");
  const auto b = id_of(first, "B.flp");

  fs::create_directories(tmp / "music/sub");
  fs::rename(tmp / "music/A.flp", tmp / "music/sub/Renamed.flp");  // same size and time
  fs::rename(tmp / "music/B.flp", tmp / "other/B.flp");            // another root
  auto second = scan();
  EXPECT_EQ(id_of(second, "sub/Renamed.flp"), a);
  const auto moved = id_of(second, "B.flp");
  EXPECT_FALSE(moved.empty());
  EXPECT_NE(moved, b);
  for (const auto& p : second.projects) {
    if (p.id == moved) {
      EXPECT_EQ(p.root_id, other);
    }
    if (p.id == a) {
      EXPECT_EQ(p.root_id, music);
    }
  }
}

TEST_F(ScanTest, TwoEqualPreviousStampsGiveTheNewFileANewId) {
  add_root("music");
  write_file(tmp / "music/A.flp", "same");
  write_file(tmp / "music/B.flp", "same");
  set_mtime(tmp / "music/A.flp", 1'700'000'000);
  set_mtime(tmp / "music/B.flp", 1'700'000'000);
  auto first = scan();
  fs::remove(tmp / "music/A.flp");
  fs::remove(tmp / "music/B.flp");
  write_file(tmp / "music/C.flp", "same");
  set_mtime(tmp / "music/C.flp", 1'700'000'000);
  auto second = scan();
  ASSERT_EQ(second.projects.size(), 1u);
  EXPECT_NE(second.projects[0].id, id_of(first, "A.flp"));
  EXPECT_NE(second.projects[0].id, id_of(first, "B.flp"));
}

TEST_F(ScanTest, HashedProjectReplacedAtItsPathKeepsItsIdWithTheNewDigest) {
  add_root("music");
  write_file(tmp / "music/Song.flp", "first");
  auto view = scan();
  const auto id = view.projects.at(0).id;
  auto prepared = prepare_project_analysis(*state, id);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->fingerprint.starts_with("sha256:"));

  write_file(tmp / "music/Song.flp", "second version");
  view = scan();
  ASSERT_EQ(view.projects.size(), 1u);
  EXPECT_EQ(view.projects[0].id, id);
  EXPECT_NE(view.projects[0].fingerprint, prepared->fingerprint);
  EXPECT_EQ(view.projects[0].fingerprint, "sha256:" + *known(id).content_sha256);
}

TEST_F(ScanTest, MissingRootKeepsItsProjectsStoredButUnlisted) {
  add_root("music");
  write_file(tmp / "music/Song.flp", "x");
  const auto id = scan().projects.at(0).id;
  fs::rename(tmp / "music", tmp / "unplugged");

  auto view = scan();
  ASSERT_EQ(view.roots.size(), 1u);
  EXPECT_FALSE(view.roots[0].available);
  EXPECT_EQ(view.roots[0].message, missing_root_message);
  EXPECT_TRUE(view.projects.empty());
  EXPECT_NO_THROW(known(id));

  fs::rename(tmp / "unplugged", tmp / "music");
  view = scan();
  ASSERT_EQ(view.projects.size(), 1u);
  EXPECT_EQ(view.projects[0].id, id);
}

TEST_F(ScanTest, UnreadablePartsKeepTheRootAsItWas) {
  struct Case {
    const char* name;
    std::function<void(FaultyScanFs&, const fs::path& root)> fault;
  };
  const std::vector<Case> cases{
      {"unlistable subfolder", [](auto& f, const auto& root) { f.unlistable.insert(root / "sub"); }},
      {"unreadable entry", [](auto& f, const auto& root) { f.unreadable_entries.insert(root / "sub/New.flp"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    FaultyScanFs faults;
    LibraryOptions options;
    options.fs = &faults;
    options.watch = false;
    ProjectLibraryState s(t / "cfg/project-library.json", LibraryStore{}, host, options);
    write_file(t / "music/Old.flp", "old");
    write_file(t / "music/Kept.flp", "kept");  // unchanged throughout
    ASSERT_TRUE(register_root(s, (t / "music").string()));
    const auto before = scan_project_library(s).value();
    ASSERT_EQ(before.projects.size(), 2u);
    const auto stored = s.store().lock()->known_projects;

    fs::remove(t / "music/Old.flp");
    write_file(t / "music/sub/New.flp", "new");
    c.fault(faults, t / "music");
    const auto after = scan_project_library(s).value();
    EXPECT_FALSE(after.roots[0].available);
    EXPECT_EQ(after.roots[0].message, partial_root_message);
    EXPECT_TRUE(after.projects.empty());
    EXPECT_TRUE(s.store().lock()->known_projects == stored);
  }
}

// Stores that only a hand-edited or damaged file can hold: roots inside one another, or two
// roots under one id. Each project keeps its record and id as in any other rescan.
TEST(ScanStores, OverlappingRootsAndSharedRootIdsKeepEveryRecord) {
  TempTree tmp;
  write_file(tmp / "music/sub/Inner.flp", "inner");
  write_file(tmp / "music/Outer.flp", "outer");
  write_file(tmp / "other/sub/Other.flp", "other");
  int counter = 0;
  FaultyScanFs plain;
  ScanEnvironment env{plain, [&] { return "project-" + std::to_string(counter++); }};
  const std::string inner = (tmp / "music/sub/Inner.flp").string();
  {
    SCOPED_TRACE("a root inside another");
    LibraryStore store;
    store.roots = {{"root-outer", (tmp / "music").string()}, {"root-inner", (tmp / "music/sub").string()}};
    scan_store(store, env);  // the inner root, walked last, holds the inner project
    ASSERT_EQ(store.known_projects.at(inner).root_id, "root-inner");
    const std::string id = store.known_projects.at(inner).id;
    std::swap(store.roots[0], store.roots[1]);
    scan_store(store, env);
    EXPECT_EQ(store.known_projects.at(inner).id, id);
    EXPECT_EQ(store.known_projects.size(), 2u);
  }
  {
    SCOPED_TRACE("two roots of one id, the second partly unreadable");
    LibraryStore store;
    store.roots = {{"root-x", (tmp / "music").string()}, {"root-x", (tmp / "other").string()}};
    scan_store(store, env);
    ASSERT_EQ(store.known_projects.size(), 3u);
    const auto before = store.known_projects;
    FaultyScanFs faults;
    faults.unlistable.insert(tmp / "other/sub");
    ScanEnvironment faulty{faults, [&] { return "project-" + std::to_string(counter++); }};
    scan_store(store, faulty);
    EXPECT_TRUE(store.known_projects == before);
  }
}

// A file removed between the walk's listing and the read of its metadata (a backup rotated
// during a save, a folder deleted) is gone: the rest of the root is listed as complete.
TEST_F(ScanTest, FilesAndFoldersThatVanishDuringTheScanAreGone) {
  struct Case {
    std::string gone;
    bool untyped;  // looked at first by its own metadata, not by the listing's kind
  };
  const std::vector<Case> cases{
      {"music/Backup/Song (backup 1).flp", false}, {"music/Old/Take.flp", true}, {"music/Old", false}};
  for (const auto& [gone, untyped] : cases) {
    SCOPED_TRACE(gone);
    TempTree t;
    FaultyScanFs faults;
    LibraryOptions options;
    options.fs = &faults;
    options.watch = false;
    ProjectLibraryState s(t / "cfg/project-library.json", LibraryStore{}, host, options);
    for (const char* name : {"Song.flp", "Beat.flp", "Backup/Song (backup 1).flp", "Old/Take.flp"}) {
      write_file(t / "music" / name, name);
    }
    ASSERT_TRUE(register_root(s, (t / "music").string()));
    ASSERT_EQ(scan_project_library(s).value().projects.size(), 4u);

    faults.vanishing.insert(fs::canonical(t.path()) / gone);
    if (untyped) faults.untyped.insert(fs::canonical(t.path()) / gone);
    const auto view = scan_project_library(s).value();
    EXPECT_TRUE(view.roots[0].available) << view.roots[0].message.value_or("");
    EXPECT_EQ(view.projects.size(), 3u);
  }
}

// Folders deeper than one path may name are walked like the rest: a readable tree is scanned
// completely, with the project at its bottom.
TEST_F(ScanTest, FoldersDeeperThanAPathMayNameAreScanned) {
  add_root("deep");
  write_file(tmp / "deep/top.flp", "top");
  int fd = ::open((tmp / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  for (int i = 0; i < 25; ++i) {  // 5,000 bytes below the root
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  const int file = ::openat(fd, "deep.flp", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(fd);

  const auto view = scan();
  EXPECT_TRUE(view.roots[0].available) << view.roots[0].message.value_or("");
  ASSERT_EQ(view.projects.size(), 2u);
  std::set<std::string> names;
  for (const auto& p : view.projects) names.insert(p.display_name);
  EXPECT_EQ(names, (std::set<std::string>{"top", "deep"}));
  EXPECT_TRUE(platform::remove_tree(tmp / "deep"));  // a path this long is removed by descriptors
}

// A root that later became a link (to another root, here) is not walked: its projects would
// be indexed twice.
TEST_F(ScanTest, ARootThatBecameALinkIsNotWalked) {
  add_root("ra");
  add_root("rb");
  write_file(tmp / "ra/song.flp", "a");
  write_file(tmp / "rb/other.flp", "b");
  ASSERT_EQ(scan().projects.size(), 2u);

  fs::remove_all(tmp / "rb");
  fs::create_directory_symlink(tmp / "ra", tmp / "rb");
  const auto view = scan();
  EXPECT_EQ(relative_paths(view), std::vector<std::string>{"song.flp"});
  ASSERT_EQ(view.roots.size(), 2u);
  EXPECT_TRUE(view.roots[0].available);
  EXPECT_FALSE(view.roots[1].available);
  EXPECT_EQ(view.roots[1].message, linked_root_message);
}

TEST_F(ScanTest, ProjectChangingWhileHashedKeepsItsRecord) {
  add_root("music");
  write_file(tmp / "music/Song.flp", "v1");
  const auto id = scan().projects.at(0).id;
  ASSERT_TRUE(prepare_project_analysis(*state, id));
  const auto fingerprint = known(id).fingerprint;
  write_file(tmp / "music/Other.flp", "other");

  // Only that project keeps its record; the root stays complete and lists the rest.
  faulty.growing.insert(tmp / "music/Song.flp");
  auto view = scan();
  EXPECT_TRUE(view.roots[0].available);
  EXPECT_EQ(relative_paths(view), (std::vector<std::string>{"Other.flp", "Song.flp"}));
  EXPECT_EQ(id_of(view, "Song.flp"), id);
  EXPECT_EQ(known(id).fingerprint, fingerprint);

  faulty.growing.clear();
  view = scan();
  EXPECT_TRUE(view.roots[0].available);
  EXPECT_EQ(id_of(view, "Song.flp"), id);
}

TEST_F(ScanTest, HashedProjectOfSeveralReadBlocksIsHashedWhole) {
  add_root("music");
  std::string content(3 * 65536 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) & 0xFF);
  write_file(tmp / "music/Big.flp", content);
  const auto id = scan().projects.at(0).id;
  ASSERT_TRUE(prepare_project_analysis(*state, id));
  scan();
  EXPECT_EQ(known(id).fingerprint, "sha256:" + digest::sha256_hex(content));
}

TEST_F(ScanTest, ArchiveBeingWrittenKeepsItsIdOverrideAndAnalysis) {
  add_root("music");
  write_file(tmp / "music/Beat.zip", zip_bytes({{"Beat.flp", "flp"}}));
  write_file(tmp / "music/Beat.wav", "RIFF");
  const auto id = scan().projects.at(0).id;
  ASSERT_TRUE(prepare_project_analysis(*state, id));
  const auto fingerprint = known(id).fingerprint;
  ASSERT_TRUE(record_project_analysis_summary(*state, id, fingerprint, AnalysisSummary{"low", "low", 0, 1, 2}));
  ASSERT_TRUE(set_audio_override(*state, id, (tmp / "music/Beat.wav").string()));

  faulty.unreadable_zips.insert(tmp / "music/Beat.zip");  // half-written: no central directory yet
  auto view = scan();
  ASSERT_EQ(view.projects.size(), 1u);
  EXPECT_EQ(view.projects[0].id, id);
  EXPECT_EQ(view.projects[0].cached_analysis_state, "cached");
  EXPECT_TRUE(view.projects[0].preview_audio_override.has_value());

  // A new archive that cannot be read is simply not a project.
  faulty.unreadable_zips.insert(tmp / "music/Other.zip");
  write_file(tmp / "music/Other.zip", "partial");
  EXPECT_EQ(scan().projects.size(), 1u);
}

TEST_F(ScanTest, DropsOverridesAndAnalysesThatNoLongerApply) {
  add_root("music");
  write_file(tmp / "music/Gone.flp", "g");
  write_file(tmp / "music/Old.flp", "o");
  auto view = scan();
  const auto gone = id_of(view, "Gone.flp");
  const auto old = id_of(view, "Old.flp");
  {
    auto guard = state->store().lock();
    guard->manual_audio_overrides[gone] = (tmp / "x.wav").string();
    guard->manual_audio_overrides[old] = (tmp / "y.wav").string();
    const auto old_fingerprint = [&] {
      for (auto& [k, p] : guard->known_projects)
        if (p.id == old) return p.fingerprint;
      return std::string();
    }();
    guard->analysis_cache[old] = CachedAnalysis{old_fingerprint, 2, {}};  // an earlier revision
    guard->analysis_cache[gone] = CachedAnalysis{"stale", 3, {}};
  }
  fs::remove(tmp / "music/Gone.flp");
  scan();
  auto guard = state->store().lock();
  EXPECT_EQ(guard->manual_audio_overrides.size(), 1u);
  EXPECT_TRUE(guard->manual_audio_overrides.contains(old));
  EXPECT_TRUE(guard->analysis_cache.empty());
}

TEST_F(ScanTest, ViewEntriesAreNewestFirstWithNamesAndRelativePaths) {
  add_root("music");
  write_file(tmp / "music/b/Two.flp", "2");
  write_file(tmp / "music/a/Two.flp", "2");
  write_file(tmp / "music/One.v2.flp", "1");
  set_mtime(tmp / "music/b/Two.flp", 1'600'000'000);
  set_mtime(tmp / "music/a/Two.flp", 1'600'000'000);
  set_mtime(tmp / "music/One.v2.flp", 1'700'000'000);
  const auto view = scan();
  ASSERT_EQ(view.projects.size(), 3u);
  EXPECT_EQ(view.projects[0].display_name, "One.v2");
  EXPECT_EQ(view.projects[0].modified_at_ms, 1'700'000'000'000ULL);
  EXPECT_EQ(view.projects[1].relative_path, "a/Two.flp");
  EXPECT_EQ(view.projects[2].relative_path, "b/Two.flp");
  EXPECT_EQ(view.projects[2].fingerprint, "1:1600000000000000000");
}

// The relative path of an entry, from the stored texts of its path and its root: the usual
// form below the root, and the forms that only the path's components read right.
TEST(ViewEntry, RelativePathIsThePathBelowItsRoot) {
  const std::string odd = path_text("/m/\xE9/a\xE8.flp");  // bytes that are not UTF-8
  const struct {
    std::string root;
    std::string path;
    std::string relative;
  } cases[] = {
      {"/music", "/music/a/b.flp", "a/b.flp"},
      {"/music", "/musical/b.flp", "/musical/b.flp"},  // a longer name, not a folder below
      {"/music/", "/music/a/b.flp", "a/b.flp"},
      {"/", "/b.flp", "b.flp"},
      {path_text("/m/\xE9"), odd, "a\xEF\xBF\xBD.flp"},
  };
  for (const auto& c : cases) {
    LibraryStore store;
    store.roots.push_back({"root-1", c.root});
    const auto entry = make_entry(store, KnownProject{"project-1", "root-1", c.path, 0, 1, "1:0", std::nullopt});
    EXPECT_EQ(entry.relative_path, c.relative) << c.root << " " << c.path;
  }
  LibraryStore unregistered;
  EXPECT_EQ(make_entry(unregistered, KnownProject{"project-1", "root-1", odd, 0, 1, "1:0", std::nullopt}).relative_path,
            "/m/\xEF\xBF\xBD/a\xEF\xBF\xBD.flp");
}

// Metadata and digests read on all cores must give exactly the scan that reads them one by one:
// the same ids (kept, matched by stamp and digest, or new, in the same order), fingerprints and
// refusals. One root holds files that change while hashed, the other is clean; both have
// hashed projects, moved ones whose digest matches or not, and new ones.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ParallelScan, GivesTheSameStoreAsTheScanOneByOne) {
  TempTree tmp;
  LibraryStore store;
  std::set<fs::path> growing;
  for (const std::string root : {"a", "b"}) {
    for (int i = 0; i < 90; ++i) {
      const fs::path dir = tmp / root / ("album-" + std::to_string(i % 3));
      fs::create_directories(dir);
      std::ofstream(dir / ("song-" + std::to_string(i) + ".flp")) << root << " content " << i;
    }
    store.roots.push_back({"root-" + root, (tmp / root).string()});
  }
  FaultyScanFs sequential;
  int next_id = 0;
  ScanEnvironment first{sequential, [&] { return "project-" + std::to_string(next_id++); }};
  scan_store(store, first);
  ASSERT_EQ(store.known_projects.size(), 180u);

  for (auto& [key, project] : store.known_projects) {
    const int n = std::stoi(fs::path(project.path).stem().string().substr(5));
    if (n % 3 == 0) project.content_sha256 = digest::sha256_hex(contents_of(project.path));  // still true
    if (n % 3 == 1 && n % 2 == 0) project.content_sha256 = std::string(64, 'a');             // out of date
  }
  for (const std::string root : {"a", "b"}) {
    for (int i = 0; i < 90; i += 4) {  // moved inside the root: matched by stamp, then digest
      const fs::path from = tmp / root / ("album-" + std::to_string(i % 3)) / ("song-" + std::to_string(i) + ".flp");
      fs::rename(from, tmp / root / ("moved-" + std::to_string(i) + ".flp"));
    }
    for (int i = 0; i < 5; ++i) std::ofstream(tmp / root / ("new-" + std::to_string(i) + ".flp")) << "new " << i;
  }
  growing.insert(tmp / "a/album-0/song-3.flp");

  auto scan_with = [&](bool parallel) {
    LibraryStore copy = store;
    FaultyScanFs fs_;
    fs_.parallel = parallel;
    fs_.growing = growing;
    int counter = 1000;
    ScanEnvironment env{fs_, [&] { return "project-new-" + std::to_string(counter++); }};
    ScanResult result = scan_store(copy, env);
    EXPECT_GT(fs_.reads.load(), 0);
    return std::pair{std::move(copy), std::move(result)};
  };
  const auto [one_by_one, one_by_one_result] = scan_with(false);
  const auto [all_cores, all_cores_result] = scan_with(true);
  EXPECT_TRUE(all_cores == one_by_one);
  EXPECT_EQ(all_cores_result.complete_roots, one_by_one_result.complete_roots);
  EXPECT_EQ(all_cores_result.roots, one_by_one_result.roots);
  // The scan did what the test means: the file being written in root a kept its record, and
  // root b hashed, kept, matched and renewed.
  EXPECT_EQ(one_by_one_result.complete_roots, (std::set<std::string>{"root-a", "root-b"}));
  const std::string being_written = (tmp / "a/album-0/song-3.flp").string();
  EXPECT_TRUE(all_cores.known_projects.at(being_written) == store.known_projects.at(being_written));
  std::size_t hashed = 0, renewed = 0;
  for (const auto& [key, project] : all_cores.known_projects) {
    if (project.root_id != "root-b") continue;
    if (project.content_sha256) ++hashed;
    if (project.id.starts_with("project-new-")) ++renewed;
  }
  EXPECT_GT(hashed, 20u);
  EXPECT_GT(renewed, 5u);
}

// Scans a copy of `store` one folder at a time and on all cores, on a stand-in file system set
// up by `fault`, new projects named from `id_prefix`; expects the same store and result of both
// and returns the scan on all cores.
std::pair<LibraryStore, ScanResult> expect_same_scans(const LibraryStore& store,
                                                      const std::function<void(FaultyScanFs&)>& fault,
                                                      const std::string& id_prefix = "project-") {
  auto scan_with = [&](bool parallel) {
    LibraryStore copy = store;
    FaultyScanFs faults;
    faults.parallel = parallel;
    fault(faults);
    int counter = 0;
    ScanEnvironment env{faults, [&] { return id_prefix + std::to_string(counter++); }};
    ScanResult result = scan_store(copy, env);
    return std::pair{std::move(copy), std::move(result)};
  };
  const auto one_by_one = scan_with(false);
  auto all_cores = scan_with(true);
  EXPECT_TRUE(all_cores.first == one_by_one.first);
  EXPECT_EQ(all_cores.second.complete_roots, one_by_one.second.complete_roots);
  EXPECT_EQ(all_cores.second.roots, one_by_one.second.roots);
  return all_cores;
}

// A scan on all cores must meet the faults of a tree as the scan one by one does: an unlistable
// folder, an entry whose metadata fails and an archive that cannot be read, deep in a tree of
// many folders; and a listing that ends by exception ends the scan the same way.
TEST(ParallelScan, TreeFaultsGiveTheSameResultAsTheScanOneByOne) {
  TempTree tmp;
  for (int f = 0; f < 40; ++f) {
    const fs::path dir = tmp / "music" / ("artist-" + std::to_string(f % 4)) / ("album-" + std::to_string(f));
    fs::create_directories(dir);
    for (int p = 0; p < 12; ++p) {
      write_file(dir / ("Song " + std::to_string(p) + ".flp"), std::to_string(f * 100 + p));
    }
    write_file(dir / "Beat.zip", zip_bytes({{"Beat.flp", "flp"}}));
    write_file(dir / "cover.png", "png");
  }
  // A byte that is no UTF-8 comes first by name but last by its path text.
  write_file(tmp / "music/artist-0/\x80 Draft.flp", "draft");
  write_file(tmp / "music/artist-0/\xc3\xa9t\xc3\xa9.flp", "summer");
  struct Case {
    const char* name;
    std::function<void(FaultyScanFs&, const fs::path& root)> fault;
  };
  const std::vector<Case> cases{
      {"no fault", [](auto&, const auto&) {}},
      {"unlistable folder", [](auto& f, const auto& root) { f.unlistable.insert(root / "artist-2/album-6"); }},
      {"unreadable entry",
       [](auto& f, const auto& root) { f.unreadable_entries.insert(root / "artist-1/album-5/Song 3.flp"); }},
      {"unreadable archive",
       [](auto& f, const auto& root) { f.unreadable_zips.insert(root / "artist-3/album-7/Beat.zip"); }},
  };
  LibraryStore empty;
  empty.roots.push_back({"root-music", (tmp / "music").string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_scans(empty, [&](FaultyScanFs& f) { c.fault(f, tmp / "music"); });
  }
  // A scan on all cores finds every project and every archive that holds one.
  {
    LibraryStore store;
    store.roots.push_back({"root-music", (tmp / "music").string()});
    FaultyScanFs faults;
    faults.parallel = true;
    int counter = 0;
    ScanEnvironment env{faults, [&] { return "project-" + std::to_string(counter++); }};
    scan_store(store, env);
    EXPECT_EQ(store.known_projects.size(), 40u * 13u + 2u);
  }
  {
    LibraryStore store;
    store.roots.push_back({"root-music", (tmp / "music").string()});
    FaultyScanFs faults;
    faults.parallel = true;
    faults.throw_on_list = true;
    ScanEnvironment env{faults, [] { return std::string("project-x"); }};
    EXPECT_THROW(scan_store(store, env), std::runtime_error);
  }
}

// A folder of many projects has their metadata and digests read in parts on all cores: the
// scan must still be the one that reads them one by one, with the folder's subfolders, archives,
// unreadable entries and projects whose metadata fails at any place among its entries.
TEST(ParallelScan, AFolderOfManyProjectsGivesTheSameStoreAsTheScanOneByOne) {
  TempTree tmp;
  const fs::path root = tmp / "beats";
  const int projects = 1000;  // parts of a few hundred entries, the last one short
  // Each its own modified time, so that a moved one matches by stamp one previous entry only.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < projects; ++i) {
    const fs::path path = root / ("Beat " + std::to_string(i) + ".flp");
    write_file(path, std::to_string(i));
    fs::last_write_time(path, base + std::chrono::seconds(i));
  }
  for (int f = 0; f < 3; ++f) {
    for (int p = 0; p < 4; ++p)
      write_file(root / ("Beat " + std::to_string(f * 300) + " stems") / ("Take " + std::to_string(p) + ".flp"), "t");
  }
  write_file(root / "Beat 500.zip", zip_bytes({{"Beat.flp", "flp"}}));
  write_file(root / "Beat 501.zip", "not an archive");
  write_file(root / "cover.png", "png");
  LibraryStore store;
  store.roots.push_back({"root-beats", root.string()});
  {
    FaultyScanFs plain;
    int counter = 0;
    ScanEnvironment env{plain, [&] { return "project-" + std::to_string(counter++); }};
    scan_store(store, env);
    ASSERT_EQ(store.known_projects.size(), projects + 3u * 4u + 1u);
  }
  // Some are hashed, some moved within the folder (matched by stamp and digest), some are new.
  for (auto& [key, project] : store.known_projects) {
    const auto name = fs::path(project.path).filename().string();
    if (name.ends_with("7.flp")) project.content_sha256 = digest::sha256_hex(contents_of(project.path));
  }
  for (int i = 17; i < projects; i += 100) {
    fs::rename(root / ("Beat " + std::to_string(i) + ".flp"), root / ("Moved " + std::to_string(i) + ".flp"));
  }
  for (int i = 0; i < 20; ++i) write_file(root / ("New " + std::to_string(i) + ".flp"), "new " + std::to_string(i));

  struct Case {
    const char* name;
    std::function<void(FaultyScanFs&)> fault;
    bool complete;
  };
  const std::vector<Case> cases{
      {"no fault", [](auto&) {}, true},
      {"unreadable entries",
       [&](auto& f) {
         f.unreadable_entries = {root / "Beat 3.flp", root / "Beat 990.flp"};
       },
       false},
      {"metadata failing in the last part", [&](auto& f) { f.unstatable = {root / "Beat 999.flp"}; }, false},
      {"metadata failing in a subfolder", [&](auto& f) { f.unstatable = {root / "Beat 600 stems/Take 2.flp"}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [all_cores, all_cores_result] = expect_same_scans(store, c.fault, "project-new-");
    EXPECT_EQ(all_cores_result.complete_roots.contains("root-beats"), c.complete);
    if (c.complete) {
      EXPECT_EQ(all_cores.known_projects.size(), projects + 20u + 3u * 4u + 1u);
      std::size_t moved_kept = 0;
      for (const auto& [key, project] : all_cores.known_projects) {
        if (fs::path(project.path).filename().string().starts_with("Moved ") && !project.id.starts_with("project-new-"))
          ++moved_kept;
      }
      EXPECT_EQ(moved_kept, 10u);
    }
  }
}

// The walk on all cores hands its finds over in the order of a depth-first walk of the
// listings, as the walk one folder at a time does: a subfolder's projects at its place in its
// parent's listing, archives that cannot be read likewise, and any unreadable part of the tree
// makes it incomplete. The expected order comes from a recursive walk written here.
TEST(ParallelScan, WalkGivesItsFindsInTheOrderOfADepthFirstWalk) {
  TempTree tmp;
  for (int f = 0; f < 24; ++f) {
    const fs::path dir = tmp / "music" / ("artist-" + std::to_string(f % 5)) / ("album-" + std::to_string(f));
    for (int p = 0; p < 6; ++p) write_file(dir / ("Song " + std::to_string(p) + ".flp"), "flp");
    write_file(dir / "Beat.zip", zip_bytes({{"Beat.flp", "flp"}}));
    write_file(dir / "Broken.zip", "not an archive");
    if (f % 4 == 0) write_file(dir / "stems" / "old" / "Take.flp", "flp");
  }
  for (int a = 0; a < 5; ++a) write_file(tmp / "music" / ("artist-" + std::to_string(a)) / "Loose.flp", "flp");

  std::function<bool(FileSystem&, const fs::path&, WalkResult&)> expected_walk = [&](FileSystem& f, const fs::path& dir,
                                                                                     WalkResult& out) {
    auto listing = f.list_directory(dir);
    if (!listing) return false;
    bool complete = true;
    for (const auto& entry : *listing) {
      const fs::path path = dir / entry.name;
      auto info = f.lstat(path);
      if (!info) {
        complete = false;
        continue;
      }
      if (info->kind == FileInfo::Kind::directory) {
        complete = expected_walk(f, path, out) && complete;
      } else if (info->kind == FileInfo::Kind::regular && path.extension() == ".flp") {
        out.projects.push_back(path);
      } else if (info->kind == FileInfo::Kind::regular && path.extension() == ".zip") {
        if (f.zip_content(path) == ZipContent::holds_project) out.projects.push_back(path);
        if (f.zip_content(path) == ZipContent::unreadable) out.unreadable_zips.push_back(path);
      }
    }
    return complete;
  };

  const fs::path root = tmp / "music";
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "with an unlistable folder" : "without faults");
    FaultyScanFs reference;
    if (fault) reference.unlistable.insert(root / "artist-3/album-8");
    WalkResult expected;
    const bool expected_complete = expected_walk(reference, root, expected);
    ASSERT_EQ(expected.projects.size(), fault ? 24u * 7 + 6 + 5 - 7 - 1 : 24u * 7 + 6 + 5);
    for (const bool parallel : {false, true}) {
      SCOPED_TRACE(parallel ? "on all cores" : "one folder at a time");
      FaultyScanFs faults;
      faults.parallel = parallel;
      faults.unlistable = reference.unlistable;
      WalkResult walk;
      EXPECT_EQ(collect_project_files(faults, root, walk), expected_complete);
      EXPECT_EQ(walk.projects, expected.projects);
      EXPECT_EQ(walk.unreadable_zips, expected.unreadable_zips);
    }
  }
}

}  // namespace
}  // namespace brisel::project_library::test
