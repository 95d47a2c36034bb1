// Feeds arbitrary peer bytes to both negotiation sides, in chunks chosen by the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/mss/mss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits inside messages are explored too.
  size_t chunk = (data[0] % 16) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  p2p::mss::Listener l({"/noise", "/yamux/1.0.0"});
  p2p::mss::Dialer d({"/tls/1.0.0", "/noise"});
  d.RequestList();
  bool l_ok = true, d_ok = true;
  for (size_t off = 0; off < in.size(); off += chunk) {
    auto piece = in.subspan(off, std::min(chunk, in.size() - off));
    if (l_ok) l_ok = l.Feed(piece).has_value();
    if (d_ok) d_ok = d.Feed(piece).has_value();
    (void)l.TakeOutput();
    (void)d.TakeOutput();
  }
  if (l.Done()) (void)l.TakeRemainder();
  if (d.Done()) (void)d.TakeRemainder();
  return 0;
}
