#pragma once
// The text of IPv6 address bytes, shared by the address texts of core/net.hpp and the
// multiaddress texts of libs/multiformats. Plain code: no Asio, no I/O.
#include <cstdint>
#include <span>
#include <string>

namespace core {

// RFC 5952 text of 16 address bytes: lower-case hex without leading zeros, the longest
// run (the first of equal ones) of two or more zero groups as "::". Embedded IPv4
// addresses get no form of their own; callers that write IPv4-mapped addresses
// differently check for them first.
std::string IPv6Text(std::span<const std::uint8_t, 16> b);

}  // namespace core
