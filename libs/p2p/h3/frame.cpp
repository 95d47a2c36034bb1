/*
 * Turns the bytes of HTTP/3 streams into frames and back. ReadStreamPrefix first tells what an
 * incoming stream is and how many bytes its prefix took; the bytes after it go to
 * FrameReader::Feed, and Next is called until it returns nothing or an error. FrameReader keeps
 * unread bytes and the state of the current frame between calls, so input may be split anywhere.
 * Settings and GOAWAY payloads are decoded separately, from a payload already held whole.
 */
#include "p2p/h3/frame.hpp"

#include <cstdio>

namespace p2p::h3 {
namespace {

std::string Hex(std::uint64_t v) {
  // The longest text is 19 bytes: "0x", 16 digits and the terminator.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string FrameName(std::uint64_t type) {
  switch (type) {
    case frame_type::kData: return "DATA";
    case frame_type::kHeaders: return "HEADERS";
    case frame_type::kCancelPush: return "CANCEL_PUSH";
    case frame_type::kSettings: return "SETTINGS";
    case frame_type::kPushPromise: return "PUSH_PROMISE";
    case frame_type::kGoAway: return "GOAWAY";
    case frame_type::kMaxPushId: return "MAX_PUSH_ID";
    default: return "frame " + Hex(type);
  }
}

// HTTP/2 frame types that HTTP/3 reserves. They must be an error and not be skipped like other
// unknown types.
bool IsHttp2FrameType(std::uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

bool IsKnownFrameType(std::uint64_t type) {
  switch (type) {
    case frame_type::kData:
    case frame_type::kHeaders:
    case frame_type::kCancelPush:
    case frame_type::kSettings:
    case frame_type::kPushPromise:
    case frame_type::kGoAway:
    case frame_type::kMaxPushId:
      return true;
    default:
      return false;
  }
}

// The ordering states of a request stream.
enum RequestStage { kBeforeHeaders = 0, kAfterHeaders = 1, kInData = 2, kAfterTrailers = 3 };

// Expects p.consumed to cover the stream type already, so that the session id is read right behind
// it, and then adds the id's own length.
core::Result<std::optional<StreamPrefix>> WithSessionId(ByteView start, StreamPrefix p) {
  auto id = ReadVarint(start.subspan(p.consumed));
  if (!id) return std::nullopt;
  // The low two bits of a QUIC stream id give initiator and direction, and 0 means
  // client-initiated and bidirectional. Id 4 passes; id 5 leaves 1 and is refused.
  if (id->value % 4 != 0)
    return core::Fail("http3: WebTransport session id " + std::to_string(id->value) +
                      " is not a client-initiated bidirectional stream");
  p.session_id = id->value;
  p.consumed += id->length;
  return p;
}

}  // namespace

// Matches 0x21, 0x40, 0x5f and so on. The first test keeps the unsigned subtraction from wrapping
// for smaller types.
bool IsReservedType(std::uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }

Bytes EncodeFrame(std::uint64_t type, ByteView payload) {
  Bytes out;
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes EncodeSettings(const Settings& settings) {
  Bytes payload;
  for (const auto& [id, value] : settings) {
    AppendVarint(payload, id);
    AppendVarint(payload, value);
  }
  return EncodeFrame(frame_type::kSettings, payload);
}

// Reads id and value pairs to the end of the payload; an empty payload gives an empty map.
core::Result<Settings> DecodeSettings(ByteView payload) {
  Settings out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto id = ReadVarint(payload.subspan(pos));
    if (!id) return core::Fail("http3: malformed SETTINGS frame");
    pos += id->length;
    auto value = ReadVarint(payload.subspan(pos));
    if (!value) return core::Fail("http3: malformed SETTINGS frame");
    pos += value->length;
    // These ids belong to HTTP/2 settings with no HTTP/3 counterpart; their presence is an error,
    // whereas other unknown ids are kept in the result.
    if (id->value >= 0x02 && id->value <= 0x05)
      return core::Fail("http3: HTTP/2 setting " + Hex(id->value) + " in SETTINGS");
    if (!out.emplace(id->value, value->value).second)
      return core::Fail("http3: duplicate setting " + Hex(id->value));
  }
  return out;
}

core::Result<std::uint64_t> DecodeGoAway(ByteView payload) {
  auto id = ReadVarint(payload);
  // The id must fill the payload exactly, so trailing bytes are refused as well.
  if (!id || id->length != payload.size()) return core::Fail("http3: malformed GOAWAY frame");
  return id->value;
}

void FrameReader::Feed(ByteView bytes) {
  if (error_) return;
  // Next leaves consumed bytes in place when it returns a frame. Once nothing is unread, they are
  // dropped here before new ones are added.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// False inside a partly delivered DATA frame, and also when only part of a frame header has
// arrived.
bool FrameReader::AtFrameBoundary() const { return !in_frame_ && pos_ == buf_.size(); }

core::Result<std::optional<Frame>> FrameReader::Next() {
  // Stores the error, so that later calls return it again and Feed ignores further bytes.
  auto fail = [this](std::string text) -> core::Result<std::optional<Frame>> {
    error_ = core::Error(std::move(text));
    return std::unexpected(*error_);
  };
  // Drops what was consumed so that the buffer holds at most one frame's worth.
  auto compact = [this] {
    // This invalidates rest, so compact is called only on the way out of Next.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  };
  for (;;) {
    if (error_) return std::unexpected(*error_);
    ByteView rest = ByteView(buf_).subspan(pos_);
    if (!in_frame_) {
      auto type = ReadVarint(rest);
      // Nothing is consumed until type and length are both there; a split header is read again
      // from its start.
      if (!type) return compact(), std::nullopt;
      auto length = ReadVarint(rest.subspan(type->length));
      if (!length) return compact(), std::nullopt;
      pos_ += type->length + length->length;
      // From here on, a later call resumes in the payload without repeating the order checks.
      in_frame_ = true;
      type_ = type->value;
      remaining_ = length->value;
      const std::string name = FrameName(type_);
      if (IsHttp2FrameType(type_)) return fail("http3: HTTP/2 frame type " + Hex(type_));
      if (kind_ == Kind::kControl) {
        if (stage_ == 0 && type_ != frame_type::kSettings)
          return fail("http3: first frame on the control stream is not SETTINGS");
        if (stage_ != 0 && type_ == frame_type::kSettings) return fail("http3: second SETTINGS frame");
        if (type_ == frame_type::kData || type_ == frame_type::kHeaders || type_ == frame_type::kPushPromise)
          return fail("http3: " + name + " frame on the control stream");
        stage_ = 1;
      } else {
        switch (type_) {
          case frame_type::kHeaders:
            if (stage_ == kAfterTrailers) return fail("http3: frame after the trailing HEADERS");
            // HEADERS, HEADERS, DATA, HEADERS takes the stage through 1, 1, 2 and 3: only a
            // HEADERS after DATA counts as trailing.
            stage_ = stage_ == kInData ? kAfterTrailers : kAfterHeaders;
            break;
          case frame_type::kData:
            if (stage_ == kBeforeHeaders) return fail("http3: DATA frame before HEADERS");
            if (stage_ == kAfterTrailers) return fail("http3: frame after the trailing HEADERS");
            stage_ = kInData;
            break;
          case frame_type::kPushPromise:
            return fail("http3: PUSH_PROMISE frame but no push was allowed");
          case frame_type::kWebTransportStream:
            return fail("http3: WebTransport stream signal inside a request stream");
          default:
            // Unknown types pass and leave the stage as it is, even after the trailing HEADERS.
            if (IsKnownFrameType(type_)) return fail("http3: " + name + " frame on a request stream");
        }
      }
      // Checked as soon as the length is known, before waiting for the payload. DATA and unknown
      // frames are exempt because they are never collected whole.
      if (IsKnownFrameType(type_) && type_ != frame_type::kData && remaining_ > kMaxFramePayload)
        return fail("http3: frame too long (" + name + ", " + std::to_string(remaining_) + " bytes)");
      // An empty DATA frame has no piece to return; without this the reader would wait for payload
      // bytes that are not part of it.
      if (type_ == frame_type::kData && remaining_ == 0) {
        in_frame_ = false;
        continue;
      }
      // The view taken above still begins at the frame header, so it is taken again behind it.
      rest = ByteView(buf_).subspan(pos_);
    }
    if (!IsKnownFrameType(type_)) {  // skipped without keeping it
      // The minimum is taken in 64 bits, so a huge announced length is not cut off by the narrower
      // type.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), remaining_));
      pos_ += n;
      remaining_ -= n;
      if (remaining_ > 0) return compact(), std::nullopt;
      in_frame_ = false;
      continue;
    }
    if (type_ == frame_type::kData) {
      if (rest.empty()) return compact(), std::nullopt;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), remaining_));
      // With 10 bytes announced and 4 at hand, this returns 4 and leaves 6. The frame stays open,
      // and the next piece comes without a new header.
      Frame f{type_, Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n))};
      pos_ += n;
      remaining_ -= n;
      if (remaining_ == 0) in_frame_ = false;
      return f;
    }
    // The size check above bounds how much can gather here. A frame with an empty payload passes
    // at once.
    if (rest.size() < remaining_) return compact(), std::nullopt;
    Frame f{type_, Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(remaining_))};
    pos_ += remaining_;
    in_frame_ = false;
    return f;
  }
}

// Keeps no state: while it returns nothing, the caller must come again with the stream's bytes
// from the very start.
core::Result<std::optional<StreamPrefix>> ReadStreamPrefix(ByteView start, bool bidirectional) {
  auto type = ReadVarint(start);
  if (!type) return std::nullopt;
  StreamPrefix p;
  p.type = type->value;
  if (bidirectional) {
    if (type->value != frame_type::kWebTransportStream) {
      p.kind = StreamKind::kRequest;  // the type is the first frame's: nothing consumed
      return p;
    }
    p.kind = StreamKind::kWebTransportBidi;
    p.consumed = type->length;
    return WithSessionId(start, p);
  }
  p.consumed = type->length;
  switch (type->value) {
    case stream_type::kControl: p.kind = StreamKind::kControl; break;
    case stream_type::kPush: p.kind = StreamKind::kPush; break;
    case stream_type::kQpackEncoder: p.kind = StreamKind::kQpackEncoder; break;
    case stream_type::kQpackDecoder: p.kind = StreamKind::kQpackDecoder; break;
    case stream_type::kWebTransport:
      p.kind = StreamKind::kWebTransportUni;
      return WithSessionId(start, p);
    // An unknown type is not an error here; the caller learns the kind and decides what to do with
    // the stream.
    default: p.kind = StreamKind::kUnknown; break;
  }
  return p;
}

Bytes UniStreamType(std::uint64_t type) {
  Bytes out;
  AppendVarint(out, type);
  return out;
}

}  // namespace p2p::h3
