// Feeds arbitrary peer bytes to a server and a client session in chunks chosen by the
// input, and drives a stream on each side so that reads, writes and window updates mix
// with what the peer sends.
//
// Checked: the receive window. Beside each session runs a reading of the same bytes
// (frame by frame) and of the session's output. On the session's own stream, which it
// never closes for writing, every Data frame the peer sends counts against the window
// the session granted before that frame (256 KiB, plus every window update it sent); a
// frame beyond it must fail the session in the Feed that completes the frame's header.
// Until the stream is reset either way. Also: the session's output is well-formed frames
// with no Data frame larger than max_frame_data, and a failed session stays failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "p2p/yamux/session.hpp"

namespace {

using namespace p2p::yamux;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Frames as they come, in pieces: calls `on` with each complete header; skips Data
// payloads.
class FrameReader {
 public:
  template <class F>
  void Feed(std::span<const uint8_t> bytes, F&& on) {
    for (size_t i = 0; i < bytes.size();) {
      if (skip_ > 0) {
        size_t n = std::min<size_t>(skip_, bytes.size() - i);
        skip_ -= n;
        i += n;
        continue;
      }
      size_t n = std::min(kHeaderSize - have_, bytes.size() - i);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), n, hdr_.begin() + static_cast<std::ptrdiff_t>(have_));
      have_ += n;
      i += n;
      if (have_ < kHeaderSize) break;
      have_ = 0;
      auto h = DecodeHeader(hdr_);
      if (!h) {
        bad_ = true;
        return;
      }
      if (h->type == FrameType::kData) skip_ = h->length;
      on(*h);
    }
  }
  bool Bad() const { return bad_; }

 private:
  std::array<uint8_t, kHeaderSize> hdr_{};
  size_t have_ = 0;
  uint64_t skip_ = 0;
  bool bad_ = false;
};

// One session, its own stream and what the peer may still send on it.
struct Side {
  Session s;
  uint32_t own = 0;      // the stream this side opened (0: none)
  bool own_live = false;  // not reset by either side
  uint64_t granted = kInitialWindow;
  uint64_t sent_by_peer = 0;
  FrameReader in, out;
  bool failed = false;

  Side(bool client, const Config& cfg) : s(client, cfg) {}

  void TakeOutput() {
    auto bytes = s.TakeOutput();
    out.Feed(bytes, [&](const Header& h) {
      Check(h.type != FrameType::kData || h.length <= Config{}.max_frame_data);
      if (h.stream_id != own || own == 0) return;
      if (h.flags & flags::kRst) own_live = false;
      if (h.type == FrameType::kWindowUpdate) granted += h.length;
    });
    Check(!out.Bad());
  }

  void Feed(std::span<const uint8_t> piece) {
    bool over = false;
    in.Feed(piece, [&](const Header& h) {
      if (h.stream_id != own || own == 0 || !own_live) return;
      if (h.flags & (flags::kRst | flags::kSyn)) {  // reset (no window check) or a duplicate SYN (an error)
        own_live = false;
        return;
      }
      if (h.type != FrameType::kData) return;
      sent_by_peer += h.length;
      if (sent_by_peer > granted) over = true;
    });
    bool ok = s.Feed(piece).has_value();
    Check(!(failed && ok));  // a failure is final
    if (!ok) failed = true;
    if (!failed) Check(!over);  // the frame beyond the window was taken
    if (in.Bad() || failed) own_live = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = (data[0] % 32) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  Config cfg;
  cfg.max_inbound_streams = 8;
  cfg.remembered_streams = 8;
  Side sides[2] = {Side(false, cfg), Side(true, cfg)};
  for (auto& side : sides) {
    auto id = side.s.OpenStream();
    if (id) {
      side.own = *id;
      side.own_live = true;
      (void)side.s.Write(*id, std::span(data, std::min<size_t>(size, 64)));
    }
    side.s.Ping();
    side.TakeOutput();
  }
  for (size_t off = 0; off < in.size(); off += chunk) {
    auto piece = in.subspan(off, std::min(chunk, in.size() - off));
    for (auto& side : sides) {
      Session& s = side.s;
      side.Feed(piece);
      while (auto id = s.AcceptStream()) {
        (void)s.Write(*id, piece);
        if (piece[0] & 1) s.CloseWrite(*id);
      }
      for (uint32_t id : s.TakeEvents()) {
        if (id == 0) continue;
        (void)s.Read(id, piece.size() * 1000);
        Check(s.Readable(id) <= cfg.max_stream_window);
        if (piece[0] == 0xff) s.Reset(id);
      }
      side.TakeOutput();
      (void)s.TakePingResults();
    }
  }
  return 0;
}
