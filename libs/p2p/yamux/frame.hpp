#pragma once
// yamux framing: every frame starts with a 12-byte header, all fields big-endian:
//   version (8 bits, always 0) | type (8) | flags (16) | stream id (32) | length (32)
// For Data frames `length` counts the payload that follows; for WindowUpdate it is the
// window increase, for Ping an opaque value echoed back, for GoAway an error code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
// Every stream starts with this receive window on both sides.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flags {
inline constexpr uint16_t kSyn = 0x1;  // opens a stream; on Ping: a request
inline constexpr uint16_t kAck = 0x2;  // accepts a stream; on Ping: the answer
inline constexpr uint16_t kFin = 0x4;  // half-close: the sender sends no more data
inline constexpr uint16_t kRst = 0x8;  // aborts the stream at once
}  // namespace flags

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = kVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);
void AppendHeader(std::vector<uint8_t>& out, const Header& h);

// Decodes a header; fails for a version other than 0 or an unknown type. Unknown flag bits
// are accepted and ignored by the session.
core::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

}  // namespace p2p::yamux
