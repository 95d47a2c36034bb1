#pragma once
// The JSON string writer of every JSON text this program writes (the API's answers, the
// peer address record, the structured log's JSON lines).
#include <string>
#include <string_view>

namespace json {

enum class Escape {
  // As Go's encoding/json writes strings by default: also <, > and & as \u003c, \u003e,
  // \u0026, and U+2028, U+2029 as \u2028, \u2029, so the text is safe inside HTML and
  // JavaScript.
  kHtmlSafe,
  // Only what JSON requires.
  kMinimal,
};

// Appends `s` as a JSON string: in double quotes, with \" and \\ escaped, \n \r \t \b \f
// for those controls and \u00XX for the other bytes below 0x20; valid UTF-8 is kept as
// it is and every byte that is not part of a valid sequence (overlong forms, surrogates,
// values above U+10FFFF, cut sequences) becomes \ufffd, so the output is always valid
// JSON in UTF-8.
void AppendString(std::string& out, std::string_view s, Escape escape = Escape::kHtmlSafe);

// Appends the UTF-8 encoding of code point `r` (at most U+10FFFF; no check for surrogates).
void AppendUtf8(std::string& out, char32_t r);

}  // namespace json
