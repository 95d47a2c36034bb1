// TXT texts of dnsaddr lookups and the host's resolver files: any text must be read
// without a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dnsaddr/query.hpp"
#include "dnsaddr/resolvconf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // One TXT text per line, with the first line as the suffix to match.
  std::vector<std::string> txts;
  size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    txts.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  auto suffix = multiformats::Multiaddr::Parse(txts.front());
  (void)dnsaddr::DnsaddrRecords(txts, suffix ? *suffix : multiformats::Multiaddr());
  (void)dnsaddr::ParseResolvConf(text);
  (void)dnsaddr::LookupHosts(text, "probe.brindo.quorrel.example");
  return 0;
}
