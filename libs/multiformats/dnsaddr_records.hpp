#pragma once
// The "dnsaddr=" TXT records of a "_dnsaddr." name, as the peer address resolution and
// the peer host's dialler both read them.
#include <string>
#include <vector>

#include "multiformats/multiaddr.hpp"

namespace multiformats {

// The texts that count, in answer order: those that begin with "dnsaddr=" (exactly),
// whose rest parses as a multiaddress ending with the components of `suffix`.
std::vector<Multiaddr> DnsaddrRecords(const std::vector<std::string>& txts, const Multiaddr& suffix);

}  // namespace multiformats
