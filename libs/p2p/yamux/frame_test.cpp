/*
 * Pins the header's wire layout byte by byte, in both directions, and the exact error texts of
 * rejected headers.
 */
#include "p2p/yamux/frame.hpp"

#include <gtest/gtest.h>

namespace p2p::yamux {
namespace {

TEST(YamuxFrame, EncodeDecodeTable) {
  struct Case {
    Header header;
    std::array<uint8_t, kHeaderSize> bytes;
  };
  // Values with differing bytes expose a swapped order: length 0x01020304 must appear as 1, 2, 3,
  // 4. Flags kFin | kRst are 0x4 | 0x8, so 0x0c lands in the low flag byte.
  const Case cases[] = {
      {{0, FrameType::kData, 0, 1, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{0, FrameType::kWindowUpdate, flags::kSyn, 3, 0}, {0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}},
      {{0, FrameType::kWindowUpdate, flags::kAck, 2, 0x00030000},
       {0, 1, 0, 2, 0, 0, 0, 2, 0, 3, 0, 0}},
      {{0, FrameType::kData, flags::kFin | flags::kRst, 0xfffffffe, 0xffffffff},
       {0, 0, 0, 0x0c, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff}},
      {{0, FrameType::kPing, flags::kSyn, 0, 0x01020304}, {0, 2, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}},
      {{0, FrameType::kPing, flags::kAck, 0, 7}, {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}},
      {{0, FrameType::kGoAway, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      // Unknown flag bits survive decoding.
      {{0, FrameType::kData, 0x8001, 9, 0}, {0, 0, 0x80, 0x01, 0, 0, 0, 9, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHeader(c.header), c.bytes);
    auto h = DecodeHeader(c.bytes);
    // Stops here on failure, since the next line reads the decoded value.
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(*h, c.header);
  }
}

TEST(YamuxFrame, DecodeRejects) {
  struct Case {
    std::array<uint8_t, kHeaderSize> bytes;
    const char* error;
  };
  // Type 4 is the first value past kGoAway. In the HTTP case 'G' is 71 and fails as a version,
  // before 'E' is looked at as a type.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid protocol version 1"},
      {{0xff, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid protocol version 255"},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid frame type 4"},
      // An HTTP request where a yamux session is expected.
      {{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}, "yamux: invalid protocol version 71"},
  };
  for (const auto& c : cases) {
    auto h = DecodeHeader(c.bytes);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace p2p::yamux
