#pragma once
// The client's application context: identity and version, the "main" window, the page's
// content-security policy, plug-in settings, sidecars, the default window icon, the embedded
// front end and the page permission table.

#include <string>

#include "core/result.hpp"
#include "desktop/context.hpp"

namespace brisel::client {

inline constexpr std::string_view product_name = "Brisel";
inline constexpr std::string_view version = "0.1.7";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view content_security_policy =
    "default-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
    "http://asset.localhost; media-src 'self' asset: http://asset.localhost";

// Builds the context from the embedded front end. Every value is a constant of the program.
desktop::AppContext build_client_context(desktop::EmbeddedAssetSource assets, std::string_view frontend_build);

// The same, built on a dedicated thread with an 8 MiB stack, from the front end embedded in
// this program.
Result<desktop::AppContext, Error> create_client_context();

// The table of framework commands the page may call: 99 commands for the windows "main" and
// "launcher", local pages only.
desktop::PagePermissions client_page_permissions();

// The 32 x 32 RGBA default window icon.
desktop::RgbaIcon default_window_icon();

}  // namespace brisel::client
