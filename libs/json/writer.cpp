/*
 * Writes strings as quoted JSON and encodes code points as UTF-8. AppendString goes through its
 * input once, escaping ASCII bytes by value and passing the rest to ValidUtf8, which decides
 * whether a sequence is copied or replaced. AppendUtf8 is the encoding counterpart, which the
 * reader uses for resolved escapes and error texts. Both append to the caller's string and keep
 * what it already holds.
 */
#include "json/writer.hpp"

#include <cstddef>

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i] (a byte of 0x80 or above), or 0 when it is
// not valid (overlongs, surrogates and code points above U+10FFFF are invalid).
std::size_t ValidUtf8(std::string_view s, std::size_t i, unsigned& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  std::size_t n;
  unsigned min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // `min` catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape escape) {
  const bool html = escape == Escape::kHtmlSafe;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = ValidUtf8(s, i, cp);
    if (n == 0) {
      // Written as an escape in both modes, and one byte is consumed, so C0 AF yields two.
      out += "\\ufffd";
      i++;
      continue;
    }
    if (html && (cp == 0x2028 || cp == 0x2029)) {
      AppendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Example: 0xE9 becomes C3 A9. Surrogates are not filtered here; Cursor::String replaces them
// before calling.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace json
