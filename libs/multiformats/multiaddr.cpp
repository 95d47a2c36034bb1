#include "multiformats/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "core/iptext.hpp"
#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/quote.hpp"
#include "multiformats/varint.hpp"

namespace multiformats {
namespace {

using core::Fail;
using ToBytesFn = core::Result<Bytes> (*)(std::string_view);
using ToStringFn = core::Result<std::string> (*)(ByteView);

// ---- number parsing with the wording of Go's strconv ----

core::Error SyntaxError(std::string_view fn, std::string_view s) {
  // `fn` is the Go function named in the message and `s` the offending input, which Quote puts in
  // quotes.
  return core::Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)));
}
core::Error RangeError(std::string_view fn, std::string_view s) {
  return core::Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, Quote(s)));
}

// Decimal digits only; `bits` bounds the value.
core::Result<std::uint64_t> ParseUint(std::string_view s, int bits, std::string_view fn = "ParseUint") {
  // Without this test the loop would not run and an empty text would count as 0.
  if (s.empty()) return Fail(SyntaxError(fn, s));
  // Shifting a 64-bit value by 64 is undefined, so the full range is handled apart. With bits = 8
  // the bound is 256 - 1 = 255.
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(SyntaxError(fn, s));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The flag does not
    // end the loop, so a non-digit further on is still reported as a syntax error.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow || v > max) return Fail(RangeError(fn, s));
  return v;
}

// Go's strconv.Atoi on a 64-bit machine: optional sign, decimal digits.
core::Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // Takes off one sign at most. A lone "+" leaves no digits and "+-5" leaves a '-', and ParseUint
  // refuses both as syntax errors.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto v = ParseUint(digits, 64, "Atoi");
  if (!v) {
    // ParseUint saw only the digits, so its error would quote "x" for the input "-x". The error is
    // built again with the full text, and its ending tells which kind it was.
    const bool range = v.error().Text().ends_with("value out of range");
    return Fail(range ? RangeError("Atoi", s) : SyntaxError("Atoi", s));
  }
  // The negative side reaches one further: -9223372036854775808 fits, +9223372036854775808 does
  // not.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (*v > limit) return Fail(RangeError("Atoi", s));
  // Negates while still unsigned, because the magnitude 2^63 has no positive int64_t to negate.
  return neg ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

std::string AsText(ByteView b) { return std::string(b.begin(), b.end()); }

// Network byte order: 4001 is 0x0fa1 and gives 0f a1. Higher bits are cut off, so callers check
// the range first.
Bytes Port16(std::uint64_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// ---- IP addresses ----

std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view s) {
  // inet_pton reads up to the first NUL, so "::1" followed by a NUL and more text would pass as
  // "::1" without this test. The length bound avoids copying huge inputs.
  if (s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(s);
  std::array<std::uint8_t, 16> out;
  if (inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  if (s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(s);
  std::array<std::uint8_t, 4> out;
  if (inet_pton(AF_INET, z.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool IsV4Mapped(ByteView b) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The size is tested first, which keeps begin() + 12 within the view.
  return b.size() == 16 && std::equal(b.begin(), b.begin() + 12, kPrefix);
}

std::string FormatIPv4(ByteView b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952 (core::IPv6Text); IPv4-mapped addresses as ::ffff:a.b.c.d. `b` holds 16 bytes.
std::string FormatIPv6(ByteView b) {
  if (IsV4Mapped(b)) return "::ffff:" + FormatIPv4(b.subspan(12));
  return core::IPv6Text(b.first<16>());
}

core::Result<Bytes> Ip4ToBytes(std::string_view s) {
  if (auto v4 = ParseIPv4(s)) return Bytes(v4->begin(), v4->end());
  // Go's parser also takes an IPv4-mapped IPv6 text for an IPv4 address.
  if (auto v6 = ParseIPv6(s); v6 && IsV4Mapped(*v6)) return Bytes(v6->begin() + 12, v6->end());
  return Fail("failed to parse ip4 addr: " + std::string(s));
}
core::Result<std::string> Ip4ToString(ByteView b) {
  if (b.size() != 4) return Fail(fmt::format("invalid length {} for an ip4 addr", b.size()));
  return FormatIPv4(b);
}

core::Result<Bytes> Ip6ToBytes(std::string_view s) {
  if (auto v6 = ParseIPv6(s)) return Bytes(v6->begin(), v6->end());
  if (auto v4 = ParseIPv4(s)) {
    Bytes out(10, 0);
    out.push_back(0xff), out.push_back(0xff);
    out.insert(out.end(), v4->begin(), v4->end());
    return out;
  }
  return Fail("failed to parse ip6 addr: " + std::string(s));
}
core::Result<std::string> Ip6ToString(ByteView b) {
  if (b.size() != 16) return Fail(fmt::format("invalid length {} for an ip6 addr", b.size()));
  return FormatIPv6(b);
}

// Serves both directions, so text and binary input obey the same rule. A '/' in a zone would be
// taken for a separator when the address text is split again.
core::Result<std::string> ZoneCheck(ByteView b) {
  if (b.empty()) return Fail("empty ip6zone");
  std::string s = AsText(b);
  if (s.find('/') != std::string::npos) return Fail("IPv6 zone ID contains '/': " + s);
  return s;
}
core::Result<Bytes> ZoneToBytes(std::string_view s) {
  auto ok = ZoneCheck(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  if (!ok) return std::unexpected(ok.error());
  return Bytes(s.begin(), s.end());
}

core::Result<Bytes> CidrToBytes(std::string_view s) {
  // The bound of 8 bits makes the cast below lossless: "255" passes and "256" is a range error.
  auto v = ParseUint(s, 8);
  if (!v) return std::unexpected(v.error());
  return Bytes{static_cast<std::uint8_t>(*v)};
}
core::Result<std::string> CidrToString(ByteView b) {
  if (b.size() != 1) return Fail(fmt::format("invalid length {} for an ipcidr", b.size()));
  return std::to_string(b[0]);
}

// ---- ports ----

core::Result<Bytes> PortToBytes(std::string_view s) {
  // Atoi allows a sign and leading zeros, so "+080" is read as 80. Only the two bytes are kept,
  // and the text made from them is "80".
  auto v = Atoi(s);
  if (!v) return Fail(core::Error::Wrap("failed to parse port addr", v.error()));
  if (*v >= 65536) return Fail("failed to parse port addr: greater than 65536");
  if (*v < 0) return Fail("failed to parse port addr: less than 0");
  return Port16(static_cast<std::uint64_t>(*v));
}
core::Result<std::string> PortToString(ByteView b) {
  if (b.size() != 2) return Fail(fmt::format("invalid length {} for a port", b.size()));
  // The shift binds tighter than the '|', so 0f a1 gives 0x0f00 | 0xa1 = 4001.
  return std::to_string(static_cast<unsigned>(b[0]) << 8 | b[1]);
}

// ---- names and paths ----

core::Result<std::string> DnsCheck(ByteView b) {
  // Shared by the reading and writing side of all the name protocols, including sni. An empty name
  // could not be told from a missing value in text.
  if (b.empty()) return Fail("empty domain name");
  std::string s = AsText(b);
  if (s.find('/') != std::string::npos) return Fail("domain name " + Quote(s) + " contains a slash");
  return s;
}
core::Result<Bytes> DnsToBytes(std::string_view s) {
  auto ok = DnsCheck(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  if (!ok) return std::unexpected(ok.error());
  return Bytes(s.begin(), s.end());
}

// Checks only for emptiness. A value such as "tmp/a" given to Component::New passes here and is
// refused by UnixToString when ValueText runs.
core::Result<Bytes> UnixToBytes(std::string_view s) {
  if (s.empty()) return Fail("empty unix path");
  return Bytes(s.begin(), s.end());
}
core::Result<std::string> UnixToString(ByteView b) {
  if (b.empty()) return Fail("empty unix path");
  // The text form can only write paths that start with a slash.
  if (b[0] != '/') return Fail("unix path must begin with /");
  // Trailing slashes are dropped when the text is read.
  if (b.size() > 1 && b.back() == '/') return Fail("unix path must not end with /");
  return AsText(b);
}

// ---- peer identities ----

core::Result<Bytes> P2pToBytes(std::string_view s) {
  // The two kinds of failure have different wordings: a text that can't be decoded gives its
  // cause, and a readable CID of the wrong type gives its codec.
  auto r = detail::DecodePeerText(s);
  switch (r.kind) {
    case detail::PeerTextError::kDecode:
      return Fail(fmt::format("failed to parse p2p addr: {} {}", s, r.cause));
    case detail::PeerTextError::kCodec:
      return Fail(fmt::format("failed to parse p2p addr: {} has the invalid codec {}", s, r.codec));
    case detail::PeerTextError::kNone:
      break;
  }
  // A member of a local is not moved implicitly on return, so without std::move the bytes would be
  // copied.
  return std::move(r.multihash);
}
core::Result<std::string> P2pToString(ByteView b) {
  // Binary input reaches a p2p value through here without passing P2pToBytes, so the multihash has
  // to be checked again.
  if (auto ok = detail::CheckPeerMultihash(b); !ok) return std::unexpected(ok.error());
  return Base58btcEncode(b);
}

// ---- Tor and I2P ----

constexpr std::string_view kBase32Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase32StdLower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kI2pBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";

// Changes ASCII letters only and ignores the locale. Onion hosts may be typed in either case,
// while the decoding alphabet is upper case.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// host:port with a base32 host of `host_len` characters (16 for onion, 56 for onion3).
core::Result<Bytes> OnionToBytes(std::string_view s, std::size_t host_len, std::string_view kind) {
  // Exactly one colon is allowed; a second one is reported with the same text as none.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
    return Fail(fmt::format("failed to parse onion addr: {} does not contain a port number", s));
  const std::string_view host = s.substr(0, colon);
  if (host.size() != host_len)
    return Fail(fmt::format("failed to parse onion addr: {} not a Tor {} address.", s, kind));
  // The host lengths 16 and 56 are multiples of 8, so the base32 text needs no '=' padding.
  auto raw = Base32DecodeWith(Upper(host), kBase32Std, true);
  if (!raw) return Fail(fmt::format("failed to decode base32 onion addr: {} {}", s, raw.error().Text()));
  auto port = Atoi(s.substr(colon + 1));
  if (!port) return Fail(core::Error::Wrap("failed to parse onion addr", port.error()));
  if (*port >= 65536) return Fail("failed to parse onion addr: port greater than 65536");
  // Port 0 is refused for onion addresses in both directions, unlike tcp or udp, where PortToBytes
  // accepts it.
  if (*port < 1) return Fail("failed to parse onion addr: port less than 1");
  Bytes out = std::move(*raw);
  const Bytes p = Port16(static_cast<std::uint64_t>(*port));
  out.insert(out.end(), p.begin(), p.end());
  return out;
}
core::Result<std::string> OnionToString(ByteView b, std::size_t host_bytes) {
  if (b.size() != host_bytes + 2) return Fail(fmt::format("invalid length {} for an onion addr", b.size()));
  // The size check above makes both port bytes readable; they follow the host bytes directly.
  const unsigned port = static_cast<unsigned>(b[host_bytes]) << 8 | b[host_bytes + 1];
  if (port < 1) return Fail(fmt::format("port is {}", port));
  return Base32EncodeWith(b.first(host_bytes), kBase32StdLower, false) + ":" + std::to_string(port);
}
// 16 characters of 5 bits make 80 bits or 10 host bytes, and 56 characters make 35. With the 2
// port bytes that is 96 and 296 bits, the sizes in the registry.
core::Result<Bytes> Onion2ToBytes(std::string_view s) { return OnionToBytes(s, 16, "onion"); }
core::Result<std::string> Onion2ToString(ByteView b) { return OnionToString(b, 10); }
core::Result<Bytes> Onion3ToBytes(std::string_view s) { return OnionToBytes(s, 56, "onionv3"); }
core::Result<std::string> Onion3ToString(ByteView b) { return OnionToString(b, 35); }

core::Result<Bytes> Garlic64ToBytes(std::string_view s) {
  // An I2P destination: at least 387 bytes (516 characters), at most 616 characters.
  if (s.size() < 516 || s.size() > 616)
    return Fail(fmt::format("failed to parse garlic addr: {} not an i2p base64 address. len: {}", s, s.size()));
  auto raw = Base64DecodeWith(s, kI2pBase64, true);
  if (!raw) return Fail(fmt::format("failed to decode base64 i2p addr: {} {}", s, raw.error().Text()));
  return std::move(*raw);
}
core::Result<std::string> Garlic64ToString(ByteView b) {
  // 386 to 462 bytes: the sizes whose text form the rule above accepts.
  if (b.size() < 386 || b.size() > 462)
    return Fail(fmt::format("failed to validate garlic addr: not an i2p base64 address. len: {}", b.size()));
  return Base64EncodeWith(b, kI2pBase64, true);
}

core::Result<Bytes> Garlic32ToBytes(std::string_view s) {
  // A hash of 32 bytes (52 characters) or an encrypted lease set of 35 bytes or more.
  if (s.size() < 55 && s.size() != 52)
    return Fail(fmt::format("failed to parse garlic addr: {} not a i2p base32 address. len: {}", s, s.size()));
  // The text form has no padding, so it is filled up to a multiple of 8 before decoding: 52
  // characters get four '='.
  std::string padded(s);
  while (padded.size() % 8 != 0) padded.push_back('=');
  auto raw = Base32DecodeWith(padded, kBase32StdLower, true);
  if (!raw) return Fail(fmt::format("failed to decode base32 garlic addr: {}, err: {}", s, raw.error().Text()));
  return std::move(*raw);
}
core::Result<std::string> Garlic32ToString(ByteView b) {
  // 32 bytes is the plain hash; from 33 to 34 bytes there is no valid form.
  if (b.size() < 35 && b.size() != 32)
    return Fail(fmt::format("failed to validate garlic addr: not an i2p base32 address. len: {}", b.size()));
  return Base32EncodeWith(b, kBase32StdLower, false);
}

// ---- certhash, memory, http-path ----

core::Result<Bytes> CerthashToBytes(std::string_view s) {
  // Any multibase is accepted, but only the decoded bytes are kept. CerthashToString then writes
  // base64url, so the spelling may change while the value doesn't.
  auto decoded = MultibaseDecode(s);
  if (!decoded) return std::unexpected(decoded.error());
  // Decoded only to see that the bytes are a multihash; the value stored is the whole multihash,
  // header included.
  auto mh = DecodeMultihash(decoded->data);
  if (!mh) return std::unexpected(mh.error());
  return std::move(decoded->data);
}
core::Result<std::string> CerthashToString(ByteView b) {
  auto mh = DecodeMultihash(b);
  if (!mh) return std::unexpected(mh.error());
  return MultibaseEncode(Multibase::kBase64Url, b);
}

core::Result<Bytes> MemoryToBytes(std::string_view s) {
  auto v = ParseUint(s, 64);
  if (!v) return std::unexpected(v.error());
  Bytes out(8);
  // Most significant byte first: the shift goes from 56 down to 0, so 258 is stored as six zero
  // bytes, 01 and 02.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(*v >> (56 - 8 * i));
  return out;
}
core::Result<std::string> MemoryToString(ByteView b) {
  if (b.size() != 8) return Fail("invalid length (should be == 8)");
  std::uint64_t v = 0;
  // Undoes the loop in MemoryToBytes. The size check above means that exactly 64 bits are shifted
  // in, so nothing falls off the top.
  for (std::uint8_t x : b) v = v << 8 | x;
  return std::to_string(v);
}

// Go's url.QueryUnescape / url.QueryEscape.
core::Result<Bytes> HttpPathToBytes(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The length is tested before the digits are read, so "%4" at the end fails without reading
      // past it. substr stops at the end of the text, so the error may quote fewer than three
      // characters.
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape " + Quote(bad));
      }
      out.push_back(static_cast<std::uint8_t>(hex(s[i + 1]) << 4 | hex(s[i + 2])));
      // Skips the two hex digits; the loop's own ++i steps over the '%'.
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<std::uint8_t>(s[i]));
    }
  }
  // An empty value could not be written back, since an address text has no way to show it.
  if (out.empty()) return Fail("empty http path is not allowed");
  return out;
}
core::Result<std::string> HttpPathToString(ByteView b) {
  if (b.empty()) return Fail("empty http path is not allowed");
  std::string out;
  for (std::uint8_t c : b) {
    // Everything outside this set is escaped, above all '/', which would split the address text:
    // "a/b c" becomes "a%2Fb+c".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

core::Result<std::string> DnsToString(ByteView b) { return DnsCheck(b); }
core::Result<std::string> ZoneToString(ByteView b) { return ZoneCheck(b); }

// ---- the registry ----

struct Entry {
  Protocol proto;
  // Both converters are null for a protocol of size 0, so callers must look at the size before
  // calling them.
  ToBytesFn to_bytes;
  ToStringFn to_string;
};

// Any negative size marks a value of variable length, which is preceded by its byte count in
// binary form.
constexpr int kVar = -1;

// Each row gives code, name, size in bits, whether the value is a path, and the two converters. A
// fixed size must be a multiple of 8 and agree with the bytes the converter makes, or ValueText
// refuses the value.
const Entry kEntries[] = {
    {{P_IP4, "ip4", 32, false}, Ip4ToBytes, Ip4ToString},
    {{P_TCP, "tcp", 16, false}, PortToBytes, PortToString},
    {{P_DCCP, "dccp", 16, false}, PortToBytes, PortToString},
    {{P_IP6, "ip6", 128, false}, Ip6ToBytes, Ip6ToString},
    {{P_IP6ZONE, "ip6zone", kVar, false}, ZoneToBytes, ZoneToString},
    {{P_IPCIDR, "ipcidr", 8, false}, CidrToBytes, CidrToString},
    {{P_DNS, "dns", kVar, false}, DnsToBytes, DnsToString},
    {{P_DNS4, "dns4", kVar, false}, DnsToBytes, DnsToString},
    {{P_DNS6, "dns6", kVar, false}, DnsToBytes, DnsToString},
    {{P_DNSADDR, "dnsaddr", kVar, false}, DnsToBytes, DnsToString},
    {{P_SCTP, "sctp", 16, false}, PortToBytes, PortToString},
    {{P_UDP, "udp", 16, false}, PortToBytes, PortToString},
    {{P_P2P_WEBRTC_STAR, "p2p-webrtc-star", 0, false}, nullptr, nullptr},
    {{P_P2P_WEBRTC_DIRECT, "p2p-webrtc-direct", 0, false}, nullptr, nullptr},
    {{P_P2P_STARDUST, "p2p-stardust", 0, false}, nullptr, nullptr},
    {{P_WEBRTC_DIRECT, "webrtc-direct", 0, false}, nullptr, nullptr},
    {{P_WEBRTC, "webrtc", 0, false}, nullptr, nullptr},
    {{P_P2P_CIRCUIT, "p2p-circuit", 0, false}, nullptr, nullptr},
    {{P_UDT, "udt", 0, false}, nullptr, nullptr},
    {{P_UTP, "utp", 0, false}, nullptr, nullptr},
    {{P_UNIX, "unix", kVar, true}, UnixToBytes, UnixToString},
    {{P_P2P, "p2p", kVar, false}, P2pToBytes, P2pToString},
    {{P_HTTPS, "https", 0, false}, nullptr, nullptr},
    {{P_ONION, "onion", 96, false}, Onion2ToBytes, Onion2ToString},
    {{P_ONION3, "onion3", 296, false}, Onion3ToBytes, Onion3ToString},
    {{P_GARLIC64, "garlic64", kVar, false}, Garlic64ToBytes, Garlic64ToString},
    {{P_GARLIC32, "garlic32", kVar, false}, Garlic32ToBytes, Garlic32ToString},
    {{P_TLS, "tls", 0, false}, nullptr, nullptr},
    {{P_SNI, "sni", kVar, false}, DnsToBytes, DnsToString},
    {{P_NOISE, "noise", 0, false}, nullptr, nullptr},
    {{P_QUIC, "quic", 0, false}, nullptr, nullptr},
    {{P_QUIC_V1, "quic-v1", 0, false}, nullptr, nullptr},
    {{P_WEBTRANSPORT, "webtransport", 0, false}, nullptr, nullptr},
    {{P_CERTHASH, "certhash", kVar, false}, CerthashToBytes, CerthashToString},
    {{P_WS, "ws", 0, false}, nullptr, nullptr},
    {{P_WSS, "wss", 0, false}, nullptr, nullptr},
    {{P_P2P_WEBSOCKET_STAR, "p2p-websocket-star", 0, false}, nullptr, nullptr},
    {{P_HTTP, "http", 0, false}, nullptr, nullptr},
    {{P_HTTP_PATH, "http-path", kVar, false}, HttpPathToBytes, HttpPathToString},
    {{P_MEMORY, "memory", 64, false}, MemoryToBytes, MemoryToString},
    {{P_PLAINTEXTV2, "plaintextv2", 0, false}, nullptr, nullptr},
};

// Same order and length as kEntries, so one index serves both. It must stay below kEntries, from
// which it is filled.
const std::array<Protocol, std::size(kEntries)> kProtocols = [] {
  std::array<Protocol, std::size(kEntries)> out{};
  for (std::size_t i = 0; i < std::size(kEntries); ++i) out[i] = kEntries[i].proto;
  return out;
}();

const Entry* EntryWithCode(std::uint64_t code) {
  for (const auto& e : kEntries)
    if (e.proto.code == code) return &e;
  return nullptr;
}

const Entry* EntryWithName(std::string_view name) {
  // An old spelling is accepted on reading only: "/ipfs/Qm..." becomes a p2p component and is
  // written as "/p2p/Qm...".
  if (name == "ipfs") name = "p2p";
  for (const auto& e : kEntries)
    if (e.proto.name == name) return &e;
  return nullptr;
}

// `e` must point into kEntries, because its distance from the start is the index into kProtocols.
const Protocol* Canonical(const Entry* e) { return &kProtocols[static_cast<std::size_t>(e - kEntries)]; }

// Checks raw value bytes against the protocol and gives the value text.
core::Result<std::string> ValueText(const Entry& e, ByteView raw) {
  // This case has to leave early, as to_string is null for such protocols.
  if (e.proto.size == 0) {
    if (!raw.empty()) return Fail(fmt::format("protocol {} takes no value", e.proto.name));
    return std::string();
  }
  // The size is tested for > 0 first, since -1 cast to std::size_t would be a huge number that no
  // value matches.
  if (e.proto.size > 0 && raw.size() * 8 != static_cast<std::size_t>(e.proto.size))
    return Fail(fmt::format("invalid value size {} for protocol {}", raw.size(), e.proto.name));
  return e.to_string(raw);
}

}  // namespace

const Protocol* ProtocolWithName(std::string_view name) {
  // Gives null for an unknown name. "ipfs" finds the p2p entry here as well.
  const Entry* e = EntryWithName(name);
  return e ? Canonical(e) : nullptr;
}

const Protocol* ProtocolWithCode(std::uint64_t code) {
  const Entry* e = EntryWithCode(code);
  return e ? Canonical(e) : nullptr;
}

// A view of the static table, so it stays valid and nothing needs freeing.
std::span<const Protocol> Protocols() { return kProtocols; }

// ---- Component ----

core::Result<Component> Component::New(std::string_view name, std::string_view value) {
  const Entry* e = EntryWithName(name);
  if (!e) return Fail("unknown protocol " + std::string(name));
  if (e->proto.size == 0) {
    if (!value.empty()) return Fail(fmt::format("protocol {} takes no value", e->proto.name));
    return Component(Canonical(e), {}, {});
  }
  auto raw = e->to_bytes(value);
  if (!raw) return std::unexpected(raw.error());
  // The text is made from the bytes, not taken from `value`, so New("tcp", "+080") stores "80".
  // This step also catches values that to_bytes lets through.
  auto text = ValueText(*e, *raw);
  if (!text) return std::unexpected(text.error());
  return Component(Canonical(e), std::move(*raw), std::move(*text));
}

core::Result<Component> Component::FromRaw(std::uint64_t code, ByteView raw) {
  const Entry* e = EntryWithCode(code);
  if (!e) return Fail(fmt::format("no protocol with code {}", code));
  // The bytes get the same check as those made from text, so a component from either source can be
  // written.
  auto text = ValueText(*e, raw);
  if (!text) return std::unexpected(text.error());
  return Component(Canonical(e), Bytes(raw.begin(), raw.end()), std::move(*text));
}

Component Component::P2p(const PeerId& id) {
  // Takes bytes and text straight from the identity, without the check in P2pToString, so the
  // caller must pass one that is not empty.
  return Component(ProtocolWithCode(P_P2P), id.ToBytes(), id.ToBase58());
}

Bytes Component::ToBytes() const {
  Bytes out;
  AppendUvarint(out, proto_->code);
  // Only variable sizes get a length; a fixed one is known from the code. "/tcp/80" is 06 00 50,
  // while a dns value of two bytes has a 02 before it.
  if (proto_->size < 0) AppendUvarint(out, raw_.size());
  out.insert(out.end(), raw_.begin(), raw_.end());
  return out;
}

std::string Component::String() const {
  std::string out = "/";
  out += proto_->name;
  if (proto_->size == 0 || value_.empty()) return out;
  // A path value already begins with the slash that separates it: "/unix" and "/tmp/a" give
  // "/unix/tmp/a", not a double slash.
  if (!(proto_->path && value_[0] == '/')) out.push_back('/');
  out += value_;
  return out;
}

// ---- Multiaddr ----

core::Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Errors quote `s`, so the text appears without its trailing slashes.
  auto fail = [&](std::string_view what) {
    return Fail(fmt::format("failed to parse multiaddr {}: {}", Quote(s), what));
  };
  // A text of slashes only ends up here too, and the test protects s[0] below.
  if (s.empty()) return fail("empty multiaddr");
  if (s[0] != '/') return fail("must begin with /");

  // Split on '/', the first (empty) element dropped.
  std::vector<std::string_view> parts;
  for (std::size_t pos = 1;;) {
    const auto next = s.find('/', pos);
    parts.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }

  std::vector<Component> out;
  // There is no step in the loop header, because a protocol uses up one part, two parts or, for a
  // path, all that remain.
  for (std::size_t i = 0; i < parts.size();) {
    const std::string_view name = parts[i++];
    const Entry* e = EntryWithName(name);
    if (!e) return fail("unknown protocol " + std::string(name));
    if (e->proto.size == 0) {
      out.push_back(Component(Canonical(e), {}, {}));
      continue;
    }
    if (i >= parts.size()) return fail("unexpected end of multiaddr");
    std::string_view value = parts[i++];
    std::string path_value;
    if (e->proto.path) {
      // A path takes the rest of the text, with its leading slash.
      const std::size_t offset = static_cast<std::size_t>(value.data() - s.data());
      // The parts are views into `s`, so the pointer difference is a position in it. In
      // "/unix/tmp/a" the value "tmp" starts at 6, and substr(5) gives "/tmp/a".
      path_value = std::string(s.substr(offset - 1));
      value = path_value;
      // Ends the loop, so names inside a path are not read as protocols: "/unix/a/tcp/80" is a
      // single component.
      i = parts.size();
    }
    auto raw = e->to_bytes(value);
    // Joins the two conversions, so a failure in either one gets the same "invalid value" text
    // below.
    core::Result<std::string> text_value = raw ? ValueText(*e, *raw) : std::unexpected(raw.error());
    if (!text_value)
      return fail(fmt::format("invalid value {} for protocol {}: {}", Quote(value), e->proto.name,
                              text_value.error().Text()));
    out.push_back(Component(Canonical(e), std::move(*raw), std::move(*text_value)));
  }
  return Multiaddr(std::move(out));
}

core::Result<Multiaddr> Multiaddr::FromBytes(ByteView in) {
  if (in.empty()) return Fail("empty multiaddr");
  std::vector<Component> out;
  // `in` is cut down as each piece is read, so it starts at the next unread byte and the loop ends
  // when nothing is left.
  while (!in.empty()) {
    auto code = ReadUvarint(in);
    if (!code) return std::unexpected(code.error());
    in = in.subspan(code->length);
    const Entry* e = EntryWithCode(code->value);
    if (!e) return Fail(fmt::format("no protocol with code {}", code->value));
    // Stays 0 for protocols without a value, which then get an empty view.
    std::size_t size = 0;
    if (e->proto.size > 0) {
      size = static_cast<std::size_t>(e->proto.size) / 8;
    } else if (e->proto.size < 0) {
      auto len = ReadUvarint(in);
      if (!len) return std::unexpected(len.error());
      in = in.subspan(len->length);
      // Compared as a 64-bit number before the cast, so a huge length can't be shortened into one
      // that seems to fit.
      if (len->value > in.size())
        return Fail(fmt::format("invalid value for size {}", in.size()));
      size = static_cast<std::size_t>(len->value);
    }
    // Covers the fixed sizes: a tcp code followed by a single byte needs 2 and fails with "invalid
    // value for size 1".
    if (size > in.size()) return Fail(fmt::format("invalid value for size {}", in.size()));
    const ByteView raw = in.first(size);
    // In text a path runs to the end, so nothing can follow it.
    if (e->proto.path && size < in.size())
      return Fail(fmt::format("path protocol {} must be the last component", e->proto.name));
    auto text = ValueText(*e, raw);
    if (!text) return std::unexpected(text.error());
    out.push_back(Component(Canonical(e), Bytes(raw.begin(), raw.end()), std::move(*text)));
    in = in.subspan(size);
  }
  return Multiaddr(std::move(out));
}

// Takes the list as it is. The caller keeps the rule that Parse and FromBytes enforce, that a path
// component comes last.
Multiaddr Multiaddr::FromComponents(std::vector<Component> components) { return Multiaddr(std::move(components)); }

std::string Multiaddr::String() const {
  std::string out;
  for (const auto& c : components_) out += c.String();
  return out;
}

Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& c : components_) {
    const Bytes b = c.ToBytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::optional<std::string> Multiaddr::ValueForProtocol(std::uint64_t code) const {
  // The first match wins when a protocol occurs more than once, as p2p does in a relayed address.
  // nullopt means that the protocol is absent.
  for (const auto& c : components_)
    if (c.Code() == code) return c.Value();
  return std::nullopt;
}

bool Multiaddr::HasProtocol(std::uint64_t code) const {
  return std::any_of(components_.begin(), components_.end(), [&](const Component& c) { return c.Code() == code; });
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const {
  // Works on a copy, so this address and `other` stay unchanged, and an address may be joined to
  // itself.
  std::vector<Component> out = components_;
  out.insert(out.end(), other.components_.begin(), other.components_.end());
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::Encapsulate(const Component& c) const {
  std::vector<Component> out = components_;
  out.push_back(c);
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::Decapsulate(const Multiaddr& other) const {
  const std::size_t n = components_.size(), m = other.components_.size();
  // Without the test for m > n the unsigned n - m + 1 below could wrap to a huge start.
  if (m == 0 || m > n) return *this;
  for (std::size_t start = n - m + 1; start-- > 0;) {
    if (std::equal(other.components_.begin(), other.components_.end(), components_.begin() + static_cast<std::ptrdiff_t>(start)))
      return Slice(0, start);
  }
  return *this;
}

Multiaddr Multiaddr::DecapsulateCode(std::uint64_t code) const {
  // Finds the last component with this code and cuts there, so that component and everything after
  // it go. The decrement sits in the condition because an unsigned i can never be below 0.
  for (std::size_t i = components_.size(); i-- > 0;)
    if (components_[i].Code() == code) return Slice(0, i);
  return *this;
}

Multiaddr Multiaddr::Slice(std::size_t begin, std::size_t end) const {
  // `end` is clamped first and `begin` then to it, so any pair of numbers gives a valid range; one
  // that is reversed or past the end gives an empty address.
  end = std::min(end, components_.size());
  begin = std::min(begin, end);
  return Multiaddr(std::vector<Component>(components_.begin() + static_cast<std::ptrdiff_t>(begin),
                                          components_.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::pair<std::optional<Component>, Multiaddr> Multiaddr::SplitFirst() const {
  // front() on an empty vector is undefined, so the empty address is answered apart, with no
  // component.
  if (Empty()) return {std::nullopt, Multiaddr()};
  return {components_.front(), Slice(1, components_.size())};
}

std::pair<Multiaddr, std::optional<Component>> Multiaddr::SplitLast() const {
  // Also keeps size() - 1 below from wrapping around. With a single component the first half of
  // the pair is an empty address.
  if (Empty()) return {Multiaddr(), std::nullopt};
  return {Slice(0, components_.size() - 1), components_.back()};
}

}  // namespace multiformats
