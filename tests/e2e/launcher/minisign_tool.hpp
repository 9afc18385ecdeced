#pragma once
// Test support: a key pair made by the reference minisign program in a scratch folder, files
// signed and verified with it. The program runs with its own scratch home.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brisel::testing {

class MinisignTool {
 public:
  // Makes a key pair without a password in `folder`.
  explicit MinisignTool(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_ / "home");
    ok_ = run({"-G", "-f", "-W", "-p", pub().string(), "-s", sec().string()}).exit_code == 0;
  }
  static bool available() { return std::filesystem::exists("/usr/bin/minisign"); }
  bool ok() const { return ok_; }
  std::filesystem::path pub() const { return folder_ / "key.pub"; }
  std::filesystem::path sec() const { return folder_ / "key.sec"; }
  std::string public_key_file() const { return read(pub()); }

  // Signs `file` into "<file>.minisig"; legacy signs the bytes themselves.
  std::optional<std::string> sign(const std::filesystem::path& file, bool legacy = false,
                                  const std::string& trusted = "timestamp:1 file:installer") const {
    std::vector<std::string> args{"-S", "-s",   sec().string(), "-m", file.string(), "-x", file.string() + ".minisig",
                                  "-t", trusted};
    if (legacy) args.push_back("-l");
    if (run(args).exit_code != 0) return std::nullopt;
    return read(file.string() + ".minisig");
  }
  // Whether the reference program accepts the signature text for the file under this key.
  bool verifies(const std::filesystem::path& file, const std::string& signature_text,
                const std::filesystem::path& public_key) const {
    const auto sig = folder_ / "check.minisig";
    std::ofstream(sig, std::ios::binary) << signature_text;
    return run({"-V", "-q", "-p", public_key.string(), "-m", file.string(), "-x", sig.string()}).exit_code == 0;
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  platform::ProcessResult run(std::vector<std::string> args) const {
    platform::Environment env;
    env.set("HOME", (folder_ / "home").string()).set("PATH", "/usr/bin:/bin");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env.set(name, (folder_ / "home" / name).string());
    platform::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto done = platform::run_process(platform::Command{"/usr/bin/minisign", std::move(args), env, folder_}, options);
    return done ? *done : platform::ProcessResult{};
  }

  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace brisel::testing
