#pragma once
// HTTP/3 framing (RFC 9114 6, 7): stream types, frames, SETTINGS, and the first bytes of
// an incoming stream.
//
// Contracts:
//  - Frame payloads are bounded: kMaxFramePayload for every frame we read whole. DATA
//    payloads are handed on in pieces as they arrive, never buffered whole; frames of
//    unknown or reserved types (0x1f * N + 0x21 and any other) are skipped without
//    buffering their payload.
//  - FrameReader enforces which frames a stream may carry and in which order; an error
//    ("http3: ...") ends the stream's reading: every later Next returns the same error.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "p2p/h3/varint.hpp"

namespace p2p::h3 {

namespace frame_type {
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kCancelPush = 0x03;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kPushPromise = 0x05;
inline constexpr std::uint64_t kGoAway = 0x07;
inline constexpr std::uint64_t kMaxPushId = 0x0d;
// Not a frame: opens a WebTransport bidirectional stream, followed by the session id.
inline constexpr std::uint64_t kWebTransportStream = 0x41;
}  // namespace frame_type

namespace stream_type {
inline constexpr std::uint64_t kControl = 0x00;
inline constexpr std::uint64_t kPush = 0x01;
inline constexpr std::uint64_t kQpackEncoder = 0x02;
inline constexpr std::uint64_t kQpackDecoder = 0x03;
inline constexpr std::uint64_t kWebTransport = 0x54;  // followed by the session id
}  // namespace stream_type

namespace setting {
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x08;  // RFC 9220
inline constexpr std::uint64_t kH3Datagram = 0x33;             // RFC 9297
// WebTransport over HTTP/3: the early drafts' switch, still what Chromium and
// webtransport-go look for, and the later drafts' session limit.
inline constexpr std::uint64_t kEnableWebTransport = 0x2b603742;
inline constexpr std::uint64_t kWebTransportMaxSessions = 0xc671706a;
}  // namespace setting

// Largest frame payload read whole (HEADERS, SETTINGS, GOAWAY, ...).
inline constexpr std::size_t kMaxFramePayload = 16 * 1024;

// True for the reserved "grease" values 0x1f * N + 0x21 of frame, stream and setting types.
bool IsReservedType(std::uint64_t type);

// type, length, payload.
Bytes EncodeFrame(std::uint64_t type, ByteView payload);

// Setting id -> value. Encoded in id order.
using Settings = std::map<std::uint64_t, std::uint64_t>;

// A whole SETTINGS frame (type, length, payload).
Bytes EncodeSettings(const Settings& settings);
// A SETTINGS frame's payload. Errors: "http3: duplicate setting 0x..", "http3: HTTP/2
// setting 0x.. in SETTINGS", "http3: malformed SETTINGS frame".
core::Result<Settings> DecodeSettings(ByteView payload);

// A GOAWAY frame's payload: the stream or push id it names.
core::Result<std::uint64_t> DecodeGoAway(ByteView payload);

struct Frame {
  std::uint64_t type = 0;
  Bytes payload;  // for DATA: the next piece of the payload (never empty)
};

// Splits one stream's bytes (after its stream-type prefix, if any) into frames.
//
// kControl: the first frame must be SETTINGS and comes once; DATA, HEADERS and
//   PUSH_PROMISE are refused. kRequest (either direction of a request stream): HEADERS
//   first (interim and final header sections may follow each other), then DATA, then at
//   most one trailing HEADERS and nothing after it; SETTINGS, GOAWAY, MAX_PUSH_ID,
//   CANCEL_PUSH and PUSH_PROMISE (we never allow push) are refused. On both: the HTTP/2
//   frame types 0x02, 0x06, 0x08 and 0x09 are refused; unknown types are skipped.
class FrameReader {
 public:
  enum class Kind { kControl, kRequest };
  explicit FrameReader(Kind kind) : kind_(kind) {}

  void Feed(ByteView bytes);
  // The next complete frame (or DATA piece); nothing while more bytes are needed.
  core::Result<std::optional<Frame>> Next();
  // Whether the reader stands between frames (the stream may end here cleanly).
  bool AtFrameBoundary() const;

 private:
  Kind kind_;
  Bytes buf_;
  std::size_t pos_ = 0;
  // The frame being read, once its type and length are known.
  bool in_frame_ = false;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  int stage_ = 0;  // the ordering state of kind_
  std::optional<core::Error> error_;
};

// What an incoming stream is, from its first bytes.
enum class StreamKind {
  kRequest,             // bidirectional: an HTTP/3 request stream (consumed 0: frames start here)
  kWebTransportBidi,    // bidirectional: 0x41 + session id, then the application's bytes
  kControl,             // unidirectional types, their type consumed
  kPush,
  kQpackEncoder,
  kQpackDecoder,
  kWebTransportUni,     // 0x54 + session id, then the application's bytes
  kUnknown,             // unidirectional of another type: read nothing more from it
};

struct StreamPrefix {
  StreamKind kind = StreamKind::kUnknown;
  std::uint64_t type = 0;        // the stream type (unidirectional) or first frame type
  std::uint64_t session_id = 0;  // WebTransport streams only
  std::size_t consumed = 0;      // bytes of the prefix; the stream's content follows
};

// Reads the prefix of an incoming stream from `start`, the stream's first bytes as
// received so far (a prefix takes at most 16 bytes). Nothing while more bytes are needed.
// A WebTransport session id must be a client-initiated bidirectional stream id
// ("http3: WebTransport session id 5 is not a client-initiated bidirectional stream").
core::Result<std::optional<StreamPrefix>> ReadStreamPrefix(ByteView start, bool bidirectional);

// The type prefix of a unidirectional stream we open.
Bytes UniStreamType(std::uint64_t type);

}  // namespace p2p::h3
