// The package scan, safe extraction, Collector ZIPs and received projects, on crafted ZIPs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "encrypted_transfer/archive.hpp"
#include "ntfs_mount.hpp"
#include "support.hpp"
#include "zip_builder.hpp"

// The files and folders flushed to the storage device while a test watches, and the file systems
// flushed whole while the watched staging folder still exists (before its rename): these
// definitions stand in for the C library's fsync and syncfs in this test program and pass every
// call on.
namespace flushed {
// Atomic because the two functions below may be called on whatever thread flushes; they look at
// this first and take the mutex only while a test watches.
std::atomic<bool> watching{false};
// Guards the two sets and the staging path. The test holds it both when it resets them and when it
// reads them.
std::mutex mutex;
// Device and inode number rather than a path: a rename keeps both, so a file flushed inside the
// staging folder is still recognised under its final name.
std::set<std::pair<dev_t, ino_t>> inodes;
std::set<dev_t> devices;
// Has to be the very path the extraction stages in, since a whole file system flush counts only
// while this path exists.
std::string staging;
}  // namespace flushed

// Takes the place of the C library's function for the whole test program. It makes the real flush
// first and hands its result back unchanged, so the code under test behaves as it would without
// the hook.
extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  // RTLD_NEXT looks up the next definition after this program's own; a plain call to fsync here
  // would call this function again without end. The static is set once, also when several threads
  // arrive together.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
  const int rc = real(fd);
  struct stat st {};
  // Only a flush that succeeded is noted, so a failed one shows up later as a file that was never
  // flushed.
  if (rc == 0 && flushed::watching.load() && ::fstat(fd, &st) == 0) {
    std::lock_guard lock(flushed::mutex);
    flushed::inodes.insert({st.st_dev, st.st_ino});
  }
  return rc;
}

// Works as fsync above does, but notes a whole device instead of one inode, and only under the
// extra condition on the staging folder.
extern "C" int syncfs(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syncfs"));
  const int rc = real(fd);
  struct stat st {};
  if (rc == 0 && flushed::watching.load() && ::fstat(fd, &st) == 0) {
    std::lock_guard lock(flushed::mutex);
    struct stat staged {};
    // Looked at after the real flush has returned: if the staging folder is still there, the
    // rename had not happened yet and the flush covers what was built. A flush made after the
    // rename finds no such path and is not counted.
    if (::stat(flushed::staging.c_str(), &staged) == 0) flushed::devices.insert(st.st_dev);
  }
  return rc;
}

namespace {

using namespace brisel::encrypted_transfer;
using namespace brisel::testing_support;

// "d/" `levels` times.
std::string deep_path(int levels) {
  // The result ends in a slash, so a file name can follow directly: deep_path(63) + "f" is a path
  // of 64 names, and deep_path(65) alone names a folder 65 deep.
  std::string p;
  for (int i = 0; i < levels; ++i) p += "d/";
  return p;
}

// gtest builds a new fixture object for each test, so every test starts with its own scratch
// folder and with the counter at 0.
class PackageArchive : public testing::Test {
 protected:
  // Each call writes a new file, p0.zip, p1.zip and so on, so a test can hold several packages at
  // once. They lie beside the "out" folder, not in it, and so never show in leftovers().
  std::filesystem::path zip_of(const std::vector<ZipEntry>& entries) {
    auto p = scratch / ("p" + std::to_string(counter++) + ".zip");
    write_zip(p, entries);
    return p;
  }
  // Gives "ok" for a package that passes, which lets one table hold accepted and refused packages
  // side by side.
  std::string scan_code(const std::vector<ZipEntry>& entries) {
    auto r = scan_package_archive(zip_of(entries));
    return r ? "ok" : r.error().code;
  }
  // Nothing but the listed names is left in the scratch folder's "out" parent.
  std::vector<std::string> leftovers() { return names_in(scratch / "out"); }

  Scratch scratch;
  int counter = 0;
};

// The order is by bytes: "A" (0x41) comes before "a" (0x61), and "." (0x2E) before "/" (0x2F),
// which puts "a.txt" ahead of "a/". A folder keeps its trailing slash, and two names that differ
// only in letter case are both let through by the scan.
TEST_F(PackageArchive, ScanSortsRowsAndKeepsNamesAsStored) {
  auto rows =
      scan_package_archive(zip_of({ZipEntry::file("b.txt", "bb"), ZipEntry::folder("a/"), ZipEntry::file("a/x", "x", 0),
                                   ZipEntry::file("A.txt", "a"), ZipEntry::file("a.txt", "a")}));
  ASSERT_TRUE(rows) << rows.error().code;
  std::vector<std::string> paths;
  for (auto& r : *rows) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A.txt", "a.txt", "a/", "a/x", "b.txt"}));
  EXPECT_TRUE((*rows)[2].is_directory);
  EXPECT_EQ((*rows)[3].size, 1u);
  // The entry was made with 0 as its last argument and takes as many bytes in the ZIP as it holds,
  // here one.
  EXPECT_EQ((*rows)[3].compressed_size, 1u);
  // A ZIP without entries is a valid package with no rows, not an error.
  EXPECT_TRUE(scan_package_archive(zip_of({}))->empty());
}

TEST_F(PackageArchive, ScanRefusesUnsafeEntries) {
  auto link = ZipEntry::file("harmless", "target", 0);
  // The upper 16 bits of the external attributes hold the Unix mode: octal 0120000 marks a
  // symbolic link and 0777 is its permissions.
  link.external = 0120777u << 16;
  auto dos_link_bits = link;
  dos_link_bits.made_by = 20;  // recorded on MS-DOS: the attributes are not a Unix mode
  auto encrypted = ZipEntry::file("secret", "x", 0);
  // Bit 0 of the general purpose flags marks an encrypted entry in the ZIP format.
  encrypted.flags = 1;
  auto bzip2 = ZipEntry::file("b", "x", 0);
  bzip2.method = 12;
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* code;
  };
  // The ratio is taken in whole numbers: 1000900 / 1000 gives 1000 and passes, 1001000 / 1000
  // gives 1001 and does not; with no compressed bytes there is nothing to divide by. In the 5 GiB
  // cases each entry stays just under a ratio of 1000 (2147483648 against 2147484), so that only
  // the sum, 2 + 2 + 1 GiB, decides. A path may not be both a file and a folder, whether the
  // folder is listed or only implied by a longer path.
  const std::vector<Case> cases = {
      {"link", {link}, "unsafe_archive_entry"},
      {"not a link off Unix", {dos_link_bits}, "ok"},
      {"encrypted", {encrypted}, "unsafe_archive_entry"},
      {"bzip2", {bzip2}, "unsafe_archive_entry"},
      {"a and a/", {ZipEntry::file("a", "1"), ZipEntry::folder("a/")}, "unsafe_archive_entry"},
      {"file as a folder", {ZipEntry::file("a", "1"), ZipEntry::file("a/b", "2")}, "unsafe_archive_entry"},
      {"folder then file", {ZipEntry::folder("a/"), ZipEntry::file("a/b", "2")}, "ok"},
      {"a//", {ZipEntry::folder("a//"), ZipEntry::file("a/b", "2")}, "ok"},
      {"ratio 1000", {ZipEntry::declared("r", 1000000, 1000)}, "ok"},
      {"ratio 1000.9", {ZipEntry::declared("r", 1000900, 1000)}, "ok"},
      {"ratio 1001", {ZipEntry::declared("r", 1001000, 1000)}, "unsafe_archive_entry"},
      {"no compressed bytes", {ZipEntry::declared("r", 5000, 0)}, "ok"},
      {"5 GiB in all",
       {ZipEntry::declared("a", 2147483648u, 2147484), ZipEntry::declared("b", 2147483648u, 2147484),
        ZipEntry::declared("c", 1073741824u, 1073742)},
       "ok"},
      {"5 GiB and a byte",
       {ZipEntry::declared("a", 2147483648u, 2147484), ZipEntry::declared("b", 2147483648u, 2147484),
        ZipEntry::declared("c", 1073741825u, 1073742)},
       "unsafe_archive_entry"},
      {"64 names deep", {ZipEntry::file(deep_path(63) + "f", "x")}, "ok"},
      {"65 names deep", {ZipEntry::file(deep_path(64) + "f", "x")}, "unsafe_archive_entry"},
      {"a folder 65 deep", {ZipEntry::folder(deep_path(65))}, "unsafe_archive_entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_code(c.entries), c.code) << c.what;
  // A file that cannot be read as a ZIP at all gets the same code as a refused entry, so callers
  // cannot tell the two apart by the code.
  write_file(scratch / "not.zip", "PK but not a zip");
  EXPECT_EQ(scan_package_archive(scratch / "not.zip").error().code, "unsafe_archive_entry");
}

TEST_F(PackageArchive, ANameLongerThan255BytesIsRefusedAndNamedBeforeAnythingIsSent) {
  // The limit is on one name between slashes, counted in bytes, not on the whole path: "Samples/"
  // with a name of 255 bytes is 263 bytes long and passes.
  auto repeated = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string han = "\xe6\xbc\xa2";                                             // three bytes in UTF-8
  EXPECT_EQ(scan_code({ZipEntry::file("Samples/" + repeated(han, 85), "x")}), "ok");  // 255 bytes
  const std::string long_name = repeated(han, 86);                                    // 258 bytes
  // The long name stands last, then as a folder in the middle of a path, then in characters of
  // four bytes: 64 * 4 + 4 = 260 bytes.
  for (const std::string& name : {"Samples/" + long_name, "Samples/" + long_name + "/a.wav",
                                  "Samples/" + repeated("\xf0\x9f\x8e\xb5", 64) + ".wav"}) {
    SCOPED_TRACE(name.size());
    const auto zip = zip_of({ZipEntry::file("Song.flp", "FLhd"), ZipEntry::file(name, "x")});
    auto scanned = scan_package_archive(zip);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().code, "unsafe_archive_entry");
    // The sentence quotes the entry's whole path as stored, also when only a folder on the way is
    // too long.
    EXPECT_EQ(scanned.error().detail, "The entry \"" + name + "\" has a name longer than 255 bytes.");
    // The sender's check of its package gives the same refusal.
    EXPECT_EQ(check_collector_zip(zip).error(), scanned.error());
  }
}

// The limit is inclusive: 50,000 entries pass and one more is refused. The entries are empty, so
// neither the total size nor the ratio can be the cause.
TEST_F(PackageArchive, EntryCountLimit) {
  std::vector<ZipEntry> many;
  for (int i = 0; i < 50000; ++i) many.push_back(ZipEntry::file("f" + std::to_string(i), "", 0));
  EXPECT_EQ(scan_code(many), "ok");
  many.push_back(ZipEntry::file("last", "", 0));
  EXPECT_EQ(scan_code(many), "unsafe_archive_entry");
}

TEST(ArchiveNames, EntryNameAndPathRules) {
  // Names close to the forbidden ones that must pass both checks: COM0 and LPT10 lie just outside
  // the reserved device numbers 1 to 9, and trailing slashes only mark a folder.
  for (const char* ok : {"a", "a/b", "a//", "a/", "COM0", "LPT10", "CONIN$", "x.y", "Caf\xc3\xa9/\xe2\x99\xab.flp"})
    EXPECT_TRUE(check_archive_entry_name(ok, false) && validate_archive_path(ok)) << ok;
  // The validated path comes back without its trailing slashes, which is what lets "a//" and "a/b"
  // share one folder in the scan.
  EXPECT_EQ(*validate_archive_path("a//"), "a");
  for (const char* bad : {"/a", "C:/a", "a\\b", "../a", "a/../b"})
    EXPECT_FALSE(check_archive_entry_name(bad, false)) << bad;
  // The length is given because a plain literal would end at the NUL, leaving just "a", an allowed
  // name.
  EXPECT_FALSE(check_archive_entry_name(std::string_view("a\0b", 3), false));
  // With true as the second argument even an ordinary name is refused.
  EXPECT_FALSE(check_archive_entry_name("fine", true));
  // The manifest carries every name as JSON text: a name that is not UTF-8 could not be written
  // back as read, and the receiver's scan would never match the manifest.
  for (const char* bad : {"\x89\x89", "a/caf\xc3", "\xed\xa0\x80.flp", "\xc0\xaf", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(check_archive_entry_name(bad, false)) << bad;
  // These follow Windows' rules, whatever system the test runs on: no name may end in a dot or a
  // space, and a device name is reserved in either letter case, with any extension, after a
  // padding space ("Con .txt") and at any level of the path.
  for (const char* bad : {"a//b", "./a", "a/./b", "", "/", "a.", "a ", "com1", "lpt9.txt", "aux.tar.gz", "Con .txt",
                          "con.mix/x", "x/nul/y"})
    EXPECT_FALSE(validate_archive_path(bad)) << bad;
}

TEST_F(PackageArchive, ExtractsIntoANewFolderOnly) {
  // "Song/" and "Deep/a/b/" have no entries of their own, so the extraction has to make the parent
  // folders of a file itself.
  auto zip = zip_of({ZipEntry::file("Song/Song.flp", pattern_bytes(150000)), ZipEntry::folder("Empty/"),
                     ZipEntry::file("brisel-manifest.json", "{}"), ZipEntry::file("Deep/a/b/c.wav", "w", 0)});
  const auto dest = scratch / "out" / "received";
  ASSERT_TRUE(extract_package_archive(zip, dest));
  EXPECT_EQ(read_file(dest / "Song/Song.flp"), pattern_bytes(150000));
  EXPECT_TRUE(std::filesystem::is_directory(dest / "Empty"));
  EXPECT_EQ(read_file(dest / "Deep/a/b/c.wav"), "w");
  // Only the finished folder may stand here: a staging folder left beside it would show up as a
  // second name.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"received"});
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The received folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing destination is left exactly as it was.
  write_file(scratch / "out/taken/mine.txt", "mine");
  auto r = extract_package_archive(zip, scratch / "out/taken");
  EXPECT_EQ(r.error().code, "materialization_failed");
  EXPECT_EQ(names_in(scratch / "out/taken"), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"received", "taken"}));

  // An empty package still gives a folder, with nothing in it.
  ASSERT_TRUE(extract_package_archive(zip_of({}), scratch / "out/empty"));
  EXPECT_TRUE(names_in(scratch / "out/empty").empty());
  // The root can never be a new folder, so it fails like any other destination that exists.
  EXPECT_EQ(extract_package_archive(zip, "/").error().code, "materialization_failed");
}

TEST_F(PackageArchive, AReceivedFolderIsOnTheDeviceBeforeItIsInPlace) {
  auto zip = zip_of({ZipEntry::file("Song/Song.flp", pattern_bytes(150000)), ZipEntry::folder("Empty/"),
                     ZipEntry::file("top.txt", "t"), ZipEntry::file("Deep/a/b/c.wav", "w", 0),
                     ZipEntry::file("Deep/a/d.wav", "d", 0), ZipEntry::file("Portable/Beat.brisel.flp", "p")});
  HandoffManifest manifest;
  manifest.entries = *scan_package_archive(zip);
  // On an NTFS partition through FUSE the file system's flush asks the daemon for nothing: only
  // flushes of the files and folders themselves count there.
  std::string why;
  // When no such mount can be made the result is empty and the reason is put in `why`, which the
  // skip at the end reports.
  auto ntfs = NtfsMount::make(why);
  // Each place is paired with whether a flush of its whole file system counts as a flush of the
  // files on it.
  std::vector<std::pair<std::filesystem::path, bool>> places = {{scratch.path(), true}};
  if (ntfs) places.emplace_back(ntfs->path(), false);
  for (const auto& [base, whole_file_system_counts] : places) {
    SCOPED_TRACE(base);
    const auto dest = base / "out" / "received";
    std::filesystem::create_directories(dest.parent_path());
    const auto staging = base / "out" / ".brisel-materializing-t";
    {
      // Reset for each place and before watching is turned on, so that no flush is judged by the
      // staging path of the round before or credited to this one.
      std::lock_guard lock(flushed::mutex);
      flushed::inodes.clear();
      flushed::devices.clear();
      flushed::staging = staging;
    }
    flushed::watching = true;
    StagedPlacement placement;
    // This step adds the portable copy, a file that is not in the ZIP, so the check below also
    // shows that files made here reach the device.
    placement.finish = [&](const std::filesystem::path& built) -> TStatus {
      BRISEL_TRY_VOID(materialize_portable_project_copies(manifest, built, "Beat"));
      return {};
    };
    auto done = extract_package_archive_staged(zip, dest, staging, placement);
    // Turned off before the tree is walked, so the sets hold only what the extraction itself did.
    flushed::watching = false;
    ASSERT_TRUE(done) << done.error().code;
    std::vector<std::filesystem::path> all = {dest};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) all.push_back(e.path());
    // The destination, six folders (Song, Empty, Deep, Deep/a, Deep/a/b, Portable), five files
    // from the ZIP and Beat-received.brisel.flp. The exact count keeps the loop below from passing
    // on a tree that lacks something.
    EXPECT_EQ(all.size(), 13u);  // the portable copy included
    std::lock_guard lock(flushed::mutex);
    // Each file and folder is on the device before the rename, flushed itself or with its whole
    // file system; the parent, which holds the rename, is flushed itself.
    for (const auto& p : all) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(flushed::inodes.contains({st.st_dev, st.st_ino}) ||
                  (whole_file_system_counts && flushed::devices.contains(st.st_dev)))
          << p;
    }
    struct stat parent {};
    ASSERT_EQ(::stat(dest.parent_path().c_str(), &parent), 0);
    // A noted device is not enough here: those flushes were made while the staging folder still
    // existed, before the rename changed this parent.
    EXPECT_TRUE(flushed::inodes.contains({parent.st_dev, parent.st_ino}));
  }
  // The local checks have already run by now, and a failure among them still fails the test; the
  // skip only reports that the second place was not covered.
  if (!ntfs) GTEST_SKIP() << "checked on the local file system only: " << why;
}

// A name the destination's file system cannot hold (NTFS folding letter case and keeping to
// Windows' names) fails with the entry named, and the entry it clashes with, and leaves nothing.
TEST_F(PackageArchive, ANameTheFileSystemCannotHoldIsNamed) {
  std::string why;
  auto ntfs = NtfsMount::make(why, "ignore_case,windows_names");
  if (!ntfs) GTEST_SKIP() << why;
  // The type is asked of the mount at run time, because the message carries whatever name the
  // system reports for it.
  const std::string held =
      "The file system of this folder (" + brisel::platform::file_system_type(ntfs->path()) + ") cannot hold ";
  struct Case {
    std::vector<ZipEntry> entries;
    std::string detail;
  };
  // For a clash the entry that could not be made is named first and the one already there second.
  // In the last case the folder fails before its file is reached, so the message names "Loops?"
  // and not the full path.
  const std::vector<Case> cases = {
      {{ZipEntry::file("Audio/kick.wav", "k"), ZipEntry::file("Audio/Kick.wav", "K")},
       held + "the entry \"Audio/Kick.wav\" beside \"Audio/kick.wav\": it does not tell their names apart."},
      {{ZipEntry::file("Song.flp", "s"), ZipEntry::file("Audio/what?.wav", "w")},
       held + "the name of the entry \"Audio/what?.wav\"."},
      {{ZipEntry::file("Loops?/pad.wav", "p")}, held + "the name of the entry \"Loops?\"."},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // A parent for each case, so that the emptiness check sees only what that case left.
    const auto parent = ntfs->path() / ("into-" + std::to_string(index++));
    std::filesystem::create_directories(parent);
    auto r = extract_package_archive(zip_of(c.entries), parent / "received");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "materialization_failed");
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_TRUE(names_in(parent).empty());
  }
}

// A folder or file the device refuses to make is a storage failure that names the system's
// reason, and nothing is left.
TEST_F(PackageArchive, ACreationTheDeviceRefusesIsAStorageFailureWithItsReason) {
  // Mounts a small file system for as long as the object lives. Mounting needs privileges, so a
  // refusal is not a failure: `mounted` stays false and the test leaves that case out.
  struct Tmpfs {
    std::filesystem::path path;
    bool mounted = false;
    Tmpfs(std::filesystem::path p, unsigned long flags, const char* options) : path(std::move(p)) {
      std::filesystem::create_directories(path);
      mounted = ::mount("tmpfs", path.c_str(), "tmpfs", flags, options) == 0;
    }
    ~Tmpfs() {
      // MNT_DETACH takes the mount out of the tree even while something still has it open. The
      // objects are locals of the test and so are destroyed before the fixture's scratch folder.
      if (mounted) (void)::umount2(path.c_str(), MNT_DETACH);
    }
  };
  std::vector<ZipEntry> many;
  // Twelve files and their folder need more than the eight inodes of the small file system below,
  // so creation must fail partway with some files already made.
  for (int i = 0; i < 12; ++i) many.push_back(ZipEntry::file("Samples/s" + std::to_string(i) + ".wav", "w"));
  const auto small = zip_of({ZipEntry::file("Song.flp", "FLhd")});
  const auto crowded = zip_of(many);
  struct Case {
    const char* what;
    std::filesystem::path zip;
    std::filesystem::path dest;
    int error;
  };
  std::vector<Case> cases;
  // Held by pointer because the destructor unmounts: if the vector held the objects themselves,
  // growing it would copy them and destroy the old ones, taking the mounts away.
  std::vector<std::unique_ptr<Tmpfs>> mounts;
  std::vector<std::string> skipped;
  mounts.push_back(std::make_unique<Tmpfs>(scratch / "ro", MS_RDONLY, "size=1m"));
  if (mounts.back()->mounted)
    cases.push_back({"a read-only file system", small, scratch / "ro" / "deeper" / "received", EROFS});
  mounts.push_back(std::make_unique<Tmpfs>(scratch / "few", 0, "size=1m,nr_inodes=8"));
  if (mounts.back()->mounted) cases.push_back({"no free inodes", crowded, scratch / "few" / "received", ENOSPC});
  // This works only here, before the next case is added: up to this point each successful mount
  // has added exactly one case, so unequal counts mean that a mount failed.
  if (mounts.size() != cases.size()) skipped.push_back("tmpfs cannot be mounted here");
  // Root is not held back by permission bits, so the locked folder proves something only for other
  // users. It stays readable and searchable so that its contents can be listed afterwards.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(scratch / "locked");
    std::filesystem::permissions(scratch / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    cases.push_back({"a folder without write permission", small, scratch / "locked" / "received", EACCES});
  } else {
    skipped.push_back("root writes into a locked folder");
  }
  for (const auto& c : cases) {
    auto done = extract_package_archive(c.zip, c.dest);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().code, "transfer_storage_unavailable") << c.what;
    // The detail is the system's own text for the error number and nothing else.
    EXPECT_EQ(done.error().detail, std::error_code(c.error, std::generic_category()).message()) << c.what;
    // The folder the case gave (a file system's root, or the locked folder) is as it was: empty.
    const std::filesystem::path given = *std::filesystem::relative(c.dest, scratch.path()).begin();
    EXPECT_TRUE(names_in(scratch.path() / given).empty()) << c.what;
  }
  if (!skipped.empty()) {
    std::string why;
    for (const auto& s : skipped) why += (why.empty() ? "" : "; ") + s;
    // Skipped only when not one case could run; otherwise the gaps are printed as a note and the
    // test still counts for what it checked.
    if (cases.empty()) GTEST_SKIP() << why;
    std::cout << "[ note     ] not checked: " << why << "\n";
  }
}

TEST_F(PackageArchive, FailedExtractionsLeaveNothing) {
  // Data that inflates past its declared size, data that ends early, and a wrong CRC.
  auto longer = ZipEntry::file("big.bin", std::string(1048576, 'z'));
  // The data was already built from 1 MiB, so only the declared size changes: the header promises
  // 1000 bytes and the stream yields far more.
  longer.size = 1000;
  auto shorter = ZipEntry::file("short.bin", std::string(1000, 'z'));
  shorter.size = 2000;
  auto bad_crc = ZipEntry::file("crc.bin", "payload", 0);
  bad_crc.crc = 12345;
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* code;
  };
  // More data than declared is the mark of an unsafe archive, while too little data or a wrong
  // checksum is a failed extraction. "ok.txt" stands ahead of several of the bad entries, so a
  // good entry before the bad one must leave no trace either.
  const std::vector<Case> cases = {
      {"past its declared size", {ZipEntry::file("ok.txt", "ok"), longer}, "unsafe_archive_entry"},
      {"short of its declared size", {shorter}, "materialization_failed"},
      {"CRC mismatch", {bad_crc}, "materialization_failed"},
      {"unsafe name", {ZipEntry::file("ok.txt", "ok"), ZipEntry::file("aux.txt", "x")}, "unsafe_archive_entry"},
      // Thousands of levels would hold a descriptor each: refused before anything is made.
      {"too deep",
       {ZipEntry::file("ok.txt", "ok"), ZipEntry::file(deep_path(5000) + "f", "x")},
       "unsafe_archive_entry"},
      {"deepest, then a bad CRC", {ZipEntry::file(deep_path(63) + "f", "x"), bad_crc}, "materialization_failed"},
  };
  // The folders above the destination that the extraction made go with it; the one that was
  // there stays.
  std::filesystem::create_directories(scratch / "out");
  for (const auto& c : cases) {
    // "new" and "deeper" do not exist beforehand, so the extraction must make both and take both
    // away again on failure.
    auto r = extract_package_archive(zip_of(c.entries), scratch / "out" / "new" / "deeper" / "dest");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what << ": " << testing::PrintToString(leftovers());
  }
  // Set before the call, so the extraction has to notice it by itself and still clean up. The code
  // is the one for a cancelled send, although this is an extraction.
  CancelFlag cancel{true};
  auto r = extract_package_archive(zip_of({ZipEntry::file("a", "a")}), scratch / "out" / "dest", &cancel);
  EXPECT_EQ(r.error().code, "p2p_send_cancelled");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PackageArchive, ReparsePointsOnTheWayAreRefused) {
  std::filesystem::create_directories(scratch / "root/a");
  std::filesystem::create_directories(scratch / "elsewhere");
  std::filesystem::create_directory_symlink(scratch / "elsewhere", scratch / "root/a/planted");
  EXPECT_TRUE(ensure_no_reparse_points(scratch / "root", scratch / "root/a"));
  // "x" does not exist behind the link, yet the answer is the refusal and not the code for
  // something missing: the link is found on the way, before the end of the path matters.
  EXPECT_EQ(ensure_no_reparse_points(scratch / "root", scratch / "root/a/planted/x").error().code,
            "unsafe_archive_entry");
  // A path that is not below the root is refused as unsafe, even though it does not exist either;
  // only a missing path below the root gets the other code.
  EXPECT_EQ(ensure_no_reparse_points(scratch / "root", scratch / "other").error().code, "unsafe_archive_entry");
  EXPECT_EQ(ensure_no_reparse_points(scratch / "root", scratch / "root/missing").error().code,
            "materialization_failed");
}

// The early check measures the manifest as it will be sealed, the draft's identifiers at their
// longest: a package that fits only while they are empty is refused before anything is sent.
TEST_F(PackageArchive, TheEarlyManifestCheckCountsTheDraftsIdentifiers) {
  const std::string fingerprint(64, 'a');
  // The manifest's size with empty identifiers, for a package of `count` entries and one whose
  // name is `extra` characters longer than the shortest.
  auto package = [&](int count, std::size_t extra) {
    std::vector<ZipEntry> many;
    // Adding 1000 keeps the number at four digits for the first 9,000 entries, so each row takes
    // the same number of bytes in the JSON and the sizes can be worked out by arithmetic.
    for (int i = 0; i < count; ++i)
      many.push_back(ZipEntry::file("Samples/" + std::string(150, 'a' + i % 26) + std::to_string(1000 + i), "", 0));
    std::string name = "Pad/";
    while (name.size() < extra + 4) name += name.size() % 200 == 199 ? '/' : 'p';
    // The padding holds a slash after every 199 letters at most, so no single name passes the 255
    // byte limit and only the manifest's size is under test.
    many.push_back(ZipEntry::file(name + "f", "", 0));
    const auto zip = zip_of(many);
    HandoffManifest m;
    m.schema_version = 1;
    m.envelope_version = std::string(envelope_version);
    m.recipient_user_id = "usr_r";
    m.recipient_device_id = "dev_r";
    m.source_fingerprint_sha256 = fingerprint;
    // Only the length matters for the measurement: a SHA-256 in hex is 64 characters whatever its
    // value.
    m.collector_zip_sha256 = std::string(64, '0');
    m.entries = *scan_package_archive(zip);
    return std::pair{zip, handoff_manifest_to_json(m)->size()};
  };
  const std::size_t ids = 3 * max_transfer_identifier_chars;
  // The bytes one more entry adds, its separator included, found by comparing manifests of one and
  // two ordinary entries.
  const std::size_t row = package(2, 0).second - package(1, 0).second;
  // One row fewer than would fit. What remains is at least one row and less than two, and the
  // padded name fills it to the exact byte.
  const int count = static_cast<int>((max_manifest_bytes - ids - package(0, 0).second) / row) - 1;
  const std::size_t base = package(count, 0).second;
  ASSERT_LT(base + ids, max_manifest_bytes);
  for (const std::size_t over : {0, 1}) {
    // With 0 the manifest lands exactly on the limit once the three identifiers are at their
    // longest, and with 1 it is a single byte over. The limit itself is still allowed.
    const auto [zip, empty_ids] = package(count, max_manifest_bytes - ids - base + over);
    // Checks the arithmetic above before the result is judged: each added character of the name
    // must have cost exactly one byte of JSON.
    ASSERT_EQ(empty_ids + ids, max_manifest_bytes + over);
    auto fits = check_handoff_manifest_fits(zip, std::nullopt, "usr_r", "dev_r", fingerprint);
    if (over == 0) {
      EXPECT_TRUE(fits) << fits.error().code;
    } else {
      ASSERT_FALSE(fits) << "fits only with empty identifiers";
      EXPECT_EQ(fits.error(), failures::manifest_too_large());
    }
  }
}

TEST_F(PackageArchive, CollectorZipAndSourceFingerprint) {
  const std::string hex(64, 'b');
  const std::string manifest = R"({"source":{"sha256":")" + hex + "\"}}";
  // The extension counts in any letter case.
  write_zip(scratch / "c.ZIP", {ZipEntry::file("brisel-manifest.json", manifest)});
  EXPECT_EQ(read_collector_source_fingerprint(scratch / "c.ZIP"), hex);
  // A folder with the right extension and a file with the wrong one are turned away with the same
  // sentence.
  std::filesystem::create_directories(scratch / "x.zip");
  EXPECT_EQ(check_collector_zip(scratch / "x.zip").error().message, "Choose an existing Collector ZIP package.");
  write_file(scratch / "c.txt", "x");
  EXPECT_EQ(check_collector_zip(scratch / "c.txt").error().message, "Choose an existing Collector ZIP package.");

  // The extra 2000 spaces follow a complete manifest, so a reader that simply stopped at the
  // declared size would find valid JSON with a good fingerprint. The surplus itself must cause the
  // refusal.
  auto declared_small = ZipEntry::file("brisel-manifest.json", manifest + std::string(2000, ' '));
  declared_small.size = static_cast<std::uint32_t>(manifest.size());
  // One byte over 1 MiB.
  auto too_big = ZipEntry::file("brisel-manifest.json", std::string(1048577, ' '));
  // The manifest counts only at the top of the ZIP, under its exact name and with a lower-case
  // fingerprint. All of these failures come back as the same integrity error, so the caller learns
  // nothing finer.
  const std::vector<std::pair<const char*, std::vector<ZipEntry>>> refused = {
      {"in a subfolder", {ZipEntry::folder("x/"), ZipEntry::file("x/brisel-manifest.json", manifest)}},
      {"other case", {ZipEntry::file("Brisel-Manifest.json", manifest)}},
      {"upper-case hex",
       {ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":")" + std::string(64, 'B') + "\"}}")}},
      {"not a string", {ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":5}})")}},
      {"not JSON", {ZipEntry::file("brisel-manifest.json", "{")}},
      {"longer than declared", {declared_small}},
      {"declared above 1 MiB", {too_big}},
  };
  for (const auto& [what, entries] : refused) {
    auto p = scratch / ("f" + std::to_string(counter++) + ".zip");
    write_zip(p, entries);
    auto r = read_collector_source_fingerprint(p);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), failures::integrity_mismatch()) << what;
  }
}

// Both sizes are 1 whatever the file on disk holds; the folder flag follows from the trailing
// slash, as in the scan's own rows.
HandoffManifest manifest_of(const std::vector<std::string>& paths) {
  HandoffManifest m;
  for (auto& p : paths) m.entries.push_back({p, 1, 1, p.ends_with('/')});
  return m;
}

TEST_F(PackageArchive, ReceivedProjectsAndPortableCopies) {
  const auto ws = scratch / "ws";
  for (auto p : {"Song.FLP", "b/song.flp", "a2.flp", "B.flp", "notes.txt"}) write_file(ws / p, "flp");
  // The extension is matched in any letter case and "notes.txt" drops out. The order ignores
  // letter case: "B.flp" comes before "b/song.flp" because "." sorts before "/", and "Song.FLP"
  // comes last.
  auto list = list_received_projects(manifest_of({"Song.FLP", "b/song.flp", "a2.flp", "B.flp", "notes.txt"}), ws);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& p : *list) names.push_back(std::filesystem::path(p).lexically_relative(ws).string());
  EXPECT_EQ(names, (std::vector<std::string>{"a2.flp", "B.flp", "b/song.flp", "Song.FLP"}));
  // A project that the manifest lists but the folder lacks means that the package is not whole.
  EXPECT_EQ(list_received_projects(manifest_of({"gone.flp"}), ws).error().code, "package_integrity_mismatch");

  // A trailing ".flp" goes, but ".Flp" stays; dots and spaces are trimmed at both ends, and an
  // empty result or a bare device name becomes "received-project". The cut at 96 characters comes
  // before a last trim: 95 letters and ". y" are cut to 95 letters and a dot, and then the dot
  // goes too.
  for (auto [display, name] :
       std::vector<std::pair<std::string, std::string>>{{"Beat: mix.flp", "Beat_ mix"},
                                                        {"  ..Mix..  ", "Mix"},
                                                        {"...", "received-project"},
                                                        {"", "received-project"},
                                                        {"aux", "received-project"},
                                                        {"COM3.flp", "received-project"},
                                                        {"con.mix", "con.mix"},
                                                        {"Song.Flp", "Song.Flp"},
                                                        {std::string(120, 'x'), std::string(96, 'x')},
                                                        {std::string(95, 'x') + ". y", std::string(95, 'x')}})
    EXPECT_EQ(portable_copy_name(display), name) << display;
  // Long names in scripts of several bytes a character are cut at a character so that the copy's
  // name, with its longest suffix, fits in 255 bytes.
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The longest suffix, "-received.brisel.flp", takes 20 of the 255 bytes and leaves 235: 78
  // characters of three bytes make 234, 58 of four make 232, and "a" with 78 of three makes
  // exactly 235.
  for (auto [display, name] : std::vector<std::pair<std::string, std::string>>{
           {repeat("\u97f3", 96), repeat("\u97f3", 78)},          // 3 bytes each
           {repeat("\U0001F3B5", 70), repeat("\U0001F3B5", 58)},  // 4 bytes each
           {"a" + repeat("\u97f3", 90), "a" + repeat("\u97f3", 78)}})
    EXPECT_EQ(portable_copy_name(display), name) << display;
  {
    const auto pkg = scratch / "long";
    write_file(pkg / "Portable/Beat.brisel.flp", "portable-bytes");
    const std::string display = repeat("\u97f3", 96);
    auto copies = materialize_portable_project_copies(manifest_of({"Portable/Beat.brisel.flp"}), pkg, display);
    ASSERT_TRUE(copies) << copies.error().code;
    EXPECT_EQ(read_file(copies->front()), "portable-bytes");
    EXPECT_LE(std::filesystem::path(copies->front()).filename().string().size(), 255u);
  }
  // The control byte and both angle brackets each become an underscore. The two bytes C2 85 are
  // one control character, U+0085, and so become a single underscore, while the accented letter is
  // kept.
  EXPECT_EQ(sanitize_file_name("a\x01<b>\xc2\x85\xc3\xa9"), "a__b__\xc3\xa9");

  // The first target is the portable entry itself, so the copy takes the second name.
  const auto pkg = scratch / "pkg";
  write_file(pkg / "Portable/Beat.brisel.flp", "portable-bytes");
  write_file(pkg / "Original.flp", "orig");
  auto m = manifest_of({"Original.flp", "Portable/Beat.brisel.flp"});
  auto copies = materialize_portable_project_copies(m, pkg, "Beat");
  ASSERT_TRUE(copies) << copies.error().code;
  // "Original.flp" is not a portable entry, so it gets no copy.
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(std::filesystem::path(copies->front()), pkg / "Portable/Beat-received.brisel.flp");
  EXPECT_EQ(read_file(pkg / "Portable/Beat-received.brisel.flp"), "portable-bytes");

  // A package file already holding the second name is never overwritten.
  const auto pkg2 = scratch / "pkg2";
  write_file(pkg2 / "Portable/Beat.brisel.flp", "portable-bytes");
  write_file(pkg2 / "Portable/Beat-received.brisel.flp", "a file of the package");
  auto m2 = manifest_of({"Portable/Beat-received.brisel.flp", "Portable/Beat.brisel.flp"});
  // When the second name is taken as well, no third is tried: the call fails.
  EXPECT_EQ(materialize_portable_project_copies(m2, pkg2, "Beat").error().code, "materialization_failed");
  EXPECT_EQ(read_file(pkg2 / "Portable/Beat-received.brisel.flp"), "a file of the package");

  const auto pkg3 = scratch / "pkg3";
  write_file(pkg3 / "Portable/p.brisel.flp", "");
  // An empty portable file is an error, and no copy may be left under the target name.
  EXPECT_EQ(materialize_portable_project_copies(manifest_of({"Portable/p.brisel.flp"}), pkg3, "New").error().code,
            "materialization_failed");
  EXPECT_FALSE(std::filesystem::exists(pkg3 / "Portable/New.brisel.flp"));
}

TEST_F(PackageArchive, ResolvingAReceivedProject) {
  const auto ws = scratch / "ws";
  write_file(ws / "a/Song.FLP", "x");
  write_file(scratch / "outside.flp", "x");
  write_file(ws / "notes.txt", "x");
  // The link leads from inside the workspace to the scratch folder above it, where a real .flp
  // file waits.
  std::filesystem::create_directory_symlink(scratch.path(), ws / "escape");
  // Dots in the path are fine as long as the resolved file lies inside the workspace.
  EXPECT_TRUE(resolve_received_project(ws, ws / "a/../a/Song.FLP"));
  // The file exists and has the right extension, so the refusal rests only on where the link
  // leads.
  EXPECT_EQ(resolve_received_project(ws, ws / "escape/outside.flp").error().code, "received_project_invalid");
  EXPECT_EQ(resolve_received_project(ws, ws / "notes.txt").error().code, "received_project_invalid");
  EXPECT_EQ(resolve_received_project(ws, ws / "gone.flp").error().code, "received_project_missing");
  // A missing workspace has a code of its own, apart from that of a missing project inside an
  // existing one.
  EXPECT_EQ(resolve_received_project(scratch / "nope", ws / "a/Song.FLP").error().code, "materialization_failed");
}

TEST_F(PackageArchive, FolderRemovalAndCustodyCopy) {
  write_file(scratch / "jobs/job1/work/file", "x");
  std::filesystem::create_directories(scratch / "elsewhere");
  write_file(scratch / "elsewhere/keep", "keep");
  write_file(scratch / "jobs/job2/file", "x");
  std::filesystem::create_directory_symlink(scratch / "elsewhere", scratch / "jobs/job2/link");
  // A link anywhere in the folder stops the removal before it begins: the ordinary file beside the
  // link is still there afterwards.
  EXPECT_FALSE(brisel::platform::remove_directory_safely(scratch / "jobs", scratch / "jobs/job2"));
  EXPECT_TRUE(std::filesystem::exists(scratch / "jobs/job2/file"));
  EXPECT_FALSE(brisel::platform::remove_directory_safely(scratch / "jobs", scratch / "jobs/job1/work"));
  // The folder refused just above, two levels below "jobs", goes when it is handed over on its
  // own.
  EXPECT_TRUE(remove_containing_folder(scratch / "jobs/job1/work"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "jobs/job1/work"));
  EXPECT_EQ(read_file(scratch / "elsewhere/keep"), "keep");

  write_file(scratch / "custody/ciphertext.age", "cipher");
  std::filesystem::create_directories(scratch / "custody/dir");
  std::filesystem::create_symlink(scratch / "elsewhere/keep", scratch / "custody/out-link");
  // An older file at the target must be replaced, not kept or taken for the result.
  write_file(scratch / "enc/input.age", "stale");
  EXPECT_TRUE(
      copy_custody_ciphertext(scratch / "custody", scratch / "custody/ciphertext.age", scratch / "enc/input.age"));
  EXPECT_EQ(read_file(scratch / "enc/input.age"), "cipher");
  // Lying inside the custody folder is not enough: the source must be a regular file, so a folder
  // is refused, and so is the link below that points out of custody.
  EXPECT_EQ(copy_custody_ciphertext(scratch / "custody", scratch / "custody/dir", scratch / "enc/input.age").error(),
            NodeFailureCode::reservation_invalid);
  EXPECT_EQ(
      copy_custody_ciphertext(scratch / "custody", scratch / "custody/out-link", scratch / "enc/input.age").error(),
      NodeFailureCode::reservation_invalid);
}

}  // namespace
