#pragma once
// QPACK field sections (RFC 9204) without the dynamic table: we announce
// QPACK_MAX_TABLE_CAPACITY 0 and QPACK_BLOCKED_STREAMS 0, so a peer may only use the
// static table and literals, and we encode with nothing else.
//
// Contracts:
//  - EncodeFieldSection writes required insert count 0 and base 0, then per field: an
//    indexed line when name and value are both in the static table, a literal with a
//    static name reference when only the name is, a literal name otherwise. No Huffman.
//  - DecodeFieldSection accepts every representation that needs no dynamic table, with or
//    without Huffman-coded strings, and refuses anything else with a "qpack: ..." error:
//    a non-zero required insert count or base sign/delta, any dynamic or post-base
//    reference, truncated input, integers or strings beyond the bounds below, invalid
//    Huffman codes (EOS, padding longer than 7 bits or not all ones).
//  - Names are taken as given; the HTTP/3 rules on them (lowercase, pseudo-headers) are
//    checked by the layer that knows the message (webtransport.hpp).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "p2p/h3/varint.hpp"

namespace p2p::h3 {

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// Bound on a decoded field section: the sum over its fields of name + value + 32 (the
// size that SETTINGS_MAX_FIELD_SECTION_SIZE counts), and on the number of fields. A
// WebTransport CONNECT and its answer take a few hundred bytes.
inline constexpr std::size_t kMaxFieldSectionSize = 16 * 1024;
inline constexpr std::size_t kMaxFields = 128;

Bytes EncodeFieldSection(std::span<const Field> fields);

core::Result<std::vector<Field>> DecodeFieldSection(ByteView section);

// The HPACK/QPACK Huffman code (RFC 7541 Appendix B). HuffmanDecode fails with
// "qpack: invalid Huffman code" for EOS inside the string, padding longer than 7 bits or
// padding that is not the most significant bits of EOS.
Bytes HuffmanEncode(std::string_view text);
core::Result<std::string> HuffmanDecode(ByteView code);

// The peer's QPACK encoder or decoder stream (after its stream type). Since our dynamic
// table capacity is 0, the encoder stream may only carry "Set Dynamic Table Capacity 0"
// (accepted and ignored) and the decoder stream only Stream Cancellation (our sections
// never reference the table, so there is nothing to acknowledge). Anything else is an
// error; after an error Feed keeps returning it. Bounded memory: at most one partial
// instruction (a few bytes) is kept.
class QpackStreamReader {
 public:
  enum class Kind { kEncoder, kDecoder };
  explicit QpackStreamReader(Kind kind) : kind_(kind) {}
  core::Status Feed(ByteView bytes);

 private:
  Kind kind_;
  Bytes partial_;
  std::optional<core::Error> error_;
};

}  // namespace p2p::h3
