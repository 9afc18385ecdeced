#pragma once
// Product defaults built into the program: a small JSON document, read once on first use.

#include <cstdint>
#include <string_view>

namespace brisel::product_defaults {

// The embedded "product-defaults.json", byte for byte.
std::string_view product_defaults_json();

struct ProductDefaults {
  std::uint16_t sidebarWidth = 0;
};

// The default sidebar width (240). The document is read the first time any code asks, safely
// from any thread; a document that does not read ends the program, since it belongs to the
// build.
std::uint16_t product_default_sidebar_width();

}  // namespace brisel::product_defaults
