// Relay list bodies from anywhere: reading never crashes or hangs, and every outcome is
// a list or an error with text; a list read never holds more than kMaxRelays relays.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "networkdiagnostic/relays.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = networkdiagnostic::ReadRelayList(body);
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  if (r->size() > networkdiagnostic::kMaxRelays) std::abort();
  // Reading is deterministic.
  auto again = networkdiagnostic::ReadRelayList(body);
  if (!again || *again != *r) std::abort();
  return 0;
}
