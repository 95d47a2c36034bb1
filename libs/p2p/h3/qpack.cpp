/*
 * Turns header fields into QPACK field sections and back with the static table and literals alone,
 * so no state passes from one section to the next. Decoding moves a single position through the
 * section: the read helpers advance it past what they took, and a failure ends the whole decode
 * without returning the fields read so far. The Huffman tables are derived at compile time from
 * the code lengths and serve both coding directions. The reader for the peer's QPACK streams is
 * the stateful part: it gathers an instruction byte by byte across calls and remembers its first
 * error.
 */
#include "p2p/h3/qpack.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace p2p::h3 {
namespace {

// The views point at string literals, so an entry can be copied and returned by value without
// lifetime concerns.
struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

// RFC 9204 Appendix A.
constexpr std::array<StaticEntry, 99> kStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// Code lengths of the Huffman code of RFC 7541 Appendix B, symbols 0..255 and EOS (256).
// The code is canonical: codes of one length are consecutive in symbol order and follow
// the last code of the next shorter length, so the lengths define it completely.
constexpr std::array<std::uint8_t, 257> kHuffmanLength{{
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 16
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // 32 ' '
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // 48 '0'
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // 64 '@'
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 80 'P'
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // 96 '`'
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 112 'p'
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240
    30,                                                              // EOS
}};
// Must equal the largest value in kHuffmanLength, as it sizes the per-length arrays. Those are
// indexed by the length itself, so slot 0 stays unused.
constexpr int kMaxCodeLength = 30;
// Lies one past the byte values, which is why symbols are stored in 16 bits and not 8.
constexpr int kEos = 256;

struct HuffmanCode {
  // Indexed by symbol, right-aligned: the low kHuffmanLength[s] bits are the code.
  std::array<std::uint32_t, 257> code{};
  // Canonical decoding: per length, the first code, how many codes, and where its
  // symbols start in `symbols` (sorted by length, then symbol).
  std::array<std::uint32_t, kMaxCodeLength + 1> first{};
  std::array<std::uint32_t, kMaxCodeLength + 1> count{};
  std::array<std::uint32_t, kMaxCodeLength + 1> offset{};
  std::array<std::uint16_t, 257> symbols{};
};

// Counts the codes of each length, then hands out consecutive numbers length by length. For
// example, the ten symbols of length 5 get 0 to 9, so `next` is 10, and doubling it gives 20
// (010100) as the first code of length 6, which goes to the space.
constexpr HuffmanCode MakeHuffmanCode() {
  HuffmanCode h;
  for (int s = 0; s <= kEos; ++s) ++h.count[kHuffmanLength[s]];
  std::uint32_t next = 0, pos = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    // Has to run for lengths without symbols too, such as 9, or the codes after the gap would be
    // too short.
    next <<= 1;
    h.first[len] = next;
    h.offset[len] = pos;
    for (int s = 0; s <= kEos; ++s) {
      if (kHuffmanLength[s] != len) continue;
      h.code[s] = next++;
      h.symbols[pos++] = static_cast<std::uint16_t>(s);
    }
  }
  return h;
}

constexpr HuffmanCode kHuffman = MakeHuffmanCode();
// EOS is the last symbol of the longest length. Ending on all ones means that the lengths fill the
// code space exactly, and HuffmanDecode relies on this to stay within its arrays.
static_assert(kHuffman.code[kEos] == 0x3fffffff, "EOS is 30 one bits");
static_assert(kHuffman.code[0] == 0x1ff8 && kHuffman.code['a'] == 0x3 && kHuffman.code[255] == 0x3ffffee);

// Values beyond this are refused: nothing we accept needs more.
constexpr std::uint64_t kMaxInteger = std::uint64_t{1} << 32;

// A prefix integer (RFC 7541 5.1) whose first byte is in[pos], `prefix` bits wide.
core::Result<std::uint64_t> ReadInteger(ByteView in, std::size_t& pos, int prefix) {
  if (pos >= in.size()) return core::Fail("qpack: truncated field section");
  std::uint64_t mask = (1u << prefix) - 1;
  // Flag bits above the prefix are masked off and `pos` moves on, so callers have to test them
  // before this call.
  std::uint64_t v = in[pos++] & mask;
  if (v < mask) return v;
  for (int shift = 0;; shift += 7) {
    if (pos >= in.size()) return core::Fail("qpack: truncated field section");
    // Bytes of 0x80 add nothing to `v` and would pass the value check forever; this stops them
    // after six. It also keeps the shifted 7 bits within 42, so the 64-bit sum cannot overflow.
    if (shift > 35) return core::Fail("qpack: integer too large");
    std::uint8_t b = in[pos++];
    v += std::uint64_t{b & 0x7fu} << shift;
    if (v > kMaxInteger) return core::Fail("qpack: integer too large");
    if (!(b & 0x80)) return v;
  }
}

// `first` carries the flag bits and must have its low `prefix` bits clear, since the value is
// OR-ed into them.
void AppendInteger(Bytes& out, std::uint8_t first, int prefix, std::uint64_t v) {
  std::uint64_t mask = (1u << prefix) - 1;
  if (v < mask) {
    out.push_back(static_cast<std::uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | mask));
  v -= mask;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  // Written even when the rest is 0: 127 with a 7-bit prefix becomes 0x7f 0x00, because a reader
  // expects another byte after a full prefix.
  out.push_back(static_cast<std::uint8_t>(v));
}

// A string literal whose length prefix is `prefix` bits wide, the Huffman flag the bit
// above it.
core::Result<std::string> ReadString(ByteView in, std::size_t& pos, int prefix) {
  if (pos >= in.size()) return core::Fail("qpack: truncated field section");
  // Read before ReadInteger, which masks this bit away and advances `pos`.
  bool huffman = in[pos] & (1u << prefix);
  auto len = ReadInteger(in, pos, prefix);
  if (!len) return std::unexpected(len.error());
  // Bounds the coded length. The shortest Huffman code has 5 bits, so decoded text can be up to
  // 8/5 as long; DecodeFieldSection checks the decoded sizes again.
  if (*len > kMaxFieldSectionSize) return core::Fail("qpack: field section too large");
  // ReadInteger leaves `pos` at no more than in.size(), so the subtraction cannot wrap.
  if (in.size() - pos < *len) return core::Fail("qpack: truncated field section");
  ByteView raw = in.subspan(pos, *len);
  pos += *len;
  if (huffman) return HuffmanDecode(raw);
  return std::string(raw.begin(), raw.end());
}

// The text is copied unchanged, so `first` must leave the Huffman flag, the bit just above the
// prefix, clear.
void AppendString(Bytes& out, std::uint8_t first, int prefix, std::string_view s) {
  AppendInteger(out, first, prefix, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

core::Result<StaticEntry> StaticAt(std::uint64_t index) {
  // The index comes from the peer and can be as large as kMaxInteger, while the array access below
  // does no check of its own.
  if (index >= kStaticTable.size()) return core::Fail("qpack: static table index " + std::to_string(index) + " out of range");
  return kStaticTable[index];
}

}  // namespace

// Gathers codes in `acc` and writes each full byte from the top. "a" is 00011; three one bits fill
// the byte, giving 0x1f.
Bytes HuffmanEncode(std::string_view text) {
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  // With a signed char, bytes from 0x80 up would become negative table indexes.
  for (unsigned char c : text) {
    acc = (acc << kHuffmanLength[c]) | kHuffman.code[c];
    bits += kHuffmanLength[c];
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    // Keeps the at most 7 bits not yet written, so `acc` holds no more than 7 + 30 = 37 bits after
    // the next code.
    acc &= (std::uint64_t{1} << bits) - 1;
  }
  // The filling ones are the start of EOS, the only padding that HuffmanDecode accepts.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - bits)) | (0xffu >> bits)));
  return out;
}

// Adds one bit at a time and asks whether the value is a code of the current length. For 00011
// nothing matches before length 5, where `first` is 0 and the count is 10, so index 3 picks 'a'.
// As the code is complete, a match comes at 30 bits at the latest, which keeps `len` inside the
// tables.
core::Result<std::string> HuffmanDecode(ByteView code) {
  std::string out;
  std::uint32_t value = 0;
  int len = 0;
  for (std::uint8_t byte : code) {
    for (int bit = 7; bit >= 0; --bit) {
      value = (value << 1) | ((byte >> bit) & 1u);
      ++len;
      std::uint32_t index = value - kHuffman.first[len];
      // When `value` is below `first` the subtraction has wrapped, so the first test must guard
      // `index`.
      if (value < kHuffman.first[len] || index >= kHuffman.count[len]) continue;
      std::uint16_t symbol = kHuffman.symbols[kHuffman.offset[len] + index];
      if (symbol == kEos) return core::Fail("qpack: invalid Huffman code");
      out.push_back(static_cast<char>(symbol));
      value = 0;
      len = 0;
    }
  }
  // What is left must be padding: at most 7 bits, all ones (the start of EOS).
  if (len > 7 || value != (1u << len) - 1) return core::Fail("qpack: invalid Huffman code");
  return out;
}

Bytes EncodeFieldSection(std::span<const Field> fields) {
  Bytes out{0x00, 0x00};  // required insert count 0, base 0
  for (const Field& f : fields) {
    std::optional<std::size_t> name_index;
    std::optional<std::size_t> full_index;
    for (std::size_t i = 0; i < kStaticTable.size(); ++i) {
      // The scan goes on after a name match, as equal names are not all adjacent: ":status" stands
      // at 24 to 28 and again from 63.
      if (kStaticTable[i].name != f.name) continue;
      // Keeps the lowest index, which never takes more bytes than a later one.
      if (!name_index) name_index = i;
      if (kStaticTable[i].value == f.value) {
        full_index = i;
        break;
      }
    }
    if (full_index) {
      // ":method" with "CONNECT" is entry 15, so the whole field becomes the byte 0xcf.
      AppendInteger(out, 0xc0, 6, *full_index);  // 1 T=1 index
    } else if (name_index) {
      // ":status" with "429" matches only by name, at 24. That exceeds the 4-bit prefix, so it
      // gives 0x5f 0x09, followed by the length 3 and the text.
      AppendInteger(out, 0x50, 4, *name_index);  // 01 N=0 T=1 index
      AppendString(out, 0x00, 7, f.value);
    } else {
      AppendString(out, 0x20, 3, f.name);  // 001 N=0 H=0 name length
      AppendString(out, 0x00, 7, f.value);
    }
  }
  return out;
}

core::Result<std::vector<Field>> DecodeFieldSection(ByteView section) {
  std::size_t pos = 0;
  auto ric = ReadInteger(section, pos, 8);
  if (!ric) return std::unexpected(ric.error());
  if (*ric != 0) return core::Fail("qpack: reference to the dynamic table");
  // The sign bit below is read directly from the section, so a byte has to be there.
  if (pos >= section.size()) return core::Fail("qpack: truncated field section");
  bool sign = section[pos] & 0x80;
  auto delta = ReadInteger(section, pos, 7);
  if (!delta) return std::unexpected(delta.error());
  if (sign || *delta != 0) return core::Fail("qpack: non-zero base without the dynamic table");

  std::vector<Field> fields;
  std::size_t size = 0;
  while (pos < section.size()) {
    // Only looked at, not consumed: the readers below take the same byte again for its prefix
    // bits. Each accepted form advances `pos` by at least one byte, so the loop ends.
    std::uint8_t b = section[pos];
    Field f;
    if (b & 0x80) {  // indexed field line
      if (!(b & 0x40)) return core::Fail("qpack: reference to the dynamic table");
      auto index = ReadInteger(section, pos, 6);
      if (!index) return std::unexpected(index.error());
      auto e = StaticAt(*index);
      if (!e) return std::unexpected(e.error());
      f = {std::string(e->name), std::string(e->value)};
    } else if (b & 0x40) {  // literal with name reference
      // 0x10 selects the static table. The never-index bit 0x20 is accepted in either state and is
      // not kept in the field.
      if (!(b & 0x10)) return core::Fail("qpack: reference to the dynamic table");
      auto index = ReadInteger(section, pos, 4);
      if (!index) return std::unexpected(index.error());
      auto e = StaticAt(*index);
      if (!e) return std::unexpected(e.error());
      auto value = ReadString(section, pos, 7);
      if (!value) return std::unexpected(value.error());
      f = {std::string(e->name), std::move(*value)};
    } else if (b & 0x20) {  // literal with literal name
      // The name length has 3 bits with its Huffman flag at 0x08, so 0x23 starts a plain name of 3
      // bytes.
      auto name = ReadString(section, pos, 3);
      if (!name) return std::unexpected(name.error());
      auto value = ReadString(section, pos, 7);
      if (!value) return std::unexpected(value.error());
      f = {std::move(*name), std::move(*value)};
    } else {  // indexed post-base, literal with post-base name reference
      return core::Fail("qpack: post-base reference to the dynamic table");
    }
    // The 32 per field makes even empty fields use up the bound.
    size += f.name.size() + f.value.size() + 32;
    if (size > kMaxFieldSectionSize) return core::Fail("qpack: field section too large");
    if (fields.size() == kMaxFields) return core::Fail("qpack: too many fields");
    fields.push_back(std::move(f));
  }
  return fields;
}

// Takes single bytes, so an instruction may be split between calls at any point. On the encoder
// stream 0x20 is a complete capacity of 0, while 0x3f waits for more because its 5-bit prefix is
// full.
core::Status QpackStreamReader::Feed(ByteView bytes) {
  if (error_) return std::unexpected(*error_);
  auto fail = [this](std::string text) -> core::Status {
    // Stored so that later calls return the same error without looking at their bytes.
    error_ = core::Error(std::move(text));
    return std::unexpected(*error_);
  };
  for (std::uint8_t b : bytes) {
    partial_.push_back(b);
    std::uint8_t first = partial_[0];
    int prefix = 0;
    if (kind_ == Kind::kEncoder) {
      // Tested as soon as the first byte arrives, so a forbidden instruction fails without waiting
      // for its remaining bytes.
      if ((first & 0xe0) != 0x20) return fail("qpack: encoder stream inserts into the dynamic table");
      prefix = 5;  // Set Dynamic Table Capacity
    } else {
      if ((first & 0xc0) != 0x40) return fail("qpack: decoder stream acknowledges a dynamic table we never used");
      prefix = 6;  // Stream Cancellation
    }
    std::size_t pos = 0;
    // The size test is needed because the top bit of the first byte belongs to the instruction
    // pattern; only in later bytes does it mean that the integer continues.
    if (partial_.size() > 1 && !(b & 0x80)) {
      // The last byte of a multi-byte integer: the instruction is complete.
    } else if (partial_.size() == 1 && (first & ((1u << prefix) - 1)) != (1u << prefix) - 1) {
      // Fits in the first byte.
    } else {
      // Bounds `partial_` when the integer never ends. ReadInteger takes at most 7 bytes, so no
      // value it would accept is cut off here.
      if (partial_.size() > 8) return fail("qpack: integer too large");
      continue;
    }
    auto v = ReadInteger(partial_, pos, prefix);
    if (!v) return fail(v.error().Text());
    // Emptied before the capacity check, so the next byte starts a new instruction.
    partial_.clear();
    if (kind_ == Kind::kEncoder && *v != 0)
      return fail("qpack: encoder stream sets a dynamic table capacity of " + std::to_string(*v) + " above our maximum 0");
  }
  return {};
}

}  // namespace p2p::h3
