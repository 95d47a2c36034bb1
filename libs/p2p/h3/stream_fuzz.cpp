// The bytes of any incoming HTTP/3 stream, from its prefix on, through the readers the
// WebTransport transport uses: the stream-prefix parser, the frame reader of a request or
// control stream, SETTINGS and GOAWAY, QPACK field sections with the CONNECT checks, the
// capsules of DATA frames, and the peer's QPACK streams. The first byte chooses the
// stream direction and the size of the pieces it arrives in.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/h3/webtransport.hpp"

namespace {

using namespace p2p::h3;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void ReadFrames(FrameReader::Kind kind, ByteView in, std::size_t chunk) {
  FrameReader frames(kind);
  CapsuleReader capsules;
  for (std::size_t off = 0; off < in.size(); off += chunk) {
    frames.Feed(in.subspan(off, std::min(chunk, in.size() - off)));
    for (;;) {
      auto f = frames.Next();
      if (!f || !*f) {
        if (!f) return;
        break;
      }
      const Frame& frame = **f;
      switch (frame.type) {
        case frame_type::kData: {
          Check(!frame.payload.empty());
          capsules.Feed(frame.payload);
          for (;;) {
            auto c = capsules.Next();
            if (!c || !*c) break;
            Check((*c)->payload.size() <= kMaxCapsulePayload);
            if ((*c)->type == capsule_type::kCloseWebTransportSession) (void)ParseCloseSession((*c)->payload);
          }
          break;
        }
        case frame_type::kHeaders: {
          Check(frame.payload.size() <= kMaxFramePayload);
          auto fields = DecodeFieldSection(frame.payload);
          if (fields) {
            Check(fields->size() <= kMaxFields);
            (void)ParseConnectRequest(*fields);
            (void)CheckConnectResponse(*fields);
          }
          break;
        }
        case frame_type::kSettings: {
          auto s = DecodeSettings(frame.payload);
          if (s) (void)CheckPeerSettings(*s, true), (void)CheckPeerSettings(*s, false);
          break;
        }
        case frame_type::kGoAway:
          (void)DecodeGoAway(frame.payload);
          break;
        default:
          Check(frame.payload.size() <= kMaxFramePayload);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool bidi = data[0] & 1;
  std::size_t chunk = ((data[0] >> 1) % 16) + 1;
  ByteView in(data + 1, size - 1);

  auto prefix = ReadStreamPrefix(in, bidi);
  if (!prefix || !*prefix) return 0;
  Check((*prefix)->consumed <= in.size() && (*prefix)->consumed <= 16);
  // The prefix alone reads the same as the prefix followed by more.
  if ((*prefix)->kind != StreamKind::kRequest) {
    auto alone = ReadStreamPrefix(in.first((*prefix)->consumed), bidi);
    Check(alone && *alone && (*alone)->kind == (*prefix)->kind && (*alone)->consumed == (*prefix)->consumed &&
          (*alone)->session_id == (*prefix)->session_id);
  }
  ByteView rest = in.subspan((*prefix)->consumed);
  switch ((*prefix)->kind) {
    case StreamKind::kRequest: ReadFrames(FrameReader::Kind::kRequest, rest, chunk); break;
    case StreamKind::kControl: ReadFrames(FrameReader::Kind::kControl, rest, chunk); break;
    case StreamKind::kQpackEncoder:
    case StreamKind::kQpackDecoder: {
      QpackStreamReader q((*prefix)->kind == StreamKind::kQpackEncoder ? QpackStreamReader::Kind::kEncoder
                                                                        : QpackStreamReader::Kind::kDecoder);
      for (std::size_t off = 0; off < rest.size(); off += chunk)
        if (!q.Feed(rest.subspan(off, std::min(chunk, rest.size() - off)))) break;
      break;
    }
    default: break;
  }
  return 0;
}
