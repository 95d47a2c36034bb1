#pragma once
// The vendor's endpoints, built into the binary. A vendor changes them here and nowhere
// else. All names live under the vendor's own domain.
#include <string_view>

namespace vendor {

// The device domain: devices are reached as <name>.<DeviceDomain> inside the vendor's
// virtual network.
inline constexpr std::string_view DeviceDomain = "brindo.quorrel.example";
// A host name under DeviceDomain that must resolve into the virtual network prefix.
inline constexpr std::string_view DnsProbeHost = "probe.brindo.quorrel.example";
// The origin server: serves /debug/relays over HTTPS and publishes the origin peer as
// _dnsaddr TXT records.
inline constexpr std::string_view OriginHost = "origin.quorrel.example";
// The STUN server (RFC 5389 over TCP, port 3478, with RFC 5780 OTHER-ADDRESS).
inline constexpr std::string_view StunServerHost = "stun.quorrel.example";
// The vendor's own DNS-over-HTTPS service, last resort of the resolver fallback.
inline constexpr std::string_view VendorDohHost = "doh.quorrel.example";

}  // namespace vendor
