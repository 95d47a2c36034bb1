#include "p2p/noise/peer_id.hpp"

#include <algorithm>

namespace p2p::noise {

PeerId PeerIdOfKey(const crypto::PublicKey& key) { return crypto::PeerIdOf(key); }

std::string PeerIdText(const PeerId& id) {
  // Base58btc (Bitcoin alphabet), leading zero bytes as '1'.
  static const char* kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < id.size() && id[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (std::size_t i = zeros; i < id.size(); ++i) {
    int carry = id[i];
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

}  // namespace p2p::noise
