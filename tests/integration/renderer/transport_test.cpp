// Opening and attaching to a mapping, in-process against mappings made by the stream producer.
#include <gtest/gtest.h>

#include <functional>

#include "support.hpp"
#include "transport.hpp"

namespace brisel::renderer_test {
namespace {

using fakes::ProducerConfig;
using fakes::StreamProducer;
using renderer::openTransport;
using renderer::Transport;

// Replaces whatever name the caller put in the config with a fresh one, so tests must read the
// name back through producer.config().name. A failed create throws, which fails the running test
// with the producer's own error text instead of moving from an empty optional.
StreamProducer make(ProducerConfig config) {
  config.name = uniqueMappingName();
  std::string error;
  auto p = StreamProducer::create(config, &error);
  if (!p) throw std::runtime_error(error);
  return std::move(*p);
}

TEST(TransportOpening, HeaderLimits) {
  struct Case {
    std::string what;
    std::function<void(ProducerConfig&)> change;
    bool opens;
  };
  // Each change is applied to a default config, so the named field is the only reason for a
  // refusal. Upper limits are pinned from both sides: 129 streams, 65 slots, 2049 frames and 3
  // channels are refused, while "largest geometry" opens with 128, 64, 2048 and 2 together.
  const std::vector<Case> cases = {
      {"no streams", [](auto& c) { c.stream_count = 0; }, false},
      {"129 streams", [](auto& c) { c.stream_count = 129; }, false},
      {"no slots", [](auto& c) { c.slots_per_stream = 0; }, false},
      {"65 slots", [](auto& c) { c.slots_per_stream = 65; }, false},
      {"0 frames per chunk", [](auto& c) { c.max_frames_per_chunk = 0; }, false},
      {"2049 frames per chunk", [](auto& c) { c.max_frames_per_chunk = 2049; }, false},
      {"no channels", [](auto& c) { c.channel_count = 0; }, false},
      {"3 channels", [](auto& c) { c.channel_count = 3; }, false},
      {"sample rate 0", [](auto& c) { c.sample_rate = 0; }, false},
      {"end before start",
       [](auto& c) {
         c.logical_start_frame = 100;
         c.logical_end_frame = 99;
       },
       false},
      {"start 10, end 0",
       [](auto& c) {
         // An end of 0 gives no exemption from the order check: start 10 with end 0 is refused,
         // while 0 with 0 opens, as does any equal pair such as 7 and 7.
         c.logical_start_frame = 10;
         c.logical_end_frame = 0;
       },
       false},
      {"open end",
       [](auto& c) {
         c.logical_start_frame = 0;
         c.logical_end_frame = 0;
       },
       true},
      {"empty range",
       [](auto& c) {
         c.logical_start_frame = 7;
         c.logical_end_frame = 7;
       },
       true},
      {"largest geometry",
       [](auto& c) {
         c.stream_count = 128;
         c.slots_per_stream = 64;
         c.max_frames_per_chunk = 2048;
         c.channel_count = 2;
       },
       true},
      {"mono, one slot, one frame",
       [](auto& c) {
         c.stream_count = 1;
         c.slots_per_stream = 1;
         c.max_frames_per_chunk = 1;
         c.channel_count = 1;
         c.sample_rate = 1;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProducerConfig config;
    c.change(config);
    auto producer = make(config);
    // A new Transport for each case, so the check of the view below cannot see one left by the
    // case before.
    Transport t;
    EXPECT_EQ(openTransport(t, producer.config().name), c.opens);
    // A refused header leaves two traces in the mapping: error state 1, which errorStateName calls
    // protocol_mismatch, and a consumer state still at 0. A successful open does the reverse,
    // leaving the error at 0 and setting the consumer state to 1.
    EXPECT_EQ(producer.errorState(), c.opens ? 0u : 1u);
    EXPECT_EQ(producer.consumerState(), c.opens ? 1u : 0u);
    EXPECT_EQ(t.view != nullptr, c.opens);
    if (c.opens) {
      EXPECT_EQ(t.viewSize, fakes::transportMappingSize(config.stream_count, config.slots_per_stream));
    }
  }
}

TEST(TransportOpening, WrongVersionRecordsTheFirstErrorOnly) {
  // With no earlier error the wrong version is recorded as 1. With 6 (producer_abort) already
  // there, the open still fails but the 6 must survive, so the original cause is not overwritten.
  for (const std::uint32_t preset : {0u, 6u}) {
    ProducerConfig config;
    config.protocol_version = 2;
    config.preset_error = preset;
    auto producer = make(config);
    Transport t;
    EXPECT_FALSE(openTransport(t, producer.config().name));
    EXPECT_EQ(producer.errorState(), preset == 0 ? 1u : preset);
    EXPECT_EQ(producer.consumerState(), 0u);
  }
}

TEST(TransportOpening, ProducerNotReadyLeavesTheMappingAlone) {
  ProducerConfig config;
  config.producer_state = 0;
  config.protocol_version = 2;  // would be recorded if the header were looked at
  auto producer = make(config);
  Transport t;
  EXPECT_FALSE(openTransport(t, producer.config().name));
  EXPECT_EQ(producer.errorState(), 0u);
  EXPECT_EQ(producer.consumerState(), 0u);

  // The same mapping, now marked ready: this attempt gets as far as the version and records 1.
  // That shows the first attempt stopped at the producer state and not at some other check.
  producer.setProducerState(1);
  EXPECT_FALSE(openTransport(t, producer.config().name));
  EXPECT_EQ(producer.errorState(), 1u);
}

// Mapping past the end of a shared-memory object succeeds and then faults on access; an object
// smaller than its header says must be refused before anything is touched.
TEST(TransportOpening, ObjectTooSmallIsNotOpenedAndNothingIsRecorded) {
  // The last three adjustments cancel this size and leave 64, 10 and 0 bytes. That holds only
  // while 2 streams and 8 slots match the defaults of ProducerConfig, so a change of those
  // defaults must be repeated here.
  const std::uint64_t full = fakes::transportMappingSize(2, 8);
  for (const std::int64_t adjust : {std::int64_t{-1}, std::int64_t{-16416}, -static_cast<std::int64_t>(full) + 64,
                                    -static_cast<std::int64_t>(full) + 10, -static_cast<std::int64_t>(full)}) {
    SCOPED_TRACE(adjust);
    ProducerConfig config;
    config.size_adjust = adjust;
    auto producer = make(config);
    Transport t;
    EXPECT_FALSE(openTransport(t, producer.config().name));
    EXPECT_EQ(t.view, nullptr);
    EXPECT_EQ(t.fd, -1);
    // The state fields are looked at only when the object has at least 64 bytes. For the 10-byte
    // and empty objects the test settles for the refusal and the untouched Transport.
    if (producer.size() >= 64) {
      EXPECT_EQ(producer.errorState(), 0u);
      EXPECT_EQ(producer.consumerState(), 0u);
    }
  }
}

TEST(TransportOpening, NameGetsALeadingSlashWhenMissing) {
  auto producer = make({});
  const std::string name = producer.config().name;  // made without a slash
  // If the generated name began with a slash, the open below would pass without testing that one
  // is added.
  ASSERT_NE(name.front(), '/');
  Transport t;
  EXPECT_TRUE(openTransport(t, name));
  // Attaching leaves the producer's name: it opens again. Then another mapping, named with the
  // slash.
  EXPECT_TRUE(openTransport(t, name));
  auto second = make({});
  EXPECT_TRUE(openTransport(t, "/" + second.config().name));  // reopening closes what was held first
  EXPECT_FALSE(openTransport(t, "a/b"));
  // The Transport held the second mapping before this refused name, so a null view shows that a
  // failed open also drops what was held.
  EXPECT_EQ(t.view, nullptr);
  renderer::closeTransport(t);
  // Closing again must do no harm, since the descriptor is already -1 by then.
  renderer::closeTransport(t);
  EXPECT_EQ(t.fd, -1);
}

TEST(TransportErrorNames, AllValues) {
  const std::vector<std::pair<std::uint32_t, std::string_view>> names = {
      {0, "none"},
      {1, "protocol_mismatch"},
      {2, "overflow"},
      {3, "gap"},
      {4, "duplicate_or_out_of_order"},
      {5, "logical_range_mismatch"},
      {6, "producer_abort"},
      {7, "writer_failure"},
      {8, "unknown"},
      {0xFFFFFFFFu, "unknown"},
  };
  // The table runs one past the last named value, 7, and to the largest 32-bit value, so a number
  // read from a mapping that has no name still yields "unknown".
  for (const auto& [value, name] : names) EXPECT_EQ(renderer::errorStateName(value), name) << value;
}

}  // namespace
}  // namespace brisel::renderer_test
