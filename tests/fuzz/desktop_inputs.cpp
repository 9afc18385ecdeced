// What the desktop layer reads from the page, from drag sources, from a second start of the
// program and from the user's own files. The first byte chooses the reader:
//   - a page command's arguments object, bound to an argument record by the command binding:
//     a value nested beyond the page budget is refused, never copied;
//   - a dropped text/uri-list: every path is absolute and holds no NUL;
//   - a second start's message: an accepted one writes back to the same message;
//   - the window state file: what it decodes to encodes to a text that decodes the same;
//   - an executable's version section (the ELF reader), from a file;
//   - the update service's answer to an update check: an offer keeps the running version;
//   - a downloaded update with its offer's signature (a base64 line, then the bytes), checked
//     against the updater's key;
//   - a desktop entry read at start: a regular file within the bound, and nothing else, is read;
//   - a page call's message, the asset protocol's byte ranges and addresses, and a second
//     start's frame as the socket delivers it;
//   - the window state file as the store finds it: a regular file within the bound, and nothing
//     else, holds states.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/url.hpp"
#include "desktop/asset_protocol.hpp"
#include "desktop/command_binding.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/drop_paths.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/updater.hpp"
#include "desktop/window_state.hpp"
#include "fuzz_target.hpp"
#include "platform/file_version.hpp"
#include "scratch.hpp"

namespace {

using brisel::fuzz::require;
namespace desktop = brisel::desktop;

// An argument record with every kind of field the binding reads by key or through a table.
struct Entry {
  std::string name;
  std::uint32_t count = 0;
};
struct ProbeArguments {
  std::string text;
  std::optional<std::string> maybe_text;
  bool flag = false;
  std::uint16_t small = 0;
  std::vector<std::string> names;
  brisel::json::Value extra;
  std::optional<brisel::json::Value> maybe_extra;
  std::optional<Entry> entry;
  std::vector<Entry> entries;
  std::map<std::string, std::vector<Entry>> groups;
};

}  // namespace

template <>
struct brisel::json::RecordTraits<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{json::field("name", &Entry::name), json::field("count", &Entry::count)};
  static constexpr json::Unknown unknown = json::Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<ProbeArguments> {
  using R = ProbeArguments;
  static constexpr std::string_view name = "ProbeArguments";
  static constexpr auto fields =
      std::tuple{json::field("text", &R::text).defaulted(),       json::field("maybeText", &R::maybe_text),
                 json::field("flag", &R::flag).defaulted(),       json::field("small", &R::small).defaulted(),
                 json::field("names", &R::names).defaulted(),     json::field("extra", &R::extra).defaulted(),
                 json::field("maybeExtra", &R::maybe_extra),      json::field("entry", &R::entry),
                 json::field("entries", &R::entries).defaulted(), json::field("groups", &R::groups).defaulted()};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

namespace {

void page_arguments(std::string_view text) {
  // The page's message is parsed as the client parses it (nlohmann, without exceptions).
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return;
  const auto read = brisel::commands::detail::read_only<ProbeArguments>(object, "probe_command");
  if (read) return;
  require(read.error().starts_with("invalid args `"), "a refused argument has the binding's text");
  // Within the budget no argument is refused for its depth (deeper ones may be, or may sit
  // under a key no field names).
  if (brisel::commands::nests_within(object, brisel::commands::page_nesting_budget)) {
    require(!read.error().ends_with("recursion limit exceeded"), "an argument within the budget is not too deep");
  }
}

void dropped_paths(std::string_view text) {
  for (const auto& path : desktop::file_paths_from_uri_list(text)) {
    require(path.starts_with('/'), "a dropped path is absolute");
    require(path.find('\0') == std::string::npos, "a dropped path holds no NUL");
  }
}

void second_start(std::string_view text) {
  const auto start = desktop::single_instance::decode(text);
  if (!start) return;
  const auto again = desktop::single_instance::decode(desktop::single_instance::encode(*start));
  require(again && again->args == start->args && again->cwd == start->cwd, "a second start's message writes back");
}

void window_states(std::string_view text) {
  const auto states = desktop::decode_window_states(text);
  require(desktop::decode_window_states(desktop::encode_window_states(states)) == states,
          "window states write back as read");
}

void file_version(std::string_view bytes) {
  const auto path = brisel::fuzz::scratch_folder() / "executable";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  (void)brisel::platform::read_file_version(path);
}

void update_offer(std::string_view text) {
  const auto body = brisel::json::read<brisel::json::Value>(text);
  if (!body) return;
  const auto offer = desktop::read_update_offer(*body, "linux-x86_64", "0.1.7");
  if (!offer) return;
  require(offer->current_version == "0.1.7", "an offer keeps the running version");
  // The signature and the download's address are held against the release envelope and the
  // key later; the offer only carries them.
  require(!offer->version.empty(), "an offer names a version");
}

// The updater's key (base64 of a minisign public key file); the seed's download is signed by it.
constexpr std::string_view update_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTJBQ0E3MDc4Nzk2REY4NApSV1NFMzVhSEI2ZXNvanBlcis4SkNoS3NXRUZ2UT"
    "ZlZWh1UkNsMi9wZHBhOGE5eTlLVkdLZzZJUwo=";

void update_download(std::string_view text) {
  static const auto updater = desktop::Updater::create(*brisel::url::parse("https://updates.example.com/"),
                                                       std::string(update_key), "linux-x86_64");
  require(updater.has_value(), "the updater's key reads");
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return;
  (void)updater->verify(text.substr(end + 1), text.substr(0, end));
}

// A desktop entry read at start, under one of the program's entry names: what the first byte
// puts there (a file with the rest as its text, or a FIFO, a link to a device or to a file, a
// folder) must never block the start; only a regular file within the bound is read, whole.
void desktop_entry(std::string_view input) {
  if (input.empty()) return;
  namespace fs = std::filesystem;
  const fs::path folder = brisel::fuzz::scratch_folder() / "applications";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const fs::path entry = folder / "app.brisel.client.desktop";
  const fs::path target = folder / "target.desktop";
  const std::string text(input.substr(1));
  const auto write = [&](const fs::path& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  bool regular = false;
  switch (static_cast<unsigned char>(input[0]) % 5) {
    case 0:
      write(entry);
      regular = true;
      break;
    case 1: require(::mkfifo(entry.c_str(), 0600) == 0, "a FIFO is made"); break;
    case 2: fs::create_symlink("/dev/zero", entry); break;
    case 3:
      write(target);
      fs::create_symlink(target, entry);
      break;
    case 4: fs::create_directory(entry); break;
  }
  const auto read = desktop::read_desktop_entry(entry);
  if (regular && text.size() <= desktop::desktop_entry_max_bytes) {
    require(read == text, "a desktop entry is read whole");
  } else {
    require(!read.has_value(), "only a regular file within the bound is a desktop entry");
  }
}

// The window state file as the window-geometry store reads it: a regular file within the bound
// holds what its text decodes to; anything else under its name (a FIFO, a link, a folder, a
// file past the bound) holds no state, and is read without blocking.
void window_state_file(std::string_view input) {
  if (input.empty()) return;
  namespace fs = std::filesystem;
  const fs::path folder = brisel::fuzz::scratch_folder() / "window-state";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const fs::path file = folder / ".window-state.json";
  const fs::path target = folder / "target.json";
  const std::string text(input.substr(1));
  const auto write = [&](const fs::path& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  bool regular = false;
  switch (static_cast<unsigned char>(input[0]) % 6) {
    case 0:
      write(file);
      regular = true;
      break;
    case 1: require(::mkfifo(file.c_str(), 0600) == 0, "a FIFO is made"); break;
    case 2: fs::create_symlink("/dev/zero", file); break;
    case 3:
      write(target);
      fs::create_symlink(target, file);
      break;
    case 4: fs::create_directory(file); break;
    case 5:
      write(file);
      fs::resize_file(file, desktop::window_state_max_bytes + 1);
      break;
  }
  const auto states = desktop::load_window_states(file);
  if (regular && text.size() <= desktop::window_state_max_bytes) {
    require(states == desktop::decode_window_states(text), "a window state file holds what its text decodes to");
  } else {
    require(states.empty(), "only a regular file within the bound holds window states");
  }
}

// A page call's message, as the web view and the test bridge read it: an accepted one names its
// command and carries an object within the nesting budget, which the message rebuilt from them
// reads back as.
void page_message(std::string_view text) {
  const auto message = brisel::commands::read_page_message(text);
  if (!message) return;
  const auto args = nlohmann::json::parse(message->args_json, nullptr, false);
  require(args.is_object(), "a page call's arguments are an object");
  require(brisel::commands::nests_within(args, brisel::commands::page_nesting_budget),
          "a page call's arguments nest within the budget");
  const std::string rebuilt = nlohmann::json{{"cmd", message->command}, {"args", args}}.dump();
  const auto again = brisel::commands::read_page_message(rebuilt);
  require(again && again->command == message->command && again->args_json == message->args_json,
          "a page call rebuilt reads back");
}

// The asset protocol: a byte range header against a file's size (the first eight bytes), and
// an asset address with the path it names.
void asset_request(std::string_view input) {
  if (input.size() < 8) return;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size = size << 8 | static_cast<unsigned char>(input[i]);
  size >>= static_cast<unsigned char>(input[7]) % 64;  // sizes of every magnitude, small ones too
  const std::string_view text = input.substr(8);
  using Kind = desktop::ByteRange::Kind;
  const auto range = desktop::parse_byte_range(text, size);
  switch (range.kind) {
    case Kind::full:
      require(range.first == 0 && range.last == (size == 0 ? 0 : size - 1), "a full range is the whole file");
      break;
    case Kind::partial:
      require(range.first <= range.last && range.last < size, "a partial range lies inside the file");
      break;
    case Kind::unsatisfiable: break;
  }
  if (const auto path = desktop::asset_path_from_uri(text)) {
    require(path->starts_with('/'), "an asset path is absolute");
    require(desktop::asset_path_from_uri(desktop::asset_uri_for_path(*path)) == path, "an asset address reads back");
  }
}

// A second start's frame as it arrives on the socket, cut off where the input ends: the body is
// given only when the whole frame came, and is what was sent. The frame is written from a thread
// of its own while it is read, since one larger than the socket's buffer (up to the reader's
// bound and past it) would otherwise block the writer; once the reader is done its end is
// closed, which ends a write it left unread.
void second_start_frame(std::string_view bytes) {
  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair is made");
  std::thread writer([fd = pair[0], bytes] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  const auto body = desktop::single_instance::read_frame(pair[1]);
  ::close(pair[1]);
  writer.join();
  ::close(pair[0]);
  std::optional<std::string> expected;
  if (bytes.size() >= 4) {
    const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
    if (length <= desktop::single_instance::max_frame_bytes && bytes.size() - 4 >= length)
      expected = std::string(bytes.substr(4, length));
  }
  require(body == expected, "a frame is read whole or not at all");
}

}  // namespace

BRISEL_FUZZ_TARGET(desktop_inputs) {
  if (size == 0) return 0;
  const std::string_view rest = brisel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0: page_arguments(rest); break;
    case 1: dropped_paths(rest); break;
    case 2: second_start(rest); break;
    case 3: window_states(rest); break;
    case 4: desktop_entry(rest); break;
    case 5: file_version(rest); break;
    case 6: update_offer(rest); break;
    case 7: update_download(rest); break;
    case 8: page_message(rest); break;
    case 9: asset_request(rest); break;
    case 10: second_start_frame(rest); break;
    case 11: window_state_file(rest); break;
  }
  return 0;
}
