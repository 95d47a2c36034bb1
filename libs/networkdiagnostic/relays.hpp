#pragma once
// The relay list that the origin server publishes at /debug/relays, and its reader.
//
// The list is one JSON value: an array of relay objects, or null for an empty list.
//
//   [{"country": "DE",
//     "AddrInfo": {"ID": "12D3Koo...", "Addrs": ["/ip4/192.0.2.7/udp/4001/quic-v1"]}}]
//
// Reading rules (those of Go's encoding/json decoder reading into []QrlRelay, whose
// error texts the reader reproduces):
//  - Only the first complete JSON value counts; whatever follows it is ignored, even
//    bytes that are not JSON, and never waited for.
//  - Keys match a field exactly first, else case-insensitively with Unicode simple case
//    folding ("Country", "COUNTRY", "id", "addrs" are read). Other keys are ignored.
//  - A later duplicate key wins; a second "AddrInfo" replaces the whole record, also
//    when it is null. A null "country" leaves the field as it was.
//  - "AddrInfo" missing or null: empty identity, no addresses. Inside it, "ID" missing:
//    empty identity; "Addrs" missing or null: no addresses. A null array element: a relay
//    with all fields empty. An "ID" that is present but empty or null does not parse.
//  - Identities and addresses are parsed while reading; a wrong JSON type anywhere makes
//    the whole list unreadable.
//
// Errors:
//   "EOF"                           the body is empty or white space only
//   "unexpected EOF"                the body ends inside the value
//   "invalid character 'x' looking for beginning of value" and the other syntax
//                                   errors of Go's scanner
//   "json: cannot unmarshal number into Go struct field QrlRelay.country of type string"
//                                   and the other type errors
//   "failed to parse peer ID: ..." / "can't convert CID of type ..." (multiformats)
//   "failed to parse multiaddr %q: ..." (multiformats)
//   "relay list too long: more than 1024 relays"
//
// Bounds: nesting deeper than kMaxJsonDepth is a syntax error (as in Go); work and
// memory are linear in the body's size; at most kMaxRelays relays.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "multiformats/addrinfo.hpp"

namespace networkdiagnostic {

struct QrlRelay {
  std::string Country;                // "country": read, never used
  multiformats::AddrInfo AddrInfo;    // "AddrInfo": the relay's identity and addresses

  friend bool operator==(const QrlRelay&, const QrlRelay&) = default;
};

// Nesting limit of the JSON reader, Go's: deeper input is a syntax error
// ("invalid character '[' exceeded max depth").
inline constexpr std::size_t kMaxJsonDepth = json::kMaxDepth;

// Each relay becomes one concurrent connect attempt of the probe; a list this long is
// far beyond any real relay fleet and would only turn the probe into a flood.
inline constexpr std::size_t kMaxRelays = 1024;

// Reads the relay list as the body arrives. Feed the body's pieces in order while Feed
// returns true; false means that the first JSON value has ended (or cannot be a value:
// a syntax error) and no later byte is needed. Finish then gives the list or the error;
// called while Feed still wanted more, it treats the body as ended there ("EOF",
// "unexpected EOF"). Holds at most the bytes of the first value. Pure; never throws.
class RelayListReader {
 public:
  RelayListReader();
  ~RelayListReader();
  RelayListReader(const RelayListReader&) = delete;
  RelayListReader& operator=(const RelayListReader&) = delete;

  bool Feed(std::string_view piece);
  core::Result<std::vector<QrlRelay>> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the relay list from a whole body. Pure; never throws.
core::Result<std::vector<QrlRelay>> ReadRelayList(std::string_view body);

}  // namespace networkdiagnostic
