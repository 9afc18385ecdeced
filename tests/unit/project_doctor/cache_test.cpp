// The report cache: keys, the guarded lookup, the folder budget and the write's clean-up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "platform/safe_fs.hpp"
#include "project_doctor/analysis.hpp"
#include "report_fixture.hpp"

namespace brisel::project_doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wires a DoctorHost to fields that a test can change between calls. The lambdas capture `this`
// and read roots_ and now_ when called, and the host points at faulty_, so a new argument, time or
// injected fault counts from the next call on. cache() and lookup() form a round trip: both find
// the entry through the key for source_.
class DoctorCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "doctor-cache-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    host_.files = &faulty_;
    host_.local_app_data_dir = [this]() -> Result<fs::path, std::string> { return root() / "data"; };
    host_.plugin_root_args = [this]() -> Result<std::vector<std::string>, DoctorError> { return roots_; };
    host_.clock = [this] { return now_; };
    source_ = write("song.flp", "FLhd project bytes");
    report_ = *read_project_doctor_report(testing::doctor_report_document().dump());
  }

  fs::path root() const { return dir_->path(); }
  fs::path folder() const { return root() / "data" / std::string(cache_folder_name); }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = root() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path cache_path(const std::string& path, std::optional<std::string> candidate = std::nullopt) {
    auto p = doctor_report_cache_path(host_, path, candidate);
    EXPECT_TRUE(p) << path;
    return p.value_or(fs::path());
  }
  std::string digest_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return digest::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // The digest is taken from the source as it is at this moment, so a later change to the file
  // makes the entry stale.
  bool cache() { return write_doctor_report_cache(host_, cache_path(source_), digest_of(source_), report_); }
  std::optional<CachedDoctorReport> lookup() { return lookup_cached_project_analysis(host_, source_, std::nullopt); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (fs::exists(folder()))
      for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A sparse file of `size` bytes whose last write lies `age` before now.
  void planted(const std::string& name, std::uint64_t size, std::chrono::seconds age) {
    fs::create_directories(folder());
    const fs::path p = folder() / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // The age counts from the real clock, not from now_, which starts at a fixed time in the past.
    const auto t = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  std::optional<platform::TempDir> dir_;
  fs_seam::FaultyFileSystem faulty_;
  DoctorHost host_;
  std::vector<std::string> roots_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  std::string source_;
  ProjectDoctorReport report_;
};

TEST_F(DoctorCache, KeysFollowTheCanonicalFileTheCandidateTheFoldersAndTheVersion) {
  // An absent candidate is written as null, so it cannot be mistaken for a candidate with an empty
  // name.
  EXPECT_EQ(*doctor_cache_key("/m/song.flp", std::nullopt, {"--plugin-root", "/vst"}, "0.1.7"),
            R"(["/m/song.flp",null,["--plugin-root","/vst"],"0.1.7"])");
  // The byte 0xff never occurs in UTF-8, so this path has no JSON form and no key.
  EXPECT_FALSE(doctor_cache_key("/m/\xff.flp", std::nullopt, {}, "0.1.7"));

  fs::create_symlink(source_, root() / "link.flp");
  const fs::path one = cache_path(source_);
  EXPECT_EQ(one.parent_path(), folder());
  EXPECT_EQ(one.filename().string().size(), 64u + 5);
  // The link and the path through "." name the same file, so they must share its cache entry.
  EXPECT_EQ(cache_path((root() / "link.flp").string()), one);
  EXPECT_EQ(cache_path((root() / "." / "song.flp").string()), one);

  const std::string zip = write("set.ZIP", "PK");
  EXPECT_NE(cache_path(zip), cache_path(zip, "a.flp"));
  EXPECT_NE(cache_path(zip, "a.flp"), cache_path(zip, "b.flp"));
  roots_ = {"--plugin-root", "/vst"};
  EXPECT_NE(cache_path(source_), one);
  roots_.clear();
  host_.client_version = "0.1.8";
  EXPECT_NE(cache_path(source_), one);

  EXPECT_FALSE(doctor_report_cache_path(host_, (root() / "missing.flp").string(), std::nullopt));
  // Without the plugin arguments the key would be incomplete, so the result is no path rather than
  // a key that leaves them out.
  host_.plugin_root_args = [] {
    return Result<std::vector<std::string>, DoctorError>(fail(DoctorError{"x", "y", {}}));
  };
  EXPECT_FALSE(doctor_report_cache_path(host_, source_, std::nullopt));
}

TEST_F(DoctorCache, WrittenReportsReopenWhileTheSourceIsUnchanged) {
  EXPECT_FALSE(lookup());
  ASSERT_TRUE(cache());
  auto hit = lookup();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->report, report_);
  EXPECT_EQ(hit->analyzed_at_ms, 1'700'000'000'123u);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache_path(source_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names().size(), 1u);  // no temporary, no backup

  // New bytes change the digest but not the path, so the old entry is found and rejected. The next
  // cache() replaces it with a time 5 seconds later, so the stored milliseconds grow by 5000.
  write("song.flp", "saved again");
  EXPECT_FALSE(lookup());
  EXPECT_TRUE(fs::exists(cache_path(source_)));  // a miss changes nothing
  now_ += std::chrono::seconds(5);
  ASSERT_TRUE(cache());
  EXPECT_EQ(lookup()->analyzed_at_ms, 1'700'000'005'123u);
}

TEST_F(DoctorCache, LookupMissesOnEveryUnusableFile) {
  const fs::path path = cache_path(source_);
  const json report = testing::doctor_report_document();
  const std::string digest = digest_of(source_);
  auto plant = [&](const std::string& bytes) {
    fs::create_directories(folder());
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
  };
  auto doc = [&](json rev, const std::string& d) {
    return json{{"revision", rev}, {"source_sha256", d}, {"value", {{"report", report}, {"analyzed_at_ms", 1}}}}.dump();
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool hit;
  };
  const std::string good = doc(2, digest);
  // Unknown members and the positional array form are accepted, revisions 1 and 3 are not. The
  // digest is compared as text, so upper case misses although the value is the same. Spaces after
  // a JSON document are legal, so the padded files parse alike and only their size, 8388608 bytes
  // against 8388609, separates them.
  const Case cases[] = {
      {"good", good, true},
      {"extra member",
       [&] {
         json d = json::parse(good);
         d["extra"] = {{"deep", json::array()}};
         return d.dump();
       }(),
       true},
      {"array form", json::array({2, digest, json::array({report, 1})}).dump(), true},
      {"revision 1", doc(1, digest), false},
      {"revision 3", doc(3, digest), false},
      {"upper-case digest",
       doc(2,
           [&] {
             std::string u = digest;
             for (auto& c : u) c = static_cast<char>(std::toupper(c));
             return u;
           }()),
       false},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"second value", good + "{}", false},
      {"exactly 8 MiB", good + std::string(max_cache_file_bytes - good.size(), ' '), true},
      {"one byte more", good + std::string(max_cache_file_bytes + 1 - good.size(), ' '), false},
  };
  for (const auto& c : cases) {
    plant(c.bytes);
    EXPECT_EQ(lookup().has_value(), c.hit) << c.name;
    EXPECT_TRUE(fs::exists(path)) << c.name;
  }

  // A link, even to a good file, and a FIFO (which must not block the lookup) are misses.
  plant(good);
  // The good file is moved away and linked back, so its bytes would still be a hit if the lookup
  // followed the link.
  fs::rename(path, root() / "elsewhere.json");
  fs::create_symlink(root() / "elsewhere.json", path);
  EXPECT_FALSE(lookup());
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(lookup());
  fs::remove(path);
  EXPECT_FALSE(lookup_cached_project_analysis(host_, (root() / "missing.flp").string(), std::nullopt));
}

TEST_F(DoctorCache, TheFolderBudgetDeletesTheOldestFilesFirst) {
  constexpr std::uint64_t mib = 1024 * 1024;
  // old-10 is 100 hours old, old-11 is 99, and so on to old-21 at 89: 12 files of 5 MiB make 60
  // MiB with a known order of deletion.
  for (int i = 0; i < 12; ++i) planted("old-" + std::to_string(10 + i) + ".json", 5 * mib, std::chrono::hours(100 - i));
  // These two are older than the rest and hold 60 MiB more. If they counted, one deletion would
  // not be enough; if they could be deleted, they would go first.
  planted("UPPER.JSON", 30 * mib, std::chrono::hours(200));
  planted("left.tmp", 30 * mib, std::chrono::hours(200));
  fs::create_directories(folder() / "dir.json");
  // This filename alone makes the new entry slightly larger than 5 MiB.
  report_.project.filename = std::string(5 * mib, 'x');

  ASSERT_TRUE(cache());
  auto left = names();
  // 60 MiB + the new 5 MiB is over 64 MiB: the oldest 5 MiB file goes, nothing else.
  EXPECT_EQ(std::count(left.begin(), left.end(), "old-10.json"), 0);
  // After one deletion 55 MiB and the new entry fit, so the next oldest must stay.
  EXPECT_EQ(std::count(left.begin(), left.end(), "old-11.json"), 1);
  for (const char* kept : {"UPPER.JSON", "left.tmp", "dir.json"})
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
  EXPECT_TRUE(lookup());
}

TEST_F(DoctorCache, WhenNoDeletionSucceedsTheOldFileStays) {
  ASSERT_TRUE(cache());
  const std::string before = [&] {
    std::ifstream in(cache_path(source_));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // 13 files of 5 MiB make 65 MiB, over the 64 MiB budget before the new report is added, so the
  // write cannot go ahead without a deletion.
  for (int i = 0; i < 13; ++i)
    planted("old-" + std::to_string(10 + i) + ".json", 5 * 1024 * 1024, std::chrono::hours(50));
  faulty_.fail_every(fs_seam::Op::remove);
  // The report is changed so that a rewrite would show up in the comparison with `before`.
  report_.playback_risk = "changed";
  EXPECT_FALSE(cache());
  std::ifstream in(cache_path(source_));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST_F(DoctorCache, StopsWithoutTouchingTheFolder) {
  // Five seconds before the epoch gives a negative time, and the write has to stop before it
  // creates the folder.
  now_ = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_FALSE(cache());
  EXPECT_FALSE(fs::exists(folder()));
  now_ = std::chrono::system_clock::now();

  // The filename alone reaches the size limit, and the rest of the entry takes it over. The size
  // is judged before anything is put on disk.
  report_.project.filename = std::string(max_cache_file_bytes, 'x');
  EXPECT_FALSE(cache());
  EXPECT_FALSE(fs::exists(folder()));

  report_ = *read_project_doctor_report(testing::doctor_report_document().dump());
  faulty_.fail(fs_seam::Op::create_directories);
  EXPECT_FALSE(cache());
  faulty_.fail(fs_seam::Op::list_directory);
  EXPECT_FALSE(cache());
  EXPECT_FALSE(fs::exists(cache_path(source_)));
}

// A failed write or rename leaves no temporary file behind; old leftovers go after an hour.
TEST_F(DoctorCache, FailedWritesCleanUpTheirTemporaryFile) {
  for (auto op : {fs_seam::Op::write, fs_seam::Op::sync, fs_seam::Op::rename}) {
    // Clears the fault of the round before, so that one chosen step fails per round.
    faulty_.reset();
    faulty_.fail(op);
    EXPECT_FALSE(cache()) << fs_seam::op_name(op);
    EXPECT_TRUE(names().empty()) << fs_seam::op_name(op) << ": " << (names().empty() ? "" : names()[0]);
  }
  faulty_.reset();
  // Leftovers are recognised by the stem of the entry being written. other.tmp is 5 hours old but
  // has another stem, so it stays.
  const std::string stem = cache_path(source_).stem().string();
  const std::string old_tmp = stem + ".0b7e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b.tmp";
  const std::string new_tmp = stem + ".1b7e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b.tmp";
  // planted() ages files by the real clock, so the host's clock has to agree with it. 61 and 59
  // minutes then fall on either side of the one-hour limit.
  now_ = std::chrono::system_clock::now();
  planted(old_tmp, 10, std::chrono::minutes(61));
  planted(new_tmp, 10, std::chrono::minutes(59));
  planted("other.tmp", 10, std::chrono::hours(5));
  ASSERT_TRUE(cache());
  const auto left = names();
  EXPECT_EQ(std::count(left.begin(), left.end(), old_tmp), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), new_tmp), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "other.tmp"), 1);
}

}  // namespace
}  // namespace brisel::project_doctor
