#pragma once
// Signed envelopes and peer records, as identify's signedPeerRecord carries them.
//
// An envelope holds a payload of a stated type together with the public key that signed
// it. The signature covers, each preceded by its length as an unsigned varint, the
// domain text, the payload type and the payload, so a signature made for one domain is
// never valid in another.
//
// Contracts:
//  - OpenEnvelope returns the envelope only when its key parses and its signature holds
//    for the given domain; every other input is a clear error. Inputs longer than
//    kMaxEnvelope are refused before parsing.
//  - OpenPeerRecord additionally checks the payload type and that the record's peer ID is
//    the ID of the signing key. A record that opened is remembered by its exact bytes (a
//    bounded set shared by all threads), so that a peer's repeated record is checked once.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p::crypto {

// Largest marshalled envelope we read (identify messages are bounded by a few KB).
inline constexpr std::size_t kMaxEnvelope = 64 * 1024;

struct Envelope {
  PublicKey public_key;
  std::vector<std::uint8_t> payload_type;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> signature;
};

// The marshalled envelope of `payload`, signed by `key` for `domain`.
core::Result<std::vector<std::uint8_t>> SealEnvelope(const KeyPair& key, std::string_view domain,
                                                     std::span<const std::uint8_t> payload_type,
                                                     std::span<const std::uint8_t> payload);
// Parses a marshalled envelope and verifies its signature for `domain`.
core::Result<Envelope> OpenEnvelope(std::span<const std::uint8_t> bytes, std::string_view domain);

// Domain and payload type of peer records (the multicodec libp2p-peer-record, 0x0301, as
// the two bytes that libp2p implementations put on the wire).
inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr std::array<std::uint8_t, 2> kPeerRecordPayloadType = {0x03, 0x01};

struct PeerRecord {
  PeerIdBytes peer_id;
  std::uint64_t seq = 0;
  // Binary multiaddresses.
  std::vector<std::vector<std::uint8_t>> addrs;
};

// The signed envelope of a peer record of `key`'s peer listing `addrs`. Sequence numbers
// must grow between records of one peer; callers usually pass the current time in
// nanoseconds since the epoch.
core::Result<std::vector<std::uint8_t>> SealPeerRecord(const KeyPair& key, std::uint64_t seq,
                                                       const std::vector<std::vector<std::uint8_t>>& addrs);
// Opens and verifies a signed peer record.
core::Result<PeerRecord> OpenPeerRecord(std::span<const std::uint8_t> envelope);

}  // namespace p2p::crypto
