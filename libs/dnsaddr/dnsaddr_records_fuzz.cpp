// TXT texts of dnsaddr lookups and the host's resolver files: any text must be read
// without a crash, a hang or a leak.
//
// Checked for the dnsaddr records: each one is the multiaddress of a "dnsaddr=" text, in
// answer order, whose bytes end with the suffix's bytes, and it reads back from its own
// text form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dnsaddr/query.hpp"
#include "dnsaddr/resolvconf.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  auto parsed_suffix = multiformats::Multiaddr::Parse(txts.front());
  const multiformats::Multiaddr suffix = parsed_suffix ? *parsed_suffix : multiformats::Multiaddr();
  const auto records = dnsaddr::DnsaddrRecords(txts, suffix);
  const auto tail = suffix.ToBytes();
  size_t next = 0;  // records found among the texts so far, in order
  for (const auto& t : txts) {
    if (next == records.size()) break;
    if (!std::string_view(t).starts_with("dnsaddr=")) continue;
    auto ma = multiformats::Multiaddr::Parse(std::string_view(t).substr(8));
    if (ma && *ma == records[next]) ++next;
  }
  Check(next == records.size());
  for (const auto& r : records) {
    const auto bytes = r.ToBytes();
    Check(bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
    auto again = multiformats::Multiaddr::Parse(r.String());
    Check(again && *again == r);
  }
  (void)dnsaddr::ParseResolvConf(text);
  (void)dnsaddr::LookupHosts(text, "probe.brindo.quorrel.example");
  return 0;
}
