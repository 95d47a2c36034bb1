#pragma once
// Address texts shared by core/net.hpp and the multiaddress texts of libs/multiformats:
// IPv6 address bytes and host:port joins. Plain code: no Asio, no I/O.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// RFC 5952 text of 16 address bytes: lower-case hex without leading zeros, the longest
// run (the first of equal ones) of two or more zero groups as "::". Embedded IPv4
// addresses get no form of their own; callers that write IPv4-mapped addresses
// differently check for them first.
std::string IPv6Text(std::span<const std::uint8_t, 16> b);

// "host:port", with the host in brackets when it holds a ':' (an IPv6 address, with or
// without a "%zone").
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace core
