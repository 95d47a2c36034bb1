// The JSON string writer in both modes, and the reader's stream behaviour: where it
// stops, what the end of input means, and that pieces of any size read alike. The
// syntax and type error texts are pinned by the relay list's table
// (libs/networkdiagnostic/relays_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {
namespace {

TEST(AppendString, Escapes) {
  struct Case {
    std::string in, html, minimal;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<b>x</b> & y", R"("\u003cb\u003ex\u003c/b\u003e \u0026 y")", R"("<b>x</b> & y")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")", R"("nul\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")", "\"\u2028\u2029\""},
      {"中文 ok", "\"中文 ok\"", "\"中文 ok\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")", R"("a\ufffd")"},                          // cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string html = "x", minimal;
    AppendString(html, c.in);
    AppendString(minimal, c.in, Escape::kMinimal);
    EXPECT_EQ(html, "x" + c.html);  // appends
    EXPECT_EQ(minimal, c.minimal);
  }
}

// What written text reads back as: the writer's output is one JSON value whose string is
// the input (for valid UTF-8).
TEST(AppendString, ReadsBack) {
  for (const std::string in : {"a<b>&\"\\\n\x01", "\u2028 中文 \xf0\x9f\x98\x80", ""}) {
    for (Escape e : {Escape::kHtmlSafe, Escape::kMinimal}) {
      std::string out;
      AppendString(out, in, e);
      auto v = FirstValue(out);
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(v->size(), out.size());
      Cursor cur(*v);
      EXPECT_EQ(cur.String(), in);
    }
  }
}

// Feeds `text` in pieces of `n` bytes; returns the value or error and how many bytes
// were fed before the reader wanted no more.
std::pair<std::string, std::size_t> ReadInPieces(const std::string& text, std::size_t n) {
  ValueReader r;
  std::size_t fed = 0;
  for (std::size_t i = 0; i < text.size(); i += n) {
    const std::string piece = text.substr(i, n);
    fed += piece.size();
    if (!r.Feed(piece)) break;
  }
  auto v = r.Finish();
  return {v ? "value " + std::string(*v) : "error " + v.error().Text(), fed};
}

TEST(ValueReader, StopsAtTheEndOfTheFirstValue) {
  struct Case {
    std::string text;
    std::string want;
    std::size_t needed;  // bytes the reader needs (fed one at a time)
  } cases[] = {
      {"[] stall", "value []", 2},
      {" {\"a\":[1,{}]}{", "value  {\"a\":[1,{}]}", 13},
      {"\"s\\\"\" x", "value \"s\\\"\"", 6},  // a top-level string too
      {"12 ", "value 12", 3},         // a number ends at the byte after it
      {"12", "value 12", 2},          // ... or at the end of input
      {"null", "value null", 4},
      {"nul", "error unexpected EOF", 3},
      {"[1,", "error unexpected EOF", 3},
      {" \n", "error EOF", 2},
      {"", "error EOF", 0},
      {"[1 2]", "error invalid character '2' after array element", 4},
      {"x[", "error invalid character 'x' looking for beginning of value", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [got, fed] = ReadInPieces(c.text, 1);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fed, c.needed);
    for (std::size_t n : {2u, 5u, 1000u}) EXPECT_EQ(ReadInPieces(c.text, n).first, c.want) << n;
  }
}

TEST(ValueReader, Depth) {
  EXPECT_EQ(FirstValue(std::string(kMaxDepth + 1, '[')).error().Text(), "invalid character '[' exceeded max depth");
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string text = deep + "junk";
  auto v = FirstValue(text);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->size(), deep.size());
  Cursor cur(*v);
  EXPECT_EQ(cur.Skip().size(), deep.size());  // no recursion
}

TEST(MatchField, ExactFirstThenFolded) {
  static constexpr std::string_view kFields[] = {"ID", "Addrs", "id"};
  struct Case {
    std::string key;
    int want;
  } cases[] = {
      {"ID", 0}, {"id", 2}, {"Id", 0}, {"ADDRS", 1}, {"addrs", 1}, {"Addr\xC5\xBF", 1},  // long s folds to s
      {"Addrs ", -1}, {"", -1}, {"\xE2\x84\xAA", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchField(c.key, kFields), c.want) << c.key;
}

}  // namespace
}  // namespace json
