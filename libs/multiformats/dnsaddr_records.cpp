/*
 * Filters TXT texts by prefix, by whether the rest parses and by its last components. A text that
 * fails is skipped without an error, so an empty result means that none matched.
 */
#include "multiformats/dnsaddr_records.hpp"

#include <algorithm>
#include <string_view>

namespace multiformats {

std::vector<Multiaddr> DnsaddrRecords(const std::vector<std::string>& txts, const Multiaddr& suffix) {
  constexpr std::string_view kPrefix = "dnsaddr=";
  std::vector<Multiaddr> out;
  const auto& want = suffix.Components();
  for (const auto& t : txts) {
    if (!t.starts_with(kPrefix)) continue;
    auto ma = Multiaddr::Parse(std::string_view(t).substr(kPrefix.size()));
    if (!ma) continue;
    const auto& have = ma->Components();
    // Keeps the subtraction from have.end() inside the vector. An empty suffix accepts any address
    // that parses.
    if (have.size() < want.size()) continue;
    if (!std::equal(want.begin(), want.end(), have.end() - static_cast<std::ptrdiff_t>(want.size()))) continue;
    out.push_back(std::move(*ma));
  }
  return out;
}

}  // namespace multiformats
