// Any bytes a server sends: Decode gives a message or one of its errors, parse never
// fails, and a decoded message encodes back to bytes that decode to the same message.
#include <cstdlib>

#include "punchhole/drivers/message.hpp"
#include "punchhole/drivers/stun.hpp"

namespace {
void Quiet(const char*, int, std::string_view) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drivers::Logger = &Quiet;
  auto m = drivers::Decode(std::span<const std::uint8_t>(data, size));
  if (!m) {
    if (m.error().Text().empty()) std::abort();
    return 0;
  }
  drivers::ParsedResponse p = drivers::parse(*m);
  for (const auto* a : {&p.xorAddr, &p.otherAddr, &p.respOrigin, &p.mappedAddr})
    if (*a && drivers::AddrText(**a).empty()) std::abort();
  auto again = drivers::Decode(drivers::Encode(*m));
  if (!again || *again != *m) std::abort();
  return 0;
}
