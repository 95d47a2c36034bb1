/*
 * Converts bytes to and from text in the multibase bases, with or without the prefix character.
 * MultibaseEncode and MultibaseDecode switch on that prefix and hand the rest to the plain
 * functions, which sit on two engines. Base58 and base36 treat the whole input as one big number,
 * so each input element updates the digits already produced, while base32 and base64 stream bits
 * through a small accumulator; base16 has its own loops. Decoders turn characters into digit
 * values through a 256-entry table and return an error at the first problem they detect, never
 * partial output.
 */
#include "multiformats/multibase.hpp"

#include <array>
#include <fmt/format.h>

namespace multiformats {
namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase36Lower = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase36Upper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A byte as Go prints it with %q applied to a single character: 'c' or '\xNN'.
std::string CharLiteral(unsigned char c) {
  // The quote and the backslash need an escape of their own; both are printable, so the range test
  // below would otherwise emit them bare.
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return fmt::format("'\\x{:02x}'", c);
}

// Digit values of `alphabet`, -1 for characters outside it.
std::array<int, 256> Table(std::string_view alphabet, bool fold_case = false) {
  // One slot per possible byte, so callers must index with an unsigned char; a plain char may be
  // negative.
  std::array<int, 256> t;
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<int>(i);
    // Folding gives the other case of a letter the same value. It suits only alphabets with one
    // case per letter: in base64 'A' is 0 and 'a' is 26, and the later one would overwrite the
    // earlier.
    if (fold_case && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<int>(i);
    if (fold_case && c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<int>(i);
  }
  return t;
}

// Big-number conversion from bytes to digits of `alphabet` (base = its size); each
// leading zero byte becomes one copy of the zero digit.
std::string EncodeBigBase(ByteView data, std::string_view alphabet) {
  const std::size_t base = alphabet.size();
  // Leading zero bytes add nothing to the number's value, so they are counted here and written
  // back as zero digits; otherwise 00 01 and 01 would encode alike.
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // little-endian digits in `base`
  // Two digits per byte is enough room for base 36 (about 1.55 digits per byte) and base 58 (about
  // 1.37).
  digits.reserve((data.size() - zeros) * 2 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    // Each step computes number = number * 256 + byte across the digits. In base 58, bytes 01 00
    // first give digits {1}; the second byte makes 256, which leaves 24 and carries 4, so the
    // digits are {24, 4} and the text is "5R".
    std::uint32_t carry = data[i];
    for (auto& d : digits) {
      // A digit is at most base - 1, so the sum stays below base * 256 and the carry out stays
      // below 256; 32 bits are ample.
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % base);
      carry /= base;
    }
    // A carry up to 255 can need two digits: in base 58, 255 becomes 23 and then 4.
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % base));
      carry /= base;
    }
  }
  std::string out(zeros, alphabet[0]);
  // Digits were collected lowest first, so they are read backwards. Empty input gives an empty
  // string, and input of only zero bytes gives only zero digits.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

core::Result<Bytes> DecodeBigBase(std::string_view text, const std::array<int, 256>& table,
                                  std::size_t base, std::string_view name) {
  // Mirror of the encoder: each leading zero digit stands for one zero byte. A character outside
  // the alphabet has value -1, which ends this count and is reported by the loop below.
  std::size_t zeros = 0;
  while (zeros < text.size() && table[static_cast<unsigned char>(text[zeros])] == 0) ++zeros;
  std::vector<std::uint8_t> bytes;  // little-endian
  bytes.reserve(text.size());
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0)
      return core::Fail(fmt::format("invalid {} digit ({})", name, CharLiteral(static_cast<unsigned char>(text[i]))));
    // number = number * base + digit, kept in bytes. For "5R" in base 58, 4 gives {4}; then 24 + 4
    // * 58 = 256 leaves 0 and carries 1, so the bytes read backwards are 01 00.
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<std::uint32_t>(b) * base;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    // The carry is below `base` here, so at most one byte is added per character.
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

// Bit-packing bases: 5 bits per character (base32) or 6 (base64).
std::string EncodeBits(ByteView data, std::string_view alphabet, int bits, bool pad) {
  std::string out;
  std::uint32_t acc = 0;
  int have = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t b : data) {
    // Old bits may shift out at the top; only the lowest `have` bits are still unread, at most 13
    // of them.
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & mask]);
    }
  }
  // Leftover bits are moved to the top of a last character and filled with zeros. In base32, byte
  // ff gives 11111 ('7'), then 111 becomes 11100 ('4'), so the text is "74".
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
  if (pad) {
    // A full group ends on a byte boundary: 8 base32 characters hold 5 bytes, 4 base64 characters
    // hold 3.
    const std::size_t group = bits == 5 ? 8 : 4;
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

core::Result<Bytes> DecodeBits(std::string_view text, std::string_view alphabet, int bits, bool pad,
                               bool fold_case, std::string_view name) {
  const auto table = Table(alphabet, fold_case);
  const std::size_t group = bits == 5 ? 8 : 4;
  auto illegal = [&](std::size_t at) {
    return core::Fail(fmt::format("illegal {} data at input byte {}", name, at));
  };
  std::size_t data_len = text.size();
  if (pad) {
    // Padded text must consist of whole groups; the error points at the start of the incomplete
    // one, so "ab" in base32 reports byte 0.
    if (text.size() % group != 0) return illegal(text.size() - text.size() % group);
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // Characters in the last group and the padding that must follow them.
  const std::size_t rest = data_len % group;
  // Only remainders that whole bytes can produce are valid: 1, 2, 3 or 4 bytes take 2, 4, 5 or 7
  // base32 characters, and 1 or 2 bytes take 2 or 3 base64 characters. A remainder of 1 in base64
  // holds 6 bits, less than a byte.
  const bool rest_ok = bits == 5 ? (rest == 0 || rest == 2 || rest == 4 || rest == 5 || rest == 7)
                                 : (rest != 1);
  // Padding must fill the last group exactly, so a text of nothing but '=' fails at byte 0. This
  // runs before any character is looked up, so wrong padding is reported ahead of an illegal
  // character.
  if (pad && text.size() - data_len != (rest == 0 ? 0 : group - rest)) return illegal(data_len);
  Bytes out;
  out.reserve(data_len * bits / 8);
  std::uint32_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return illegal(i);
    // At most 7 bits are pending before a character adds 5 or 6, so 16 bits keep all that is still
    // needed.
    acc = ((acc << bits) | static_cast<std::uint32_t>(v)) & 0xffff;
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
    }
  }
  // Checked after the loop so that an illegal character is reported first; a bad length points
  // just past the data.
  if (!rest_ok) return illegal(data_len);
  return out;
}

}  // namespace

std::string Base58btcEncode(ByteView data) { return EncodeBigBase(data, kBase58Alphabet); }

core::Result<Bytes> Base58btcDecode(std::string_view text) {
  // Built once on the first call and then shared; initialization of a local static is thread-safe.
  static const auto table = Table(kBase58Alphabet);
  return DecodeBigBase(text, table, 58, "base58");
}

std::string Base36Encode(ByteView data, bool upper) {
  return EncodeBigBase(data, upper ? kBase36Upper : kBase36Lower);
}

core::Result<Bytes> Base36Decode(std::string_view text) {
  // The lower-case alphabet with folding serves both base36 prefixes.
  static const auto table = Table(kBase36Lower, true);
  return DecodeBigBase(text, table, 36, "base36");
}

std::string Base32Encode(ByteView data, bool upper, bool pad) {
  return EncodeBits(data, upper ? kBase32Upper : kBase32Lower, 5, pad);
}

core::Result<Bytes> Base32Decode(std::string_view text, bool upper, bool pad) {
  // Letter case is not significant in base32 (either prefix accepts both).
  return DecodeBits(text, upper ? kBase32Upper : kBase32Lower, 5, pad, true, "base32");
}

std::string Base32EncodeWith(ByteView data, std::string_view alphabet, bool pad) {
  // The alphabet is indexed with values up to 31 without a check, so it must have at least 32
  // characters.
  return EncodeBits(data, alphabet, 5, pad);
}

core::Result<Bytes> Base32DecodeWith(std::string_view text, std::string_view alphabet, bool pad) {
  // No case folding, unlike Base32Decode: a character must appear in `alphabet` exactly as
  // written.
  return DecodeBits(text, alphabet, 5, pad, false, "base32");
}

std::string Base64Encode(ByteView data, bool url, bool pad) {
  return EncodeBits(data, url ? kBase64Url : kBase64Std, 6, pad);
}

core::Result<Bytes> Base64Decode(std::string_view text, bool url, bool pad) {
  return DecodeBits(text, url ? kBase64Url : kBase64Std, 6, pad, false, "base64");
}

std::string Base64EncodeWith(ByteView data, std::string_view alphabet, bool pad) {
  return EncodeBits(data, alphabet, 6, pad);
}

core::Result<Bytes> Base64DecodeWith(std::string_view text, std::string_view alphabet, bool pad) {
  return DecodeBits(text, alphabet, 6, pad, false, "base64");
}

std::string Base16Encode(ByteView data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

core::Result<Bytes> Base16Decode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Stops before a lone last character, which is handled after the loop.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    // Picks the first bad character of the pair; text.size() means both are good.
    const std::size_t bad = hi < 0 ? i : lo < 0 ? i + 1 : text.size();
    if (bad != text.size()) {
      const auto c = static_cast<unsigned char>(text[bad]);
      return core::Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", c, CharLiteral(c)));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // A lone character is tested as a digit before the length is blamed: "abz" reports 'z', while
  // "abc" reports an odd length.
  if (text.size() % 2 != 0) {
    const auto c = static_cast<unsigned char>(text.back());
    if (nibble(text.back()) < 0)
      return core::Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", c, CharLiteral(c)));
    return core::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string MultibaseEncode(Multibase base, ByteView data) {
  // The enumerator's value is the prefix itself; for identity that is a NUL, so the result must be
  // handled by length, not as a C string.
  std::string out(1, static_cast<char>(base));
  switch (base) {
    case Multibase::kIdentity: out.append(data.begin(), data.end()); break;
    case Multibase::kBase16: out += Base16Encode(data, false); break;
    case Multibase::kBase16Upper: out += Base16Encode(data, true); break;
    case Multibase::kBase32: out += Base32Encode(data, false, false); break;
    case Multibase::kBase32Upper: out += Base32Encode(data, true, false); break;
    case Multibase::kBase32Pad: out += Base32Encode(data, false, true); break;
    case Multibase::kBase32PadUpper: out += Base32Encode(data, true, true); break;
    case Multibase::kBase36: out += Base36Encode(data, false); break;
    case Multibase::kBase36Upper: out += Base36Encode(data, true); break;
    case Multibase::kBase58Btc: out += Base58btcEncode(data); break;
    case Multibase::kBase64: out += Base64Encode(data, false, false); break;
    case Multibase::kBase64Pad: out += Base64Encode(data, false, true); break;
    case Multibase::kBase64Url: out += Base64Encode(data, true, false); break;
    case Multibase::kBase64UrlPad: out += Base64Encode(data, true, true); break;
  }
  return out;
}

core::Result<MultibaseDecoded> MultibaseDecode(std::string_view text) {
  if (text.empty()) return core::Fail("cannot decode multibase for zero length string");
  // The enum has char as its underlying type, so any character converts to it validly and an
  // unknown prefix reaches the default case.
  const auto base = static_cast<Multibase>(text[0]);
  // Error positions count from here, without the prefix: "babc1" reports byte 3 for the '1'.
  const std::string_view rest = text.substr(1);
  // Starts as the error, which the default case leaves in place.
  core::Result<Bytes> data = core::Fail("selected encoding not supported");
  switch (base) {
    case Multibase::kIdentity: data = Bytes(rest.begin(), rest.end()); break;
    case Multibase::kBase16:
    case Multibase::kBase16Upper: data = Base16Decode(rest); break;
    case Multibase::kBase32: data = Base32Decode(rest, false, false); break;
    case Multibase::kBase32Upper: data = Base32Decode(rest, true, false); break;
    case Multibase::kBase32Pad: data = Base32Decode(rest, false, true); break;
    case Multibase::kBase32PadUpper: data = Base32Decode(rest, true, true); break;
    case Multibase::kBase36:
    case Multibase::kBase36Upper: data = Base36Decode(rest); break;
    case Multibase::kBase58Btc: data = Base58btcDecode(rest); break;
    case Multibase::kBase64: data = Base64Decode(rest, false, false); break;
    case Multibase::kBase64Pad: data = Base64Decode(rest, false, true); break;
    case Multibase::kBase64Url: data = Base64Decode(rest, true, false); break;
    case Multibase::kBase64UrlPad: data = Base64Decode(rest, true, true); break;
    default: break;
  }
  if (!data) return std::unexpected(data.error());
  // The base is kept as the prefix gave it, so 'f' and 'F' stay distinct although one decoder
  // serves both.
  return MultibaseDecoded{base, std::move(*data)};
}

}  // namespace multiformats
