/*
 * Converts STUN messages between Message structs and wire bytes, and address attributes between
 * Addr and their plain or XOR-masked values. Decode checks the header and then walks the
 * attributes, storing their values as raw bytes; a caller passes such a value on to one of the
 * address decoders. In the other direction, the address encoders make a value, the caller wraps it
 * in an Attribute, and Encode lays out the whole message. The masked form depends on the
 * transaction ID, so the ID must be settled before an address is encoded and must be the same one
 * when it is decoded.
 */
#include "punchhole/drivers/message.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>

#include <fmt/format.h>

namespace drivers {

namespace {

// Reads big-endian and does not check bounds: the caller must make sure that at + 1 is inside b.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
// Rounds up to a multiple of 4, the attribute alignment: 5 gives 8, while 0 and 8 stay as they
// are.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

core::Error DecodeError(std::string_view place, std::string_view detail) {
  return core::Error(fmt::format("BadFormat for {}: {}", place, detail));
}

constexpr std::uint16_t kFamilyIPv4 = 0x0001;
constexpr std::uint16_t kFamilyIPv6 = 0x0002;

// Most significant byte first, as on the wire, because the address mask is applied byte by byte.
std::array<std::uint8_t, 4> CookieBytes() {
  return {static_cast<std::uint8_t>(kMagicCookie >> 24), static_cast<std::uint8_t>(kMagicCookie >> 16),
          static_cast<std::uint8_t>(kMagicCookie >> 8), static_cast<std::uint8_t>(kMagicCookie)};
}

// Address bytes of an attribute value, as the decoders of both forms share them.
struct RawAddr {
  std::uint16_t family;
  std::uint16_t port;
  std::span<const std::uint8_t> addr;  // everything from byte 4 on
  // Bytes the family calls for, 4 or 16. addr may be shorter or longer than this, and each decoder
  // decides what to do then.
  std::size_t family_len;
};

// Asks for the 4 fixed bytes and at least one address byte, so addr is not empty in a result.
std::optional<RawAddr> SplitAddr(std::span<const std::uint8_t> v) {
  if (v.size() < 5) return std::nullopt;
  std::uint16_t family = Get16(v, 0);  // the reserved byte must be zero too
  if (family != kFamilyIPv4 && family != kFamilyIPv6) return std::nullopt;
  return RawAddr{family, Get16(v, 2), v.subspan(4), family == kFamilyIPv4 ? std::size_t{4} : std::size_t{16}};
}

// Reads 4 or 16 bytes without checking, so both decoders pass a zero-filled 16-byte array rather
// than the raw value.
boost::asio::ip::address MakeIP(std::uint16_t family, std::span<const std::uint8_t> bytes) {
  if (family == kFamilyIPv4) {
    boost::asio::ip::address_v4::bytes_type b{};
    std::copy_n(bytes.begin(), 4, b.begin());
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b{};
  std::copy_n(bytes.begin(), 16, b.begin());
  return boost::asio::ip::address_v6(b);
}

}  // namespace

Message NewBindingRequest() {
  Message m;
  m.type = kBindingRequest;
  return m;
}

void NewTransactionID(Message& m) {
  // The kernel's generator: asking OpenSSL's first costs its whole initialisation, several
  // milliseconds of a one-exchange run. OpenSSL only where getrandom is missing.
  TransactionID id;
  // A short count is treated like an error: RAND_bytes then overwrites the whole ID, not just the
  // missing tail.
  if (getrandom(id.data(), id.size(), 0) == static_cast<ssize_t>(id.size()) ||
      RAND_bytes(id.data(), static_cast<int>(id.size())) == 1) {
    m.transaction_id = id;
  }
}

// Lengths are worked out from the values themselves; m.length and a.length are ignored.
std::vector<std::uint8_t> Encode(const Message& m) {
  std::vector<std::uint8_t> body;
  for (const Attribute& a : m.attributes) {
    std::size_t n = std::min<std::size_t>(a.value.size(), 0xFFFF);
    // Drops this attribute and those after it. In an empty body the longest value that fits is
    // 65528 bytes (4 + 65528 = 65532); one of 65529 pads to 65532, and with its header makes
    // 65536.
    if (body.size() + 4 + Padded(n) > 0xFFFF) break;  // the length field holds 16 bits
    Put16(body, a.type);
    // The unpadded length goes on the wire: a 5-byte value is written with length 5 but takes 4 +
    // 8 = 12 bytes of the body.
    Put16(body, static_cast<std::uint16_t>(n));
    body.insert(body.end(), a.value.begin(), a.value.begin() + static_cast<std::ptrdiff_t>(n));
    body.resize(body.size() + (Padded(n) - n), 0);
  }
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  Put16(out, m.type);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  Put32(out, kMagicCookie);
  out.insert(out.end(), m.transaction_id.begin(), m.transaction_id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Bytes after the declared size are ignored, and the message type is not checked. One malformed
// attribute fails the whole message.
core::Result<Message> Decode(std::span<const std::uint8_t> buf) {
  if (buf.size() < kHeaderSize) return core::Fail("unexpected EOF: not enough bytes to read header");
  std::uint32_t cookie = Get32(buf, 4);
  if (cookie != kMagicCookie)
    return core::Fail(DecodeError("message/cookie", fmt::format("{:x} is invalid magic cookie (should be {:x})",
                                                                cookie, kMagicCookie)));
  std::size_t size = Get16(buf, 2);
  std::size_t full = kHeaderSize + size;
  if (buf.size() < full)
    return core::Fail(DecodeError(
        "attribute/message", fmt::format("buffer length {} is less than {} (expected message size)", buf.size(), full)));

  Message m;
  m.type = Get16(buf, 0);
  m.length = static_cast<std::uint16_t>(size);
  std::copy_n(buf.begin() + 8, 12, m.transaction_id.begin());

  std::span<const std::uint8_t> rest = buf.subspan(kHeaderSize, size);
  // Each pass consumes at least the 4-byte header, so the loop ends even on zero-length
  // attributes. A declared size that is not a multiple of 4 leaves 1 to 3 bytes over and fails the
  // header check.
  while (!rest.empty()) {
    if (rest.size() < 4)
      return core::Fail(DecodeError(
          "attribute/header", fmt::format("buffer length {} is less than {} (expected header size)", rest.size(), 4)));
    Attribute a;
    a.type = Get16(rest, 0);
    // Callers need to look for one type only; the old code is not kept, so encoding the message
    // again writes the new one.
    if (a.type == kAttrXorMappedAddressOld) a.type = kAttrXorMappedAddress;
    a.length = Get16(rest, 2);
    rest = rest.subspan(4);
    std::size_t padded = Padded(a.length);
    // The padding must be present too, even after the last attribute: length 5 with only 5 bytes
    // left is refused.
    if (rest.size() < padded)
      return core::Fail(DecodeError("attribute/value",
                                    fmt::format("buffer length {} is less than {} (expected value size for {})",
                                                rest.size(), padded, AttrTypeText(a.type))));
    a.value.assign(rest.begin(), rest.begin() + a.length);
    rest = rest.subspan(padded);
    m.attributes.push_back(std::move(a));
  }
  return m;
}

std::string AttrTypeText(std::uint16_t type) {
  switch (type) {
    case 0x0001: return "MAPPED-ADDRESS";
    case 0x0006: return "USERNAME";
    case 0x0008: return "MESSAGE-INTEGRITY";
    case 0x0009: return "ERROR-CODE";
    case 0x000A: return "UNKNOWN-ATTRIBUTES";
    case 0x000C: return "CHANNEL-NUMBER";
    case 0x000D: return "LIFETIME";
    case 0x0012: return "XOR-PEER-ADDRESS";
    case 0x0013: return "DATA";
    case 0x0014: return "REALM";
    case 0x0015: return "NONCE";
    case 0x0016: return "XOR-RELAYED-ADDRESS";
    case 0x0017: return "REQUESTED-ADDRESS-FAMILY";
    case 0x0018: return "EVEN-PORT";
    case 0x0019: return "REQUESTED-TRANSPORT";
    case 0x001A: return "DONT-FRAGMENT";
    case 0x001C: return "MESSAGE-INTEGRITY-SHA256";
    case 0x001D: return "PASSWORD-ALGORITHM";
    case 0x001E: return "USERHASH";
    case 0x0020: return "XOR-MAPPED-ADDRESS";
    case 0x0022: return "RESERVATION-TOKEN";
    case 0x0024: return "PRIORITY";
    case 0x0025: return "USE-CANDIDATE";
    case 0x002A: return "CONNECTION-ID";
    case 0x8002: return "PASSWORD-ALGORITHMS";
    case 0x8003: return "ALTERNATE-DOMAIN";
    case 0x8022: return "SOFTWARE";
    case 0x8023: return "ALTERNATE-SERVER";
    case 0x8028: return "FINGERPRINT";
    case 0x8029: return "ICE-CONTROLLED";
    case 0x802A: return "ICE-CONTROLLING";
    default: return fmt::format("0x{:x}", type);
  }
}

// Type 0x0006 with bytes 0a ff gives "USERNAME: 0x0aff"; an empty value ends at "0x".
std::string AttrText(const Attribute& a) {
  std::string out = AttrTypeText(a.type) + ": 0x";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : a.value) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string AddrText(const Addr& a) { return core::AddrText(a.ip, a.port); }

// Lenient about length: missing address bytes count as zero and extra ones are ignored. An IPv4
// value with only the address bytes 10 and 1 is read as 10.1.0.0.
std::optional<Addr> DecodeMappedAddress(std::span<const std::uint8_t> value) {
  auto raw = SplitAddr(value);
  if (!raw) return std::nullopt;
  std::array<std::uint8_t, 16> ip{};
  std::copy_n(raw->addr.begin(), std::min(raw->addr.size(), raw->family_len), ip.begin());
  return Addr{Unmap(MakeIP(raw->family, ip)), raw->port};
}

std::optional<Addr> DecodeXorMappedAddress(std::span<const std::uint8_t> value, const TransactionID& tid) {
  auto raw = SplitAddr(value);
  // Unlike the plain form, a value too long for its family is refused, which also keeps the index
  // below within the 16-byte arrays. A short one is accepted.
  if (!raw || raw->addr.size() > raw->family_len) return std::nullopt;
  std::array<std::uint8_t, 16> mask{};
  auto cookie = CookieBytes();
  std::copy(cookie.begin(), cookie.end(), mask.begin());
  // The cookie covers the first 4 bytes and the ID the other 12, so the ID affects IPv6 addresses
  // but not IPv4 ones.
  std::copy(tid.begin(), tid.end(), mask.begin() + 4);
  // Bytes the value lacks stay zero; only the bytes present are unmasked.
  std::array<std::uint8_t, 16> ip{};
  for (std::size_t i = 0; i < raw->addr.size(); i++) ip[i] = raw->addr[i] ^ mask[i];
  // The port is masked with the cookie's upper half, 0x2112: 0x2C84 on the wire is 0x0D96, port
  // 3478.
  return Addr{Unmap(MakeIP(raw->family, ip)), static_cast<std::uint16_t>(raw->port ^ (kMagicCookie >> 16))};
}

namespace {
// Writes the port argument, already masked if need be, and not a.port. The mask needs 16 bytes for
// IPv6; the result is 8 or 20 bytes long.
std::vector<std::uint8_t> EncodeAddr(const Addr& a, std::uint16_t port, std::span<const std::uint8_t> mask) {
  std::vector<std::uint8_t> out;
  boost::asio::ip::address ip = Unmap(a.ip);
  if (ip.is_v4()) {
    Put16(out, kFamilyIPv4);
    Put16(out, port);
    auto b = ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; i++) out.push_back(b[i] ^ mask[i]);
  } else {
    Put16(out, kFamilyIPv6);
    Put16(out, port);
    auto b = ip.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; i++) out.push_back(b[i] ^ mask[i]);
  }
  return out;
}
}  // namespace

std::vector<std::uint8_t> EncodeMappedAddress(const Addr& a) {
  // XOR with zero changes nothing, so the shared encoder yields the plain form.
  std::array<std::uint8_t, 16> zero{};
  return EncodeAddr(a, a.port, zero);
}

std::vector<std::uint8_t> EncodeXorMappedAddress(const Addr& a, const TransactionID& tid) {
  std::array<std::uint8_t, 16> mask{};
  auto cookie = CookieBytes();
  std::copy(cookie.begin(), cookie.end(), mask.begin());
  std::copy(tid.begin(), tid.end(), mask.begin() + 4);
  return EncodeAddr(a, static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16)), mask);
}

}  // namespace drivers
