/*
 * Converts between binary multiaddresses and component lists, and on top of that between TCP
 * multiaddresses and endpoints or dial targets. A multiaddress is a run of varint protocol codes,
 * each followed by a value whose length comes from one size table that splitting and joining
 * share. Splitting enforces those sizes, and the TCP target reader relies on that when it indexes
 * into values. The IP classification helpers first turn IPv4-mapped IPv6 addresses into IPv4, so
 * both spellings of an address get the same answer.
 */
#include "p2p/host/maddr.hpp"

#include <cstring>

namespace p2p {
namespace {

// Unsigned varint as multiformats defines it: at most 9 bytes, minimal encoding.
std::optional<std::uint64_t> ReadUvarint(ByteSpan b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    // pos moves forward even when the read fails, so callers give up on the whole input after
    // nullopt.
    if (pos >= b.size()) return std::nullopt;
    std::uint8_t c = b[pos++];
    v |= std::uint64_t(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) {
      // A final zero byte adds no bits: 0x80 0x00 would be a second spelling of 0. Refusing it
      // leaves one encoding per number.
      if (c == 0 && i > 0) return std::nullopt;  // not minimal
      return v;
    }
  }
  return std::nullopt;
}

void PutUvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Fixed value size of a code, -1 for length-prefixed values, nullopt for unknown codes.
std::optional<int> ValueSize(std::uint64_t code) {
  // A code added to mcode needs a case here too, or SplitMultiaddr rejects every address that
  // contains it.
  switch (code) {
    case mcode::kIp4: return 4;
    case mcode::kIp6: return 16;
    case mcode::kTcp:
    case mcode::kUdp: return 2;
    case mcode::kIp6Zone:
    case mcode::kDns:
    case mcode::kDns4:
    case mcode::kDns6:
    case mcode::kDnsAddr:
    case mcode::kP2p:
    case mcode::kSni:
    case mcode::kCertHash: return -1;
    case mcode::kP2pCircuit:
    case mcode::kTls:
    case mcode::kQuicV1:
    case mcode::kWebTransport:
    case mcode::kWs:
    case mcode::kWss: return 0;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<MaComponent>> SplitMultiaddr(ByteSpan b) {
  std::vector<MaComponent> out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    auto code = ReadUvarint(b, pos);
    if (!code) return std::nullopt;
    auto size = ValueSize(*code);
    if (!size) return std::nullopt;
    std::size_t n = 0;
    if (*size >= 0) {
      n = static_cast<std::size_t>(*size);
    } else {
      auto len = ReadUvarint(b, pos);
      // Comparing as 64-bit values first keeps a huge length from being cut down by the cast to
      // size_t.
      if (!len || *len > b.size()) return std::nullopt;
      n = static_cast<std::size_t>(*len);
    }
    // pos never passes b.size(), so the subtraction cannot wrap as pos + n could.
    if (b.size() - pos < n) return std::nullopt;
    out.push_back({*code, Bytes(b.begin() + pos, b.begin() + pos + n)});
    pos += n;
  }
  return out;
}

Bytes JoinMultiaddr(const std::vector<MaComponent>& comps) {
  Bytes out;
  for (const auto& c : comps) {
    PutUvarint(out, c.code);
    auto size = ValueSize(c.code);
    // Only variable-size values get a length prefix. Fixed-size ones are written as they are, so
    // the caller must supply exactly the bytes the table expects, or the result will not split
    // again.
    if (size && *size < 0) PutUvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::optional<TcpTarget> TcpTargetOf(ByteSpan bytes) {
  auto comps = SplitMultiaddr(bytes);
  // Exactly two components are required, so an address with a trailing /p2p/ or /ws is not a
  // match; the caller has to strip a peer ID first.
  if (!comps || comps->size() != 2 || (*comps)[1].code != mcode::kTcp) return std::nullopt;
  const auto& host = (*comps)[0];
  TcpTarget t;
  const auto& pv = (*comps)[1].value;
  // Ports are big-endian: 0f a1 gives 0x0fa1 = 4001. SplitMultiaddr has already ensured two bytes
  // here, and 4 or 16 for the IP copies below.
  t.port = static_cast<std::uint16_t>(pv[0] << 8 | pv[1]);
  switch (host.code) {
    case mcode::kIp4: {
      boost::asio::ip::address_v4::bytes_type a;
      std::memcpy(a.data(), host.value.data(), 4);
      t.ip = boost::asio::ip::address_v4(a);
      break;
    }
    case mcode::kIp6: {
      boost::asio::ip::address_v6::bytes_type a;
      std::memcpy(a.data(), host.value.data(), 16);
      t.ip = boost::asio::ip::address_v6(a);
      break;
    }
    case mcode::kDns:
    case mcode::kDns4:
    case mcode::kDns6:
      t.kind = host.code == mcode::kDns ? TcpTarget::Kind::kDns
               : host.code == mcode::kDns4 ? TcpTarget::Kind::kDns4
                                           : TcpTarget::Kind::kDns6;
      t.host.assign(host.value.begin(), host.value.end());
      // 253 characters is the longest a DNS name can be in text form.
      if (t.host.empty() || t.host.size() > 253) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return t;
}

Bytes TcpMultiaddr(const boost::asio::ip::tcp::endpoint& ep) {
  std::vector<MaComponent> comps;
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; unmapping makes these come out as
  // /ip4 instead of /ip6.
  auto ip = Unmap(ep.address());
  if (ip.is_v4()) {
    auto a = ip.to_v4().to_bytes();
    comps.push_back({mcode::kIp4, Bytes(a.begin(), a.end())});
  } else {
    auto a = ip.to_v6().to_bytes();
    comps.push_back({mcode::kIp6, Bytes(a.begin(), a.end())});
  }
  comps.push_back({mcode::kTcp, Bytes{static_cast<std::uint8_t>(ep.port() >> 8), static_cast<std::uint8_t>(ep.port())}});
  return JoinMultiaddr(comps);
}

boost::asio::ip::address Unmap(const boost::asio::ip::address& ip) {
  // The mapped test must come first, since make_address_v4 throws for an IPv6 address that is not
  // IPv4-mapped.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

bool IsLoopbackIp(const boost::asio::ip::address& in) {
  auto ip = Unmap(in);
  return ip.is_loopback();
}

bool IsPrivateIp(const boost::asio::ip::address& in) {
  auto ip = Unmap(in);
  if (ip.is_loopback()) return true;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    // The masks pick ranges inside the second octet: & 0xf0 == 16 accepts 172.16 to 172.31, and &
    // 0xc0 == 64 accepts 100.64 to 100.127.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  auto b = ip.to_v6().to_bytes();
  // The first test matches fc00::/7, so both fc and fd prefixes; the second matches link-local
  // fe80::/10, from fe80 to febf.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace p2p
