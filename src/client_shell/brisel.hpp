#pragma once

#include <string_view>

namespace brisel {

// The product version shared by the client and the launcher.
std::string_view product_version();

}  // namespace brisel
