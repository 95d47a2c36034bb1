#pragma once
// Multibase texts: one prefix character naming the base, then the data in that base.
// Supported: identity (NUL), base16 ('f' lower, 'F' upper), base32 RFC 4648 ('b'/'B'
// without padding, 'c'/'C' with padding, lower/upper), base36 ('k'/'K'), base58btc
// ('z'), base64 ('m' without padding, 'M' with), base64url ('u' without padding, 'U'
// with). Decoding is bounded: every base is linear except base58 and base36, which
// are quadratic in the text length (callers bound their inputs).
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "multiformats/bytes.hpp"

namespace multiformats {

enum class Multibase : char {
  kIdentity = '\0',
  kBase16 = 'f',
  kBase16Upper = 'F',
  kBase32 = 'b',
  kBase32Upper = 'B',
  kBase32Pad = 'c',
  kBase32PadUpper = 'C',
  kBase36 = 'k',
  kBase36Upper = 'K',
  kBase58Btc = 'z',
  kBase64 = 'm',
  kBase64Pad = 'M',
  kBase64Url = 'u',
  kBase64UrlPad = 'U',
};

// The text of `data` in base `base`, prefix included.
std::string MultibaseEncode(Multibase base, ByteView data);

struct MultibaseDecoded {
  Multibase base;
  Bytes data;
};

// Errors: "cannot decode multibase for zero length string", "selected encoding not
// supported" for an unknown prefix, else the base's own error (below).
core::Result<MultibaseDecoded> MultibaseDecode(std::string_view text);

// Plain bases, without a multibase prefix. Decode errors name the offending input:
// "invalid base58 digit (%q)", "illegal base32 data at input byte %d",
// "illegal base64 data at input byte %d", "encoding/hex: invalid byte: U+%04X %q",
// "encoding/hex: odd length hex string", "invalid base36 digit (%q)".
std::string Base58btcEncode(ByteView data);
core::Result<Bytes> Base58btcDecode(std::string_view text);
std::string Base36Encode(ByteView data, bool upper = false);
core::Result<Bytes> Base36Decode(std::string_view text);  // either letter case
std::string Base32Encode(ByteView data, bool upper, bool pad);
core::Result<Bytes> Base32Decode(std::string_view text, bool upper, bool pad);  // either letter case
std::string Base64Encode(ByteView data, bool url, bool pad);
core::Result<Bytes> Base64Decode(std::string_view text, bool url, bool pad);
std::string Base16Encode(ByteView data, bool upper = false);
core::Result<Bytes> Base16Decode(std::string_view text);  // either letter case

// Base32 and base64 over a caller's alphabet (32 or 64 characters), used by address
// forms with alphabets of their own (I2P base64, onion base32).
std::string Base32EncodeWith(ByteView data, std::string_view alphabet, bool pad);
core::Result<Bytes> Base32DecodeWith(std::string_view text, std::string_view alphabet, bool pad);
std::string Base64EncodeWith(ByteView data, std::string_view alphabet, bool pad);
core::Result<Bytes> Base64DecodeWith(std::string_view text, std::string_view alphabet, bool pad);

}  // namespace multiformats
