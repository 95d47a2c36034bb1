#include "multiformats/quote.hpp"

#include <cstdint>

#include "json/writer.hpp"

namespace multiformats {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and its
// length, or length 0 for an invalid sequence (overlong forms, surrogates and values
// above U+10FFFF are invalid, as in Go).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, len};
}

// Printable in Go's sense: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Without the full Unicode tables this treats every assigned-looking
// code point as printable except the controls, the separators other than U+0020, the
// format characters, private use and noncharacters.
bool IsPrint(char32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c < 0x7f) return true;
  if (c >= 0x80 && c <= 0xa0) return false;
  if (c == 0xad) return false;
  if (c >= 0x600 && c <= 0x605) return false;
  if (c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x8e2 || c == 0x180e) return false;
  if (c == 0x1680) return false;
  if (c >= 0x2000 && c <= 0x200f) return false;
  if (c >= 0x2028 && c <= 0x202f) return false;
  if (c >= 0x205f && c <= 0x206f) return false;
  if (c == 0x3000 || c == 0xfeff) return false;
  if (c >= 0xe000 && c <= 0xf8ff) return false;
  if (c >= 0xfdd0 && c <= 0xfdef) return false;
  if (c >= 0xfff9 && c <= 0xfffb) return false;
  if ((c & 0xfffe) == 0xfffe) return false;
  if (c == 0x110bd || c == 0x110cd || (c >= 0x13430 && c <= 0x1343f)) return false;
  if (c >= 0x1bca0 && c <= 0x1bca3) return false;
  if (c >= 0x1d173 && c <= 0x1d17a) return false;
  if (c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f)) return false;
  if (c >= 0xf0000) return false;
  return true;
}

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto [cp, len] = DecodeRune(text);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<std::uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(len);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(cp)) {
      json::AppendUtf8(out, cp);  // the original UTF-8 bytes again
    } else if (cp < 0x80 || (cp < 0x100 && cp < 0x20)) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace multiformats
