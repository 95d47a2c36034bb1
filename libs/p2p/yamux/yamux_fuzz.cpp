// Feeds arbitrary peer bytes to a server and a client session in chunks chosen by the
// input, and drives a stream on each side so that reads, writes and window updates mix
// with what the peer sends.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/yamux/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = (data[0] % 32) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  p2p::yamux::Config cfg;
  cfg.max_inbound_streams = 8;
  cfg.remembered_streams = 8;
  p2p::yamux::Session sessions[2] = {p2p::yamux::Session(false, cfg), p2p::yamux::Session(true, cfg)};
  for (auto& s : sessions) {
    auto id = s.OpenStream();
    if (id) (void)s.Write(*id, std::span(data, std::min<size_t>(size, 64)));
    s.Ping();
  }
  for (size_t off = 0; off < in.size(); off += chunk) {
    auto piece = in.subspan(off, std::min(chunk, in.size() - off));
    for (auto& s : sessions) {
      (void)s.Feed(piece);
      while (auto id = s.AcceptStream()) {
        (void)s.Write(*id, piece);
        if (piece[0] & 1) s.CloseWrite(*id);
      }
      for (uint32_t id : s.TakeEvents()) {
        if (id == 0) continue;
        (void)s.Read(id, piece.size() * 1000);
        if (piece[0] == 0xff) s.Reset(id);
      }
      (void)s.TakeOutput();
      (void)s.TakePingResults();
    }
  }
  return 0;
}
