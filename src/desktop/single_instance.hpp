#pragma once
// Single instance: the first process of a program listens on a Unix socket in a private
// (0700) folder under the user's runtime folder; a later process hands its arguments and
// working folder to it and ends with status 0 while it is being built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/application.hpp"

namespace brisel::desktop {

struct SecondStart {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

class SingleInstance final : public Facility {
 public:
  using Handler = std::function<void(App&, const SecondStart&)>;
  // `folder`: where the lock and socket live; empty for "<runtime dir>/<app id>".
  explicit SingleInstance(Handler handler, std::filesystem::path folder = {});
  ~SingleInstance() override;

  std::string_view name() const override { return "single-instance"; }
  Status<Error> on_build(App& app) override;
  void on_exit(App& app) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace single_instance {
// Message framing between the processes: a 4-byte big-endian length and a JSON document.
std::string encode(const SecondStart& start);
std::optional<SecondStart> decode(std::string_view json);
// One frame's body from a connected socket: none when the peer ends or fails before the whole
// frame arrived, or when the length is over `max_frame_bytes`.
inline constexpr std::uint32_t max_frame_bytes = 1u << 20;
std::optional<std::string> read_frame(int fd);
}  // namespace single_instance

}  // namespace brisel::desktop
