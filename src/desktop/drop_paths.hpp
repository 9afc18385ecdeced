// Paths of files dropped on the web view, read from the "text/uri-list" the drag source offers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brisel::desktop {

// The local paths of a uri-list (RFC 2483): one URI a line, "#" lines are comments. Only file
// URIs without a host or with "localhost" count; their path is percent-decoded. A URI with a
// broken percent escape, a NUL (raw or encoded) or a relative path is left out, as is any other scheme.
std::vector<std::string> file_paths_from_uri_list(std::string_view text);

}  // namespace brisel::desktop
