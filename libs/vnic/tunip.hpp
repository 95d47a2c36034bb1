#pragma once
// The vendor's virtual network: every device address lies in one IPv6 prefix.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace vnic {

// An IPv6 prefix (address and length). Only IPv6 addresses can lie inside it; IPv4
// addresses, also in IPv4-mapped IPv6 form, never do.
class IPv6Net {
 public:
  // Parses "ADDR/LEN" with an IPv6 address and 0 <= LEN <= 128. Host bits are cleared.
  static core::Result<IPv6Net> Parse(std::string_view cidr);

  bool Contains(const boost::asio::ip::address& addr) const;
  bool Contains(const boost::asio::ip::address_v6& addr) const;
  int Bits() const { return bits_; }
  std::string String() const;

 private:
  std::array<std::uint8_t, 16> prefix_{};
  int bits_ = 0;
};

// fc03:1136:3800::/40: every address whose first five bytes are fc 03 11 36 38.
const IPv6Net& TunIPNet();

}  // namespace vnic
