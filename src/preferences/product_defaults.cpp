/*
 * Parses a JSON text compiled into the program and keeps its sidebar width for the life of the
 * process.
 */
#include "preferences/product_defaults.hpp"

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "core/json/json.hpp"

template <>
struct brisel::json::RecordTraits<brisel::product_defaults::ProductDefaults> {
  using R = brisel::product_defaults::ProductDefaults;
  static constexpr std::string_view name = "ProductDefaults";
  static constexpr auto fields = std::tuple{json::field("sidebarWidth", &R::sidebarWidth)};
  // Other members may be added to the document without breaking this reader.
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::product_defaults {

std::string_view product_defaults_json() {
  static constexpr std::string_view text = "{\n  \"sidebarWidth\": 240\n}\n";
  return text;
}

std::uint16_t product_default_sidebar_width() {
  static const std::uint16_t width = [] {
    auto defaults = json::read<ProductDefaults>(product_defaults_json());
    if (!defaults) {
      std::fputs("product-defaults.json must contain valid product defaults\n", stderr);
      // Aborts instead of throwing: after an exception the static would stay uninitialized, and
      // the next call would run the lambda again.
      std::abort();
    }
    return defaults->sidebarWidth;
  }();
  return width;
}

}  // namespace brisel::product_defaults
