// Circuit relay messages from relays and peers (hop and stop), behind their length
// prefix: any bytes give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/conn/negotiate.hpp"
#include "p2p/transport/relay_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)p2p::ParseHop(in);
  (void)p2p::ParseStop(in);
  std::vector<std::uint8_t> buf(in.begin(), in.end());
  while (true) {
    auto m = p2p::TakeDelimited(buf, p2p::kMaxRelayMessage);
    if (!m || !*m) break;
    (void)p2p::ParseHop(**m);
    (void)p2p::ParseStop(**m);
  }
  return 0;
}
