#include "multiformats/peer.hpp"

#include "multiformats/cid.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/quote.hpp"

namespace multiformats {

namespace detail {

PeerTextResult DecodePeerText(std::string_view text) {
  PeerTextResult r;
  if (text.starts_with("Qm") || text.starts_with("1")) {
    auto mh = MultihashFromB58(text);
    if (!mh) {
      r.kind = PeerTextError::kDecode;
      r.cause = mh.error().Text();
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
  if (cid->Codec() != kCodecLibp2pKey) {
    r.kind = PeerTextError::kCodec;
    r.codec = cid->Codec();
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
  auto mh = CastMultihash(multihash);
  if (!mh) return std::unexpected(mh.error());
  return PeerId(std::move(*mh));
}

PeerId PeerId::FromPublicKey(ByteView serialized_key) {
  const std::uint64_t code = serialized_key.size() <= kMaxInlineKeyLength ? kIdentityCode : kSha2_256Code;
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
  if (!dm || dm->code != kIdentityCode) return std::nullopt;
  return std::move(dm->digest);
}

bool PeerId::MatchesPublicKey(ByteView serialized_key) const {
  return !Empty() && FromPublicKey(serialized_key) == *this;
}

}  // namespace multiformats
