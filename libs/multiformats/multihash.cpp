/*
 * Reads, checks and builds multihashes, and maps multicodec codes to names and back. Parsing is
 * layered: the prefix reader finds where the digest ends, the decoder adds the demand that nothing
 * follows it, and the cast and base58 readers hand back bytes only after the decoder has accepted
 * them. Building runs the other way, from a code and a digest to bytes, with a hashing step in
 * front for sha2-256.
 */
#include "multiformats/multihash.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <fmt/format.h>
#include <iterator>

#include "multiformats/multibase.hpp"
#include "multiformats/varint.hpp"

namespace multiformats {
namespace {

struct CodecEntry {
  std::uint64_t code;
  std::string_view name;
};

// Entries must be in ascending order of code, because CodecName finds them by binary search.
constexpr CodecEntry kCodecs[] = {
#include "codec_table.inc"
};

}  // namespace

core::Result<std::size_t> MultihashPrefixLength(ByteView in) {
  if (in.size() < 2) return core::Fail("multihash too short. must be >= 2 bytes");
  auto code = ReadUvarint(in);
  if (!code) return std::unexpected(code.error());
  auto len = ReadUvarint(in.subspan(code->length));
  if (!len) return std::unexpected(len.error());
  const std::size_t header = code->length + len->length;
  // Both varints were read from inside `in`, so the subtraction cannot wrap, while adding a huge
  // length to the header could. For bytes 12 20 and a 32-byte digest the header is 2, and 32 > 34
  // - 2 is false.
  if (len->value > in.size() - header)
    return core::Fail("length greater than remaining number of bytes in buffer");
  return header + static_cast<std::size_t>(len->value);
}

core::Result<DecodedMultihash> DecodeMultihash(ByteView in) {
  auto total = MultihashPrefixLength(in);
  if (!total) return std::unexpected(total.error());
  // The prefix call above has already read both varints from these bytes, so the results are used
  // unchecked.
  auto code = ReadUvarint(in);
  auto len = ReadUvarint(in.subspan(code->length));
  const std::size_t header = code->length + len->length;
  if (*total != in.size())
    return core::Fail(fmt::format("multihash length inconsistent: expected {}; got {}", len->value,
                                  in.size() - header));
  DecodedMultihash out;
  out.code = code->value;
  out.digest.assign(in.begin() + static_cast<std::ptrdiff_t>(header), in.end());
  return out;
}

core::Result<Bytes> CastMultihash(ByteView in) {
  auto decoded = DecodeMultihash(in);
  if (!decoded) return std::unexpected(decoded.error());
  return Bytes(in.begin(), in.end());
}

Bytes EncodeMultihash(std::uint64_t code, ByteView digest) {
  Bytes out;
  // The 4 spare bytes are only a size hint for the two varints; longer ones still fit by growing
  // the buffer.
  out.reserve(digest.size() + 4);
  AppendUvarint(out, code);
  AppendUvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

core::Result<Bytes> SumMultihash(std::uint64_t code, ByteView data) {
  if (code == kIdentityCode) return EncodeMultihash(code, data);
  if (code == kSha2_256Code) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return EncodeMultihash(code, digest);
  }
  return core::Fail(fmt::format("unknown multihash code {}", code));
}

std::string MultihashToB58(ByteView mh) { return Base58btcEncode(mh); }

core::Result<Bytes> MultihashFromB58(std::string_view text) {
  auto raw = Base58btcDecode(text);
  // The base58 cause is replaced by one fixed text, while errors from CastMultihash pass through
  // unchanged.
  if (!raw) return core::Fail("input isn't valid multihash");
  return CastMultihash(*raw);
}

std::string CodecName(std::uint64_t code) {
  auto it = std::lower_bound(std::begin(kCodecs), std::end(kCodecs), code,
                             [](const CodecEntry& e, std::uint64_t c) { return e.code < c; });
  if (it != std::end(kCodecs) && it->code == code) return std::string(it->name);
  return fmt::format("Code({})", code);
}

// Scans linearly, since the table is ordered by code and not by name.
std::optional<std::uint64_t> CodecByName(std::string_view name) {
  for (const auto& e : kCodecs)
    if (e.name == name) return e.code;
  return std::nullopt;
}

}  // namespace multiformats
