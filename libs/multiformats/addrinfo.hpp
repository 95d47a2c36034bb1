#pragma once
// Peer address records: a peer identity and its transport addresses, and the
// conversions between records and "/…/p2p/<id>" multiaddresses.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"

namespace multiformats {

struct AddrInfo {
  PeerId ID;
  std::vector<Multiaddr> Addrs;

  // "{<base58 id>: [<addr> <addr>]}".
  std::string String() const;
  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

// True when the last component is p2p.
bool EndsWithP2p(const Multiaddr& addr);

// Splits off a trailing p2p component: (transport part, identity). Without one, the
// whole address and the empty identity.
std::pair<Multiaddr, PeerId> SplitP2p(const Multiaddr& addr);

// A record from an address whose last component is p2p; the part before it (if any)
// is the one address. Otherwise "invalid p2p multiaddr".
core::Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& addr);
// The same from text; a text that does not parse gives the parse error.
core::Result<AddrInfo> AddrInfoFromString(std::string_view text);

// Groups addresses that each end with p2p into one record per identity, records in
// the order their identity first appears, addresses in input order. An address that
// is only "/p2p/<id>" makes the record exist without adding an address. An address
// without a trailing p2p component gives "invalid p2p multiaddr".
core::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs);

// A record from the texts of its JSON form: `id` is the "ID" text (nullopt when the
// key is missing, which gives the empty identity; a JSON null reads as ""), `addrs`
// the "Addrs" texts in order. The first text that does not parse gives its error:
// the peer-ID errors of PeerId::Decode, the multiaddr errors of Multiaddr::Parse.
core::Result<AddrInfo> AddrInfoFromTexts(const std::optional<std::string>& id, std::span<const std::string> addrs);

// The JSON form as go-libp2p writes it: {"Addrs":["/ip4/…",…],"ID":"Qm…"}, keys in
// this order, the identity in base58btc, texts escaped as encoding/json does (<, >
// and & as \u003c, \u003e, \u0026).
std::string AddrInfoToJson(const AddrInfo& info);

// Reads the JSON form from `value`, one complete JSON value checked by json::ValueReader,
// as go-libp2p's record decodes itself: into a helper {ID, Addrs []string} (keys matched
// exactly, else case-insensitively; others ignored; a later duplicate wins; a null
// element of "Addrs" keeps what an earlier "Addrs" put in its slot), then the texts
// parsed as AddrInfoFromTexts does. null reads as the empty record. On success `out` is
// replaced; on error it is left alone. A type mismatch comes back as a type error of the
// helper (type "peer.addrInfoJson" for the value itself, struct "addrInfoJson" inside),
// for a caller to attribute to its own field as Go does; the first type error is
// reported, unless an identity that does not parse comes first.
std::optional<json::DecodeError> DecodeAddrInfoJson(std::string_view value, AddrInfo& out);

// The record from a JSON text: its first value, syntax and types checked as above.
core::Result<AddrInfo> AddrInfoFromJson(std::string_view text);

// Every address of the record with "/p2p/<id>" appended; just "/p2p/<id>" when the
// record has no address. Empty for the empty identity.
std::vector<Multiaddr> AddrInfoToP2pAddrs(const AddrInfo& info);

}  // namespace multiformats
