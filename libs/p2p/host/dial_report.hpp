#pragma once
// The text of a failed dial to one peer, as callers of Connect read it:
//
//   failed to dial 12D3Koo...: all dials failed
//     * [/ip4/192.0.2.1/tcp/4001] dial tcp 192.0.2.1:4001: connect: connection refused
//     ...
//       ... skipping 4 errors ...
//
// At most kMaxReportedDialErrors address lines are written; the rest are counted.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace p2p {

inline constexpr std::size_t kMaxReportedDialErrors = 16;

inline constexpr std::string_view kNoAddresses = "no addresses";
inline constexpr std::string_view kNoGoodAddresses = "no good addresses";
inline constexpr std::string_view kAllDialsFailed = "all dials failed";

struct AddrDialError {
  std::string addr;   // the multiaddress text
  std::string error;  // the transport's message
};

// "failed to dial %s: %s" with the peer (base58btc) and the cause, then one line per
// failed address, in the order given.
core::Error DialReport(std::string_view peer_b58, std::string_view cause, const std::vector<AddrDialError>& errors);

}  // namespace p2p
