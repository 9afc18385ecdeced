#pragma once
// The launcher's application context: identity and version, the fixed-size frameless window
// "launcher", the page's content-security policy, plug-in settings, sidecars, the client's
// window icon, the embedded front end and the client's page permission table.

#include <string_view>

#include "core/result.hpp"
#include "desktop/context.hpp"

namespace brisel::launcher_app {

inline constexpr std::string_view product_name = "Brisel Launcher";
inline constexpr std::string_view version = "0.1.7";
inline constexpr std::string_view content_security_policy =
    "default-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; img-src 'self'";

desktop::AppContext build_launcher_context(desktop::EmbeddedAssetSource assets);

// The same, built on a dedicated thread with an 8 MiB stack, from the embedded front end.
Result<desktop::AppContext, Error> create_launcher_context();

}  // namespace brisel::launcher_app
