/*
 * Turns texts, multihash bytes and public keys into peer identities, and identities back into text
 * or an inlined key. Texts and raw bytes must pass one shared multihash check before a PeerId is
 * built, while a key has its multihash derived directly. Text decoding reports the kind of failure
 * and its cause separately, and PeerId::Decode puts its own wording around them.
 */
#include "multiformats/peer.hpp"

#include <fmt/format.h>

#include "multiformats/cid.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/quote.hpp"

namespace multiformats {

namespace detail {

core::Status CheckPeerMultihash(ByteView multihash) {
  auto dm = DecodeMultihash(multihash);
  if (!dm) return std::unexpected(dm.error());
  // Identity multihashes pass with a digest of any length, so the length test below concerns
  // sha2-256 alone.
  if (dm->code == kIdentityCode) return {};
  if (dm->code != kSha2_256Code)
    return core::Fail("multihash of type " + Quote(CodecName(dm->code)) + " is not a peer ID");
  if (dm->digest.size() != 32)
    return core::Fail(fmt::format("sha2-256 peer ID digest must be 32 bytes, got {}", dm->digest.size()));
  return {};
}

PeerTextResult DecodePeerText(std::string_view text) {
  PeerTextResult r;
  // Texts with these starts never fall back to the CID decoder, so a damaged "Qm..." text reports
  // its base58 or multihash error. Everything else, the empty text included, is tried as a CID.
  if (text.starts_with("Qm") || text.starts_with("1")) {
    auto mh = MultihashFromB58(text);
    if (!mh) {
      r.kind = PeerTextError::kDecode;
      r.cause = mh.error().Text();
    } else if (auto ok = CheckPeerMultihash(*mh); !ok) {
      r.kind = PeerTextError::kDecode;
      r.cause = ok.error().Text();
    } else {
      r.multihash = std::move(*mh);
    }
    return r;
  }
  auto cid = Cid::Decode(text);
  if (!cid) {
    r.kind = PeerTextError::kDecode;
    r.cause = cid.error().Text();
    return r;
  }
  // The codec is tested before the hash, so a CID that fails both tests is reported as having the
  // wrong codec.
  if (cid->Codec() != kCodecLibp2pKey) {
    r.kind = PeerTextError::kCodec;
    r.codec = cid->Codec();
    return r;
  }
  if (auto ok = CheckPeerMultihash(cid->Hash()); !ok) {
    r.kind = PeerTextError::kDecode;
    r.cause = ok.error().Text();
    return r;
  }
  r.multihash = cid->Hash();
  return r;
}

}  // namespace detail

core::Result<PeerId> PeerId::Decode(std::string_view text) {
  auto r = detail::DecodePeerText(text);
  switch (r.kind) {
    case detail::PeerTextError::kDecode:
      return core::Fail("failed to parse peer ID: " + r.cause);
    case detail::PeerTextError::kCodec:
      return core::Fail("can't convert CID of type " + Quote(CodecName(r.codec)) + " to a peer ID");
    case detail::PeerTextError::kNone:
      break;
  }
  return PeerId(std::move(r.multihash));
}

core::Result<PeerId> PeerId::FromBytes(ByteView multihash) {
  if (auto ok = detail::CheckPeerMultihash(multihash); !ok) return std::unexpected(ok.error());
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

PeerId PeerId::FromPublicKey(ByteView serialized_key) {
  // The limit is inclusive. A 36-byte serialized Ed25519 key is inlined and gives 38 bytes, 00 24
  // and the key; a longer RSA key gives the 34 bytes of a sha2-256 multihash.
  const std::uint64_t code = serialized_key.size() <= kMaxInlineKeyLength ? kIdentityCode : kSha2_256Code;
  // Dereferencing without a check relies on SumMultihash handling both of these codes; it fails
  // only for others.
  return PeerId(*SumMultihash(code, serialized_key));
}

core::Status PeerId::Validate() const {
  if (Empty()) return core::Fail("empty peer ID");
  return {};
}

std::string PeerId::ToBase58() const { return Base58btcEncode(mh_); }

std::string PeerId::ToCid(Multibase base) const { return Cid::V1(kCodecLibp2pKey, mh_).Encode(base); }

std::optional<Bytes> PeerId::InlinedPublicKey() const {
  auto dm = DecodeMultihash(mh_);
  // The empty identity also ends here, because decoding fails on fewer than 2 bytes.
  if (!dm || dm->code != kIdentityCode) return std::nullopt;
  return std::move(dm->digest);
}

bool PeerId::MatchesPublicKey(ByteView serialized_key) const {
  // Deriving the identity again works for hashed keys too, where the key cannot be read back from
  // the multihash.
  return !Empty() && FromPublicKey(serialized_key) == *this;
}

}  // namespace multiformats
