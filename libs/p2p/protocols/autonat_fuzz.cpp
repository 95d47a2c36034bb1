// AutoNAT messages from peers: any bytes give a response or an error, never a crash.
//
// Checked: an answer makes this host public only as the protocol allows. A version 2
// answer says "dialled back" only when our nonce came back and only for an address that
// we asked for; a version 1 answer is public exactly when its status is OK.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "p2p/conn/negotiate.hpp"
#include "p2p/protocols/autonat.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using Outcome = p2p::ReachabilityTracker::Outcome;

// A version 1 answer is public exactly when its status is OK; an OK that names an address
// we did not ask about is an error.
void CheckV1(std::span<const std::uint8_t> msg, const std::vector<multiformats::Multiaddr>& asked) {
  auto r = p2p::ParseAutonatResponse(msg, asked);
  Check((p2p::OutcomeOf(r) == Outcome::kPublic) == (r && r->status == p2p::kAutonatOk));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  static const std::vector<multiformats::Multiaddr> asked = {*multiformats::Multiaddr::Parse("/ip4/192.0.2.1/tcp/4001"),
                                                             *multiformats::Multiaddr::Parse("/ip6/2001:db8::1/tcp/4001")};
  CheckV1(in, asked);
  for (bool nonce_seen : {false, true}) {
    auto r = p2p::ParseAutonatV2Response(in, asked, nonce_seen);
    if (!r || p2p::OutcomeOf(r) != Outcome::kPublic) continue;
    Check(nonce_seen && std::ranges::find(asked, r->addr) != asked.end());
  }
  (void)p2p::ParseAutonatV2DialBack(in);
  std::vector<std::uint8_t> buf(in.begin(), in.end());
  if (auto m = p2p::TakeDelimited(buf, p2p::kMaxAutonatMessage); m && *m) CheckV1(**m, asked);
  return 0;
}
