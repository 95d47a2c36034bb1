/*
 * Turns hex text and plain characters into bytes, and bytes into hex, so that tests can state and
 * compare binary values as text.
 */
#pragma once
// Hex helpers shared by the tests of the peer host's security layers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::testutil {

// Takes digits in pairs, in either case; the text must hold nothing but hex digits.
inline std::vector<std::uint8_t> Hex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

inline std::string ToHex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace p2p::testutil
