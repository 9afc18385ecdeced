#pragma once
// A small NTFS volume mounted through FUSE (ntfs-3g on an image file), for code that must work
// where users keep projects on a Windows partition: such a file system refuses renameat2's flags,
// and its syncfs asks the daemon for nothing. Mounting needs root, /dev/fuse and Debian's ntfs-3g;
// where one of them is missing, make() says which, for the test to skip with.
//
//   std::string why;
//   auto ntfs = NtfsMount::make(why);
//   if (!ntfs) GTEST_SKIP() << why;
//   ... ntfs->path() ...                      // unmounted and removed with `ntfs`
//   auto folded = NtfsMount::make(why, "ignore_case,windows_names");  // lowntfs-3g with these options

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace brisel::testing_support {

class NtfsMount {
 public:
  static std::unique_ptr<NtfsMount> make(std::string& why_not, const std::string& options = {}) {
    if (::geteuid() != 0) {
      why_not = "mounting a FUSE file system needs root";
      return nullptr;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not = "this machine has no usable /dev/fuse";
      return nullptr;
    }
    const std::string mkntfs = program("mkntfs");
    const std::string ntfs3g = program(options.empty() ? "ntfs-3g" : "lowntfs-3g");
    if (mkntfs.empty() || ntfs3g.empty()) {
      why_not = "the ntfs-3g package (mkntfs, ntfs-3g) is not installed";
      return nullptr;
    }
    char folder[] = "/tmp/brisel-ntfs-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      why_not = "no scratch folder for the volume";
      return nullptr;
    }
    std::unique_ptr<NtfsMount> mount(new NtfsMount(folder));
    std::error_code ec;
    std::filesystem::create_directory(mount->path_, ec);
    const std::filesystem::path image = mount->folder_ / "volume.img";
    {
      FILE* f = std::fopen(image.c_str(), "w");
      if (f != nullptr) std::fclose(f);
    }
    std::filesystem::resize_file(image, std::uint64_t{128} << 20, ec);
    const std::string quiet = " >/dev/null 2>&1";
    if (ec || std::system((mkntfs + " -F -Q -q " + image.string() + quiet).c_str()) != 0) {
      why_not = "mkntfs could not make a volume";
      return nullptr;
    }
    const std::string with = options.empty() ? std::string() : " -o " + options;
    mount->mounted_ =
        std::system((ntfs3g + with + " " + image.string() + " " + mount->path_.string() + quiet).c_str()) == 0;
    if (!mount->mounted_ || !mount->on_fuse()) {
      why_not = "ntfs-3g could not mount a volume on this machine";
      return nullptr;
    }
    return mount;
  }

  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  ~NtfsMount() {
    if (mounted_ && ::umount2(path_.c_str(), 0) != 0) (void)::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // The volume's root folder.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit NtfsMount(std::filesystem::path folder) : folder_(std::move(folder)), path_(folder_ / "volume") {}

  static std::string program(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      const std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
  }

  bool on_fuse() const {
    struct statfs st {};
    constexpr unsigned long fuse_magic = 0x65735546;
    return ::statfs(path_.c_str(), &st) == 0 && (static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul) == fuse_magic;
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace brisel::testing_support
