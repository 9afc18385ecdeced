// Update routes of the stand-in: the launcher's update check (no bearer; 204 without an offer,
// else the offer as scripted, any JSON) and the installer download per version, with scripted
// download behaviour (status, Content-Length exact, omitted or any number, chunk size and pace,
// a stall). Control routes script the offer, the installers and the download.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "service.hpp"

namespace brisel::fakes {

namespace {

struct DownloadScript {
  int status = 200;
  std::string content_length = "exact";  // "exact", "omit", or the decimal text to send
  std::size_t chunk_bytes = 65536;
  int chunk_delay_ms = 0;
  std::optional<std::uint64_t> stall_after_bytes;  // then nothing more is sent for a long time
  std::uint64_t extra_bytes = 0;                   // zero bytes served after the installer
};

struct UpdateScript {
  std::optional<std::string> offer;  // JSON text; none: 204
  int check_status = 0;              // a status of its own instead of the offer
  std::map<std::string, std::string> installers;
  DownloadScript download;
};

UpdateScript& script() {
  static UpdateScript s;
  return s;
}

const char* const kCheck = "/v1/updates/desktop/windows/x86_64/nsis/([^/]+)";
const char* const kDownload = "/v1/updates/desktop/windows/x86_64/nsis/([^/]+)/download";

}  // namespace

void register_update_routes(Service& service) {
  service.route("GET", kDownload, [](Context& ctx) {
    auto it = script().installers.find(ctx.param(1));
    if (it == script().installers.end()) {
      ctx.error(404, "not_found");
      return;
    }
    const DownloadScript d = script().download;
    auto body = std::make_shared<std::string>(it->second);
    body->append(d.extra_bytes, '\0');
    ctx.res.status = d.status;
    if (d.status < 200 || d.status > 299) {
      ctx.res.set_content("{\"error\":\"scripted\"}", "application/json");
      return;
    }
    // With a declared length (`fixed`) the body may end before what was declared: the service
    // then closes the connection, as a server that lies about the size would. A chunked body
    // ends with its last chunk.
    auto provide = [body, d](std::size_t offset, httplib::DataSink& sink, bool fixed) {
      if (offset >= body->size()) {
        if (fixed) return false;
        sink.done();
        return true;
      }
      if (d.stall_after_bytes && offset >= *d.stall_after_bytes) {
        // A stall: nothing more, until the client gives up or the service stops.
        for (int i = 0; i < 1200 && sink.is_writable(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      }
      if (d.chunk_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.chunk_delay_ms));
      std::size_t n = std::min(d.chunk_bytes, body->size() - offset);
      if (d.stall_after_bytes) n = std::min<std::size_t>(n, *d.stall_after_bytes - offset);
      return sink.write(body->data() + offset, n);
    };
    if (d.content_length == "omit") {
      ctx.res.set_chunked_content_provider(
          "application/octet-stream",
          [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink, false); });
      return;
    }
    std::uint64_t declared = body->size();
    if (d.content_length != "exact") declared = std::stoull(d.content_length);
    ctx.res.set_content_provider(
        static_cast<std::size_t>(declared), "application/octet-stream",
        [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink, true); });
  });

  service.route("GET", kCheck, [](Context& ctx) {
    if (script().check_status != 0) {
      ctx.res.status = script().check_status;
      ctx.res.set_content("{\"error\":\"scripted\"}", "application/json");
      return;
    }
    if (!script().offer) {
      ctx.no_content();
      return;
    }
    ctx.res.status = 200;
    ctx.res.set_content(*script().offer, "application/json");
  });

  // {"offer": <any JSON, or null for none>, "status": <optional status of its own>}
  service.route("POST", "/__control/updates/offer", [](Context& ctx) {
    auto body = ctx.json_body();
    if (!body) return;
    script().offer.reset();
    if (body->contains("offer_text"))
      script().offer = (*body)["offer_text"].get<std::string>();
    else if (body->contains("offer") && !(*body)["offer"].is_null())
      script().offer = (*body)["offer"].dump();
    script().check_status = body->value("status", 0);
    ctx.res.set_content("{}", "application/json");
  });
  // {"version": "1.5.0", "file": "<path of the installer's bytes>"}
  service.route("POST", "/__control/updates/installer", [](Context& ctx) {
    auto body = ctx.json_body();
    if (!body) return;
    std::ifstream in((*body)["file"].get<std::string>(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    script().installers[(*body)["version"].get<std::string>()] = bytes.str();
    ctx.res.set_content("{}", "application/json");
  });
  // The download behaviour; every key optional (see DownloadScript).
  service.route("POST", "/__control/updates/download", [](Context& ctx) {
    auto body = ctx.json_body();
    if (!body) return;
    DownloadScript d;
    d.status = body->value("status", 200);
    d.content_length = body->value("content_length", std::string("exact"));
    d.chunk_bytes = body->value("chunk_bytes", std::size_t{65536});
    d.chunk_delay_ms = body->value("chunk_delay_ms", 0);
    if (body->contains("stall_after_bytes")) d.stall_after_bytes = (*body)["stall_after_bytes"].get<std::uint64_t>();
    d.extra_bytes = body->value("extra_bytes", std::uint64_t{0});
    script().download = d;
    ctx.res.set_content("{}", "application/json");
  });
}

}  // namespace brisel::fakes
