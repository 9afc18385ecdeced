#pragma once
// Opening paths and URLs with the desktop's default applications, and revealing a file in the
// file manager. No shell is involved anywhere.

#include <string>

#include "desktop/application.hpp"

namespace brisel::desktop {

class Opener final : public Facility {
 public:
  std::string_view name() const override { return "opener"; }

  // A URL with the default handler of its scheme.
  static Status<Error> open_url(const std::string& url);
  // A local file or folder with its default application.
  static Status<Error> open_path(const std::string& path);
  // Shows a file selected in the file manager (org.freedesktop.FileManager1); falls back to
  // opening the folder that holds it.
  static Status<Error> reveal_item(const std::string& path);
};

}  // namespace brisel::desktop
