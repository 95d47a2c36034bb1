// Any bytes, in pieces of any size: the reader never crashes or hangs, reads the same
// whatever the pieces, and a value it accepts is walked by the cursor to its end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  json::ValueReader whole;
  whole.Feed(text);
  auto a = whole.Finish();

  json::ValueReader pieces;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    if (!pieces.Feed(text.substr(i, piece))) break;
  }
  auto b = pieces.Finish();

  if (a.has_value() != b.has_value()) std::abort();
  if (!a) {
    if (a.error().Text() != b.error().Text() || a.error().Text().empty()) std::abort();
    return 0;
  }
  if (*a != *b || !text.starts_with(*a)) std::abort();
  json::Cursor cur(*a);
  const std::string_view skipped = cur.Skip();
  if (skipped.data() + skipped.size() != a->data() + a->size()) std::abort();
  return 0;
}
