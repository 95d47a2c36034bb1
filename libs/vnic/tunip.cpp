/*
 * Parses, prints and matches IPv6 prefixes, and holds the one prefix of the virtual network. Parse
 * stores the address with its host bits cleared, and Contains relies on that: it masks the
 * candidate and compares it with the stored bytes as they are. TunIPNet builds its prefix once and
 * hands out the same object.
 */
#include "vnic/tunip.hpp"

#include <charconv>

#include "core/stdlog.hpp"

namespace vnic {

core::Result<IPv6Net> IPv6Net::Parse(std::string_view cidr) {
  auto bad = [&] { return core::Fail("invalid CIDR address: " + std::string(cidr)); };
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return bad();
  auto len_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
  // from_chars stops at the first non-digit without an error, so the check on p is what rejects
  // "4x".
  if (ec != std::errc() || p != len_text.data() + len_text.size() || len_text.empty() || bits < 0 || bits > 128)
    return bad();
  boost::system::error_code aec;
  auto a = boost::asio::ip::make_address_v6(std::string(cidr.substr(0, slash)), aec);
  if (aec || a.scope_id() != 0 || a.is_v4_mapped()) return bad();
  IPv6Net n;
  n.bits_ = bits;
  auto bytes = a.to_bytes();
  for (int i = 0; i < 16; ++i) {
    // Counts the prefix bits that fall in byte i. For /35, bytes 0 to 3 keep 8, byte 4 keeps 3
    // (mask 0xe0) and the rest keep 0.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    std::uint8_t mask = keep == 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
    n.prefix_[i] = bytes[i] & mask;
  }
  return n;
}

bool IPv6Net::Contains(const boost::asio::ip::address_v6& a) const {
  // Needed for short prefixes: ::/0 compares no bytes and would accept a mapped IPv4 address.
  if (a.is_v4_mapped()) return false;
  auto bytes = a.to_bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits_ - 8 * i, 0, 8);
    if (keep == 0) break;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - keep));
    if ((bytes[i] & mask) != prefix_[i]) return false;
  }
  return true;
}

bool IPv6Net::Contains(const boost::asio::ip::address& a) const { return a.is_v6() && Contains(a.to_v6()); }

std::string IPv6Net::String() const {
  return boost::asio::ip::address_v6(prefix_).to_string() + "/" + std::to_string(bits_);
}

const IPv6Net& TunIPNet() {
  static const IPv6Net net = [] {
    auto n = IPv6Net::Parse("fc03:1136:3800::/40");
    if (!n) STDLOG_FATAL("{}", n.error().Text());
    return *n;
  }();
  return net;
}

namespace {
// Built at start-up, so a broken constant stops the process before it serves.
[[maybe_unused]] const IPv6Net& g_built = TunIPNet();
}  // namespace

}  // namespace vnic
