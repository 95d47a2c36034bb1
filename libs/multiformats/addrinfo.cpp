#include "multiformats/addrinfo.hpp"

#include <algorithm>

namespace multiformats {

std::string AddrInfo::String() const {
  std::string out = "{" + ID.ToBase58() + ": [";
  for (std::size_t i = 0; i < Addrs.size(); ++i) {
    if (i) out.push_back(' ');
    out += Addrs[i].String();
  }
  return out + "]}";
}

bool EndsWithP2p(const Multiaddr& addr) { return !addr.Empty() && addr.Last()->Code() == P_P2P; }

std::pair<Multiaddr, PeerId> SplitP2p(const Multiaddr& addr) {
  if (!EndsWithP2p(addr)) return {addr, PeerId()};
  auto [rest, last] = addr.SplitLast();
  // The component's bytes were checked to be one multihash when it was made.
  return {std::move(rest), *PeerId::FromBytes(last->RawValue())};
}

core::Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& addr) {
  auto [transport, id] = SplitP2p(addr);
  if (id.Empty()) return core::Fail("invalid p2p multiaddr");
  AddrInfo info{std::move(id), {}};
  if (!transport.Empty()) info.Addrs.push_back(std::move(transport));
  return info;
}

core::Result<AddrInfo> AddrInfoFromString(std::string_view text) {
  auto addr = Multiaddr::Parse(text);
  if (!addr) return std::unexpected(addr.error());
  return AddrInfoFromP2pAddr(*addr);
}

core::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs) {
  std::vector<AddrInfo> out;
  for (const auto& addr : addrs) {
    auto info = AddrInfoFromP2pAddr(addr);
    if (!info) return std::unexpected(info.error());
    auto it = std::find_if(out.begin(), out.end(), [&](const AddrInfo& r) { return r.ID == info->ID; });
    if (it == out.end()) {
      out.push_back(std::move(*info));
    } else {
      it->Addrs.insert(it->Addrs.end(), info->Addrs.begin(), info->Addrs.end());
    }
  }
  return out;
}

core::Result<AddrInfo> AddrInfoFromTexts(const std::optional<std::string>& id, std::span<const std::string> addrs) {
  AddrInfo info;
  if (id) {
    auto parsed = PeerId::Decode(*id);
    if (!parsed) return std::unexpected(parsed.error());
    info.ID = std::move(*parsed);
  }
  info.Addrs.reserve(addrs.size());
  for (const auto& text : addrs) {
    auto addr = Multiaddr::Parse(text);
    if (!addr) return std::unexpected(addr.error());
    info.Addrs.push_back(std::move(*addr));
  }
  return info;
}

namespace {

// A JSON string as Go's encoding/json writes it, HTML-safe.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copied when valid, U+FFFD otherwise; U+2028 and U+2029 escaped.
    std::size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    char32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xc0) == 0x80;
      cp = cp << 6 | (b & 0x3f);
    }
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

std::string AddrInfoToJson(const AddrInfo& info) {
  std::string out = "{\"Addrs\":[";
  for (std::size_t i = 0; i < info.Addrs.size(); ++i) {
    if (i) out.push_back(',');
    AppendJsonString(out, info.Addrs[i].String());
  }
  out += "],\"ID\":";
  AppendJsonString(out, info.ID.ToBase58());
  out.push_back('}');
  return out;
}

std::vector<Multiaddr> AddrInfoToP2pAddrs(const AddrInfo& info) {
  if (info.ID.Empty()) return {};
  const Component p2p = Component::P2p(info.ID);
  if (info.Addrs.empty()) return {Multiaddr::FromComponents({p2p})};
  std::vector<Multiaddr> out;
  out.reserve(info.Addrs.size());
  for (const auto& a : info.Addrs) out.push_back(a.Encapsulate(p2p));
  return out;
}

}  // namespace multiformats
