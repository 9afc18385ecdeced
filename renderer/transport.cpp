/*
 * Attaches the renderer to the producer's shared-memory object in two steps. A view of just the
 * header is checked and copied first; the copy gives the full size, and the whole object is then
 * mapped and compared with the copy. The Transport takes ownership only after the last check, so a
 * failed attempt leaves it closed and the caller can simply try again.
 */
#include "transport.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace brisel::renderer {
namespace {

// Each load is atomic but the set of them is not, which is why openTransport reads the header
// twice and compares.
TransportHeader readHeader(std::byte* base) {
  TransportHeader h;
  h.streamCount = loadShared<std::uint32_t>(base, offsets::streamCount);
  h.slotsPerStream = loadShared<std::uint32_t>(base, offsets::slotsPerStream);
  h.maxFramesPerChunk = loadShared<std::uint32_t>(base, offsets::maxFramesPerChunk);
  h.channelCount = loadShared<std::uint32_t>(base, offsets::channelCount);
  h.sampleRate = loadShared<std::uint32_t>(base, offsets::sampleRate);
  h.logicalStartFrame = loadShared<std::uint64_t>(base, offsets::logicalStartFrame);
  h.logicalEndFrame = loadShared<std::uint64_t>(base, offsets::logicalEndFrame);
  return h;
}

// The object's current size, or -1 when it cannot be read. Mapping past the end of a
// shared-memory object succeeds on Linux and then faults with SIGBUS on access, so every view
// is checked against this size before it is mapped.
off_t objectSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

std::byte* mapView(int fd, std::size_t size) {
  // Shared and writable, because consumerState and errorState are stored through it for the
  // producer to see.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

}  // namespace

std::uint64_t mappingSize(const TransportHeader& h) {
  // Slots have a fixed size whatever maxFramesPerChunk says. For 2 streams of 4 slots: 64 + 128 +
  // 8 * 16416 = 131520 bytes. Transport::slot relies on the same layout.
  return kTransportHeaderSize + kStreamHeaderSize * std::uint64_t{h.streamCount} +
         std::uint64_t{h.streamCount} * h.slotsPerStream * kSlotSize;
}

bool validateTransportHeader(const TransportHeader& h) {
  // An empty range, with start equal to end, passes; progressDocument handles that case.
  return h.streamCount >= 1 && h.streamCount <= kMaxStreams &&               //
         h.slotsPerStream >= 1 && h.slotsPerStream <= kMaxSlotsPerStream &&  //
         h.maxFramesPerChunk >= 1 && h.maxFramesPerChunk <= kMaxFramesPerChunk && h.channelCount >= 1 &&
         h.channelCount <= kMaxChannels &&  //
         h.sampleRate != 0 &&               //
         h.logicalEndFrame >= h.logicalStartFrame;
}

std::string_view errorStateName(std::uint32_t value) {
  // Indexed by the values of TransportErrorState, so the order must match the enum.
  static constexpr std::array<std::string_view, 8> names = {
      "none",           "protocol_mismatch", "overflow", "gap", "duplicate_or_out_of_order", "logical_range_mismatch",
      "producer_abort", "writer_failure"};
  return value < names.size() ? names[value] : "unknown";
}

std::string sharedMemoryName(std::string_view mappingName) {
  if (!mappingName.empty() && mappingName.front() == '/') return std::string(mappingName);
  std::string name(1, '/');
  name.append(mappingName);
  return name;
}

Transport::~Transport() { closeTransport(*this); }

void closeTransport(Transport& t) {
  if (t.view != nullptr) ::munmap(t.view, t.viewSize);
  if (t.fd >= 0) ::close(t.fd);
  // Resetting the fields makes a repeated close do nothing, as when the destructor runs after an
  // explicit close.
  t.view = nullptr;
  t.viewSize = 0;
  t.fd = -1;
  t.header = {};
}

bool openTransport(Transport& t, std::string_view mappingName) {
  closeTransport(t);
  const std::string name = sharedMemoryName(mappingName);
  // Without O_CREAT a missing object is an error, so the renderer cannot create one by accident.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;

  // An object too small for the global header is one that is not ready to be opened.
  if (objectSize(fd) < static_cast<off_t>(kTransportHeaderSize)) {
    ::close(fd);
    return false;
  }
  std::byte* head = mapView(fd, kTransportHeaderSize);
  if (head == nullptr) {
    ::close(fd);
    return false;
  }
  // Undoes an attempt while fd and the view are still local; it returns false so that callers can
  // return its result directly.
  auto release = [&](std::byte* view, std::size_t size) {
    ::munmap(view, size);
    ::close(fd);
    return false;
  };

  // Read before the other fields: the acquire load keeps later reads from moving ahead of it. A
  // producer that is not ready is no error, just a reason to retry.
  if (loadShared<std::uint32_t>(head, offsets::producerState) != kProducerReady)
    return release(head, kTransportHeaderSize);
  if (loadShared<std::uint32_t>(head, offsets::protocolVersion) != kProtocolVersion) {
    raiseError(head, static_cast<std::uint32_t>(TransportErrorState::protocol_mismatch));
    return release(head, kTransportHeaderSize);
  }
  // Size and limits are worked out from this private copy, which the other process cannot change
  // between check and use.
  const TransportHeader copy = readHeader(head);
  if (!validateTransportHeader(copy)) {
    raiseError(head, static_cast<std::uint32_t>(TransportErrorState::protocol_mismatch));
    return release(head, kTransportHeaderSize);
  }
  ::munmap(head, kTransportHeaderSize);

  const std::uint64_t size = mappingSize(copy);
  const off_t actual = objectSize(fd);
  // The first size check covered the header alone. The negative test comes first because -1 cast
  // to unsigned would look like a huge object.
  if (actual < 0 || static_cast<std::uint64_t>(actual) < size) {
    ::close(fd);
    return false;
  }
  std::byte* full = mapView(fd, size);
  if (full == nullptr) {
    ::close(fd);
    return false;
  }
  // Rejects a header that changed between the two views, since the size mapped would no longer
  // match it.
  if (loadShared<std::uint32_t>(full, offsets::protocolVersion) != kProtocolVersion || readHeader(full) != copy)
    return release(full, size);

  t.fd = fd;
  t.view = full;
  t.viewSize = size;
  t.header = copy;
  // Stored last, so the producer sees the attachment only when nothing can fail any more.
  storeShared<std::uint32_t>(full, offsets::consumerState, kConsumerAttached);
  // The name stays: the mapping is the producer's, and so is its lifetime. A renderer started
  // again after this one was killed must still find it.
  return true;
}

}  // namespace brisel::renderer
