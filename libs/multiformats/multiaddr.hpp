#pragma once
// Multiaddresses: self-describing network addresses, a sequence of components, each a
// protocol code with an optional value. Two equivalent forms:
//   text   "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/12D3Koo..."
//   binary varint code, then the value (fixed size, or varint length + bytes).
// Every Multiaddr and Component held in memory is valid: the factories check values,
// so String() and ToBytes() cannot fail and round-trip.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "multiformats/bytes.hpp"
#include "multiformats/peer.hpp"

namespace multiformats {

// Protocol codes of the multiaddr registry.
inline constexpr std::uint64_t P_IP4 = 0x0004;
inline constexpr std::uint64_t P_TCP = 0x0006;
inline constexpr std::uint64_t P_DCCP = 0x0021;
inline constexpr std::uint64_t P_IP6 = 0x0029;
inline constexpr std::uint64_t P_IP6ZONE = 0x002a;
inline constexpr std::uint64_t P_IPCIDR = 0x002b;
inline constexpr std::uint64_t P_DNS = 0x0035;
inline constexpr std::uint64_t P_DNS4 = 0x0036;
inline constexpr std::uint64_t P_DNS6 = 0x0037;
inline constexpr std::uint64_t P_DNSADDR = 0x0038;
inline constexpr std::uint64_t P_SCTP = 0x0084;
inline constexpr std::uint64_t P_UDP = 0x0111;
inline constexpr std::uint64_t P_P2P_WEBRTC_STAR = 0x0113;
inline constexpr std::uint64_t P_P2P_WEBRTC_DIRECT = 0x0114;
inline constexpr std::uint64_t P_P2P_STARDUST = 0x0115;
inline constexpr std::uint64_t P_WEBRTC_DIRECT = 0x0118;
inline constexpr std::uint64_t P_WEBRTC = 0x0119;
inline constexpr std::uint64_t P_P2P_CIRCUIT = 0x0122;
inline constexpr std::uint64_t P_UDT = 0x012d;
inline constexpr std::uint64_t P_UTP = 0x012e;
inline constexpr std::uint64_t P_UNIX = 0x0190;
inline constexpr std::uint64_t P_P2P = 0x01a5;  // text alias "ipfs"
inline constexpr std::uint64_t P_HTTPS = 0x01bb;
inline constexpr std::uint64_t P_ONION = 0x01bc;
inline constexpr std::uint64_t P_ONION3 = 0x01bd;
inline constexpr std::uint64_t P_GARLIC64 = 0x01be;
inline constexpr std::uint64_t P_GARLIC32 = 0x01bf;
inline constexpr std::uint64_t P_TLS = 0x01c0;
inline constexpr std::uint64_t P_SNI = 0x01c1;
inline constexpr std::uint64_t P_NOISE = 0x01c6;
inline constexpr std::uint64_t P_QUIC = 0x01cc;
inline constexpr std::uint64_t P_QUIC_V1 = 0x01cd;
inline constexpr std::uint64_t P_WEBTRANSPORT = 0x01d1;
inline constexpr std::uint64_t P_CERTHASH = 0x01d2;
inline constexpr std::uint64_t P_WS = 0x01dd;
inline constexpr std::uint64_t P_WSS = 0x01de;
inline constexpr std::uint64_t P_P2P_WEBSOCKET_STAR = 0x01df;
inline constexpr std::uint64_t P_HTTP = 0x01e0;
inline constexpr std::uint64_t P_HTTP_PATH = 0x01e1;
inline constexpr std::uint64_t P_MEMORY = 0x0309;
inline constexpr std::uint64_t P_PLAINTEXTV2 = 0x706c61;

struct Protocol {
  std::uint64_t code;
  std::string_view name;
  int size;   // value size in bits; 0: no value; -1: varint length, then the value
  bool path;  // the value is a path and takes the rest of the text
};

// The registry. ProtocolWithName also knows the alias "ipfs" (for p2p).
const Protocol* ProtocolWithName(std::string_view name);
const Protocol* ProtocolWithCode(std::uint64_t code);
std::span<const Protocol> Protocols();

class Component {
 public:
  // A component from its protocol name and value text ("" for protocols without
  // value). The error is the value's cause alone, e.g.
  // "failed to parse ip4 addr: 1.2.3" or "unknown protocol foo".
  static core::Result<Component> New(std::string_view name, std::string_view value = {});
  // A component from its protocol code and raw value bytes.
  static core::Result<Component> FromRaw(std::uint64_t code, ByteView raw);
  // "/p2p/<id>" for a non-empty identity.
  static Component P2p(const PeerId& id);

  const Protocol& Proto() const { return *proto_; }
  std::uint64_t Code() const { return proto_->code; }
  std::string_view Name() const { return proto_->name; }
  const Bytes& RawValue() const { return raw_; }
  const std::string& Value() const { return value_; }  // canonical value text

  Bytes ToBytes() const;
  std::string String() const;  // "/name" or "/name/value"

  friend bool operator==(const Component& a, const Component& b) {
    return a.proto_->code == b.proto_->code && a.raw_ == b.raw_;
  }

 private:
  friend class Multiaddr;
  Component(const Protocol* p, Bytes raw, std::string value)
      : proto_(p), raw_(std::move(raw)), value_(std::move(value)) {}
  const Protocol* proto_;
  Bytes raw_;
  std::string value_;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty multiaddr (no components)

  // Reads the text form. Errors, where %q is the Go-quoted text without its trailing
  // slashes:
  //   "failed to parse multiaddr %q: must begin with /"
  //   "failed to parse multiaddr %q: empty multiaddr"
  //   "failed to parse multiaddr %q: unknown protocol %s"
  //   "failed to parse multiaddr %q: unexpected end of multiaddr"
  //   "failed to parse multiaddr %q: invalid value %q for protocol %s: %s"
  static core::Result<Multiaddr> Parse(std::string_view text);
  // Reads the binary form; the empty buffer is an error ("empty multiaddr").
  static core::Result<Multiaddr> FromBytes(ByteView bytes);
  static Multiaddr FromComponents(std::vector<Component> components);

  std::string String() const;  // canonical text ("" when empty)
  Bytes ToBytes() const;
  const std::vector<Component>& Components() const { return components_; }
  bool Empty() const { return components_.empty(); }
  std::size_t Size() const { return components_.size(); }

  // Value text of the first component with `code`.
  std::optional<std::string> ValueForProtocol(std::uint64_t code) const;
  bool HasProtocol(std::uint64_t code) const;
  const Component* First() const { return Empty() ? nullptr : &components_.front(); }
  const Component* Last() const { return Empty() ? nullptr : &components_.back(); }

  // This address followed by `other`.
  Multiaddr Encapsulate(const Multiaddr& other) const;
  Multiaddr Encapsulate(const Component& c) const;
  // Everything before the last occurrence of `other` (as a run of whole components);
  // an unchanged copy when `other` does not occur or is empty.
  Multiaddr Decapsulate(const Multiaddr& other) const;
  // Everything before the last component with `code`; unchanged when there is none.
  Multiaddr DecapsulateCode(std::uint64_t code) const;
  // Components [begin, end).
  Multiaddr Slice(std::size_t begin, std::size_t end) const;
  std::pair<std::optional<Component>, Multiaddr> SplitFirst() const;
  std::pair<Multiaddr, std::optional<Component>> SplitLast() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.components_ == b.components_; }
  // Byte-wise order of the binary forms, for sorted containers.
  friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b) {
    return a.ToBytes() <=> b.ToBytes();
  }

 private:
  explicit Multiaddr(std::vector<Component> c) : components_(std::move(c)) {}
  std::vector<Component> components_;
};

}  // namespace multiformats

template <>
struct std::hash<multiformats::Multiaddr> {
  std::size_t operator()(const multiformats::Multiaddr& m) const noexcept {
    const auto b = m.ToBytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
