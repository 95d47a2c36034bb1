// The JSON reader: Go's encoding/json scanner as a state machine fed one byte at a time,
// and the pieces of the decoders that walk the checked bytes.
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <utility>
#include <vector>

namespace json {

namespace {

// Exactly the four bytes JSON allows between tokens. Form feed and vertical tab are not among
// them, so the scanner reports them as invalid characters.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// A well-formed U+FFFD in the input decodes to this value too, with length 3. Only the length of 1
// marks a decoding failure.
constexpr std::uint32_t kReplacement = 0xFFFD;

// One UTF-8 sequence at the start of `s` (non-empty): the code point and its length, or
// (U+FFFD, 1) for an invalid, overlong, surrogate or truncated sequence.
std::pair<std::uint32_t, std::size_t> DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The bounds test comes first, so a sequence cut off by the end of `s` fails like one with a
  // wrong continuation byte.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80. Example: C3
  // A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1Fu) << 6) | at(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    std::uint32_t r = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    // The lead byte alone does not rule out bad three-byte forms, so the result is range-checked:
    // E0 80 AF gives 0x2F (overlong) and ED A0 80 gives 0xD800 (a surrogate).
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
    return {kReplacement, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    std::uint32_t r = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // F4 90 80 80 assembles to 0x110000 and falls through to the failure below, while F0 9F 98 80
    // gives 0x1F600.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  // Length 1 makes the caller resume at the very next byte, so a bad sequence of three bytes can
  // yield three replacements.
  return {kReplacement, 1};
}

// The byte as Go's JSON scanner names it in its messages: 'x', '\n', '\x01', 'é', ...
std::string QuoteChar(unsigned char c) {
  // The quote that delimits the name must be escaped, but a double quote is shown bare between
  // single quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c == '\\') return "'\\\\'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (c < 0x7F) {
        out += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        // The byte stands for U+0080..U+00FF; these are not printable.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        // The scanner sees bytes, not characters, so the first byte of a multi-byte character is
        // named alone: 0xC3 is shown as U+00C3, encoded here as two bytes.
        AppendUtf8(out, c);
      }
  }
  out += "'";
  return out;
}


// What the innermost open container is waiting to finish. An object's entry alternates between key
// and value, and an array's entry never changes.
enum class Parse : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

enum class St : std::uint8_t {
  kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue,
  kInString, kInStringEsc, kEscU, kEscU1, kEscU12, kEscU123,
  kNeg, k1, k0, kDot, kDot0, kE, kESign, kE0,
  kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul,
};

// The two end results differ in which byte they arrive on: kEndArrayOrObject comes with the
// closing bracket, which belongs to the value, and kEnd with the first byte after the value.
enum class Step { kContinue, kEndArrayOrObject, kEnd, kError };

}  // namespace

// The state machine of Go's encoding/json scanner.
class Scanner {
 public:
  // Feeds one byte. kEnd: the top-level value ended before this byte.
  Step Feed(unsigned char c) {
    switch (st_) {
      case St::kBeginValueOrEmpty:
        if (IsSpace(c)) return Step::kContinue;
        // Only reachable straight after '[', so "[]" closes here. After a comma the state is
        // kBeginValue, which rejects ']' and with it "[1,]".
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case St::kBeginValue: return BeginValue(c);
      case St::kBeginStringOrEmpty:
        if (IsSpace(c)) return Step::kContinue;
        if (c == '}') {
          // The entry is still kObjectKey, for which EndValue accepts only ':'. Relabelling it
          // lets '}' close the empty object.
          stack_.back() = Parse::kObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case St::kBeginString: return BeginString(c);
      case St::kEndValue: return EndValue(c);
      case St::kInString:
        // The closing quote is not reported as an end. For a top-level string the end shows only
        // on the next byte, or when Finish feeds its space.
        if (c == '"') return To(St::kEndValue);
        if (c == '\\') return To(St::kInStringEsc);
        // Bytes of 0x80 and above pass without a UTF-8 check. Cursor::String replaces the invalid
        // ones later.
        if (c < 0x20) return Error(c, "in string literal");
        return Step::kContinue;
      case St::kInStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            return To(St::kInString);
          case 'u': return To(St::kEscU);
          default: return Error(c, "in string escape code");
        }
      case St::kEscU: return Hex(c, St::kEscU1);
      case St::kEscU1: return Hex(c, St::kEscU12);
      case St::kEscU12: return Hex(c, St::kEscU123);
      // Only the digit count and alphabet are checked here. Pairing of surrogates is left to
      // Cursor::String.
      case St::kEscU123: return Hex(c, St::kInString);
      case St::kNeg:
        if (c == '0') return To(St::k0);
        if (c >= '1' && c <= '9') return To(St::k1);
        return Error(c, "in numeric literal");
      case St::k1:
        if (IsDigit(c)) return Step::kContinue;
        return State0(c);
      // No digit may follow a leading zero. For "01" the '1' reaches EndValue, so at top level the
      // value is "0", and inside an array it is an error after the element.
      case St::k0: return State0(c);
      case St::kDot:
        if (IsDigit(c)) return To(St::kDot0);
        return Error(c, "after decimal point in numeric literal");
      case St::kDot0:
        if (IsDigit(c)) return Step::kContinue;
        if (c == 'e' || c == 'E') return To(St::kE);
        return EndValue(c);
      case St::kE:
        if (c == '+' || c == '-') return To(St::kESign);
        return ESign(c);
      case St::kESign: return ESign(c);
      case St::kE0:
        if (IsDigit(c)) return Step::kContinue;
        return EndValue(c);
      case St::kT: return Lit(c, 'r', St::kTr, "true");
      case St::kTr: return Lit(c, 'u', St::kTru, "true");
      case St::kTru: return Lit(c, 'e', St::kEndValue, "true");
      case St::kF: return Lit(c, 'a', St::kFa, "false");
      case St::kFa: return Lit(c, 'l', St::kFal, "false");
      case St::kFal: return Lit(c, 's', St::kFals, "false");
      case St::kFals: return Lit(c, 'e', St::kEndValue, "false");
      case St::kN: return Lit(c, 'u', St::kNu, "null");
      case St::kNu: return Lit(c, 'l', St::kNul, "null");
      case St::kNul: return Lit(c, 'l', St::kEndValue, "null");
    }
    return Step::kError;
  }

  // True when the top-level value is complete (checked after an end of array/object).
  bool TopDone() const { return stack_.empty(); }
  const std::string& Err() const { return err_; }

 private:
  Step To(St s) {
    st_ = s;
    return Step::kContinue;
  }
  // st_ is left as it was, so the scanner itself does not remember the failure. ValueReader must
  // stop feeding it, which it does through error_.
  Step Error(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return Step::kError;
  }
  Step Push(unsigned char c, Parse p, St next) {
    stack_.push_back(p);
    // Checked after the push, so kMaxDepth open containers are accepted and the bracket that opens
    // one more is the byte named in the error.
    if (stack_.size() > kMaxDepth) return Error(c, "exceeded max depth");
    return To(next);
  }
  Step BeginValue(unsigned char c) {
    if (IsSpace(c)) return Step::kContinue;
    switch (c) {
      case '{': return Push(c, Parse::kObjectKey, St::kBeginStringOrEmpty);
      case '[': return Push(c, Parse::kArrayValue, St::kBeginValueOrEmpty);
      case '"': return To(St::kInString);
      case '-': return To(St::kNeg);
      case '0': return To(St::k0);
      case 't': return To(St::kT);
      case 'f': return To(St::kF);
      case 'n': return To(St::kN);
      default:
        if (c >= '1' && c <= '9') return To(St::k1);
        return Error(c, "looking for beginning of value");
    }
  }
  Step BeginString(unsigned char c) {
    if (IsSpace(c)) return Step::kContinue;
    if (c == '"') return To(St::kInString);
    return Error(c, "looking for beginning of object key string");
  }
  Step EndValue(unsigned char c) {
    // This test must precede the white space test: a space after a top-level number has to return
    // kEnd, and Finish depends on that.
    if (stack_.empty()) return Step::kEnd;  // the top-level value ended before c
    // Moving to kEndValue also leaves the number states. In "[1 2]" the '2' therefore meets "after
    // array element" instead of extending the 1.
    if (IsSpace(c)) return To(St::kEndValue);
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          // The key's entry is reused for its value, so a key:value pair adds nothing to the
          // depth.
          stack_.back() = Parse::kObjectValue;
          return To(St::kBeginValue);
        }
        return Error(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          // kBeginString, unlike kBeginStringOrEmpty, does not accept '}', so a trailing comma in
          // an object is an error.
          stack_.back() = Parse::kObjectKey;
          return To(St::kBeginString);
        }
        if (c == '}') {
          stack_.pop_back();
          // The closed container is itself a finished value of the one around it, whose entry is
          // now on top of the stack.
          st_ = St::kEndValue;
          return Step::kEndArrayOrObject;
        }
        return Error(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') return To(St::kBeginValue);
        if (c == ']') {
          stack_.pop_back();
          st_ = St::kEndValue;
          return Step::kEndArrayOrObject;
        }
        return Error(c, "after array element");
    }
    return Step::kError;
  }
  // What may follow a complete integer part, shared by k0 and k1: a fraction, an exponent, or the
  // end of the number.
  Step State0(unsigned char c) {
    if (c == '.') return To(St::kDot);
    if (c == 'e' || c == 'E') return To(St::kE);
    return EndValue(c);
  }
  Step ESign(unsigned char c) {
    if (IsDigit(c)) return To(St::kE0);
    return Error(c, "in exponent of numeric literal");
  }
  Step Hex(unsigned char c, St next) {
    if (IsHex(c)) return To(next);
    return Error(c, "in \\u hexadecimal character escape");
  }
  Step Lit(unsigned char c, char want, St next, std::string_view lit) {
    if (c == want) return To(next);
    return Error(c, "in literal " + std::string(lit) + " (expecting " + QuoteChar(want) + ")");
  }

  St st_ = St::kBeginValue;
  // One entry per open array or object. Empty means the scanner is at top level, which both
  // TopDone and EndValue rely on.
  std::vector<Parse> stack_;
  std::string err_;
};

ValueReader::ValueReader() : scanner_(std::make_unique<Scanner>()) {}
// Defined here because the header only declares Scanner, and unique_ptr needs the complete type to
// delete it.
ValueReader::~ValueReader() = default;

bool ValueReader::Feed(std::string_view piece) {
  // Both outcomes are final, and later pieces leave value_ untouched.
  if (complete_ || error_) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    switch (scanner_->Feed(static_cast<unsigned char>(piece[i]))) {
      case Step::kContinue: break;
      case Step::kEndArrayOrObject:
        // An inner container closed. This break leaves only the switch, and the loop goes on to
        // the next byte.
        if (!scanner_->TopDone()) break;
        // The closing bracket is part of the value, hence i + 1. In the kEnd case below, byte i is
        // excluded: "12 " keeps "12".
        value_.append(piece.substr(0, i + 1));
        complete_ = true;
        return false;
      case Step::kEnd:  // the value ended before this byte
        value_.append(piece.substr(0, i));
        complete_ = true;
        return false;
      case Step::kError:
        error_ = core::Error(scanner_->Err());
        return false;
    }
  }
  // The whole piece belongs to the unfinished value. It is copied, so the caller may reuse its
  // buffer between calls.
  value_.append(piece);
  return true;
}

core::Result<std::string_view> ValueReader::Finish() {
  if (error_) return std::unexpected(*error_);
  // At the end of input a space may complete a top-level number or literal.
  if (!complete_ && scanner_->Feed(' ') != Step::kEnd) {
    // Reached when the extra space did not end a value, even if the scanner called it an error, as
    // for "nul". Any non-space byte means a value had begun: "[1," gives "unexpected EOF", and "
    // \n" gives "EOF".
    for (char c : value_)
      if (!IsSpace(static_cast<unsigned char>(c))) return core::Fail("unexpected EOF");
    return core::Fail("EOF");
  }
  complete_ = true;
  // The view points into value_, so it must not outlive this reader.
  return std::string_view(value_);
}

core::Result<std::string_view> FirstValue(std::string_view text) {
  // The value is a prefix of `text`: its length is all that is needed from the reader.
  ValueReader reader;
  // The result can be ignored because Finish reports a syntax error as well as an early end.
  reader.Feed(text);
  auto v = reader.Finish();
  if (!v) return std::unexpected(v.error());
  // Cut from `text`, not from the reader's buffer, which is destroyed on return. The lengths agree
  // because leading white space is kept in the value.
  return text.substr(0, v->size());
}

core::Error DecodeError::ToError() const {
  // A wrapped error takes precedence, and the type mismatch fields are not consulted.
  if (other) return *other;
  if (!strct.empty() || !field.empty())
    return core::Error("json: cannot unmarshal " + value + " into Go struct field " + strct + "." + field +
                       " of type " + type);
  return core::Error("json: cannot unmarshal " + value + " into Go value of type " + type);
}

DecodeError TypeError(std::string value, std::string type, std::string strct, std::string field) {
  return DecodeError{std::move(value), std::move(type), std::move(strct), std::move(field), std::nullopt};
}

DecodeError OtherError(core::Error e) { return DecodeError{{}, {}, {}, {}, std::move(e)}; }

// ASCII letters without case, plus the two non-ASCII runes whose simple case folding
// reaches an ASCII letter (U+017F long s and U+212A Kelvin sign). Every other rune folds
// to a non-ASCII rune, so it can never match an ASCII field name.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      // Subtracting 32 turns ASCII lower case into upper case: 'a' (97) becomes 'A' (65).
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    auto [r, n] = DecodeUtf8(key.substr(i));
    // Two input bytes, C5 BF, become the single byte 'S', so "Addr\xC5\xBF" folds to "ADDRS".
    if (r == 0x017F) {
      out.push_back('S');
    } else if (r == 0x212A) {
      out.push_back('K');
    } else {
      // Other characters are copied unchanged. An invalid byte has n == 1 and is kept as it is,
      // not replaced.
      out.append(key.substr(i, n));
    }
    i += n;
  }
  return out;
}

void Cursor::Ws() {
  while (i_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
}
// The first byte of the next value (after white space); input is checked JSON.
char Cursor::Peek() {
  Ws();
  return i_ < s_.size() ? s_[i_] : '\0';
}
// A different byte is neither consumed nor reported, so a caller that must know uses TakeIf.
void Cursor::Expect(char c) {
  Ws();
  if (i_ < s_.size() && s_[i_] == c) ++i_;
}
bool Cursor::TakeIf(char c) {
  Ws();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

// The Go name of the kind of the next value.
std::string Cursor::Kind() {
  // The default also takes in 'n' and the '\0' of an exhausted input, so callers have to deal with
  // null before asking.
  switch (Peek()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

// Skips one value without recursion; returns its bytes.
std::string_view Cursor::Skip() {
  Ws();
  // Taken after the white space, so the returned bytes begin at the value itself.
  const std::size_t start = i_;
  std::size_t depth = 0;
  // The body runs at least once, which is all a scalar needs. For "[1,{}]" depth goes 1, 2, 1, 0
  // and the loop ends just past the last bracket.
  do {
    if (i_ >= s_.size()) break;
    const char c = s_[i_];
    if (c == '"') {
      // Strings are passed over whole so that brackets inside them, as in ["]"], do not change the
      // depth.
      SkipString();
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i_;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      ++i_;
    } else if (c == ',' || c == ':' || IsSpace(static_cast<unsigned char>(c))) {
      ++i_;
    } else {
      // number or literal: up to the next delimiter
      while (i_ < s_.size() && !IsSpace(static_cast<unsigned char>(s_[i_])) && s_[i_] != ',' && s_[i_] != ']' &&
             s_[i_] != '}' && s_[i_] != ':')
        ++i_;
    }
  } while (depth > 0);
  return s_.substr(start, i_ - start);
}

// Reads a string at the cursor the way Go unquotes it: escapes resolved, invalid
// UTF-8 and unpaired surrogates replaced by U+FFFD.
std::string Cursor::String() {
  Ws();
  std::string out;
  // Anything but a string yields an empty result and is not consumed, which looks the same as
  // reading "".
  if (i_ >= s_.size() || s_[i_] != '"') return out;
  ++i_;
  while (i_ < s_.size() && s_[i_] != '"') {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '\\') {
      const char e = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      i_ += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Hex4 does not move the cursor, so the four digits are stepped over separately.
          std::uint32_t r = Hex4(i_);
          i_ += 4;
          if (r >= 0xD800 && r < 0xE000) {
            std::uint32_t r2 = 0;
            if (r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' &&
                (r2 = Hex4(i_ + 2)) >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              i_ += 6;
            } else {
              r = kReplacement;
            }
          }
          AppendUtf8(out, r);
          break;
        }
        default: out.push_back(e); break;  // '"', '\\', '/'
      }
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i_;
    } else {
      auto [r, n] = DecodeUtf8(s_.substr(i_));
      if (r == kReplacement && n == 1) {
        AppendUtf8(out, kReplacement);
      } else {
        out.append(s_.substr(i_, n));
      }
      i_ += n;
    }
  }
  ++i_;  // closing quote
  return out;
}

void Cursor::SkipString() {
  ++i_;
  while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
  ++i_;
}
// Shifts in four bits per digit, so "00e9" gives 0xE9. The scanner has already ensured four hex
// digits.
std::uint32_t Cursor::Hex4(std::size_t at) const {
  std::uint32_t r = 0;
  for (std::size_t k = 0; k < 4 && at + k < s_.size(); ++k) {
    const char h = s_[at + k];
    r <<= 4;
    if (h >= '0' && h <= '9') r |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') r |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') r |= static_cast<std::uint32_t>(h - 'A' + 10);
  }
  return r;
}

}  // namespace json
