/*
 * Converts content identifiers between text, bytes and object form. Decode turns a text into
 * bytes, by plain base58 for the 46-character "Qm" form and by multibase otherwise, and hands them
 * to FromBytes, which checks version and length and fills the fields. Encode goes the other way,
 * through ToBytes for version 1. A step that fails returns at once with its cause wrapped as
 * "invalid cid".
 */
#include "multiformats/cid.hpp"

#include <fmt/format.h>

#include "multiformats/multihash.hpp"
#include "multiformats/varint.hpp"

namespace multiformats {
namespace {

core::Error InvalidCid(const core::Error& cause) { return core::Error::Wrap("invalid cid", cause); }
core::Error InvalidCid(std::string text) { return InvalidCid(core::Error(std::move(text))); }

}  // namespace

Cid Cid::V1(std::uint64_t codec, Bytes multihash) {
  Cid c;
  c.version_ = 1;
  c.codec_ = codec;
  c.multihash_ = std::move(multihash);
  return c;
}

core::Result<Cid> Cid::FromBytes(ByteView data) {
  Cid c;
  // This test has to come first: the leading 0x12 of a bare multihash would otherwise be read as
  // version 18. The bytes 12 20 aa enter here and fail on length.
  if (data.size() > 2 && data[0] == kSha2_256Code && data[1] == 32) {
    // Version 0: a bare sha2-256 multihash.
    if (data.size() < 34) return core::Fail(InvalidCid("not enough bytes for cid v0"));
    if (data.size() > 34)
      return core::Fail(InvalidCid("trailing bytes in data buffer passed to cid Cast"));
    c.version_ = 0;
    c.codec_ = kCodecDagPb;
    c.multihash_.assign(data.begin(), data.end());
    return c;
  }
  auto version = ReadUvarint(data);
  if (!version) return core::Fail(InvalidCid(version.error()));
  if (version->value != 1)
    return core::Fail(InvalidCid(fmt::format("expected 1 as the cid version number, got: {}", version->value)));
  auto codec = ReadUvarint(data.subspan(version->length));
  if (!codec) return core::Fail(InvalidCid(codec.error()));
  const ByteView mh = data.subspan(version->length + codec->length);
  // The multihash must fill the rest exactly. In 01 55 00 01 00 00 it starts at 00 01 and covers 3
  // bytes, but 4 are left.
  auto mh_len = MultihashPrefixLength(mh);
  if (!mh_len) return core::Fail(InvalidCid(mh_len.error()));
  if (*mh_len != mh.size())
    return core::Fail(InvalidCid("trailing bytes in data buffer passed to cid Cast"));
  c.version_ = 1;
  c.codec_ = codec->value;
  c.multihash_.assign(mh.begin(), mh.end());
  return c;
}

core::Result<Cid> Cid::Decode(std::string_view text) {
  if (text.size() < 2) return core::Fail(InvalidCid("cid too short"));
  // The 34 bytes of version 0 carry no multibase prefix in text, so they must be picked out before
  // MultibaseDecode sees them.
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto mh = MultihashFromB58(text);
    if (!mh) return core::Fail(InvalidCid(mh.error()));
    auto dm = DecodeMultihash(*mh);
    if (dm->code != kSha2_256Code || dm->digest.size() != 32)
      return core::Fail(InvalidCid(fmt::format("invalid hash for cidv0 {}-{}", dm->code, dm->digest.size())));
    return FromBytes(*mh);
  }
  auto decoded = MultibaseDecode(text);
  if (!decoded) return core::Fail(InvalidCid(decoded.error()));
  return FromBytes(decoded->data);
}

Bytes Cid::ToBytes() const {
  if (version_ == 0) return multihash_;
  Bytes out;
  AppendUvarint(out, version_);
  AppendUvarint(out, codec_);
  out.insert(out.end(), multihash_.begin(), multihash_.end());
  return out;
}

std::string Cid::String() const { return Encode(Multibase::kBase32); }

std::string Cid::Encode(Multibase base) const {
  if (version_ == 0) return Base58btcEncode(multihash_);
  return MultibaseEncode(base, ToBytes());
}

}  // namespace multiformats
