#pragma once
// The JSON reader of outside input (the relay list, peer address records), in two steps
// that behave like Go's encoding/json Decoder, whose error texts they reproduce:
//
//  1. ValueReader finds the first JSON value in a stream of bytes and checks its syntax,
//     as the bytes arrive. It stops at the value's end: what follows is never needed.
//     Errors: "invalid character 'x' looking for beginning of value" and the other
//     syntax errors of Go's scanner; "EOF" for input that holds nothing but white
//     space, "unexpected EOF" for input that ends inside the value. Nesting deeper than
//     kMaxDepth is a syntax error ("invalid character '[' exceeded max depth").
//  2. Decoders of each type walk the checked value with a Cursor, match keys with
//     MatchField (exactly first, else case-insensitively) and report type mismatches as
//     DecodeError ("json: cannot unmarshal number into Go struct field T.f of type
//     string").
//
// Work and memory are linear in the value's size; nothing recurses on the input's
// nesting.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace json {

// Go's nesting limit.
inline constexpr std::size_t kMaxDepth = 10000;

class Scanner;

class ValueReader {
 public:
  ValueReader();
  ~ValueReader();
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  // Feeds the next bytes, in order. Returns false once the first value has ended or a
  // syntax error was found: no later byte is needed (more are ignored).
  bool Feed(std::string_view piece);
  // The value's bytes (white space before it included), or the error. Called while Feed
  // still wanted more, it treats the input as ended there: a top-level number or
  // literal ends with it, anything else is "EOF" or "unexpected EOF".
  core::Result<std::string_view> Finish();

 private:
  std::unique_ptr<Scanner> scanner_;
  std::string value_;
  bool complete_ = false;
  std::optional<core::Error> error_;
};

// The first value of a whole text: ValueReader fed once.
core::Result<std::string_view> FirstValue(std::string_view text);

// A decode error: a type mismatch, worded and attributed like Go's UnmarshalTypeError,
// or any other error, kept as it is.
struct DecodeError {
  std::string value;   // "number", "string", "bool", "array", "object"
  std::string type;    // the Go type that was expected
  std::string strct;   // enclosing struct and field, empty at top level
  std::string field;
  std::optional<core::Error> other;

  bool IsTypeError() const { return !other; }
  core::Error ToError() const;
};

DecodeError TypeError(std::string value, std::string type, std::string strct = {}, std::string field = {});
DecodeError OtherError(core::Error e);

// Field names matched as Go matches keys to struct fields: `key` in upper case under
// Unicode simple case folding, for comparison with a field name in the same form.
// Exact for the ASCII field names of our types.
std::string FoldKey(std::string_view key);

// Which of `fields` (ASCII names) a key names: exact match first, else the first match
// under case folding; -1 for none.
template <std::size_t N>
int MatchField(std::string_view key, const std::string_view (&fields)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (key == fields[i]) return static_cast<int>(i);
  const std::string folded = FoldKey(key);
  for (std::size_t i = 0; i < N; ++i)
    if (folded == FoldKey(fields[i])) return static_cast<int>(i);
  return -1;
}

// Walks one value that ValueReader has checked. Its calls are only meaningful on such
// input (on other input they stay in bounds but read nonsense).
class Cursor {
 public:
  explicit Cursor(std::string_view checked) : s_(checked) {}

  // The first byte of the next value (after white space), '\0' at the end.
  char Peek();
  // Skips white space and then `c` when it comes next.
  void Expect(char c);
  // The same, saying whether `c` came.
  bool TakeIf(char c);
  // The Go name of the kind of the next value: "object", "array", "string", "bool",
  // "number" (null is the caller's to handle).
  std::string Kind();
  // Skips one value without recursion; returns its bytes.
  std::string_view Skip();
  // Reads the string at the cursor the way Go unquotes it: escapes resolved, invalid
  // UTF-8 and unpaired surrogates replaced by U+FFFD.
  std::string String();

 private:
  void Ws();
  void SkipString();
  std::uint32_t Hex4(std::size_t at) const;

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace json
