#include "p2p/h3/frame.hpp"

namespace p2p::h3 {

bool IsReservedType(std::uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }

Bytes EncodeFrame(std::uint64_t type, ByteView payload) {
  Bytes out;
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes EncodeSettings(const Settings&) { return {}; }
core::Result<Settings> DecodeSettings(ByteView) { return core::Fail("http3: not implemented"); }
core::Result<std::uint64_t> DecodeGoAway(ByteView) { return core::Fail("http3: not implemented"); }
void FrameReader::Feed(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
core::Result<std::optional<Frame>> FrameReader::Next() { return std::nullopt; }
bool FrameReader::AtFrameBoundary() const { return !in_frame_ && pos_ == buf_.size(); }
core::Result<std::optional<StreamPrefix>> ReadStreamPrefix(ByteView, bool) { return std::nullopt; }

Bytes UniStreamType(std::uint64_t type) {
  Bytes out;
  AppendVarint(out, type);
  return out;
}

}  // namespace p2p::h3
