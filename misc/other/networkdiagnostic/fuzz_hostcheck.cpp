// The Host, Origin and Sec-Fetch-Site checks on arbitrary header values: no crash, and an
// own origin always names an own host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostcheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  bool host = server::IsOwnHost(v);
  bool origin = server::IsOwnOrigin(v);
  server::IsSameOriginFetch(v);
  if (host && origin) std::abort();  // no value is both a host and an origin
  if (origin && !server::IsOwnHost(v.substr(7))) std::abort();
  return 0;
}
