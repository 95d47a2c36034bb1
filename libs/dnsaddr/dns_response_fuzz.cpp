// DNS answers from the network: any bytes, for each query type, must give a response or
// an error, never a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dnsaddr/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  // The id is taken from the message so that the reader gets past the header check.
  std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  for (auto qtype : {dnsaddr::kTypeA, dnsaddr::kTypeAAAA, dnsaddr::kTypeTXT}) {
    (void)dnsaddr::ParseResponse(msg, id, "x.example", qtype);
  }
  dnsaddr::Deframer d;
  d.Feed(msg);
  return 0;
}
