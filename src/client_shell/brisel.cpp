/*
 * Supplies the product version as text that lives the whole run.
 */
#include "client_shell/brisel.hpp"

namespace brisel {

std::string_view product_version() { return "0.1.7"; }

}  // namespace brisel
