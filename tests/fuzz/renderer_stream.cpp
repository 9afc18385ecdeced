// The renderer's side of the stream transport over a shared-memory image made from the bytes:
// the global header, the stream headers and one chunk header per slot come from the input (the
// samples are a fixed pattern). A header that opens is captured until the image has nothing
// more to give; a capture that succeeds leaves each stream's WAV file exactly as long as the
// frames it counted, and every capture leaves a progress document its reader takes.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "capture.hpp"
#include "fuzz_target.hpp"
#include "local_freeze/render_progress.hpp"
#include "scratch.hpp"
#include "transport.hpp"

namespace {

namespace renderer = brisel::renderer;
using brisel::fuzz::require;

// Images larger than this are not built (the header is then refused as too large for its object).
constexpr std::uint64_t max_image = 4u << 20;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

BRISEL_FUZZ_TARGET(renderer_stream) {
  if (size < renderer::kTransportHeaderSize) {
    return 0;
  }
  renderer::TransportHeader declared;
  declared.streamCount = load32(data + renderer::offsets::streamCount);
  declared.slotsPerStream = load32(data + renderer::offsets::slotsPerStream);
  const std::uint64_t wanted = renderer::mappingSize(declared);
  const std::uint64_t image_size = wanted <= max_image ? std::max<std::uint64_t>(wanted, size) : size;

  const std::string name = "/brisel-fuzz-" + std::to_string(::getpid());
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  require(fd >= 0, "the shared-memory object is made");
  require(::ftruncate(fd, static_cast<off_t>(image_size)) == 0, "the object takes its size");
  void* mapped = ::mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  require(mapped != MAP_FAILED, "the object maps");
  auto* image = static_cast<std::uint8_t*>(mapped);
  // Global and stream headers as given; then each slot's chunk header from the rest of the input
  // and a pattern for its samples.
  const std::uint64_t headers = std::min<std::uint64_t>(
      image_size, renderer::kTransportHeaderSize + renderer::kStreamHeaderSize * std::uint64_t{declared.streamCount});
  std::memcpy(image, data, std::min<std::uint64_t>(size, headers));
  std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(size, headers));
  for (std::uint64_t slot = headers; slot + renderer::kSlotSize <= image_size && at < size;
       slot += renderer::kSlotSize) {
    const std::size_t n = std::min<std::size_t>(renderer::kChunkHeaderSize, size - at);
    std::memcpy(image + slot, data + at, n);
    at += n;
    for (std::size_t i = renderer::kChunkHeaderSize; i < renderer::kSlotSize; i += 97) {
      image[slot + i] = static_cast<std::uint8_t>(i);
    }
  }
  ::munmap(mapped, image_size);
  ::close(fd);

  renderer::Transport transport;
  const bool opened = renderer::openTransport(transport, name);
  ::shm_unlink(name.c_str());
  if (!opened) {
    return 0;
  }
  require(renderer::validateTransportHeader(transport.header), "an opened transport has a valid header");
  const auto output = brisel::fuzz::scratch_folder() / "render";
  std::filesystem::remove_all(output);
  const renderer::CaptureResult result = renderer::captureStreams(transport, output, 0, 0);
  if (result.ok) {
    for (std::uint32_t i = 0; i < result.streamCount; ++i) {
      const auto wav = output / ("stream-" + std::to_string(i) + ".wav");
      require(
          std::filesystem::file_size(wav) == 44 + result.streams[i].writtenFrames * transport.header.channelCount * 4,
          "a stream's file holds the frames it counted");
    }
  }
  const auto progress = brisel::local_freeze::read_render_progress_file(output / "render-progress.json");
  require(progress.has_value(), "the progress document reads back");
  return 0;
}
