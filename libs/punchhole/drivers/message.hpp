#pragma once
// STUN messages (RFC 5389, with the RFC 5780 attributes): encoding, decoding and the
// address attributes. Pure code: bytes in, values or errors out; no sockets, no clock.
//
// Contracts:
//  - Decode never reads outside the given bytes and never throws; every malformed input
//    gives one of the "BadFormat for ..." / "unexpected EOF: ..." errors.
//  - Decode keeps attributes in arrival order and stores type 0x8020 (the pre-RFC 5389
//    number of XOR-MAPPED-ADDRESS) as 0x0020.
//  - Decode checks neither the message class/method, nor the transaction ID, nor
//    FINGERPRINT or MESSAGE-INTEGRITY.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/net.hpp"

namespace drivers {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kBindingRequest = 0x0001;

// Attribute types this package reads.
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrXorMappedAddressOld = 0x8020;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;
inline constexpr std::uint16_t kAttrResponseOrigin = 0x802B;
inline constexpr std::uint16_t kAttrOtherAddress = 0x802C;

using TransactionID = std::array<std::uint8_t, 12>;

struct Attribute {
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // declared length, without padding
  std::vector<std::uint8_t> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Message {
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // declared length of the attribute part
  TransactionID transaction_id{};
  std::vector<Attribute> attributes;  // in message order
  friend bool operator==(const Message&, const Message&) = default;
};

// A Binding request without attributes and with a zero transaction ID.
Message NewBindingRequest();

// Puts 12 fresh bytes from OpenSSL's RAND_bytes into m.transaction_id. When the random
// source fails, the ID stays as it was (the failure is not reported).
void NewTransactionID(Message& m);

// The wire form: header, then each attribute with its value padded with zeros to a
// multiple of 4. The header's length field is computed from the attributes (m.length is
// not consulted). Values longer than 65535 bytes are cut.
std::vector<std::uint8_t> Encode(const Message& m);

// Decodes one whole message from `bytes`; bytes beyond 20 + the declared length are
// ignored.
core::Result<Message> Decode(std::span<const std::uint8_t> bytes);

// The name of an attribute type ("XOR-MAPPED-ADDRESS"), or "0x" and its number in
// lowercase hexadecimal without leading zeros ("0x5") for a type without a name here.
std::string AttrTypeText(std::uint16_t type);

// "<type text>: 0x<value in lowercase hex>".
std::string AttrText(const Attribute& a);

// An IP address and a port.
struct Addr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// The address text: "ip:port", "[ipv6]:port"; IPv6 in the RFC 5952 form, an
// IPv4-mapped IPv6 address as dotted IPv4.
std::string AddrText(const Addr& a);
using core::IPText;

// An IPv4-mapped IPv6 address as the IPv4 address it holds; any other address as it is.
using core::Unmap;

// Attribute value decoders; empty when the value does not decode. The decoded address is
// unmapped (an IPv4-mapped IPv6 address comes back as IPv4).
//  - value at least 5 bytes; bytes 0-1 (reserved byte and family) must read 0x0001 (IPv4)
//    or 0x0002 (IPv6); port in bytes 2-3; address from byte 4, a short address part
//    padded with zeros.
//  - XOR form (RFC 5389 section 15.2): an address part longer than the family's is an
//    error; the plain form (section 15.1) cuts it.
std::optional<Addr> DecodeMappedAddress(std::span<const std::uint8_t> value);
std::optional<Addr> DecodeXorMappedAddress(std::span<const std::uint8_t> value, const TransactionID& tid);

// Attribute value encoders, for servers and tests.
std::vector<std::uint8_t> EncodeMappedAddress(const Addr& a);
std::vector<std::uint8_t> EncodeXorMappedAddress(const Addr& a, const TransactionID& tid);

}  // namespace drivers
