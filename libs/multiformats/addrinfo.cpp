/*
 * Converts peer records, each an identity with its addresses, to and from p2p multiaddresses,
 * plain texts and JSON. On the multiaddress side SplitP2p separates the identity from the
 * transport part, and AddrInfosFromP2pAddrs merges the results by identity. On the JSON side
 * DecodeAddrInfoJson first collects the texts and then lets AddrInfoFromTexts parse the addresses,
 * so the caller's record changes only once everything has succeeded.
 */
#include "multiformats/addrinfo.hpp"

#include <algorithm>

#include "json/writer.hpp"

namespace multiformats {

std::string AddrInfo::String() const {
  std::string out = "{" + ID.ToBase58() + ": [";
  for (std::size_t i = 0; i < Addrs.size(); ++i) {
    if (i) out.push_back(' ');
    out += Addrs[i].String();
  }
  return out + "]}";
}

// The emptiness test comes first because Last() is dereferenced and an empty address has no last
// component.
bool EndsWithP2p(const Multiaddr& addr) { return !addr.Empty() && addr.Last()->Code() == P_P2P; }

// An empty identity in the result tells callers that there was no p2p component. An address that
// is only "/p2p/<id>" gives an empty transport part instead.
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
  // A bare "/p2p/<id>" leaves the list empty instead of adding an empty address.
  if (!transport.Empty()) info.Addrs.push_back(std::move(transport));
  return info;
}

core::Result<AddrInfo> AddrInfoFromString(std::string_view text) {
  auto addr = Multiaddr::Parse(text);
  if (!addr) return std::unexpected(addr.error());
  return AddrInfoFromP2pAddr(*addr);
}

// The inputs A/p2p/X, B/p2p/Y, C/p2p/X give X with [A, C], then Y with [B]. One bad address fails
// the whole call, and the groups built so far are dropped.
core::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs) {
  std::vector<AddrInfo> out;
  for (const auto& addr : addrs) {
    auto info = AddrInfoFromP2pAddr(addr);
    if (!info) return std::unexpected(info.error());
    // A linear search over the records keeps them in order of first appearance without a second
    // index; its cost grows with the number of distinct identities.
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
  // A missing key skips decoding and keeps the empty identity, while an empty text is still handed
  // to PeerId::Decode.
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

constexpr std::string_view kRecordType = "peer.addrInfoJson";
constexpr std::string_view kHelperStruct = "addrInfoJson";

}  // namespace

std::optional<json::DecodeError> DecodeAddrInfoJson(std::string_view value, AddrInfo& out) {
  json::Cursor cur(value);
  const char c = cur.Peek();
  // In a checked value the first character settles the type, so 'n' can only be null.
  if (c == 'n') {
    out = AddrInfo{};
    return std::nullopt;
  }
  if (c != '{') return json::TypeError(cur.Kind(), std::string(kRecordType));

  static constexpr std::string_view kFields[] = {"ID", "Addrs"};
  std::optional<std::string> id;
  std::vector<std::string> addrs;
  std::optional<json::DecodeError> saved;  // the first type error; decoding goes on after it
  auto save = [&](json::DecodeError e) {
    if (!saved) saved = std::move(e);
  };

  cur.Expect('{');
  if (!cur.TakeIf('}')) {
    do {
      const std::string key = cur.String();
      cur.Expect(':');
      // The result is an index into kFields, so the case numbers must follow the order of that
      // array; other keys reach the default and are skipped.
      switch (json::MatchField(key, kFields)) {
        case 0: {  // "ID": a text, decoded at once; null reads as the empty text
          const char v = cur.Peek();
          if (v != '"' && v != 'n') {
            // Type errors inside the ID's own decoder carry no context of their own; the
            // record's decoder adds its struct and field.
            return json::TypeError(cur.Kind(), "string", std::string(kHelperStruct), "ID");
          }
          std::string text;
          if (v == '"') {
            text = cur.String();
          } else {
            cur.Skip();
          }
          // Decoded here only to check it, as AddrInfoFromTexts parses the kept text again later.
          // Checking at once lets a bad identity win over a type error saved from an earlier
          // "Addrs".
          auto pid = PeerId::Decode(text);
          if (!pid) return json::OtherError(pid.error());
          id = std::move(text);
          break;
        }
        case 1: {  // "Addrs": array of texts; null clears
          const char v = cur.Peek();
          if (v == 'n') {
            cur.Skip();
            addrs.clear();
          } else if (v != '[') {
            save(json::TypeError(cur.Kind(), "[]string", std::string(kHelperStruct), "Addrs"));
            // The wrong value must still be consumed, or the cursor would not stand at the next
            // comma or brace.
            cur.Skip();
          } else {
            // Elements are decoded into the existing slots, as Go reuses a slice's
            // backing array: a null element leaves what a previous "Addrs" put there.
            cur.Expect('[');
            std::size_t n = 0;
            if (!cur.TakeIf(']')) {
              do {
                // Grows the list only past the slots already there: after ["a","b"], a second
                // "Addrs" of [null,"c"] keeps "a" in slot 0 and puts "c" in slot 1.
                if (n >= addrs.size()) addrs.emplace_back();
                const char e = cur.Peek();
                if (e == '"') {
                  addrs[n] = cur.String();
                } else {
                  if (e != 'n') save(json::TypeError(cur.Kind(), "string", std::string(kHelperStruct), "Addrs"));
                  cur.Skip();
                }
                ++n;
              } while (cur.TakeIf(','));
              cur.Expect(']');
            }
            // Cuts off slots left from a longer earlier "Addrs"; an empty array leaves none.
            addrs.resize(n);
          }
          break;
        }
        default: cur.Skip(); break;
      }
    } while (cur.TakeIf(','));
    cur.Expect('}');
  }
  // Tested only after the whole object is read and before any address is parsed, so a type error
  // wins over an address that does not parse.
  if (saved) return saved;

  auto info = AddrInfoFromTexts(id, addrs);
  if (!info) return json::OtherError(info.error());
  out = std::move(*info);
  return std::nullopt;
}

core::Result<AddrInfo> AddrInfoFromJson(std::string_view text) {
  // Has to come first, because the decoder expects exactly one complete value that has already
  // been checked.
  auto value = json::FirstValue(text);
  if (!value) return std::unexpected(value.error());
  AddrInfo info;
  if (auto err = DecodeAddrInfoJson(*value, info)) return std::unexpected(err->ToError());
  return info;
}

std::string AddrInfoToJson(const AddrInfo& info) {
  std::string out = "{\"Addrs\":[";
  for (std::size_t i = 0; i < info.Addrs.size(); ++i) {
    if (i) out.push_back(',');
    // Relies on the default HTML-safe escaping, which the go-libp2p form uses; kMinimal would give
    // different bytes for <, > and &.
    json::AppendString(out, info.Addrs[i].String());
  }
  out += "],\"ID\":";
  json::AppendString(out, info.ID.ToBase58());
  out.push_back('}');
  return out;
}

std::vector<Multiaddr> AddrInfoToP2pAddrs(const AddrInfo& info) {
  if (info.ID.Empty()) return {};
  const Component p2p = Component::P2p(info.ID);
  // The bare component keeps the identity, and AddrInfosFromP2pAddrs reads it back as a record
  // without addresses.
  if (info.Addrs.empty()) return {Multiaddr::FromComponents({p2p})};
  std::vector<Multiaddr> out;
  out.reserve(info.Addrs.size());
  for (const auto& a : info.Addrs) out.push_back(a.Encapsulate(p2p));
  return out;
}

}  // namespace multiformats
